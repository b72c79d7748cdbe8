#include "internal/lmtp/line_reader.h"

#include <algorithm>

namespace tavro::lmtp {

LineReader::LineReader(net::Stream* stream, size_t buffer_size)
    : stream_(stream), buf_(new char[buffer_size]), size_(buffer_size) {}

Error LineReader::fill() {
  if (start_ < end_) return Error();
  start_ = end_ = 0;
  auto n = stream_->Read(buf_.get(), size_);
  if (!n) return n.error();
  if (*n == 0) return Error::Make<EOFError>();
  end_ = *n;
  return Error();
}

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
    if (line.size() + p->size() > limit) return Fail(Error::Make<LineTooLongError>());
    line.append(*p);
    start_ += p->size();
    if (line.back() == '\n') return line;
  }
}

Result<size_t> LineReader::ReadLineInto(std::string& out, size_t keep) {
  size_t total = 0;
  for (;;) {
    auto p = piece();
    if (!p) return Fail(p.error());
    if (total < keep) {
      size_t n = std::min(p->size(), keep - total);
      // Grow geometrically, but never past what this line may still add.
      if (out.capacity() < out.size() + n) {
        out.reserve(std::max(out.size() + n,
                             std::min(2 * out.capacity(), out.size() + (keep - total))));
      }
      out.append(p->substr(0, n));
    }
    total += p->size();
    start_ += p->size();
    if (p->back() == '\n') return total;
  }
}

}  // namespace tavro::lmtp
