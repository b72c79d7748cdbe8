/*
 * Pins down the text forms of identifiers, durations, timestamps and quoted strings against
 * literal expected values. Each test stands alone and shares no state with the others. Results are
 * asserted before they are dereferenced where a failure is plausible, and the tables print the
 * input that failed.
 */
#include <gtest/gtest.h>

#include "base/quote.h"
#include "base/time.h"
#include "base/uuid.h"

namespace tavro {
namespace {

TEST(Uuid, NewV4RoundTrips) {
  Uuid a = Uuid::NewV4();
  EXPECT_EQ(a.Version(), 4);
  // 0xc0 masks the two variant bits, which must read 10 whatever the random rest is.
  EXPECT_EQ(a.bytes()[8] & 0xc0, 0x80);
  auto b = Uuid::Parse(a.String());
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, a);
  EXPECT_NE(Uuid::NewV4(), a);
}

TEST(Uuid, ParseForms) {
  const std::string canon = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const std::string& in :
       {canon, std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), "urn:uuid:" + canon,
        "{" + canon + "}", std::string("6ba7b8109dad11d180b400c04fd430c8")}) {
    auto u = Uuid::Parse(in);
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(u->String(), canon);
  }
  // In order: empty, one digit short, a wrong separator at position 8, a last digit that is not
  // hex, and an opening brace without its partner, which leaves 37 characters.
  for (std::string bad :
       {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
        "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_FALSE(Uuid::Parse(bad)) << bad;
  }
  EXPECT_TRUE(Uuid().IsNil());
}

TEST(Duration, ParseTable) {
  // The sign covers the whole value and fractions scale with their unit: "-1.5h" is -5400 s. Only
  // "0" appears here without a unit.
  struct Case {
    const char* in;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"5m30s", 330'000'000'000},
      {"1h", 3'600'000'000'000},
      {"300ms", 300'000'000},
      {"-1.5h", -5'400'000'000'000},
      {"+2s", 2'000'000'000},
      {"1.5us", 1500},
      {"1\xc2\xb5s", 1000},
      {"10ns", 10},
      {".5s", 500'000'000},
      {"2h45m", 9'900'000'000'000},
  };
  for (auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
}

// The full message is compared, so a change of wording in ParseDuration breaks these cases. The
// long number is about 1e19, beyond the int64_t limit of about 9.2e18.
TEST(Duration, ParseErrors) {
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {".s", "time: invalid duration \".s\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
      {"-", "time: invalid duration \"-\""},
  };
  for (auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().Message(), c.msg);
  }
}

TEST(Duration, Format) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    const char* out;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5\xc2\xb5s"},
      {300'000'000, "300ms"},
      {330'000'000'000, "5m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {-1'500'000'000, "-1.5s"},
      {9'900'500'000'000, "2h45m0.5s"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.out);
}

TEST(Time, RFC3339RoundTrip) {
  auto t = ParseRFC3339("2026-12-15T05:28:25.123+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339UTC(*t, 3), "2026-12-15T04:28:25.123Z");
  EXPECT_EQ(UnixSeconds(*ParseRFC3339("1970-01-01T00:00:10Z")), 10);
  EXPECT_FALSE(ParseRFC3339("2026-12-15 05:28:25Z"));
  EXPECT_FALSE(ParseRFC3339("2026-13-15T05:28:25Z"));
  // Nanoseconds in 64 bits reach only about 292 years either side of 1970, so the year 1 is well
  // formed but has no representation.
  auto far = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().Message(), "parsing time \"0001-01-01T00:00:00Z\": year out of range");
}

TEST(Time, SaturatedSysTimeNeverOverflows) {
  // The second argument adds nanoseconds to the seconds: -1 s plus 999999999 ns is -1 ns.
  EXPECT_EQ(SaturatedSysTime(-1, 999999999), SysTime(std::chrono::nanoseconds(-1)));
  const SysTime last = FromUnixSeconds(kSysTimeSecondsLimit);
  EXPECT_EQ(SaturatedSysTime(kSysTimeSecondsLimit), last);
  EXPECT_EQ(SaturatedSysTime(32613958597), last);  // the year 3003
  EXPECT_EQ(SaturatedSysTime(-30169982928), FromUnixSeconds(-kSysTimeSecondsLimit));  // 1013
  // The bounds format and parse back; so does the clock's very first instant.
  EXPECT_EQ(FormatRFC3339UTC(last, 6), "2262-04-11T23:47:15.000000Z");
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339UTC(last)), last);
  // This instant lies below the saturation bound, and its fraction counts up from the earlier
  // whole second: -9223372036.854775808 s is -9223372037 s plus 0.145224192 s.
  EXPECT_EQ(FormatRFC3339UTC(SysTime::min(), 9), "1677-09-21T00:12:43.145224192Z");
}

TEST(Quote, Escapes) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("tab\there\n"), "\"tab\\there\\n\"");
  // The explicit length 5 keeps the NUL and the x after it; without it the string would end at the
  // NUL.
  EXPECT_EQ(Quote(std::string("nul\0x", 5)), "\"nul\\x00x\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("Gr\xc3\xbc\xc3\x9f"), "\"Gr\xc3\xbc\xc3\x9f\"");
  // A zero-width space is valid UTF-8 but invisible, so it is escaped, while the letters above
  // stay as they are.
  EXPECT_EQ(Quote("\xe2\x80\x8b"), "\"\\u200b\"");
  EXPECT_EQ(ToValidUtf8("a\xffz"), "a\xef\xbf\xbdz");
}

}  // namespace
}  // namespace tavro
