/*
 * Feeds hand-built raw messages to MIMEExtractor and markup to the HTML helpers, and compares the
 * results with literal texts. A message goes in through ExtractFromRaw, and the checks read the
 * separate content fields, then AllText, which also feeds DetectLanguage. Which of the two HTML
 * paths ran cannot be read from a return value, so the HTML tests append `&#x41;` as a probe: the
 * parser turns it into `A`, the regular-expression path leaves it as written. The tests share no
 * state but the `multipart` helper, so they can run in any order.
 */
#include "internal/search/extractor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/quote.h"
#include "internal/search/html.h"
#include "internal/search/language.h"
#include "pkg/mail/codec.h"

namespace tavro::search {
namespace {

// Wraps ready-made parts in a multipart/mixed message with the subject `s`. Each part must bring
// its own header lines and the empty line after them. Each line in `extra` must end in CRLF,
// because the empty line that ends the header follows directly. The preamble stands before the
// first boundary and must not turn up in any extracted text.
std::string multipart(const std::vector<std::string>& parts, const std::string& extra = "") {
  std::string m = "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"BB\"\r\n" + extra +
                  "\r\npreamble\r\n";
  // The CRLF after the part belongs to the boundary line that follows, so a part ending in `one`
  // is extracted as `one` without a line ending. A body outside a multipart keeps its final CRLF.
  for (const auto& p : parts) m += "--BB\r\n" + p + "\r\n";
  return m + "--BB--\r\n";
}

TEST(ExtractorTest, MessagesAndTheirText) {
  struct Case {
    std::string name;
    std::string raw;
    std::string plain, html;
    std::vector<std::string> attachments;
    // What DetectLanguage finds in AllText, so the subject counts as well as the body.
    std::string language;
  };
  const std::string en = "The report is ready and the numbers look good for the year";
  // Covers the branches for a single body and for multiparts. The PDF attachment holds `!!!`,
  // which is no base64, yet its name is listed, because an attachment's content is not decoded.
  // `aGVs bG8=` fails to decode over its space, and only that part is dropped: the next one still
  // yields `ok`. Transfer encoding is undone before the charset, so `=A4` becomes byte A4 and
  // then, as iso-8859-15, the euro sign. A multipart without a boundary cannot be split and gives
  // no text, although its body has some.
  const std::vector<Case> cases = {
      {"no content type", "Subject: hi\r\n\r\n" + en + "\r\n", en + "\r\n", "", {}, "english"},
      {"two plain parts",
       multipart({"Content-Type: text/plain\r\n\r\none", "Content-Type: text/plain\r\n\r\ntwo"}),
       "one\ntwo",
       "",
       {},
       "english"},  // "one" is a stop word
      {"attachment and inline",
       multipart({"Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                  "filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n!!!",
                  "Content-Type: text/plain\r\nContent-Disposition: inline; filename=a.txt\r\n"
                  "\r\ninline text",
                  "Content-Type: text/plain\r\nContent-Disposition: Attachment; filename=b.txt\r\n"
                  "\r\ncapital"}),
       "inline text\ncapital",
       "",
       {"report.pdf"},
       "simple"},
      {"no boundary",
       "Subject: s\r\nContent-Type: multipart/mixed\r\n\r\n--x\r\n\r\nbody\r\n",
       "",
       "",
       {},
       "simple"},
      {"base64 with a space",
       multipart({"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\naGVs bG8=",
                  "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                      mail::EncodeBase64("ok")}),
       "ok",
       "",
       {},
       "simple"},
      {"charsets",
       multipart({"Content-Type: text/plain; charset=latin-1\r\n\r\ncaf\xe9",
                  "Content-Type: text/plain; charset=\"UTF8\"\r\n\r\n\xc3\xa5",
                  "Content-Type: text/plain; charset=iso-8859-15\r\n"
                  "Content-Transfer-Encoding: quoted-printable\r\n\r\n=A4 =3D 1",
                  "Content-Type: text/plain; charset=x-unknown\r\n\r\n\xff"}),
       "caf\xc3\xa9\n\xc3\xa5\n\xe2\x82\xac = 1\n\xef\xbf\xbd",
       "",
       {},
       "simple"},
      {"html only",
       multipart({"Content-Type: text/html; charset=utf-8\r\n\r\n<html><head><title>T</title>"
                  "</head><body><p>Hello</p><p>World</p><script>x()</script>ok a&amp;b</body>"}),
       "",
       "Hello\n\nWorld\nok a&b",
       {},
       "english"},
      {"nested alternative",
       multipart({"Content-Type: multipart/alternative; boundary=in\r\n\r\n--in\r\n"
                  "Content-Type: text/plain\r\n\r\nplain\r\n--in\r\nContent-Type: text/html\r\n"
                  "\r\n<b>rich</b>\r\n--in--"}),
       "plain",
       "rich",
       {},
       "simple"},
      {"swedish",
       "Subject: Hej\r\n\r\nJag har inte sett honom i dag och det är bra\r\n",
       "Jag har inte sett honom i dag och det är bra\r\n",
       "",
       {},
       "swedish"},
  };
  // One mebibyte, far above the size of these bodies, so no case is cut.
  MIMEExtractor ex(1048576);
  for (const Case& c : cases) {
    auto r = ex.ExtractFromRaw(c.raw);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->PlainText, c.plain) << c.name;
    EXPECT_EQ(r->HTMLText, c.html) << c.name;
    EXPECT_EQ(r->Attachments, c.attachments) << c.name;
    EXPECT_EQ(DetectLanguage(r->AllText), c.language) << c.name;
  }
}

TEST(ExtractorTest, HeadersAndAllText) {
  // Zero means no limit on body parts.
  MIMEExtractor ex(0);
  auto r = ex.ExtractFromRaw(
      "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\nFrom: =?utf-8?b?SsO2cmc=?= <j@x>\r\n"
      "To: Ann <ann@x>, bob@y\r\nCc: not an address list\r\n\r\nbody");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Subject, "Grüße");
  EXPECT_EQ(r->From, "Jörg <j@x>");
  EXPECT_EQ(r->To, (std::vector<std::string>{"Ann <ann@x>", "bob@y"}));
  // A list that does not parse is kept whole as one entry, so its words can still be found.
  EXPECT_EQ(r->Cc, (std::vector<std::string>{"not an address list"}));
  // Each recipient is a block of its own between empty lines, not a line in a joint list.
  EXPECT_EQ(r->AllText,
            "Grüße\n\nJörg <j@x>\n\nAnn <ann@x>\n\nbob@y\n\nnot an address list\n\nbody");

  // windows-1252 is not among the charsets that header decoding knows, so the encoded word stays
  // as it was sent. With no other text in the message, AllText is the subject alone, without
  // separators.
  auto w = ex.ExtractFromRaw("Subject: =?windows-1252?q?caf=E9?=\r\n\r\n");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Subject, "=?windows-1252?q?caf=E9?=");
  EXPECT_EQ(w->AllText, "=?windows-1252?q?caf=E9?=");

