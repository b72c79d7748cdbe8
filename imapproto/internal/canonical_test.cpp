/*
 * Checks the name and date readers by running short IMAP inputs through a real decoder over an
 * in-memory stream. Tables of cases pair an input with the expected result, and separate checks
 * pin error texts and types. Two checks call the canonical functions directly, with bytes that an
 * atom cannot carry. The decoder keeps its position and error state, so each input gets a new
 * Fixture.
 */
#include "imapproto/internal/canonical.h"

#include <gtest/gtest.h>

#include "imapproto/internal/imapwire/memstream.h"

namespace tavro::imapproto::internal {
namespace {

// Members are built in the order of their declaration. The reader points to the stream and the
// decoder to the reader, so this order must stay.
struct Fixture {
  explicit Fixture(std::string input)
      : stream(std::move(input)), reader(&stream), dec(&reader, imapwire::ConnSide::kServer) {}
  imapwire::MemStream stream;
  imapwire::BufReader reader;
  imapwire::Decoder dec;
};

TEST(CanonicalTest, Flags) {
  struct Case {
    const char* in;
    bool attr;
    const char* want;
  };
  // "\recent" is not in the table and so keeps its lower case. "\noinferiors" shows that the
  // result is the table's own spelling, with a small i. The space after each name ends the atom.
  const Case cases[] = {
      {"\\SEEN ", false, "\\Seen"},
      {"\\seen ", false, "\\Seen"},
      {"\\Seen ", false, "\\Seen"},
      {"$junk ", false, "$Junk"},
      {"$mdnsent ", false, "$MDNSent"},
      {"\\recent ", false, "\\recent"},
      {"Work ", false, "Work"},
      {"\\* ", false, "\\*"},
      {"\\flagged ", true, "\\Flagged"},
      {"\\hasnochildren ", true, "\\HasNoChildren"},
      {"\\noinferiors ", true, "\\Noinferiors"},
      {"\\Foo ", true, "\\Foo"},
  };
  for (const Case& c : cases) {
    Fixture f(c.in);
    auto got = c.attr ? ExpectMailboxAttr(f.dec) : ExpectFlag(f.dec);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Case follows the full Unicode mappings: the Kelvin sign lower-cases to k. (Such bytes
  // never reach here through an atom, whose bytes exclude 0x80-0x9F.)
  EXPECT_EQ(canonicalMailboxAttr("\\mar\xe2\x84\xaa"
                                 "ed"),
            "\\Marked");
  // A star with no backslash before it is not the wildcard, so it reaches the atom reader and is
  // refused there.
  Fixture star("* ");
  auto bad = ExpectFlag(star.dec);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "in flag: imapwire: expected atom, got \"*\"");
  // Wrapping adds "in flag: " to the text but must keep the error's type.
  EXPECT_TRUE(bad.error().Is<imapwire::DecoderExpectError>());
}

TEST(CanonicalTest, AttrList) {
  // Known names change case, the unknown "\X" stays, and the input order is kept.
  Fixture f("(\\sent \\JUNK \\X) ");
  auto attrs = ExpectMailboxAttrList(f.dec);
  ASSERT_TRUE(attrs.has_value());
  EXPECT_EQ(*attrs, (std::vector<std::string>{"\\Sent", "\\Junk", "\\X"}));
  Fixture empty("() ");
  EXPECT_EQ(ExpectMailboxAttrList(empty.dec)->size(), 0u);
  // The inner parenthesis fails in the element reader, hence the "in flag" prefix. With no list at
  // all, as in the last check, the error comes without it.
  Fixture bad("(\\sent ()) ");
  auto err = ExpectMailboxAttrList(bad.dec);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "in flag: imapwire: expected atom, got \"(\"");
  Fixture none("x ");
  EXPECT_EQ(ExpectMailboxAttrList(none.dec).error().Message(), "imapwire: expected (, got \"x\"");
}

TEST(CanonicalTest, Caps) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"imap4rev2 ", "IMAP4rev2"},
      {"IMAP4REV1 ", "IMAP4rev1"},
      {"utf8=accept ", "UTF8=ACCEPT"},
      {"condstore ", "CONDSTORE"},
  };
  for (const Case& c : cases) {
    Fixture f(c.in);
    auto got = ExpectCap(f.dec);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want);
  }
  // The literal is split because the e would otherwise be read as one more digit of the hex
  // escape. Upper-casing turns the single letter ß into SS.
  EXPECT_EQ(canonicalCap("x-stra\xc3\x9f"
                         "e"),
            "X-STRASSE");
  // Capability errors carry no prefix, unlike flag errors.
  Fixture f("(");
  EXPECT_EQ(ExpectCap(f.dec).error().Message(), "imapwire: expected atom, got \"(\"");
}

