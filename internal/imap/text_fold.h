// Letter case of the texts that SEARCH, SORT and THREAD compare: full Unicode lower-casing
// (ICU's root mapping; plain ASCII texts are mapped without ICU).
#pragma once

#include <string>
#include <string_view>

namespace tavro::imap {

std::string LowerText(std::string_view text);

// Whether `needle_lower` (already lower-cased) occurs in the lower-cased haystack.
bool ContainsLower(std::string_view haystack, std::string_view needle_lower);

}  // namespace tavro::imap
