#include "internal/imap/text_fold.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tavro::imap {

std::string LowerText(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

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
