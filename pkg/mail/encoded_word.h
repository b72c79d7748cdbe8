// Encoded words of header texts ("=?charset?B|Q?text?=").
#pragma once

#include <string>
#include <string_view>

namespace tavro::mail {

enum class WordCharsets {
  // UTF-8, ISO-8859-1 and US-ASCII only (bytes above 127 of a US-ASCII word become
  // U+FFFD); a well-formed word in any other set makes the whole text come back unchanged.
  kBasic,
  // Every set that KnownCharset accepts; a word in an unknown set stays as written.
  kAny,
};

// Decodes the encoded words of a header text. White space between two adjacent encoded
// words is dropped; a word that is not well formed stays as written.
std::string DecodeWords(std::string_view text, WordCharsets charsets);

// The header decoding of stored subjects and extracted text: DecodeWords with kBasic.
inline std::string DecodeHeader(std::string_view text) {
  return DecodeWords(text, WordCharsets::kBasic);
}

// The text as Q-encoded UTF-8 words ("=?utf-8?q?caf=C3=A9?="), each at most 75 characters
// long and never cutting a character, separated by single spaces; a text of printable
// ASCII and tabs comes back unchanged. Space becomes "_"; "=", "?", "_", controls and
// bytes above 126 become "=XX".
std::string EncodeWordsQ(std::string_view text);

}  // namespace tavro::mail