  // A header that does not parse is the one reason for ExtractFromRaw to fail: here nothing at
  // all, a continuation line with no field before it, and a line without a colon.
  for (std::string bad : {"", " folded first\r\n\r\n", "no colon\r\n\r\nbody"}) {
    EXPECT_FALSE(ex.ExtractFromRaw(bad)) << bad;
  }
}

TEST(ExtractorTest, BodyLimitAndInvalidUtf8) {
  std::string big(3 * 1048576, 'a');
  MIMEExtractor ex(1048576);
  auto r = ex.ExtractFromRaw("Subject: x\r\n\r\n" + big);
  ASSERT_TRUE(r);
  // An unencoded body is cut at exactly the limit: 1,048,576 of its 3,145,728 bytes remain.
  EXPECT_EQ(r->PlainText.size(), 1048576u);

  // The length is given because the text holds a NUL, where a plain C string would end. It counts
  // 11 bytes of subject line, 4 of line ends and 10 of body; change it along with the text. The
  // NUL and the unfinished sequence C3 each come back as U+FFFD.
  auto bad = ex.ExtractFromRaw(std::string("Subject: a\xff\r\n\r\nnul\0 and \xc3", 25));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Subject, "a\xef\xbf\xbd");
  EXPECT_EQ(bad->PlainText, "nul\xef\xbf\xbd and \xef\xbf\xbd");
}

