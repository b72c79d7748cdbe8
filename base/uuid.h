// Version-4 identifiers, written in canonical text form wherever they appear as text.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A new random version-4 UUID.
  static Uuid NewV4();
  // Accepts the canonical 36-character form, the same with "urn:uuid:" before it or in
  // braces, and the 32-hex-digit form without hyphens; hex digits in either case.
  static Result<Uuid> Parse(std::string_view text);

  // Canonical lower-case text: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.
  std::string String() const;
  bool IsNil() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  int Version() const { return bytes_[6] >> 4; }

  auto operator<=>(const Uuid&) const = default;
  bool operator==(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace tavro

template <>
struct std::hash<tavro::Uuid> {
  size_t operator()(const tavro::Uuid& u) const noexcept {
    size_t h = 1469598103934665603ull;
    for (uint8_t b : u.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};

template <>
struct fmt::formatter<tavro::Uuid> : fmt::formatter<std::string> {
  auto format(const tavro::Uuid& u, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(u.String(), ctx);
  }
};
