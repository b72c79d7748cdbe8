// Buffered line input over a stream, with bounds so that no peer can grow memory at will.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net.h"

namespace tavro::lmtp {

// The peer closed its side: "EOF".
class EOFError : public ErrorNode {
 public:
  std::string Text() const override { return "EOF"; }
};

// A line grew past the reader's bound before its "\n": "line too long".
class LineTooLongError : public ErrorNode {
 public:
  std::string Text() const override { return "line too long"; }
};

// A growable run of bytes in one anonymous memory mapping that grows in place (mremap):
// holding n bytes costs n bytes of memory plus less than a page, whatever the growth, since
// no old block is ever held beside a new one while it is copied. A DATA body is kept in one,
// so the connection limit times the message size limit bounds what an MTA can make the
// server hold. Not thread-safe.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Fails only when the system refuses the memory.
  Error Append(std::string_view data);
  // Keeps the first n bytes (n <= size()).
  void Truncate(size_t n) { size_ = n; }
  // Removes the byte at pos (< size()).
  void EraseAt(size_t pos);
  // Empties the buffer and gives its memory back.
  void Release();
  size_t size() const { return size_; }
  // The bytes mapped (0 before the first Append and after Release).
  size_t capacity() const { return mapped_; }
  std::string_view view() const { return std::string_view(data_, size_); }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

// Reads lines from a stream through a fixed buffer. Not thread-safe; the stream must
// outlive the reader.
class LineReader {
 public:
  explicit LineReader(net::Stream* stream, size_t buffer_size = 4096);

  // One line including its "\n". A line of more than `limit` bytes fails with
  // LineTooLongError once the bound is passed (the rest of it stays unread). End of input
  // fails with EOFError; a last line without "\n" is dropped.
  Result<std::string> ReadLine(size_t limit);

  // Reads one whole line, appending at most `keep` of its first bytes to `out`, and
  // returns the line's full length including its "\n". Bytes past `keep` are discarded,
  // so memory stays bounded however long the line is.
  Result<size_t> ReadLineInto(ByteBuffer& out, size_t keep);
  // Whether the last line ReadLineInto read ended in "\r\n" (not a bare "\n"), however
  // much of it was kept.
  bool LastLineEndedInCRLF() const { return last_crlf_; }

 private:
  // Refills the buffer when it is empty.
  Error fill();
  // The buffered bytes up to and including the next "\n" (all of them when there is none);
  // the caller consumes what it takes.
  Result<std::string_view> piece();

  net::Stream* stream_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t start_ = 0, end_ = 0;
  bool last_crlf_ = false;
};

}  // namespace tavro::lmtp
