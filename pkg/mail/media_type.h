// Content-Type and Content-Disposition values: a type and its parameters.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::mail {

struct MediaType {
  std::string type;  // lower case: "text/plain", or a single token such as "attachment"
  std::map<std::string, std::string> params;  // names lower case, values decoded

  // The parameter's value, or an empty text.
  std::string_view Param(std::string_view name) const;
  bool IsMultipart() const { return type.starts_with("multipart/"); }
};

// Parses "type/subtype" or a single token, then "; name=value" parameters (token or
// quoted string). Continuations ("name*0", "name*1*") and extended values
// ("name*=charset'lang'%xx") are joined and decoded into UTF-8. Fails on a missing type,
// text after the type, a parameter without "=" or value, an unterminated quoted string,
// or a parameter given twice.
Result<MediaType> ParseMediaType(std::string_view text);

}  // namespace tavro::mail
