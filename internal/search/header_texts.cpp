/*
 * Produces the texts that a header search compares against. AnyFieldSearchText offers the texts of
 * one value to a callback and stops at the first one accepted; SearchColumnText drives it with a
 * callback that never accepts, so it collects every text, passes each through LowerText and joins
 * them.
 */
#include "internal/search/header_texts.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "pkg/mail/address.h"
#include "pkg/mail/encoded_word.h"

namespace tavro::search {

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

bool AnyFieldSearchText(std::string_view value, bool addresses,
                        const std::function<bool(std::string_view)>& f) {
  if (f(mail::DecodeHeader(value))) return true;
  if (!addresses) return false;
  auto list = mail::ParseAddressListWithGroups(value);
  if (!list) return false;
  for (const mail::Address& a : *list) {
    if (f(a.name) || f(a.local) || (!a.domain.empty() && f(a.local + "@" + a.domain))) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> SearchColumnText(
    const std::map<std::string, std::vector<std::string>>& headers, std::string_view key,
    bool addresses) {
  std::string out;
  bool whole = true;
  for (const auto& [name, values] : headers) {
    if (LowerText(name) != key) continue;
    for (const std::string& v : values) {
      // Returning false keeps the walk going to the last text, so the result of the call carries
      // nothing here. A Subject "Hi" adds "hi" and one separator.
      AnyFieldSearchText(v, addresses, [&](std::string_view t) {
        std::string lower = LowerText(t);
        // Tested on the lower-cased bytes, those that are stored; once false, `whole` stays false
        // for all later values.
        whole = whole && lower.find(kSearchTextSeparator) == std::string::npos &&
                lower.find('\0') == std::string::npos;
        out += lower;
        out += kSearchTextSeparator;
        return false;
      });
    }
  }
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace tavro::search
