/*
 * Supplies the stateless byte helpers under the mail parsers. Case folding and trimming touch only
 * ASCII, so bytes of multi-byte characters pass unchanged. TrimAscii returns a view of its
 * argument's storage, which must outlive it.
 */
#include "pkg/mail/text.h"

namespace tavro::mail {

std::string AsciiLowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

std::string_view TrimAscii(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsAsciiSpace(s[b])) ++b;
  while (e > b && IsAsciiSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

size_t SkipComment(std::string_view s, size_t pos) {
  int depth = 0;
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == '\\') {
      if (pos < s.size()) ++pos;
    } else if (c == '(') {
      // The opening parenthesis at pos brings the depth to 1, so "(a(b))" from 0 returns 6 at the
      // second close.
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return pos;
    }
  }
  return std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // For 'C' this is 67 - 65 + 10 = 12.
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tavro::mail
