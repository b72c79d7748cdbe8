// Small ASCII text helpers shared by the mail parsers.
#pragma once

#include <string>
#include <string_view>

namespace tavro::mail {

inline bool IsWsp(char c) { return c == ' ' || c == '\t'; }
// Blanks as the parsers trim them: space, tab, CR, LF, vertical tab and form feed.
inline bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string AsciiLowerCopy(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix);
std::string_view TrimAscii(std::string_view s);
// At s[pos] == '(': the offset just past the matching ')' of a (nested) comment, with
// backslash pairs skipped; npos when the comment is not closed.
size_t SkipComment(std::string_view s, size_t pos);
// Value of a hexadecimal digit of either case, or -1.
int HexValue(char c);

}  // namespace tavro::mail
