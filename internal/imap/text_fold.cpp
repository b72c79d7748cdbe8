/*
 * Folds letter case for ordering and substring search; an empty needle matches any haystack,
 * before the cost of lower-casing it is paid.
 */
#include "internal/imap/text_fold.h"

namespace tavro::imap {

std::string AsciiCasemap(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ContainsLower(std::string_view haystack, std::string_view needle_lower) {
  if (needle_lower.empty()) return true;
  return LowerText(haystack).find(needle_lower) != std::string::npos;
}

}  // namespace tavro::imap
