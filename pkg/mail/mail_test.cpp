/*
 * Checks the mail parsers and encoders against small literal inputs, mostly in tables whose rows
 * hold an input, whether it is accepted and the expected result. Rows that must fail sit beside
 * rows that must pass, so a parser that becomes looser or stricter shows up as a changed row. The
 * entity test builds whole messages and walks the resulting tree, and one date test reads its
 * inputs from a corpus directory. The last test has no expected values: it feeds generated bytes
 * to the parsers and passes if they return.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/time.h"
#include "pkg/mail/address.h"
#include "pkg/mail/charset.h"
#include "pkg/mail/codec.h"
#include "pkg/mail/date.h"
#include "pkg/mail/encoded_word.h"
#include "pkg/mail/entity.h"
#include "pkg/mail/header.h"
#include "pkg/mail/media_type.h"
#include "pkg/mail/multipart.h"
#include "pkg/mail/raw.h"

namespace tavro::mail {
namespace {

// Unfolding removes the line end but keeps the two blanks that start the next line, hence two
// spaces in "Hello  world"; the blank after "world" is trimmed. Get takes the first of the two
// subject fields, while Values returns both.
TEST(HeaderTest, ParsesFieldsFoldingAndBody) {
  auto m =
      ParseMessage("Subject: Hello\r\n  world \r\nsubject: second\r\nX-Empty:\r\n\r\nBody\r\n");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->header.Get("SUBJECT"), "Hello  world");
  EXPECT_EQ(m->header.Values("subject").size(), 2u);
  // A present but empty field and a missing one look the same through Get; Find is what tells them
  // apart, by returning null for the missing one.
  EXPECT_EQ(m->header.Get("x-empty"), "");
  EXPECT_EQ(m->header.Get("missing"), "");
  EXPECT_EQ(m->body, "Body\r\n");
}

// The last row fails because its second line is still header text and has no colon. The row that
// begins with an empty line passes with no fields, which shows that ParseMessage refuses the empty
// input but not an empty header.
TEST(HeaderTest, AcceptedAndRefusedHeaders) {
  struct Case {
    std::string raw;
    bool ok;
    size_t fields;
  };
  const std::vector<Case> cases = {
      {"", false, 0},
      {" Subject: x\r\n\r\n", false, 0},
      {"Subject: x\r\nno colon here\r\n\r\nbody", false, 0},
      {"Subject: x", true, 1},  // ends inside the header
      {"Subject: x\nFrom: a@b\n\nbody", true, 2},
      {"\r\nbody only", true, 0},
      {"Subject: x\r\nbody without empty line", false, 0},
  };
  for (const Case& c : cases) {
    auto m = ParseMessage(c.raw);
    EXPECT_EQ(m.has_value(), c.ok) << c.raw;
    if (m) {
      EXPECT_EQ(m->header.fields().size(), c.fields) << c.raw;
    }
  }
}

// A limit of 0 means no limit, as the first rows decode in full with it. Another value caps the
// decoded bytes, not the input: 4 turns "hello world" into "hell". Line ends are skipped inside
// the data, although a space is refused.
TEST(CodecTest, Base64) {
  struct Case {
    std::string in;
    size_t limit;
    bool ok;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"aGVsbG8gd29ybGQ=", 0, true, "hello world"},
      {"aGVs\r\nbG8=\r\n", 0, true, "hello"},
      {"aGk=", 0, true, "hi"},
      {"aGVsbG8gd29ybGQ=", 4, true, "hell"},
      {"aGVs bG8=", 0, false, ""},  // a space is outside the alphabet
      {"aGk", 0, false, ""},        // no padding
      {"aGk=aGk=", 0, false, ""},   // data after the pad
      {"a===", 0, false, ""},
      {"aGVsbG8gd29ybGQ=!!!", 5, true, "hello"},  // the fault lies past the limit
  };
  for (const Case& c : cases) {
    auto r = DecodeBase64(c.in, c.limit);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
  // Lengths 0 to 4 go through the different paddings: one byte needs two pad characters, two bytes
  // need one, and three need none.
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\x00\x80"}) {
    EXPECT_EQ(DecodeBase64(EncodeBase64(s)).value(), s);
  }
}

// The decoder is lenient with escapes and strict with control characters: "=4" at the end stays as
// written and a raw byte above 127 passes, but a bell fails the whole text. Blanks before a line
// end are dropped, while the line end itself is kept.
TEST(CodecTest, QuotedPrintable) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"caf=C3=A9", true, "caf\xc3\xa9"},
      {"caf=c3=a9", true, "caf\xc3\xa9"},
      {"soft =\r\nbreak", true, "soft break"},
      {"trailing   \r\nnext", true, "trailing\r\nnext"},
      {"a=ZZb=", true, "a=ZZb"},  // bad escape passes; a final "=" is a soft break
      {"100% =3D ok =4", true, "100% = ok =4"},
      {"raw \xe9 byte", true, "raw \xe9 byte"},
      {"bell\x07", false, ""},
  };
  for (const Case& c : cases) {
    auto r = DecodeQuotedPrintable(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

// Labels are matched without regard to case or surrounding blanks, and aliases count. The euro
// sign shows that the set really matters: it is byte 80 in cp1252 and A4 in latin9, and both
// become E2 82 AC.
TEST(CharsetTest, ConvertAndSanitize) {
  EXPECT_EQ(ConvertCharset("caf\xe9", "latin-1"), "caf\xc3\xa9");
  EXPECT_EQ(ConvertCharset("caf\xe9", " ISO-8859-1 "), "caf\xc3\xa9");
  EXPECT_EQ(ConvertCharset("\x80", "cp1252"), "\xe2\x82\xac");
  EXPECT_EQ(ConvertCharset("\xa4", "latin9"), "\xe2\x82\xac");
  EXPECT_EQ(ConvertCharset("caf\xe9", "UTF8"), "caf\xe9");           // kept, unchecked
  EXPECT_EQ(ConvertCharset("caf\xe9", "x-no-such-set"), "caf\xe9");  // unknown: kept
  EXPECT_EQ(ConvertCharset("\x1b$B$3$s\x1b(B", "iso-2022-jp"), "\xe3\x81\x93\xe3\x82\x93");
  EXPECT_EQ(ConvertCharset("\xff\xfe", "shift_jis"), "\xff\xfe");  // undecodable: kept
  EXPECT_TRUE(KnownCharset("KOI8-R"));
  EXPECT_FALSE(KnownCharset("x-no-such-set"));
  // The explicit length 5 keeps the NUL in the input, which a plain literal would end at. Both the
  // stray FF and the NUL become U+FFFD. The literals are split because "b" and "c" are hex digits
  // and would otherwise extend the escape before them.
  EXPECT_EQ(SanitizeUtf8(std::string("a\xff"
                                     "b\0c",
                                     5)),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd"
            "c");
}

// The blanks between two words vanish but the one before a plain "c" stays, so that row gives "ab
// c". An unknown encoding letter or bad base64 makes a word ill formed, and it is then kept with
// the blanks around it. The language suffix "*en" is ignored.
TEST(EncodedWordTest, DecodeHeader) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"=?UTF-8?B?w6RwcGxl?=", "\xc3\xa4pple"},
      {"=?utf-8?q?caf=C3=A9_au_lait?=", "caf\xc3\xa9 au lait"},
      {"=?ISO-8859-1?Q?caf=E9?=", "caf\xc3\xa9"},
      {"=?us-ascii?q?a=E9?=", "a\xef\xbf\xbd"},
      {"=?utf-8?q?a?= \t =?utf-8?q?b?= c", "ab c"},
      {"x =?utf-8?q?a?= y", "x a y"},
      {"=?utf-8?x?bad?= =?utf-8?b?!!?=", "=?utf-8?x?bad?= =?utf-8?b?!!?="},
      {"=?utf-8*en?q?lang?=", "lang"},
      // A well-formed word in another set leaves the whole text as written.
      {"=?utf-8?q?a?= =?windows-1252?q?=80?=", "=?utf-8?q?a?= =?windows-1252?q?=80?="},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeHeader(c.in), c.out) << c.in;
  // The set that stops DecodeHeader is decoded under kAny, and an unknown set leaves the word as
  // written there too.
  EXPECT_EQ(DecodeWords("=?windows-1252?q?=80?=", WordCharsets::kAny), "\xe2\x82\xac");
  EXPECT_EQ(DecodeWords("=?x-unknown?q?a?= b", WordCharsets::kAny), "=?x-unknown?q?a?= b");
}

TEST(EncodedWordTest, EncodeWordsQ) {
  EXPECT_EQ(EncodeWordsQ("plain ascii\tand tab"), "plain ascii\tand tab");
  EXPECT_EQ(EncodeWordsQ("caf\xc3\xa9 = ok?_"), "=?utf-8?q?caf=C3=A9_=3D_ok=3F=5F?=");
  // Long texts become several words of at most 75 characters, whole characters each, and
  // decode back to the text.
  std::string long_text;
  // A pair takes 7 characters once encoded, "=C3=A4x", so 40 pairs need 280. The frame
  // "=?utf-8?q?" and "?=" uses 12 of the 75, which leaves 63 or nine whole pairs, so at least five
  // words are needed.
  for (int i = 0; i < 40; ++i) long_text += "\xc3\xa4x";
  std::string encoded = EncodeWordsQ(long_text);
  size_t start = 0;
  while (start < encoded.size()) {
    size_t end = encoded.find(' ', start);
    if (end == std::string::npos) end = encoded.size();
    EXPECT_LE(end - start, 75u);
    start = end + 1;
  }
  EXPECT_NE(encoded.find(' '), std::string::npos);  // more than one word
  // The separating spaces fall between adjacent encoded words, so decoding drops them and the text
  // comes back exactly.
  EXPECT_EQ(DecodeHeader(encoded), long_text);
}

// The type is lowered and parameter names match in any case, but values keep theirs, as "UTF-8"
// shows. Quotes protect the semicolon inside the boundary, and a trailing semicolon is allowed.
TEST(MediaTypeTest, Parse) {
  auto mt = ParseMediaType("Multipart/Mixed; Boundary=\"a b;c\"; charset=UTF-8;");
  ASSERT_TRUE(mt) << mt.error().Message();
  EXPECT_EQ(mt->type, "multipart/mixed");
  EXPECT_TRUE(mt->IsMultipart());
  EXPECT_EQ(mt->Param("boundary"), "a b;c");
  EXPECT_EQ(mt->Param("charset"), "UTF-8");

  // The numbered pieces are joined in order. Pieces whose name ends in "*" are percent-decoded
  // using the set named in piece 0, and the quoted piece 1 is taken literally.
  auto cont = ParseMediaType(
      "attachment; filename*0*=utf-8''r%C3%A9; filename*1=\"sum\"; filename*2*=%C3%A9.pdf");
  ASSERT_TRUE(cont) << cont.error().Message();
  // A value without a slash parses, because Content-Disposition goes through the same function;
  // entityOf therefore checks for the slash itself before it uses a Content-Type.
  EXPECT_EQ(cont->type, "attachment");
  EXPECT_EQ(cont->Param("filename"), "r\xc3\xa9sum\xc3\xa9.pdf");
  auto ext = ParseMediaType("text/plain; title*=iso-8859-1'en'caf%E9");
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->Param("title"), "caf\xc3\xa9");

  // The last entry fails because "a" and "A" are the same parameter given twice.
  for (std::string bad : {"", "/plain", "text/", "text/plain extra", "text/plain; charset",
                          "text/plain; charset=\"open", "text/plain; a=1; A=2"}) {
    EXPECT_FALSE(ParseMediaType(bad)) << bad;
  }
}

// Groups are flattened into their members, and an empty group is a success with no addresses,
// unlike "<>", which fails. Routes, comments and empty list entries leave no trace in the result,
// while quotes around a local part survive where it contains a space.
TEST(AddressTest, ParseLists) {
  struct Case {
    std::string in;
    std::vector<std::string> out;  // Display() of each; empty with ok=false means failure
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {"a@example.com", {"a@example.com"}},
      {"John Doe <John.Doe@Example.com>, bare@x.org",
       {"John Doe <John.Doe@Example.com>", "bare@x.org"}},
      {"\"Doe, John\" <j@x>", {"Doe, John <j@x>"}},
      {"John Q. Public <jqp@x>", {"John Q. Public <jqp@x>"}},
      {"=?utf-8?q?J=C3=B6rg?= =?utf-8?q?_M?= <j@x>", {"J\xc3\xb6rg M <j@x>"}},
      {"(comment) a@x (more (nested))", {"a@x"}},
      {"team: a@x, B <b@y>;, c@z", {"a@x", "B <b@y>", "c@z"}},
      {"undisclosed-recipients:;", {}},
      {"<@route,@r2:a@x>", {"a@x"}},
      {"\"john doe\"@x", {"\"john doe\"@x"}},
      {"a@[127.0.0.1]", {"a@[127.0.0.1]"}},
      {"a@x,, ,b@y,", {"a@x", "b@y"}},
      {"j\xc3\xb6rg@b\xc3\xbc.de", {"j\xc3\xb6rg@b\xc3\xbc.de"}},
      {"John", {}, false},
      {"John <j@x", {}, false},
      {"a@x b@y", {}, false},
      {"a b@x", {}, false},
      {"(unterminated a@x", {}, false},
      {"<>", {}, false},
  };
  for (const Case& c : cases) {
    auto r = ParseAddressList(c.in);
    // The assertion ends the test at the first row whose outcome differs, so later rows are not
    // reported in that run.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!r) continue;
    std::vector<std::string> got;
    for (const Address& a : *r) got.push_back(a.Display());
    EXPECT_EQ(got, c.out) << c.in;
  }
  // ParseAddress wants exactly one address and refuses a list of two. The letter case of the
  // domain is kept.
  auto one = ParseAddress("Jane <jane@EXAMPLE.org>");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Spec(), "jane@EXAMPLE.org");
  EXPECT_EQ(one->local, "jane");
  EXPECT_FALSE(ParseAddress("a@x, b@y"));
}

// The offset is subtracted to get the instant: 10:52:37 +0200 is 08:52:37 UTC, and the same clock
// time in GMT comes out 7200 seconds later. Missing seconds count as 0, a two-digit 03 is 2003,
// and second 60 is taken as 59, which gives 253402300799 for the end of year 9999.
TEST(DateTest, Parse) {
  struct Case {
    std::string in;
    // Using -1 as the mark means that the instant one second before 1970 cannot be tested in this
    // table.
    int64_t unix;  // -1: refused
    int32_t offset;
  };
  const std::vector<Case> cases = {
      {"Tue, 1 Jul 2003 10:52:37 +0200", 1057049557, 7200},
      {"1 Jul 2003 10:52 +0200", 1057049520, 7200},
      {"Tue, 01 jul 03 10:52:37 GMT", 1057056757, 0},
      {"Thu, 13 Feb 1969 23:32:54 -0330 (Newfoundland)", -27723426, -12600},
      {"Fri, 21 Nov 1997 09:55:06 PDT", 880131306, -25200},
      {"Wednesday, 29 Feb 2024 00:00:00 +0000", 1709164800, 0},
      // Years beyond the nanosecond clock's 1678-2261.
      {"Tue, 01 Jul 3003 10:56:37 +0200", 32613958597, 7200},
      {"Mon, 01 Jan 0001 00:00:00 -1200", -62135553600, -43200},
      {"31 Dec 9999 23:59:60 +0000", 253402300799, 0},
      {"  Mon ,  2 Jan 2006 15:04:05 -0700  ", 1136239445, -25200},
      {"29 Feb 2023 00:00:00 +0000", -1, 0},
      {"Mon, 2 Jan 2006 25:04:05 -0700", -1, 0},
      {"Mon, 2 Foo 2006 15:04:05 -0700", -1, 0},
      {"Mon, 2 Jan 2006 15:04:05 +0799", -1, 0},
      {"Mon, 2 Jan 2006 15:04:05 -0700 junk", -1, 0},
      {"", -1, 0},
  };
  for (const Case& c : cases) {
    auto r = ParseDate(c.in);
    if (c.unix == -1) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->unix_seconds, c.unix) << c.in;
    // unix_seconds stays exact for the years 1, 3003 and 9999, while time is expected to be
    // clamped to what the clock can hold.
    EXPECT_EQ(r->time, SaturatedSysTime(c.unix)) << c.in;
    EXPECT_EQ(r->offset_seconds, c.offset) << c.in;
  }
}

// The Date values kept from faults (tests/fuzz/corpus/mail_date) are valid dates: each is
// read, and reads back as the same civil date in its own zone.
TEST(DateTest, RegressionInputs) {
  int n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(TAVRO_CORPUS_DIR) / "mail_date")) {
    // Other files in the directory are skipped, since only the regress- ones have to be valid
    // dates.
    if (!e.path().filename().string().starts_with("regress-")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto r = ParseDate(text);
    ASSERT_TRUE(r) << text;
    int64_t year = 0;
    int month = 0, day = 0;
    // Adding the offset gives the day in the date's own zone. The division must round down for
    // times before 1970: 13 Feb 1969 23:32:54 -0330 is -27736026 local seconds, which is day -322,
    // and truncating would give -321, a day late.
    CivilFromDays(FloorDiv(r->unix_seconds + r->offset_seconds, 86400), year, month, day);
    std::string y = std::to_string(year);
    // Pads the year to the four digits the input is expected to have, so year 1 is searched for as
    // "0001". The blanks around it below keep it from matching digits inside another number.
    y.insert(0, y.size() < 4 ? 4 - y.size() : 0, '0');
    EXPECT_NE(text.find(" " + y + " "), std::string::npos) << text;
    ++n;
  }
  // Without this check an empty directory, or one with no matching names, would pass having tested
  // nothing.
  EXPECT_GT(n, 0);
}

// The line end before a delimiter belongs to the delimiter, so "one" followed by two line ends
// keeps just the first. Blanks after the boundary are accepted, but "--b1x" is ordinary content.
// The preamble and epilogue are not returned.
TEST(MultipartTest, ReadsParts) {
  const std::string body =
      "preamble\r\n--b1\r\nContent-Type: text/plain\r\n\r\none\r\n\r\n--b1  \r\n"
      "\r\nno header\r\n--b1x not a delimiter\r\n--b1--\r\nepilogue\r\n";
  MultipartReader r(body, "b1");
  auto p1 = r.Next();
  ASSERT_TRUE(p1 && *p1);
  EXPECT_EQ((*p1)->header.Get("content-type"), "text/plain");
  EXPECT_EQ((*p1)->body, "one\r\n");
  auto p2 = r.Next();
  ASSERT_TRUE(p2 && *p2);
  EXPECT_TRUE((*p2)->header.empty());
  EXPECT_EQ((*p2)->body, "no header\r\n--b1x not a delimiter");
  auto end = r.Next();
  ASSERT_TRUE(end);
  // The end of the list is a success holding no part, which is different from an error; callers
  // must test both levels, as readContent does.
  EXPECT_FALSE(*end);

  // The input has bare LF line ends and no closing delimiter, so the last part runs to the end of
  // the bytes.
  MultipartReader open("--b\nX: 1\n\ntail without close", "b");
  auto last = open.Next();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->body, "tail without close");
  EXPECT_FALSE(*open.Next());

  MultipartReader broken("--b\r\n bad header\r\n\r\nx\r\n--b--", "b");
  EXPECT_FALSE(broken.Next());
  // After a header error the reader reports the end and does not repeat the error or go on to
  // later parts.
  EXPECT_FALSE(*broken.Next());
  EXPECT_FALSE(*MultipartReader("no delimiter at all", "b").Next());
}

// The tree of a message: parts split where the reader splits them, a carried message read
// from its part's content, the defaults of each entity's type, and the depth below which
// nothing is split.
TEST(EntityTest, TreeOfAMessage) {
  const std::string raw =
      "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\n\r\nno header\r\n"
      "--b\r\nContent-Type: message/rfc822\r\n\r\n"
      "Subject: inner\r\nContent-Type: multipart/digest; boundary=d\r\n\r\n"
      "--d\r\n\r\nSubject: in digest\r\n\r\nx\r\n--d--\r\n"
      "--b\r\nContent-Type: text/plain; charset=\"open\r\n\r\nbad type\r\n"
      "--b\r\n bad header\r\n\r\nends the parts\r\n--b\r\n\r\nnever read\r\n--b--\r\n";
  // The tree views raw, so the string must stay alive and unchanged through the checks below.
  const Entity e = ParseStructure(raw);
  EXPECT_FALSE(e.header_error);
  EXPECT_EQ(e.raw, raw);
  EXPECT_EQ(e.header_bytes, "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n");
  ASSERT_TRUE(e.IsMultipart());
  // The fourth part's header begins with a blank and does not parse, which ends the list at three
  // and leaves the fifth unread.
  ASSERT_EQ(e.parts.size(), 3u);
  EXPECT_EQ(e.parts[0].type.type, "text/plain");
  EXPECT_EQ(e.parts[0].type.Param("charset"), "us-ascii");
  EXPECT_EQ(e.parts[0].body, "no header");
  const Entity& carrier = e.parts[1];
  ASSERT_TRUE(carrier.IsMessage() && carrier.message);
  const Entity& inner = *carrier.message;
  EXPECT_EQ(inner.header.Get("Subject"), "inner");
  ASSERT_EQ(inner.parts.size(), 1u);
  // A digest's part without a type is a message, and its message is read.
  ASSERT_TRUE(inner.parts[0].IsMessage() && inner.parts[0].message);
  EXPECT_EQ(inner.parts[0].message->header.Get("Subject"), "in digest");
  EXPECT_EQ(inner.parts[0].message->body, "x");
  // A type that does not parse is plain text, and the field is not kept as parsed.
  EXPECT_FALSE(e.parts[2].content_type);
  EXPECT_EQ(e.parts[2].type.type, "text/plain");
  EXPECT_TRUE(e.parts[2].parts.empty() && !e.parts[2].message);

  struct Unread {
    std::string name, raw, header_bytes, body;
  };
  const Unread unread[] = {
      {"empty", "", "", ""},
      {"first line blank", " x\r\nA: 1\r\n\r\nbody", " x\r\nA: 1\r\n\r\n", "body"},
  };
  for (const Unread& c : unread) {
    SCOPED_TRACE(c.name);
    // These headers are refused, so the split comes from the first empty line and not from the
    // parser. The fields are then empty, but the bytes are all still found in header_bytes and
    // body.
    const Entity u = ParseStructure(c.raw);
    EXPECT_TRUE(u.header_error);
    EXPECT_TRUE(u.header.empty());
    EXPECT_EQ(u.header_bytes, c.header_bytes);
    EXPECT_EQ(u.body, c.body);
  }

  std::string nested;
  // Makes 70 carriers, five more than the limit, so the innermost message must stay out of reach.
  for (int i = 0; i < kMaxEntityDepth + 5; ++i) nested += "Content-Type: message/rfc822\r\n\r\n";
  nested += "Subject: last\r\n\r\nbody\r\n";
  const Entity top = ParseStructure(nested);
  int depth = 0;
  // The top message is at depth 0, and the entity at depth 64 still reads its message. The one at
  // 65 is created but not opened, which makes 65 links.
  for (const Entity* m = &top; m->message; m = m->message.get()) ++depth;
  EXPECT_EQ(depth, kMaxEntityDepth);
}

TEST(RawTest, SplitsAndFields) {
  auto s = SplitHeaderBody("A: 1\n\nB: 2\r\n\r\nbody");
  EXPECT_EQ(s.header, "A: 1\n\nB: 2\r\n\r\n");  // CR LF CR LF wins over an earlier LF LF
  EXPECT_EQ(s.body, "body");
  EXPECT_EQ(SplitHeaderBody("no empty line").body, "");

  // The fields stop at the empty line, so "Ignored" is not found. The raw text of a field includes
  // its continuation lines and its own line end, CR LF or LF as written, while RawFieldValue
  // unfolds it to "a b".
  const std::string header = "Subject: a\r\n b\r\nReceived: x\r\nreceived: y\n\r\nIgnored: z\r\n";
  auto fields = ParseRawFields(header);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].raw, "Subject: a\r\n b\r\n");
  EXPECT_EQ(fields[2].name, "received");
  EXPECT_EQ(fields[2].raw, "received: y\n");
  EXPECT_EQ(RawFieldValue(header, "SUBJECT"), "a b");
  EXPECT_EQ(RawFieldValue(header, "ignored"), "");

  // The closing delimiter ends the list, so "C" is no part. The second part keeps its leading
  // empty line because nothing here separates header from content.
  auto parts = SplitMultipartRaw("pre\r\n--b\r\nA\r\n--b\r\n\r\nB\r\n\r\n--b--\r\n--b\r\nC", "b");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "A");
  EXPECT_EQ(parts[1], "\r\nB\r\n");
  // An unclosed part still counts, as it does in MultipartReader.
  EXPECT_EQ(SplitMultipartRaw("--b\r\nonly", "b").size(), 1u);
}

// Arbitrary bytes made of the parsers' special characters never crash or hang them (the
// sanitizer build checks every access).
TEST(RobustnessTest, SurvivesArbitraryInput) {
  static constexpr char kChars[] = "=?_<>@:;,.()\\\"[]-/ \t\r\nabQB*'%0A9\xc3\xa4\xff\x00";
  // Taking one off the array size drops the terminator the compiler adds but keeps the NUL written
  // at the end of the literal.
  const std::string alphabet(kChars, sizeof(kChars) - 1);  // the NUL included
  // The fixed seed and plain remainders give the same inputs on every run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    size_t len = rng() % 120;
    for (size_t i = 0; i < len; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    (void)ParseAddressList(s);
    (void)ParseDate(s);
    (void)ParseMediaType(s);
    (void)DecodeWords(s, WordCharsets::kAny);
    (void)DecodeHeader(s);
    (void)DecodeBase64(s, rng() % 8);
    (void)DecodeQuotedPrintable(s, rng() % 8);
    (void)ParseMessage(s);
    (void)ParseStructure(s);
    (void)ParseRawFields(s);
    (void)RawFieldValue(s, "a");
    (void)SplitMultipartRaw(s, "a");
    MultipartReader r(s, "a");
    // The bound keeps a reader that never reports its end from hanging the test. Inputs have at
    // most 119 bytes and a line "--a\n" takes four, so about thirty parts are the most that can
    // occur.
    for (int i = 0; i < 100; ++i) {
      auto p = r.Next();
      if (!p || !*p) break;
    }
  }
}

}  // namespace
}  // namespace tavro::mail
