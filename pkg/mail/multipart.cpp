/*
 * Splits a multipart body one part per Next call, without copying the content. The constructor
 * builds the delimiter, find locates the next line that really is one, and Next cuts the bytes
 * between two such lines and hands them to ParsePart. The position and the done flag carry over
 * between calls.
 */
#include "pkg/mail/multipart.h"

#include <algorithm>

#include "pkg/mail/text.h"

namespace tavro::mail {

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : body_(body),
      delimiter_("--" + std::string(boundary)),
      searcher_(delimiter_.cbegin(), delimiter_.cend()) {
  // An empty boundary would make any "--" a delimiter, so such a reader starts finished.
  done_ = boundary.empty();
}

std::optional<MultipartReader::Delimiter> MultipartReader::find(size_t from) const {
  while (from < body_.size()) {
    auto it = std::search(body_.begin() + from, body_.end(), searcher_);
    if (it == body_.end()) return std::nullopt;
    size_t at = size_t(it - body_.begin());
    from = at + 1;
    if (at > 0 && body_[at - 1] != '\n') continue;
    size_t i = at + delimiter_.size();
    bool closing = body_.substr(i, 2) == "--";
    if (closing) i += 2;
    while (i < body_.size() && IsWsp(body_[i])) ++i;
    if (i < body_.size() && body_[i] == '\r') ++i;
    if (i < body_.size() && body_[i] != '\n') continue;  // a longer boundary, or text
    if (i < body_.size()) ++i;
    return Delimiter{at, i, closing};
  }
  return std::nullopt;
}

Result<std::optional<Part>> MultipartReader::Next() {
  if (done_) return std::nullopt;
  if (!started_) {
    started_ = true;
    auto first = find(0);
    if (!first || first->closing) {
      done_ = true;
      return std::nullopt;
    }
    pos_ = first->after;
  }
  size_t begin = pos_;
  size_t end = body_.size();
  auto next = find(begin);
  if (next) {
    end = next->line_start;
    // The line end before the delimiter belongs to it.
    if (end > begin && body_[end - 1] == '\n') --end;
    // The bound on begin covers an empty part, where two delimiter lines touch and no line end is
    // left to take.
    if (end > begin && body_[end - 1] == '\r') --end;
    // The part before a closing delimiter is still returned; the call after it gives nullopt.
    done_ = next->closing;
    pos_ = next->after;
  } else {
    done_ = true;
  }
  std::string_view raw = body_.substr(begin, end - begin);
  auto parsed = ParsePart(raw);
  if (!parsed) {
    done_ = true;
    return Fail(Wrap(parsed.error(), "multipart: bad part header"));
  }
  return Part{std::move(parsed->header), parsed->body, raw};
}

}  // namespace tavro::mail
