// Character-set decoding into UTF-8 through ICU.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::mail {

// True when `name` (compared without case) is a character-set name or alias registered
// with IANA for which a decoder exists.
bool KnownCharset(std::string_view name);

// Decodes `bytes` from the named set into UTF-8. Fails on an unknown name or on bytes the
// set cannot decode.
Result<std::string> DecodeCharset(std::string_view bytes, std::string_view name);

// Lenient conversion for message text: the name is trimmed and lower-cased, "", "utf-8",
// "utf8", "ascii" and "us-ascii" keep the bytes as they are, "l1"/"latin1"/"latin-1" mean
// iso-8859-1, "cp1252" windows-1252, "latin9"/"latin-9" iso-8859-15, and any other name is
// looked up among the IANA names. An unknown name or undecodable bytes give the bytes
// unchanged (not checked for UTF-8).
std::string ConvertCharset(std::string_view bytes, std::string_view name);

// Replaces each invalid UTF-8 sequence and each NUL with U+FFFD, so that the text can be
// stored in a PostgreSQL text column.
std::string SanitizeUtf8(std::string_view s);

}  // namespace tavro::mail
