/*
 * Decodes and writes the "=?charset?encoding?payload?=" words that carry non-ASCII text in
 * headers. Decoding takes two steps: the word is parsed and its payload turned into bytes, then
 * those bytes are converted from the word's charset to UTF-8. Text that is not a well-formed word
 * is copied as it stands, so decoding never fails. The encoder writes UTF-8 Q words and splits
 * long text into several, relying on readers to drop the space between them.
 */
#include "pkg/mail/encoded_word.h"

#include <optional>

#include "base/quote.h"
#include "pkg/mail/charset.h"
#include "pkg/mail/codec.h"
#include "pkg/mail/text.h"

namespace tavro::mail {
namespace {

struct Word {
  size_t end = 0;  // offset just past "?="
  std::string charset;
  std::string bytes;  // decoded payload in the word's own charset
};

// "*" is allowed here because a language tag may follow the charset name; parseWord cuts it off.
bool charsetChar(char c) {
  return c > ' ' && c < 0x7f && c != '?' && c != '(' && c != ')' && c != '<' && c != '>' &&
         c != '@' && c != ',' && c != ';' && c != ':' && c != '"' && c != '/' && c != '[' &&
         c != ']' && c != '.' && c != '=';
}

std::optional<std::string> decodeQ(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      // Both hex digits must lie inside the payload. Unlike the quoted-printable body decoder, a
      // broken escape rejects the whole word.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Parses a well-formed encoded word at text[pos] (which starts with "=?").
std::optional<Word> parseWord(std::string_view text, size_t pos) {
  size_t i = pos + 2;
  size_t cs_begin = i;
  while (i < text.size() && charsetChar(text[i])) ++i;
  if (i == cs_begin || i >= text.size() || text[i] != '?') return std::nullopt;
  std::string charset(text.substr(cs_begin, i - cs_begin));
  // "utf-8*en" is reduced to "utf-8".
  if (size_t star = charset.find('*'); star != std::string::npos) charset.resize(star);
  if (charset.empty()) return std::nullopt;
  ++i;
  if (i + 1 >= text.size() || text[i + 1] != '?') return std::nullopt;
  char enc = AsciiLower(text[i]);
  if (enc != 'b' && enc != 'q') return std::nullopt;
  i += 2;
  // The payload holds no blank and no "?"; stopping there keeps the scan linear.
  size_t end = i;
  while (end < text.size() && text[end] != '?' && !IsAsciiSpace(text[end])) ++end;
  // The first "?" in the payload must be the one of the closing "?=". An empty payload is accepted
  // and gives empty text.
  if (end + 1 >= text.size() || text[end] != '?' || text[end + 1] != '=') return std::nullopt;
  std::string_view payload = text.substr(i, end - i);
  Word w;
  w.end = end + 2;
  w.charset = std::move(charset);
  if (enc == 'b') {
    auto decoded = DecodeBase64(payload);
    if (!decoded) return std::nullopt;
    w.bytes = std::move(*decoded);
  } else {
    auto decoded = decodeQ(payload);
    if (!decoded) return std::nullopt;
    w.bytes = std::move(*decoded);
  }
  return w;
}

// The word's text in UTF-8, or nullopt when its set is not served.
std::optional<std::string> wordText(const Word& w, WordCharsets charsets) {
  std::string cs = AsciiLowerCopy(w.charset);
  if (cs == "utf-8") return w.bytes;
  if (cs == "iso-8859-1") {
    std::string out;
    // Latin-1 byte values equal their Unicode code points, so 0xE9 becomes U+00E9, two bytes in
    // UTF-8.
    for (unsigned char c : w.bytes) AppendRune(out, c);
    return out;
  }
  if (cs == "us-ascii") {
    std::string out;
    for (unsigned char c : w.bytes) {
      if (c < 0x80) {
        out.push_back(char(c));
      } else {
        AppendRune(out, 0xFFFD);
      }
    }
    return out;
  }
  if (charsets == WordCharsets::kAny) {
    auto decoded = DecodeCharset(w.bytes, cs);
    if (decoded) return std::move(*decoded);
  }
  return std::nullopt;
}

}  // namespace

std::string DecodeWords(std::string_view text, WordCharsets charsets) {
  if (text.find("=?") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  bool after_word = false;  // the previous item was a decoded word
  while (pos < text.size()) {
    size_t start = text.find("=?", pos);
    if (start == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    std::string_view between = text.substr(pos, start - pos);
    std::optional<Word> word = parseWord(text, start);
    if (!word) {
      // Copies up to and including this "=?" and searches on behind it, so the scan moves forward
      // and can still find a word right after: "=?=?utf-8?q?a?=" gives "=?a".
      out.append(text.substr(pos, start + 2 - pos));
      pos = start + 2;
      after_word = false;
      continue;
    }
    std::optional<std::string> decoded = wordText(*word, charsets);
    if (!decoded) {
      // With kBasic a single word in an unserved charset leaves the whole text undecoded, dropping
      // what was decoded so far. With kAny only that word stays raw.
      if (charsets == WordCharsets::kBasic) return std::string(text);
      out.append(text.substr(pos, word->end - pos));
      pos = word->end;
      after_word = false;
      continue;
    }
    bool only_blanks = true;
    for (char c : between) only_blanks = only_blanks && IsAsciiSpace(c);
    // Blanks between two decoded words are dropped. Blanks before the first word, or next to
    // ordinary text or a raw word, are kept.
    if (!(only_blanks && after_word)) {
      out.append(between);
    }
    out.append(*decoded);
    pos = word->end;
    after_word = true;
  }
  return out;
}

std::string EncodeWordsQ(std::string_view text) {
  bool plain = true;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // Printable ASCII and tabs go out unchanged, and so does empty text. One other byte, a line
    // break included, causes the whole text to be encoded.
    plain = plain && ((u >= ' ' && u <= '~') || u == '\t');
  }
  if (plain) return std::string(text);

  constexpr std::string_view kOpen = "=?utf-8?q?", kClose = "?=";
  constexpr size_t kMaxWord = 75;
  // 75 less 10 for the opening and 2 for the closing leaves 63 characters of payload.
  constexpr size_t kMaxPayload = kMaxWord - kOpen.size() - kClose.size();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(kOpen);
  size_t payload = 0;
  for (size_t i = 0; i < text.size();) {
    // One character (a whole UTF-8 sequence, or one stray byte) at a time.
    size_t len = 1;
    // Whole characters are kept together, so that each word decodes on its own. A byte that is not
    // valid UTF-8 is encoded alone.
    if (DecodeRune(text, i, len) < 0) len = 1;
    std::string piece;
    for (size_t k = i; k < i + len; ++k) {
      unsigned char u = static_cast<unsigned char>(text[k]);
      if (u == ' ') {
        piece.push_back('_');
      } else if (u > ' ' && u <= '~' && u != '=' && u != '?' && u != '_') {
        piece.push_back(char(u));
      } else {
        piece.push_back('=');
        piece.push_back(kHex[u >> 4]);
        piece.push_back(kHex[u & 15]);
      }
    }
    // A two-byte character takes 6 places, as in "=C3=A9", so after 58 places it would reach 64
    // and starts a new word. The payload > 0 test avoids an empty first word.
    if (payload > 0 && payload + piece.size() > kMaxPayload) {
      out.append(kClose);
      out.push_back(' ');
      out.append(kOpen);
      payload = 0;
    }
    out += piece;
    payload += piece.size();
    i += len;
  }
  out.append(kClose);
  return out;
}

}  // namespace tavro::mail
