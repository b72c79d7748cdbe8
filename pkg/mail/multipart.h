// Reader of multipart bodies: parts are found at delimiter lines ("--" boundary at the
// start of a line, optional "--" for the last, then only blanks) and returned as views.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pkg/mail/header.h"

namespace tavro::mail {

struct Part {
  Header header;
  std::string_view body;  // content without the line end that belongs to the next delimiter
  std::string_view raw;   // the whole part: header, empty line and content
};

class MultipartReader {
 public:
  // `body` must outlive the reader and the parts it returns.
  MultipartReader(std::string_view body, std::string_view boundary);
  // The searcher points into delimiter_: the reader stays where it was made.
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part, or nullopt after the last one (the closing delimiter, or the end of
  // the body: an unterminated last part runs to the end). A part header that does not
  // parse is an error, and the reader returns nullopt afterwards.
  Result<std::optional<Part>> Next();

 private:
  struct Delimiter {
    size_t line_start;  // offset of "--"
    size_t after;       // offset after the delimiter line's line end
    bool closing;
  };
  std::optional<Delimiter> find(size_t from) const;

  std::string_view body_;
  std::string delimiter_;  // "--" + boundary
  std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
  size_t pos_ = 0;  // start of the next part's bytes
  bool started_ = false;
  bool done_ = false;
};

}  // namespace tavro::mail
