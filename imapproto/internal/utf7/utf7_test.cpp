#include "imapproto/internal/utf7/utf7.h"

#include <gtest/gtest.h>

namespace tavro::utf7 {
namespace {

TEST(Utf7Test, EncodeAndDecodeBack) {
  struct Case {
    const char* text;
    const char* wire;
  };
  const Case cases[] = {
      {"Mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
       "Mail/&U,BTFw-/&ZeVnLIqe-"},
      {"Caf\xc3\xa9", "Caf&AOk-"},
      {"a\tb", "a&AAk-b"},
      {"A&B", "A&-B"},
      {"&", "&-"},
      {"", ""},
      {"plain ASCII ~", "plain ASCII ~"},
      {"\xf0\x9f\x98\x80", "&2D3eAA-"},  // above U+FFFF: one surrogate pair
      {"x\r\ny", "x&AA0ACg-y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.text), c.wire) << c.text;
    auto back = Decode(c.wire);
    ASSERT_TRUE(back.has_value()) << c.wire;
    EXPECT_EQ(*back, c.text) << c.wire;
  }
  EXPECT_EQ(Encode("a\xff"
                   "b"),
            "a&,,0-b");  // an invalid byte counts as U+FFFD
}

TEST(Utf7Test, DecodeAcceptsRawUtf8) {
  auto r = Decode("Caf\xc3\xa9");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "Caf\xc3\xa9");
}

TEST(Utf7Test, DecodeRefusesMalformed) {
  struct Case {
    const char* wire;
    bool utf8_error;
  };
  const Case cases[] = {
      {"&", false},
      {"abc&", false},
      {"&ZeVnLIqe", false},           // shift not closed
      {"&ZeVnLIqe-&U,BTFw-", false},  // two shifts in a row
      {"&AGE-", false},               // printable ASCII inside a shift
      {"a\rb", false},
      {"a\nb", false},
      {"a\tb", false},
      {"a\x7f"
       "b",
       false},
      {"&ZeVnLIqe=-", false},     // padding on the wire
      {"&A-", false},             // length 1 mod 4
      {"&AA-", false},            // odd number of bytes
      {"&2D0-", false},           // high surrogate at the end
      {"&3gA-", false},           // low surrogate first
      {"&2D0AYQ-", false},        // high surrogate followed by a non-surrogate
      {"&Ze\rVn-", false},        // CR inside a shift
      {"&Ze!Vn-", false},         // byte outside the alphabet
      {"&Ze\xc3\xa9Vn-", false},  // valid UTF-8 above 0x7f inside a shift
      {"a\xff"
       "b",
       true},
  };
  for (const Case& c : cases) {
    auto r = Decode(c.wire);
    ASSERT_FALSE(r.has_value()) << c.wire;
    EXPECT_TRUE(r.error().Is(c.utf8_error ? ErrInvalidUTF8() : ErrInvalidUTF7())) << c.wire;
  }
  EXPECT_EQ(Decode("&").error().Message(), "utf7: invalid UTF-7");
  EXPECT_EQ(Decode("\xff").error().Message(), "invalid UTF-8");
  EXPECT_EQ(*Decode("&ZeVnLIqe-x&U,BTFw-"),
            "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9ex\xe5\x8f\xb0\xe5\x8c\x97");
  EXPECT_EQ(*Decode("&-&-"), "&&");
  EXPECT_EQ(*Decode("&ZeVnLIqe-&-"), "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e&");
}

// In UTF-8 "&" is a character like any other: a name with "&-" in it is that name.
TEST(Utf7Test, UTF8Form) {
  EXPECT_EQ(ToUTF8("A&B"), "A&B");
  EXPECT_EQ(ToUTF8("q&AGE-z"), "q&AGE-z");
  EXPECT_EQ(ToUTF8("Caf\xc3\xa9 & co"), "Caf\xc3\xa9 & co");
  EXPECT_EQ(ToUTF8("a\xff"), "a\xef\xbf\xbd");
  EXPECT_EQ(*FromUTF8("A&-B"), "A&-B");
  EXPECT_EQ(*FromUTF8("A&AOk-"), "A&AOk-");
  EXPECT_EQ(*FromUTF8("&"), "&");
  auto bad = FromUTF8("a\xc3");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrInvalidUTF8()));
}

}  // namespace
}  // namespace tavro::utf7