// A carried message (message/rfc822 or message/global, attached or not, a digest's part
// without a Content-Type) adds its own text, read from at most maxBodySize bytes of its part.
TEST(ExtractorTest, CarriedMessages) {
  const std::string inner = "Subject: inner\r\nFrom: a@b\r\n\r\ninner body";
  // The AllText of `inner`: its blocks are joined by empty lines, and this whole text lands in the
  // outer message's MessageText, not in its PlainText.
  const std::string inner_text = "inner\n\na@b\n\ninner body";
  struct Case {
    std::string name;
    std::string raw;
    std::string plain, carried;
    std::vector<std::string> attachments;
  };
  // With kMaxMultipartDepth at 64 this makes 69 message headers, each the whole header of a
  // message carrying the next. The outermost message has depth 0 and each carried one adds 1, so
  // `deepest` sits at depth 69, while extractMessagePart stops at 64.
  std::string nested;
  for (int i = 0; i < kMaxMultipartDepth + 5; ++i) nested += "Content-Type: message/rfc822\r\n\r\n";
  nested += "Subject: bottom\r\n\r\ndeepest";
  // In the digest the first boundary is followed at once by an empty line: the part has an empty
  // header, counts as message/rfc822 by default, and `inner` is its body. The second part names
  // text/plain and so stays ordinary text. In the message within a message, the inner text is
  // first joined to `mid` and then handed outward as one piece.
  const std::vector<Case> cases = {
      {"attached",
       multipart({"Content-Type: text/plain\r\n\r\nouter",
                  "Content-Type: message/rfc822\r\nContent-Disposition: attachment; "
                  "filename=\"fwd.eml\"\r\n\r\n" +
                      inner}),
       "outer",
       inner_text,
       {"fwd.eml"}},
      {"inline, base64",
       multipart({"Content-Type: message/global\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                  mail::EncodeBase64(inner)}),
       "",
       inner_text,
       {}},
      {"a message in a message",
       multipart({"Content-Type: message/rfc822\r\n\r\nSubject: mid\r\n"
                  "Content-Type: message/rfc822\r\n\r\n" +
                  inner}),
       "",
       "mid\n\n" + inner_text,
       {}},
      {"digest",
       "Subject: s\r\nContent-Type: multipart/digest; boundary=\"DD\"\r\n\r\n--DD\r\n\r\n" + inner +
           "\r\n--DD\r\nContent-Type: text/plain\r\n\r\nnote\r\n--DD--\r\n",
       "note",
       inner_text,
       {}},
      {"nested too deep", "Subject: top\r\n" + nested, "", "", {}},
  };
  MIMEExtractor ex(1048576);
  for (const Case& c : cases) {
    auto r = ex.ExtractFromRaw(c.raw);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->PlainText, c.plain) << c.name;
    EXPECT_EQ(r->Attachments, c.attachments) << c.name;
    if (c.name == "nested too deep") {
      EXPECT_EQ(r->AllText.find("deepest"), std::string::npos);
      continue;
    }
    EXPECT_EQ(r->MessageText, c.carried) << c.name;
    EXPECT_NE(r->AllText.find(c.carried), std::string::npos) << c.name;
  }

  // The part is 114 bytes long, so its first 40 are parsed anew. The carried header `Subject: s`
  // and its two line ends take 14 of them, which leaves 26 for the body.
  MIMEExtractor small(40);
  auto cut = small.ExtractFromRaw(multipart(
      {"Content-Type: message/rfc822\r\n\r\nSubject: s\r\n\r\n" + std::string(100, 'x')}));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->MessageText, "s\n\n" + std::string(26, 'x'));
}

