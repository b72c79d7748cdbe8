// Double-quoted, backslash-escaped text as the system writes values in its messages:
// printable characters stay, quotes and backslashes are escaped, control characters
// become \n, \t, \xNN ..., other unprintable characters \uNNNN or \UNNNNNNNN, and each
// byte of invalid UTF-8 becomes \xNN.
#pragma once

#include <string>
#include <string_view>

namespace tavro {

std::string Quote(std::string_view s);

// Decodes one UTF-8 sequence at s[pos]; returns the code point and sets `len`, or returns
// -1 with len 1 for an invalid byte.
int32_t DecodeRune(std::string_view s, size_t pos, size_t& len);
// Appends the UTF-8 encoding of a code point.
void AppendRune(std::string& out, int32_t cp);
// True when s is valid UTF-8.
bool ValidUtf8(std::string_view s);
// s with each invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace tavro
