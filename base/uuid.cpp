/*
 * Makes, reads and writes 16-byte identifiers. Parse first strips an optional wrapper, then lets
 * the remaining length, 36 or 32, choose the layout, and String writes the hyphenated form, which
 * Parse turns back into the same bytes.
 */
#include "base/uuid.h"

#include <uuid/uuid.h>

namespace tavro {

Uuid Uuid::NewV4() {
  std::array<uint8_t, 16> b;
  uuid_generate_random(b.data());
  // Keeps four random bits and sets the high nibble to 4, the one Version() reads: 0xa7 becomes
  // 0x47.
  b[6] = (b[6] & 0x0f) | 0x40;
  // The top two bits become 10, so 0xff turns into 0xbf.
  b[8] = (b[8] & 0x3f) | 0x80;
  return Uuid(b);
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<Uuid> Uuid::Parse(std::string_view text) {
  std::string_view s = text;
  // A mixed-case prefix such as "Urn:uuid:" matches neither spelling and ends in the length error.
  if (s.size() == 36 + 9 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  std::array<uint8_t, 16> b{};
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
      return Fail(Error::New("invalid UUID format"));
    }
    // Position of each byte's high digit, stepping over the hyphens at 8, 13, 18 and 23.
    static constexpr int kOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 16; i++) {
      int hi = hexValue(s[kOffsets[i]]), lo = hexValue(s[kOffsets[i] + 1]);
      if (hi < 0 || lo < 0) return Fail(Error::New("invalid UUID format"));
      // '6' and 'b' give 6 << 4 | 11, which is 0x6b.
      b[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return Uuid(b);
  }
  if (s.size() == 32) {
    for (int i = 0; i < 16; i++) {
      int hi = hexValue(s[2 * i]), lo = hexValue(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return Fail(Error::New("invalid UUID format"));
      b[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return Uuid(b);
  }
  return Fail(Errorf("invalid UUID length: {}", text.size()));
}

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0xf];
  }
  return out;
}

bool Uuid::IsNil() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace tavro