TEST(HtmlTest, StripAndEntities) {
  EXPECT_EQ(stripHTMLTags("<p>Hello</p><p>World</p>"), "Hello\n\nWorld");
  EXPECT_EQ(stripHTMLTags("<div>a<br>b</div><ul><li>c</li></ul>&#x41;"), "a\nb\n\nc\nA");
  // Past the parser's depth limit the regular-expression path runs: the head's title
  // stays and hexadecimal references are left alone.
  std::string deep = "<title>T</title>";
  for (int i = 0; i < 600; ++i) deep += "<span>";
  deep += "x&#x41;";
  EXPECT_EQ(stripHTMLTags(deep), "Tx&#x41;");
  // Many unclosed paragraphs are siblings, not a deep tree: the parser handles them.
  std::string paras;
  // A new `<p>` closes the one still open, which is why no end tags are needed here.
  for (int i = 0; i < 3000; ++i) paras += "<p>x";
  EXPECT_TRUE(stripHTMLTags(paras + "&#x41;").ends_with("x\n\nxA"));

  EXPECT_EQ(stripHTMLTagsRegex("<SCRIPT a>x</script><style>y</style><p class=a>one<pre>two"
                               "</p>&lt;&nbsp;&mdash;"),
            "one\ntwo< \u2014");  // closing tags simply vanish
  struct Case {
    std::string in, out;
  };
  // References that are not decoded stay as written: zero, 70000 (above 65535), hexadecimal ones,
  // and a number too large for 64 bits. 55296 is D800, a surrogate and no character, hence U+FFFD.
  // `&amp;#65;` is decoded twice over, first to `&#65;` and then to `A`.
  const std::vector<Case> cases = {
      {"&#65;", "A"},           {"&#0;", "&#0;"},
      {"&#70000;", "&#70000;"}, {"&#x41;", "&#x41;"},
      {"&#55296;", "\uFFFD"},   {"&#99999999999999999999;", "&#99999999999999999999;"},
      {"&amp;#65;", "A"},       {"&hellip;&copy;&reg;&trade;", "...(c)(R)(TM)"},
      {"&#0065;", "A"},         {"&#39;&apos;&quot;", "''\""},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeHTMLEntities(c.in), c.out) << c.in;
  // Runs of blanks shrink to one space, four line feeds to two, CRLF becomes a line feed, and the
  // ends are trimmed.
  EXPECT_EQ(normalizeWhitespace("  a \t b \n\n\n\n c \r\n d  "), "a b\n\nc\nd");
  EXPECT_EQ(normalizeWhitespace("a\n \n \nb"), "a\n\n\nb");  // blank lines survive the collapse
}

// Hostile inputs end quickly and without a crash (the sanitizer build checks memory).
TEST(ExtractorTest, HostileInput) {
  MIMEExtractor ex(1048576);
  std::string html;
  for (int i = 0; i < 1000000; ++i) html += "<div>";
  html += "deep";
  EXPECT_EQ(stripHTMLTags(html), "deep");

  std::string nested_html;  // just inside the estimate: the parser runs, the walk refuses
  for (int i = 0; i < 1000; ++i) nested_html += "<b>";
  nested_html += "bold";
  EXPECT_EQ(stripHTMLTags(nested_html), "bold");

  // Every level opens a multipart inside the previous one, and none is closed. Bodies at depths 0
  // to 63 are read, so the text below 5000 levels is left out while the extraction as a whole
  // still succeeds.
  std::string mp = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  const int kLevels = 5000;
  for (int i = 0; i < kLevels; ++i) {
    mp += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" +
          std::to_string(i + 1) + "\r\n\r\n";
  }
  mp += "--b" + std::to_string(kLevels) + "\r\nContent-Type: text/plain\r\n\r\ninnermost\r\n";
  auto r = ex.ExtractFromRaw(mp);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->PlainText, "");  // beyond the nesting limit

  std::string header = "Subject: ";
  header.append(50 * 1024 * 1024, 'x');
  header += "\r\nTo: ";
  // None of these encoded words is ever closed. A decoder that searched to the end of the field
  // for each opening would take quadratic time over the 200,000 of them.
  for (int i = 0; i < 200000; ++i) header += "a@b, =?utf-8?q?";
  header += "\r\n\r\nbody";
  auto h = ex.ExtractFromRaw(header);
  ASSERT_TRUE(h);
  // The body limit does not apply to headers: all 52,428,800 bytes of the subject are kept by an
  // extractor limited to 1,048,576.
  EXPECT_EQ(h->Subject.size(), 50u * 1024 * 1024);
  EXPECT_EQ(h->PlainText, "body");

  auto cs = ex.ExtractFromRaw(
      "Content-Type: text/html; charset=utf-16\r\n\r\n\xff\xfe\x00\xd8<p>\xff\xff\xc0");
  ASSERT_TRUE(cs);
}