TEST(CanonicalTest, DateTimes) {
  struct Case {
    const char* in;
    bool ok;
    Time want;
  };
  // Times compare by instant, not by zone: 02:44:25 -0700 equals 09:44:25 at offset 0. The -2359
  // row lands on the next day at 23:58:59, in the year 10000, although the text can hold only four
  // year digits. The failing rows each break one rule, such as a two-digit year or hour 24.
  const Case cases[] = {
      {"\" 1-jan-2024 00:00:00 +0100\"", true, Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 3600)},
      {"\"01-Jan-2024 00:00:00 +0100\"", true, Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 3600)},
      {"\"17-Jul-1996 02:44:25 -0700\"", true, Time::FromCivil(1996, 7, 17, 9, 44, 25, 0, 0)},
      {"\"29-Feb-2024 9:05:01.25 +0000\"", true,
       Time::FromCivil(2024, 2, 29, 9, 5, 1, 250000000, 0)},
      {"\"14-Dec-1013 10:11:12 +0100\"", true, Time::FromCivil(1013, 12, 14, 9, 11, 12, 0, 0)},
      {"\"31-Dec-9999 23:59:59 -2359\"", true, Time::FromCivil(10000, 1, 1, 23, 58, 59, 0, 0)},
      {"\"01-Jan-2024 00:00:00 CET\"", false, {}},
      {"\"01-Jan-24 00:00:00 +0100\"", false, {}},
      {"\"31-Apr-2024 00:00:00 +0100\"", false, {}},
      {"\"01-Jan-2024 24:00:00 +0100\"", false, {}},
      {"\"01-Jan-2024 00:00:00 +0100 x\"", false, {}},
      {"\"01-Foo-2024 00:00:00 +0100\"", false, {}},
  };
  for (const Case& c : cases) {
    Fixture f(c.in);
    auto got = DecodeDateTime(f.dec);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      EXPECT_TRUE(got.error().Message().starts_with("in date-time: parsing time ")) << c.in;
      EXPECT_FALSE(got.error().Is<imapwire::DecoderExpectError>());
      EXPECT_TRUE(got.error().Is<BadDateError>()) << c.in;
      EXPECT_TRUE(f.dec.Err().ok()) << "date errors are not recorded";
    }
  }
  // The offset is checked by itself, since the equality above does not cover it.
  Fixture offset("\"01-Jan-2024 00:00:00 -0230\"");
  EXPECT_EQ(DecodeDateTime(offset.dec)->ZoneOffset(), -9000);
  // A literal is not a quoted string, so the result is the zero time, and the byte count shows
  // that the input is still unread.
  Fixture none("{5}\r\n");
  auto zero = DecodeDateTime(none.dec);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->IsZero());
  EXPECT_EQ(none.dec.ReadBytes(), 0);
  // 2024 is a leap year, so 29 would pass and 30 is the first day refused.
  Fixture bad("\"30-Feb-2024 00:00:00 +0000\"");
  EXPECT_EQ(DecodeDateTime(bad.dec).error().Message(),
            "in date-time: parsing time \"30-Feb-2024 00:00:00 +0000\": day out of range");
}

TEST(CanonicalTest, Dates) {
  const Time feb1 = Time::FromCivil(2024, 2, 1, 0, 0, 0, 0, 0);
  // One date as a bare atom, a quoted string and a literal; {11} is the byte count of
  // "01-FEB-2024".
  for (const char* in : {"1-Feb-2024 ", "\"01-feb-2024\" ", "{11}\r\n01-FEB-2024 "}) {
    Fixture f(in);
    auto got = ExpectDate(f.dec);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, feb1) << in;
    EXPECT_EQ(got->ZoneOffset(), 0);
  }
  // This is 354,285 days before 1970, by Gregorian leap years carried back, times 86,400 seconds.
  Fixture y1000("1-Jan-1000 ");
  EXPECT_EQ(ExpectDate(y1000.dec)->UnixSeconds(), -30610224000);
  Fixture bad("30-Feb-2024 ");
  EXPECT_EQ(ExpectDate(bad.dec).error().Message(),
            "in date: parsing time \"30-Feb-2024\": day out of range");
  // The atom runs on to the space, so the x reaches ParseDate as extra text.
  Fixture junk("1-Feb-2024x ");
  EXPECT_FALSE(ExpectDate(junk.dec).has_value());
  Fixture none(") ");
  EXPECT_EQ(ExpectDate(none.dec).error().Message(), "imapwire: expected ASTRING-CHAR, got \")\"");
}

}  // namespace
}  // namespace tavro::imapproto::internal
