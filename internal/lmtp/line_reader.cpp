/*
 * Stores bytes in one growable anonymous mapping and cuts lines out of a stream through a fixed
 * buffer. Both line readers loop over piece(), which refills through fill() only once the buffered
 * bytes are used up, and then advance start_ themselves. A line longer than the buffer therefore
 * arrives in several pieces.
 */
#include "internal/lmtp/line_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavro::lmtp {

namespace {

// The first mapping of a ByteBuffer; it doubles from there.
constexpr size_t kFirstMapping = size_t{64} << 10;

size_t pageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

ByteBuffer::~ByteBuffer() { Release(); }

void ByteBuffer::Release() {
  if (data_ != nullptr) munmap(data_, mapped_);
  data_ = nullptr;
  size_ = mapped_ = 0;
}

Error ByteBuffer::Append(std::string_view data) {
  if (data.empty()) return Error();
  if (size_ + data.size() > mapped_) {
    // Doubling keeps remaps rare; with 4096-byte pages, a first append of 70000 bytes maps 73728.
    size_t want = std::max({kFirstMapping, 2 * mapped_, size_ + data.size()});
    want = (want + pageSize() - 1) / pageSize() * pageSize();
    // Pages are backed only once written, and mremap moves them without copying.
    void* p = data_ == nullptr
                  ? mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                  : mremap(data_, mapped_, want, MREMAP_MAYMOVE);
    // On failure data_ and mapped_ still describe the old mapping, so the bytes already held stay
    // valid.
    if (p == MAP_FAILED) return Error::Make<net::SysError>("mmap", errno);
    data_ = static_cast<char*>(p);
    mapped_ = want;
  }
  std::memcpy(data_ + size_, data.data(), data.size());
  size_ += data.size();
  return Error();
}

void ByteBuffer::EraseAt(size_t pos) {
  std::memmove(data_ + pos, data_ + pos + 1, size_ - pos - 1);
  --size_;
}

LineReader::LineReader(net::Stream* stream, size_t buffer_size)
    : stream_(stream), buf_(new char[buffer_size]), size_(buffer_size) {}

Error LineReader::fill() {
  if (start_ < end_) return Error();
  // Reset before the read, so a failed read leaves an empty buffer, not stale bytes.
  start_ = end_ = 0;
  auto n = stream_->Read(buf_.get(), size_);
  if (!n) return n.error();
  if (*n == 0) return Error::Make<EOFError>();
  end_ = *n;
  return Error();
}

// Success gives at least one byte, which the back() calls in both callers rely on; the view is
// overwritten by the next refill.
Result<std::string_view> LineReader::piece() {
  if (Error e = fill()) return Fail(e);
  std::string_view avail(buf_.get() + start_, end_ - start_);
  size_t nl = avail.find('\n');
  return nl == std::string_view::npos ? avail : avail.substr(0, nl + 1);
}

Result<std::string> LineReader::ReadLine(size_t limit) {
  std::string line;
  for (;;) {
    auto p = piece();
    if (!p) return Fail(p.error());
    // Tested before start_ moves: the piece that breaks the bound stays unread, but earlier pieces
    // are already consumed.
    if (line.size() + p->size() > limit) return Fail(Error::Make<LineTooLongError>());
    line.append(*p);
    start_ += p->size();
    if (line.back() == '\n') return line;
  }
}

Result<size_t> LineReader::ReadLineInto(ByteBuffer& out, size_t keep) {
  size_t total = 0;
  char prev = 0;  // the last byte of the pieces before this one
  for (;;) {
    auto p = piece();
    if (!p) return Fail(p.error());
    if (total < keep) {
      if (Error e = out.Append(p->substr(0, std::min(p->size(), keep - total)))) return Fail(e);
    }
    total += p->size();
    start_ += p->size();
    if (p->back() == '\n') {
      // When the last piece is just "\n", the byte before it came in an earlier piece and is in
      // prev.
      last_crlf_ = (p->size() >= 2 ? (*p)[p->size() - 2] : prev) == '\r';
      return total;
    }
    prev = p->back();
  }
}

}  // namespace tavro::lmtp