// Markup that the HTML5 parser keeps reopening or ignores deepens its tree while the tags
// look balanced; such documents take the regular-expression path, which leaves hexadecimal
// references alone, while well-formed ones of the same size stay with the parser, which
// decodes them.
TEST(HtmlTest, MisnestedMarkupTakesTheLinearPath) {
  struct Case {
    std::string name, prefix, unit, suffix;
    // True when the parser is expected to handle the document, false for the regular-expression
    // path.
    bool parser;
  };
  // Outside a table the parser ignores `<td>` and `</td>`, so each repetition only leaves one more
  // `<b>` open. Within a cell, `</b>` cannot close a `<b>` opened before the table, so that unit
  // nests deeper each time too. The row case needs `<table>` as its prefix for its cells to count
  // as cells.
  const Case cases[] = {
      {"formatting closed out of order", "", "<a><b><i><u><s>x</a>", "", false},
      {"table cells outside a table", "", "<td><b>x</td>", "", false},
      {"end tag beyond a table", "", "<b><table><td></b>", "", false},
      {"nested tables in cells", "", "<table><td><b>x</td>", "", false},
      {"well-nested formatting", "", "<a><b><i><u><s>x</s></u></i></b></a>", "", true},
      {"cells of one table", "<table>", "<tr><td><b>x</b></td><td>y</td></tr>", "</table>", true},
      {"paragraphs", "", "<p>x</p><div><span>y</span></div>", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string html = c.prefix;
    for (int i = 0; i < 3000; ++i) html += c.unit;
    html += c.suffix + "&#x41;";
    std::string text = stripHTMLTags(html);
    // The two endings exclude each other, so exactly one path is confirmed. The failure message
    // prints the last 20 bytes and needs a text at least that long, which 3000 repetitions
    // provide.
    EXPECT_EQ(text.ends_with("A"), c.parser) << text.substr(text.size() - 20);
    EXPECT_EQ(text.ends_with("&#x41;"), !c.parser);
  }
}

TEST(HtmlTest, SurvivesArbitraryMarkup) {
  // Some pieces matter in combination: `&#` and `65;` may meet to form a reference, and an
  // unclosed `<!--` or `<script>` swallows what comes after. `\xff` is never valid UTF-8.
  const std::vector<std::string> pieces = {"<p>",
                                           "</p>",
                                           "<div>",
                                           "</div>",
                                           "<br/>",
                                           "<b>",
                                           "<table><tr><td>",
                                           "</td>",
                                           "<script>",
                                           "</script>",
                                           "<!--",
                                           "-->",
                                           "<head>",
                                           "&#",
                                           "65;",
                                           "&amp;",
                                           "x ",
                                           "\xff",
                                           "<",
                                           ">",
                                           "<template>",
                                           "<svg><foreignObject>"};
  // The fixed seed gives the same documents on every run and platform, because the standard
  // defines this generator's output. Taking remainders keeps it so, where the library's
  // distributions may differ between implementations.
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::string html;
    // The length is drawn once per round, from 0 to 399 pieces, so an empty document can occur
    // too.
    for (int i = 0, n = int(rng() % 400); i < n; ++i) html += pieces[rng() % pieces.size()];
    std::string text = stripHTMLTags(html);
    EXPECT_TRUE(ValidUtf8(text)) << html;  // the parser replaces stray bytes
  }
}

}  // namespace
}  // namespace tavro::search
