/*
 * Pins down which texts the decoder accepts and refuses, and checks the encoder both on known
 * values and through the decoder. Empty input counts as valid and yields an empty string, not
 * nullopt.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(Base64Decode, StrictWithPadding) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"AGFsaWNlAHB3", std::string("\0alice\0pw", 9)},
      {"+/+/", "\xfb\xff\xbf"},
      {"YQ", std::nullopt},
      {"YQ=", std::nullopt},
      {"*", std::nullopt},
      {"=", std::nullopt},
      {"====", std::nullopt},
      {"Y===", std::nullopt},
      {"Y=Q=", std::nullopt},
      {"YQ=a", std::nullopt},
      {"YQ==YQ==", std::nullopt},
      {"YW J", std::nullopt},
      {"YWJj\r\n", std::nullopt},
      {"YR==", std::nullopt},  // leftover bits set: not the encoding of "a"
      {"YWJ=", std::nullopt},
      {"YW-_", std::nullopt},  // the URL-safe alphabet is not accepted
  };
  // The input is printed on failure because the loop gives no other sign of which row broke.
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.in), c.out) << c.in;
}

TEST(Base64Encode, PadsAndRoundTrips) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("a"), "YQ==");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  // Lengths 0, 37, 74 and so on to 222 leave remainders 0, 1 and 2 when divided by 3, so each
  // padding form is round-tripped.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string s = all.substr(0, n);
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s) << n;
  }
}

}  // namespace
}  // namespace tavro
