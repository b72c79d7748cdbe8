// Buffered byte streams over a net::Stream for the protocol codec.
//
// BufReader reads one byte at a time from a fixed buffer (4096 bytes by default), gives the
// last byte back, peeks at buffered bytes and reads blocks for literals. BufWriter gathers
// output in a fixed buffer and sends it on Flush (or when the buffer is full). Neither owns
// its stream; Reset points one at another stream (after STARTTLS), dropping what it holds.
// Each is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"

namespace tavro::imapwire {

// The clean end of a stream, "EOF" (a sentinel: test with err.Is(ErrEOF())).
const Error& ErrEOF();
// The end of a stream inside a token or a literal, "unexpected EOF" (a sentinel).
const Error& ErrUnexpectedEOF();
// ReadSlice found no delimiter in a full buffer, "bufio: buffer full" (a sentinel).
const Error& ErrBufferFull();

class BufReader {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit BufReader(net::Stream* src, size_t size = kDefaultSize);
  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;

  // One byte; ErrEOF at the clean end of the stream, or the stream's failure.
  Result<char> ReadByte() {
    if (r_ < w_) {
      can_unread_ = true;
      return buf_[r_++];
    }
    return readByteSlow();
  }
  // Gives back the byte read last; fails unless the last operation was ReadByte.
  Error UnreadByte();
  // Reads up to len bytes (at least one, unless len is 0); 0 only at the end of the stream.
  Result<size_t> Read(char* buf, size_t len);
  // Reads up to and including delim; the view is valid until the next operation. When the
  // buffer fills without delim, gives ErrBufferFull and consumes the full buffer (the rest of
  // the line stays in the stream).
  Result<std::string_view> ReadSlice(char delim);
  // The bytes already buffered, without reading.
  std::string_view Buffered() const { return std::string_view(buf_.data() + r_, w_ - r_); }
  // Consumes n buffered bytes (n <= Buffered().size()); the last of them can be given back.
  void Advance(size_t n) {
    r_ += n;
    if (n > 0) can_unread_ = true;
  }
  // Removes and gives the buffered bytes.
  std::string TakeBuffered();
  // Reads from src from now on, with an empty buffer of the same size.
  void Reset(net::Stream* src);
  net::Stream* source() const { return src_; }
  size_t capacity() const { return buf_.size(); }
  // The first failure of the stream other than its clean end (a deadline, a reset) since
  // the last ClearReadErr; null when every read since then succeeded. Once a read has failed
  // in the middle of a command, the bytes that follow are no longer known to start a command.
  const Error& ReadErr() const { return read_err_; }
  void ClearReadErr() { read_err_ = Error(); }

 private:
  Result<char> readByteSlow();
  // Reads once from the stream into the free end of the buffer; false with err on failure.
  Error fill();
  // Reads from src_, keeping its first failure in read_err_.
  Result<size_t> readSource(char* buf, size_t len);

  net::Stream* src_;
  std::vector<char> buf_;
  size_t r_ = 0, w_ = 0;
  bool can_unread_ = false;
  Error read_err_;
};

class BufWriter {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit BufWriter(net::Stream* dst, size_t size = kDefaultSize);
  BufWriter(const BufWriter&) = delete;
  BufWriter& operator=(const BufWriter&) = delete;

  // Buffers data, sending full buffers to the stream. After a failure every call gives it.
  Error Write(std::string_view data);
  Error WriteByte(char c) {
    if (!err_.ok()) return err_;
    if (n_ < buf_.size()) {
      buf_[n_++] = c;
      return Error();
    }
    return Write(std::string_view(&c, 1));
  }
  // Sends everything buffered.
  Error Flush();
  size_t Buffered() const { return n_; }
  // The number of bytes handed to the stream so far.
  uint64_t Sent() const { return sent_; }
  // Drops the buffered bytes after the first keep (keep <= Buffered()), unsent.
  void Discard(size_t keep) {
    if (keep < n_) n_ = keep;
  }
  Error err() const { return err_; }
  // Writes to dst from now on, dropping pending output and any recorded failure.
  void Reset(net::Stream* dst);
  net::Stream* sink() const { return dst_; }

 private:
  net::Stream* dst_;
  std::vector<char> buf_;
  size_t n_ = 0;
  uint64_t sent_ = 0;
  Error err_;
};

}  // namespace tavro::imapwire
