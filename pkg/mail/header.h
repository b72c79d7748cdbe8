// Parsed header fields of a message or of a MIME part.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavro::mail {

struct Field {
  std::string name;   // as written, trimmed
  std::string value;  // unfolded (line ends removed), leading and trailing blanks dropped
};

// Fields in message order; lookups ignore the letter case of names and take the first
// field of a name.
class Header {
 public:
  Header() = default;
  explicit Header(std::vector<Field> fields) : fields_(std::move(fields)) {}
  void Add(std::string name, std::string value);
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  const Field* Find(std::string_view name) const;
  // The first field's value, or an empty text.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;

 private:
  std::vector<Field> fields_;
};

// A message: its header and a view of the bytes after the empty line that ends it.
struct Message {
  Header header;
  std::string_view body;
};

// Reads header lines (LF or CR LF) up to the first empty line; the rest is the body.
// Fails with an empty input, a first line that begins with a blank, or a header line
// that is neither a field with a colon nor a continuation. Input that ends inside the
// header is a header with an empty body.
Result<Message> ParseMessage(std::string_view raw);

// The same for the header of a MIME part, which may be empty (first line empty) and may
// be the empty input.
Result<Message> ParsePart(std::string_view raw);

}  // namespace tavro::mail
