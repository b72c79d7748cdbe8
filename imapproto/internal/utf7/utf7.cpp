/*
 * Converts mailbox names between UTF-8 and their wire forms. Encode() copies printable ASCII and
 * gives each run of other bytes to encodeShift(), which goes through UTF-16BE to base64; Decode()
 * finds the shifts and lets decodeShift() undo those steps. ToUTF8() and FromUTF8() serve the
 * plain UTF-8 form, the first replacing bad bytes and the second refusing them. The lookup table
 * and the error values are built on first use and stay constant afterwards.
 */
#include "imapproto/internal/utf7/utf7.h"

#include <array>
#include <cstdint>

#include "base/quote.h"

namespace tavro::utf7 {

namespace {

// A character's position is its six-bit value. The last one is "," where ordinary base64 has "/",
// a common hierarchy separator in mailbox names.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Marks the bytes outside the modified base64 alphabet in decodeTable.
constexpr uint8_t kNotInAlphabet = 0xff;

// Value of each byte in the modified base64 alphabet, kNotInAlphabet for bytes outside it.
const std::array<uint8_t, 256>& decodeTable() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t;
    t.fill(kNotInAlphabet);
    for (size_t i = 0; i < kAlphabet.size(); ++i) {
      t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
    }
    return t;
  }();
  return table;
}

// True for "&" as well, so Encode() has to escape that one itself.
bool printable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// Encodes bytes in modified base64 without padding.
void appendBase64(std::string& out, std::string_view bytes) {
  // Only the low `bits` bits of acc are still unwritten; older ones may shift out at the top. For
  // U+00E9 the bytes 00 E9 give 0 and 14 ("AO") and leave the four bits 1001.
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3f];
    }
  }
  // Left-over bits are filled with zeros on the right: 1001 becomes 100100, which is 36, "k",
  // completing "AOk".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
}

void appendUnit(std::string& out, uint32_t unit) {
  out += static_cast<char>(unit >> 8);
  out += static_cast<char>(unit & 0xff);
}

// One shift: the run's characters as UTF-16BE in modified base64, between "&" and "-".
void encodeShift(std::string& out, std::string_view run) {
  std::string units;
  for (size_t i = 0; i < run.size();) {
    size_t len;
    int32_t cp = DecodeRune(run, i, len);
    // The loop moves on by len, so DecodeRune must set it above zero for a bad byte too.
    if (cp < 0) cp = 0xfffd;
    i += len;
    if (cp > 0xffff) {
      // Above U+FFFF a character takes a surrogate pair: U+1F600 gives v = 0xF600, hence 0xD83D
      // and 0xDE00.
      uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
      appendUnit(units, 0xd800 + (v >> 10));
      appendUnit(units, 0xdc00 + (v & 0x3ff));
    } else {
      appendUnit(units, static_cast<uint32_t>(cp));
    }
  }
  out += '&';
  appendBase64(out, units);
  out += '-';
}

// Decodes the text of one shift (between "&" and "-") to UTF-8; false when it is invalid.
bool decodeShift(std::string_view text, std::string& out) {
  // A length of 1 mod 4 would leave a last character with six bits, too few for a byte.
  if (text.empty() || text.back() == '=' || text.size() % 4 == 1) return false;
  const auto& table = decodeTable();
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    uint8_t v = table[c];
    if (v == kNotInAlphabet) return false;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (bytes.size() % 2 != 0) return false;
  // When a later unit is refused, out already holds part of this shift; Decode() then discards the
  // whole string.
  size_t start = out.size();
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t unit =
        (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
    if (unit >= 0xd800 && unit <= 0xdfff) {
      // A low half may not come first, nor a high half last. The byte count is even, so i + 2
      // being in range means i + 3 is too.
      if (unit >= 0xdc00 || i + 2 >= bytes.size()) return false;
      uint32_t low = (static_cast<unsigned char>(bytes[i + 2]) << 8) |
                     static_cast<unsigned char>(bytes[i + 3]);
      if (low < 0xdc00 || low > 0xdfff) return false;
      AppendRune(out, static_cast<int32_t>(0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00)));
      // Skips the low half; the loop's own step skips the high one.
      i += 2;
      continue;
    }
    // Otherwise "a" would have a second spelling, "&AGE-".
    if (unit >= 0x20 && unit <= 0x7e) return false;  // must be written directly
    AppendRune(out, static_cast<int32_t>(unit));
  }
  return out.size() > start;
}

}  // namespace

const Error& ErrInvalidUTF7() {
  static const Error err = Error::New("utf7: invalid UTF-7");
  return err;
}

const Error& ErrInvalidUTF8() {
  static const Error err = Error::New("invalid UTF-8");
  return err;
}

std::string Encode(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (printable(c)) {
      out += static_cast<char>(c);
      if (c == '&') out += '-';
      ++i;
      continue;
    }
    // Takes the longest run, since Decode() refuses two adjacent shifts: "\r\n" becomes the single
    // "&AA0ACg-". Bytes of a multi-byte character are all above 0x7e, so a run never splits one.
    size_t j = i;
    while (j < text.size() && !printable(static_cast<unsigned char>(text[j]))) ++j;
    encodeShift(out, text.substr(i, j - i));
    i = j;
  }
  return out;
}

Result<std::string> Decode(std::string_view wire) {
  // Checking the whole input first lets the loop copy raw UTF-8 byte by byte.
  if (!ValidUtf8(wire)) return Fail(ErrInvalidUTF8());
  std::string out;
  out.reserve(wire.size());
  bool after_shift = false;
  for (size_t i = 0; i < wire.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(wire[i]);
    if (c < 0x20 || c == 0x7f) return Fail(ErrInvalidUTF7());
    if (c != '&') {
      out += static_cast<char>(c);
      after_shift = false;
      continue;
    }
    // "-" is not in the base64 alphabet, so the first one found closes the shift.
    size_t end = wire.find('-', i + 1);
    if (end == std::string_view::npos) return Fail(ErrInvalidUTF7());
    std::string_view inner = wire.substr(i + 1, end - i - 1);
    if (inner.find_first_of("\r\n") != std::string_view::npos) return Fail(ErrInvalidUTF7());
    if (inner.empty()) {
      out += '&';
      after_shift = false;
    } else {
      // Two shifts may not follow each other directly.
      if (after_shift || !decodeShift(inner, out)) return Fail(ErrInvalidUTF7());
      after_shift = true;
    }
    // Rests on the "-"; the loop's increment steps past it.
    i = end;
  }
  return out;
}

std::string ToUTF8(std::string_view text) {
  if (ValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 4);
  for (size_t i = 0; i < text.size();) {
    size_t len;
    int32_t cp = DecodeRune(text, i, len);
    if (cp < 0) {
      AppendRune(out, 0xfffd);
    } else {
      // Valid characters keep their original bytes.
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

Result<std::string> FromUTF8(std::string_view wire) {
  if (!ValidUtf8(wire)) return Fail(ErrInvalidUTF8());
  return std::string(wire);
}

}  // namespace tavro::utf7
