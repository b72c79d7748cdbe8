// Letter case of the texts that SEARCH and THREAD compare: full Unicode lower-casing (ICU's
// root mapping; plain ASCII texts are mapped without ICU; the one the search columns of
// message rows are written with); SORT's collation.
#pragma once

#include <string>
#include <string_view>

#include "internal/search/header_texts.h"

namespace tavro::imap {

using search::LowerText;

// The i;ascii-casemap form of a text, which SORT compares octet by octet: the letters a to z
// upper-cased, every other byte (other ASCII characters, UTF-8 sequences) kept. So "_" and "["
// come after the letters, and letters outside ASCII keep their case.
std::string AsciiCasemap(std::string_view text);

// Whether `needle_lower` (already lower-cased) occurs in the lower-cased haystack.
bool ContainsLower(std::string_view haystack, std::string_view needle_lower);

}  // namespace tavro::imap
