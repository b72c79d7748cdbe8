// The header-derived columns shared by delivery and APPEND.
#include "internal/search/message_metadata.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "internal/search/extractor.h"
#include "internal/search/message_structure.h"

namespace tavro::search {
namespace {

// Several fields here are written in a form that the column must strip or change: a display name,
// an address group, an encoded word, a time zone offset and a folded line. Message-ID and
// In-Reply-To keep their angle brackets.
TEST(MessageMetadata, ColumnsOfAParsedMessage) {
  const std::string raw =
      "Message-ID: <m1@x>\r\nDate: Tue, 1 Jul 2003 10:52:37 +0200\r\n"
      "From: Ann Example <Ann@Example.COM>\r\nTo: A <a@x>, b@y\r\nCc: team: c@z;\r\n"
      "Subject: =?UTF-8?B?SMOpbGxv?= world\r\nIn-Reply-To: <p@x>\r\n"
      "References: <a@x>\r\n\t<b@x>\r\n\r\nbody\r\n";
  MessageMetadata md = ExtractMessageMetadata(mail::ParseStructure(raw));
  EXPECT_EQ(md.MessageID, "<m1@x>");
  EXPECT_EQ(md.Subject, "H\xc3\xa9llo world");
  EXPECT_EQ(md.From, "Ann@Example.COM");
  EXPECT_EQ(md.To, (std::vector<std::string>{"a@x", "b@y"}));
  // The group's name and closing semicolon are gone; its member is listed as if it stood in the
  // field by itself.
  EXPECT_EQ(md.Cc, (std::vector<std::string>{"c@z"}));
  // 10:52:37 at +0200 is 08:52:37 in UTC. The sender's offset is not part of this column; the
  // envelope keeps it, as 7200 seconds in the first stored case.
  EXPECT_EQ(FormatRFC3339UTC(md.Date), "2003-07-01T08:52:37Z");
  EXPECT_EQ(md.InReplyTo, "<p@x>");
  // The line break and tab of the fold count as white space, so the two identifiers come out as
  // separate words with no trace of it.
  EXPECT_EQ(md.References, (std::vector<std::string>{"<a@x>", "<b@x>"}));
  // Without a Content-Type this is a single text part, and its closing CRLF belongs to the body.
  // Text inside a multipart loses the CRLF before the next delimiter, as the stored cases below
  // show.
  EXPECT_EQ(md.BodyPlain, "body\r\n");
  EXPECT_EQ(md.ContentHash.size(), 64u);
}

// Columns taken from header fields stay empty for an empty message, while the ID, date and hash
// are filled, because the extraction sets date and hash before it looks at the header error.
TEST(MessageMetadata, UnparsedHeaderKeepsOnlyIdentifierDateAndHash) {
  // The clock is read before the call, so the time of extraction that stands in for the missing
  // Date cannot be earlier than this.
  const SysTime before = Now();
  MessageMetadata md = ExtractMessageMetadata(mail::ParseStructure(""));
  // The UUID differs on each run, so just the two ends of the ID can be compared.
  EXPECT_TRUE(md.MessageID.starts_with("<") && md.MessageID.ends_with("@tavro-generated>"))
      << md.MessageID;
  EXPECT_EQ(md.Subject, "");
  EXPECT_TRUE(md.To.empty());
  EXPECT_GE(md.Date, before);
  // SHA-256 of zero bytes, the same value as in the stored case named "empty"; the digest covers
  // the raw message and needs no header.
  EXPECT_EQ(md.ContentHash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Puts characters of one to four bytes on and across the bound. The long inputs are sized from
// kIndexedTextMaxBytes, so the cases still fit if the bound is changed.
TEST(MessageMetadata, IndexedTextIsCutAtACharacterBoundary) {
  const size_t max = kIndexedTextMaxBytes;
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac", emoji = "\xf0\x9f\x98\x80";
  struct Case {
    std::string name, in;
    size_t kept;
  };
  // With the bound at 2000, 1999 letters and the two-byte character make 2001 bytes: byte 2000 is
  // a9, a continuation, and the cut steps back to c3 at 1999. With 1998 letters, the character and
  // "b", byte 2000 is "b", so the 2000 bytes before it stay. The four-byte character after 1997
  // letters needs three steps back, over 80, 98 and 9f, to reach f0 at 1997.
  const Case cases[] = {
      {"short", "subject", 7},
      {"exactly the bound", std::string(max, 'a'), max},
      {"one byte over", std::string(max + 1, 'a'), max},
      {"two-byte character across the bound", std::string(max - 1, 'a') + e_acute, max - 1},
      {"two-byte character ending on the bound", std::string(max - 2, 'a') + e_acute + "b", max},
      {"three-byte character across the bound", std::string(max - 1, 'a') + euro, max - 1},
      {"four-byte character across the bound", std::string(max - 3, 'a') + emoji, max - 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FitIndexedText(c.in), c.in.substr(0, c.kept));
  }
}

// Subject, Message-ID and a From that is not one address, each of 3,000 characters: the
// columns are cut, the other header texts are not.
TEST(MessageMetadata, LongIndexedHeadersFitTheirIndexes) {
  // The subject built from this is 1500 + 2 + 1500 = 3002 bytes. The cut at 2000 falls 498 letters
  // into the second run, so the two-byte character lies inside the kept part and no step back is
  // needed.
  const std::string long_text(1500, 'x');
  const std::string wide = std::string(3000, 'y');
  const std::string raw = "Message-ID: <" + wide + "@x>\r\nSubject: " + long_text + "\xc3\xa9" +
                          long_text + "\r\nFrom: " + wide + "\r\nIn-Reply-To: <" + wide +
                          "@x>\r\n\r\nbody\r\n";
  MessageMetadata md = ExtractMessageMetadata(mail::ParseStructure(raw));
  // An opening bracket and 1999 letters: the cut ID loses its "@x>" end. It is not empty, so no
  // generated ID replaces it.
  EXPECT_EQ(md.MessageID, ("<" + wide).substr(0, kIndexedTextMaxBytes));
  EXPECT_EQ(md.Subject, (long_text + "\xc3\xa9" + long_text).substr(0, kIndexedTextMaxBytes));
  // Without an "@" the field is no address, so the column takes the field's text, and the cut
  // applies to that fallback too.
  EXPECT_EQ(md.From, wide.substr(0, kIndexedTextMaxBytes));
  // All 3004 bytes stay, since this column does not go through FitIndexedText. The same holds for
  // the address lists and References.
  EXPECT_EQ(md.InReplyTo, "<" + wide + "@x>");
}

// The envelope kept with a message carries an address's source route (its adl) through
// the stored text; an address without one is stored as before.
TEST(MessageMetadata, StoredEnvelopeKeepsSourceRoutes) {
  auto msg = mail::ParseMessage(
      "From: <@relay.example:user@example.com>\r\nTo: Bob <bob@example.com>\r\n\r\nbody\r\n");
  ASSERT_TRUE(msg);
  const std::string stored = EncodeEnvelope(EnvelopeOf(msg->header));
  // An address without a route is a list of three texts: display name, mailbox and host. The
  // closing bracket is part of the fragment, so a fourth element, even an empty one, would fail
  // the search.
  EXPECT_NE(stored.find(R"(["Bob","bob","example.com"])"), std::string::npos) << stored;
  auto env = DecodeEnvelope(stored);
  ASSERT_TRUE(env) << env.error().Message();
  // The size is checked fatally before the first element is read; with an empty list the lines
  // below would read past its end.
  ASSERT_EQ(env->From.size(), 1u);
  EXPECT_EQ(env->From[0].Adl, "@relay.example");
  EXPECT_EQ(env->From[0].Mailbox, "user");
  ASSERT_EQ(env->To.size(), 1u);
  EXPECT_EQ(env->To[0].Adl, "");
}

// Messages whose structure is hard to read.
// `columns` is what storedColumns gave for the message before its columns came from one
// parse (a case too long to show is compared by the SHA-256 of that text).
struct StoredCase {
  std::string name;
  // Goes to the tree parser and, separately, to both extractors, so the texts compared below come
  // from the same input.
  std::string raw;
  // Must match the layout of storedColumns to the byte, line names and order included. A text
  // beginning with "sha256:" is taken as a digest and not as the text itself.
  std::string columns;
};

// The larger messages are built first and then placed in the table beside what must be stored for
// them; the smaller ones are written in place. Non-ASCII bytes in the expected texts are octal
// escapes, which end after three digits, so a following letter such as "e" cannot be drawn into
// one, as it could after a hex escape.
std::vector<StoredCase> storedCases() {
  // A multipart/alternative inside a multipart/mixed, next to an attachment. Preamble and epilogue
  // must not reach the body text, and the plain part wins over the HTML one. The soft line break
  // joins "lait" and " ready", and =E9 in ISO-8859-1 becomes é. Sizes in the stored structure
  // count the encoded bytes: the quoted-printable part is 15 + 2 + 6 = 23. The fold in
  // Content-Location goes without leaving a blank, and the percent-encoded filename comes out as
  // UTF-8 text.
  const std::string crlf_nested =
      "From: =?UTF-8?Q?Ren=C3=A9e?= <renee@example.org>\r\nTo: a@x, \"B, C\" <b@y>\r\n"
      "Subject: =?ISO-8859-1?B?Q2Fm6Q==?= report\r\nDate: Tue, 1 Jul 2003 10:52:37 +0200\r\n"
      "Message-ID: <n1@x>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\npreamble\r\n"
      "--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n"
      "--inner\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\nCaf=E9 au lait=\r\n ready\r\n"
      "--inner\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n"
      "\r\nPHA+SMOpbGxvIDxiPndvcmxkPC9iPjwvcD4=\r\n--inner--\r\n"
      "--outer\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\n"
      "Content-Disposition: attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf\r\n"
      "Content-Transfer-Encoding: base64\r\nContent-ID: <pdf@x>\r\n"
      "Content-Description: the report\r\nContent-MD5: Q2hlY2sgSW50ZWdyaXR5IQ==\r\n"
      "Content-Language: en, fr\r\nContent-Location: http://x/\r\n r.pdf\r\n\r\n"
      "JVBERi0xLjQK\r\n--outer--\r\nepilogue\r\n";
  // Two carried messages, the second in base64. The stored structure describes that one from its
  // undecoded bytes: size 52, an empty envelope and an empty inner body. The extractor decodes it,
  // so its subject and text do appear in body_plain and the search text. The std::string around
  // the base64 text gives the + operators a class operand; two bare literals could not be added.
  const std::string carried =
      "From: Ann <ann@x>\r\nSubject: fwd\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\nsee below\r\n"
      "--b1\r\nContent-Type: message/rfc822\r\n\r\n"
      "From: Bob <bob@y>\r\nTo: carol@z\r\nSubject: =?UTF-8?B?SW5uZXI=?=\r\n"
      "Message-ID: <inner@y>\r\nIn-Reply-To: <p@y> <q@y>\r\n"
      "Content-Type: multipart/alternative; boundary=b2\r\n\r\n"
      "--b2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\ninner text \xc3\xa9\r\n"
      "--b2\r\nContent-Type: text/html\r\n\r\n<b>inner</b>\r\n--b2--\r\n"
      "--b1\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=m.eml\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      std::string("U3ViamVjdDogZW5jb2RlZAoKZW5jb2RlZCBtZXNzYWdlIGJvZHkK") + "\r\n--b1--\r\n";
  // Lines end in a bare LF throughout. The folded Subject must still be joined and the delimiters
  // found, and sizes count the bytes as they are: two words of three letters with one LF between
  // them make 7, with no CR added. One line feed joins the texts of the two parts in body_plain.
  const std::string bare_lf =
      "From: x@y\nSubject: bare\n line feeds\nContent-Type: multipart/mixed; boundary=z\n\n"
      "--z\nContent-Type: text/plain\n\none\ntwo\n--z\nContent-Type: text/plain; charset=utf-8\n"
      "Content-Transfer-Encoding: base64\n\nb2s=\n--z--\n";
  // In a digest a part without a Content-Type is a carried message, so the first and third parts
  // have an envelope of their own while the second, marked text/plain, is ordinary text. That text
  // comes first in body_plain although it stands between the other two, because carried messages
  // are appended after the parts' own text.
  const std::string digest =
      "Subject: digest\r\nContent-Type: multipart/digest; boundary=d\r\n\r\n"
      "--d\r\n\r\nSubject: first\r\n\r\nfirst body\r\n"
      "--d\r\nContent-Type: text/plain\r\n\r\nnot a message\r\n"
      "--d\r\n\r\nSubject: third\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nthird\r\n"
      "--d--\r\n";
  // Parts that are hard to type. The first three, with an unclosed quote, a type without a subtype
  // and a multipart without a boundary, are stored as text/plain in us-ascii yet give no text to
  // body_plain or search; the fourth, with no type at all, gives its text. The header line without
  // a colon ends the list, so the stored structure has four parts, and the last one, readable by
  // itself, is absent.
  const std::string odd_parts =
      "Subject: odd\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n"
      "--o\r\nContent-Type: text/plain; charset=\"unterminated\r\n\r\nbad type\r\n"
      "--o\r\nContent-Type: text\r\n\r\nno subtype\r\n"
      "--o\r\nContent-Type: multipart/related\r\n\r\nmultipart without boundary\r\n"
      "--o\r\n\r\ndefault part\r\n"
      "--o\r\nNo colon in this header line\r\n\r\nends the list\r\n"
      "--o\r\nContent-Type: text/plain\r\n\r\nnever read\r\n--o--\r\n";
  // Grows a chain of 71 nested multiparts, from l0 outermost to l70. The opening lines are
  // appended here in order, while the closing ones gather in `tail`.
  std::string deep = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=l0\r\n\r\n";
  std::string tail;
  // Each round opens one multipart as a part of the one before and gives it a text part. The next
  // round goes on inside it, so the multipart l2 follows the text "level 1" within l1.
  for (int i = 1; i <= 70; i++) {
    // For i = 1 the values are 0, 1, 1, 1: the delimiter of the parent l0, the new boundary l1,
    // the first delimiter within l1 and the text "level 1".
    deep += fmt::format(
        "--l{}\r\nContent-Type: multipart/mixed; boundary=l{}\r\n\r\n"
        "--l{}\r\nContent-Type: text/plain\r\n\r\nlevel {}\r\n",
        i - 1, i, i, i);
    // Inserted at the front, so that the innermost multipart closes first: after two rounds `tail`
    // ends l2 and then l1. Appending would put the outer ends before the inner ones.
    tail.insert(0, fmt::format("--l{}--\r\n", i));
  }
  deep += tail + "--l0--\r\n";
  // Among the messages written in place, the 8-bit one shows that valid UTF-8 in a header is kept
  // while each stray byte becomes U+FFFD. A multipart without a boundary is stored as one text
  // part of 20 bytes but gives no body text. Where the header does not parse, or the message is
  // empty, the hash and body structure are still filled, the envelope is the empty one and both
  // search texts are "<unparsed>". A header with no body stays readable, with a body size of 0.
  return {
      {"nested multipart, encoded words, base64 and quoted-printable", crlf_nested,
       "message_id=<n1@x>\n"
       "subject=Caf\303\251 report\n"
       "from=renee@example.org\n"
       "to=[a@x][b@y]\n"
       "cc=\n"
       "bcc=\n"
       "date=2003-07-01T08:52:37Z\n"
       "in_reply_to=\n"
       "references=\n"
       "content_hash=85b28f7c09409eb84d8929331272a0b06de77edfcbcc30ae5241c5286df022e9\n"
       "body_plain=Caf\303\251 au lait ready\n"
       "headers=Content-Type:[multipart/mixed; boundary=\"outer\"]Date:[Tue, 1 Jul 2003 10:52:37 "
       "+0200]From:[=?UTF-8?Q?Ren=C3=A9e?= "
       "<renee@example.org>]MIME-Version:[1.0]Message-ID:[<n1@x>]Subject:[=?ISO-8859-1?B?Q2Fm6Q==?="
       " report]To:[a@x, \"B, C\" <b@y>]\n"
       "envelope={\"bcc\":[],\"cc\":[],\"date\":[1057049557,7200],\"from\":[[\"Ren\303\251e\","
       "\"renee\",\"example.org\"]],\"in_reply_to\":[],\"message_id\":\"n1@x\",\"reply_to\":[["
       "\"Ren\303\251e\",\"renee\",\"example.org\"]],\"sender\":[[\"Ren\303\251e\",\"renee\","
       "\"example.org\"]],\"subject\":\"Caf\303\251 report\",\"to\":[[\"\",\"a\",\"x\"],[\"B, "
       "C\",\"b\",\"y\"]]}\n"
       "body_structure={\"disposition\":null,\"language\":[],\"location\":\"\",\"params\":{"
       "\"boundary\":\"outer\"},\"parts\":[{\"disposition\":null,\"language\":[],\"location\":\"\","
       "\"params\":{\"boundary\":\"inner\"},\"parts\":[{\"description\":\"\",\"disposition\":null,"
       "\"encoding\":\"quoted-printable\",\"id\":\"\",\"language\":[],\"lines\":2,\"location\":"
       "\"\",\"params\":{\"charset\":\"iso-8859-1\"},\"size\":23,\"subtype\":\"plain\",\"type\":"
       "\"text\"},{\"description\":\"\",\"disposition\":null,\"encoding\":\"base64\",\"id\":\"\","
       "\"language\":[],\"lines\":1,\"location\":\"\",\"params\":{\"charset\":\"utf-8\"},\"size\":"
       "36,\"subtype\":\"html\",\"type\":\"text\"}],\"subtype\":\"alternative\"},{\"description\":"
       "\"the "
       "report\",\"disposition\":[\"attachment\",{\"filename\":\"r\303\251sum\303\251.pdf\"}],"
       "\"encoding\":\"base64\",\"id\":\"<pdf@x>\",\"language\":[\"en\",\"fr\"],\"location\":"
       "\"http://x/"
       "r.pdf\",\"md5\":\"Q2hlY2sgSW50ZWdyaXR5IQ==\",\"params\":{\"name\":\"r.pdf\"},\"size\":12,"
       "\"subtype\":\"pdf\",\"type\":\"application\"}],\"subtype\":\"mixed\"}\n"
       "search_text=Caf\303\251 report\n"
       "\n"
       "Ren\303\251e <renee@example.org>\n"
       "\n"
       "a@x\n"
       "\n"
       "B, C <b@y>\n"
       "\n"
       "Caf\303\251 au lait ready\n"
       "\n"
       "r\303\251sum\303\251.pdf\n"
       "small_search_text=Caf\303\251 report\n"
       "\n"
       "Ren\303\251e <renee@example.org>\n"
       "\n"
       "a@x\n"
       "\n"
       "B, C <b@y>\n"
       "\n"
       "Caf\303\251 au lait ready\n"
       "\n"
       "r\303\251sum\303\251.pdf"},
      {"carried messages, one base64-encoded", carried,
       "message_id=generated\n"
       "subject=fwd\n"
       "from=ann@x\n"
       "to=\n"
       "cc=\n"
       "bcc=\n"
       "date=none\n"
       "in_reply_to=\n"
       "references=\n"
       "content_hash=49f25e26e1bbab222d7ae7d4b620f3f0a167b8433fa28e2651a17ac212a8ac5d\n"
       "body_plain=see below\n"
       "\n"
       "Inner\n"
       "\n"
       "Bob <bob@y>\n"
       "\n"
       "carol@z\n"
       "\n"
       "inner text \303\251\n"
       "encoded\n"
       "\n"
       "encoded message body\n"
       "\n"
       "headers=Content-Type:[multipart/mixed; boundary=b1]From:[Ann <ann@x>]Subject:[fwd]\n"
       "envelope={\"bcc\":[],\"cc\":[],\"date\":null,\"from\":[[\"Ann\",\"ann\",\"x\"]],\"in_reply_"
       "to\":[],\"message_id\":\"\",\"reply_to\":[[\"Ann\",\"ann\",\"x\"]],\"sender\":[[\"Ann\","
       "\"ann\",\"x\"]],\"subject\":\"fwd\",\"to\":[]}\n"
       "body_structure={\"disposition\":null,\"language\":[],\"location\":\"\",\"params\":{"
       "\"boundary\":\"b1\"},\"parts\":[{\"description\":\"\",\"disposition\":null,\"encoding\":"
       "\"\",\"id\":\"\",\"language\":[],\"lines\":1,\"location\":\"\",\"params\":{},\"size\":9,"
       "\"subtype\":\"plain\",\"type\":\"text\"},{\"description\":\"\",\"disposition\":null,"
       "\"encoding\":\"\",\"id\":\"\",\"language\":[],\"location\":\"\",\"message\":{\"envelope\":{"
       "\"bcc\":[],\"cc\":[],\"date\":null,\"from\":[[\"Bob\",\"bob\",\"y\"]],\"in_reply_to\":[\"p@"
       "y\",\"q@y\"],\"message_id\":\"inner@y\",\"reply_to\":[[\"Bob\",\"bob\",\"y\"]],\"sender\":["
       "[\"Bob\",\"bob\",\"y\"]],\"subject\":\"Inner\",\"to\":[[\"\",\"carol\",\"z\"]]},\"lines\":"
       "16,\"structure\":{\"disposition\":null,\"language\":[],\"location\":\"\",\"params\":{"
       "\"boundary\":\"b2\"},\"parts\":[{\"description\":\"\",\"disposition\":null,\"encoding\":"
       "\"\",\"id\":\"\",\"language\":[],\"lines\":1,\"location\":\"\",\"params\":{\"charset\":"
       "\"utf-8\"},\"size\":13,\"subtype\":\"plain\",\"type\":\"text\"},{\"description\":\"\","
       "\"disposition\":null,\"encoding\":\"\",\"id\":\"\",\"language\":[],\"lines\":1,"
       "\"location\":\"\",\"params\":{},\"size\":12,\"subtype\":\"html\",\"type\":\"text\"}],"
       "\"subtype\":\"alternative\"}},\"params\":{},\"size\":281,\"subtype\":\"rfc822\",\"type\":"
       "\"message\"},{\"description\":\"\",\"disposition\":[\"attachment\",{\"filename\":\"m.eml\"}"
       "],\"encoding\":\"base64\",\"id\":\"\",\"language\":[],\"location\":\"\",\"message\":{"
       "\"envelope\":{\"bcc\":[],\"cc\":[],\"date\":null,\"from\":[],\"in_reply_to\":[],\"message_"
       "id\":\"\",\"reply_to\":[],\"sender\":[],\"subject\":\"\",\"to\":[]},\"lines\":1,"
       "\"structure\":{\"description\":\"\",\"disposition\":null,\"encoding\":\"\",\"id\":\"\","
       "\"language\":[],\"lines\":0,\"location\":\"\",\"params\":{\"charset\":\"us-ascii\"},"
       "\"size\":0,\"subtype\":\"plain\",\"type\":\"text\"}},\"params\":{},\"size\":52,\"subtype\":"
       "\"rfc822\",\"type\":\"message\"}],\"subtype\":\"mixed\"}\n"
       "search_text=fwd\n"
       "\n"
       "Ann <ann@x>\n"
       "\n"
       "see below\n"
       "\n"
       "m.eml\n"
       "\n"
       "Inner\n"
       "\n"
       "Bob <bob@y>\n"
       "\n"
       "carol@z\n"
       "\n"
       "inner text \303\251\n"
       "encoded\n"
       "\n"
       "encoded message body\n"
       "\n"
       "small_search_text=fwd\n"
       "\n"
       "Ann <ann@x>\n"
       "\n"
       "see below\n"
       "\n"
       "m.eml\n"
       "\n"
       "Bob <bob@y>\n"
       "\n"
       "carol@z\n"
       "encoded\n"
       "\n"
       "encoded message body\n"
       ""},
      {"missing boundary",
       "Subject: s\r\nContent-Type: multipart/mixed\r\n\r\n--x\r\n\r\nbody\r\n--x--\r\n",
       "message_id=generated\n"
       "subject=s\n"
       "from=\n"
       "to=\n"
       "cc=\n"
       "bcc=\n"
       "date=none\n"
       "in_reply_to=\n"
       "references=\n"
       "content_hash=cfbe9097f1eb363db611a74d1abea44646fd50be4882f834ea2503fc53b4e885\n"
       "body_plain=\n"
       "headers=Content-Type:[multipart/mixed]Subject:[s]\n"
       "envelope={\"bcc\":[],\"cc\":[],\"date\":null,\"from\":[],\"in_reply_to\":[],\"message_id\":"
       "\"\",\"reply_to\":[],\"sender\":[],\"subject\":\"s\",\"to\":[]}\n"
       "body_structure={\"description\":\"\",\"disposition\":null,\"encoding\":\"\",\"id\":\"\","
       "\"language\":[],\"lines\":4,\"location\":\"\",\"params\":{\"charset\":\"us-ascii\"},"
       "\"size\":20,\"subtype\":\"plain\",\"type\":\"text\"}\n"
       "search_text=s\n"
       "small_search_text=s"},
      {"bare line feeds", bare_lf,
       "message_id=generated\n"
       "subject=bare line feeds\n"
       "from=x@y\n"
       "to=\n"
       "cc=\n"
       "bcc=\n"
       "date=none\n"
       "in_reply_to=\n"
       "references=\n"
       "content_hash=8e5e1743e1ccded9dc0c1adc9472a0bcf7d4b410cc18cdff98f17eacaad5a203\n"
       "body_plain=one\n"
       "two\n"
       "ok\n"
       "headers=Content-Type:[multipart/mixed; boundary=z]From:[x@y]Subject:[bare line feeds]\n"
       "envelope={\"bcc\":[],\"cc\":[],\"date\":null,\"from\":[[\"\",\"x\",\"y\"]],\"in_reply_to\":"
       "[],\"message_id\":\"\",\"reply_to\":[[\"\",\"x\",\"y\"]],\"sender\":[[\"\",\"x\",\"y\"]],"
       "\"subject\":\"bare line feeds\",\"to\":[]}\n"
       "body_structure={\"disposition\":null,\"language\":[],\"location\":\"\",\"params\":{"
       "\"boundary\":\"z\"},\"parts\":[{\"description\":\"\",\"disposition\":null,\"encoding\":"
       "\"\",\"id\":\"\",\"language\":[],\"lines\":2,\"location\":\"\",\"params\":{},\"size\":7,"
       "\"subtype\":\"plain\",\"type\":\"text\"},{\"description\":\"\",\"disposition\":null,"
       "\"encoding\":\"base64\",\"id\":\"\",\"language\":[],\"lines\":1,\"location\":\"\","
       "\"params\":{\"charset\":\"utf-8\"},\"size\":4,\"subtype\":\"plain\",\"type\":\"text\"}],"
       "\"subtype\":\"mixed\"}\n"
       "search_text=bare line feeds\n"
       "\n"
       "x@y\n"
       "\n"
       "one\n"
       "two\n"
       "ok\n"
       "small_search_text=bare line feeds\n"
       "\n"
       "x@y\n"
       "\n"
       "one\n"
       "two\n"
       "ok"},
      {"8-bit headers",
       "From: J\xc3\xbcrgen <j@x>\r\nTo: Ma\xefve <m@y>\r\nSubject: Gr\xc3\xbc\xc3\x9f\xe9 \xff\r\n"
       "X-Raw: \x01\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nB\xc3\xbcro\x7f\r\n",
       "message_id=generated\n"
       "subject=Gr\303\274\303\237\357\277\275 \357\277\275\n"
       "from=j@x\n"
       "to=[m@y]\n"
       "cc=\n"
       "bcc=\n"
       "date=none\n"
       "in_reply_to=\n"
       "references=\n"
       "content_hash=51e57e09b9aa5d4b919b14d1b791169681d881a3914fccc3c1e70c6f3d7e05f2\n"
       "body_plain=B\303\274ro\177\015\n"
       "\n"
       "headers=Content-Type:[text/plain; charset=utf-8]From:[J\303\274rgen "
       "<j@x>]Subject:[Gr\303\274\303\237\357\277\275 \357\277\275]To:[Ma\357\277\275ve "
       "<m@y>]X-Raw:[\001]\n"
       "envelope={\"bcc\":[],\"cc\":[],\"date\":null,\"from\":[[\"J\303\274rgen\",\"j\",\"x\"]],"
       "\"in_reply_to\":[],\"message_id\":\"\",\"reply_to\":[[\"J\303\274rgen\",\"j\",\"x\"]],"
       "\"sender\":[[\"J\303\274rgen\",\"j\",\"x\"]],\"subject\":\"Gr\303\274\303\237\357\277\275 "
       "\357\277\275\",\"to\":[[\"Ma\357\277\275ve\",\"m\",\"y\"]]}\n"
       "body_structure={\"description\":\"\",\"disposition\":null,\"encoding\":\"\",\"id\":\"\","
       "\"language\":[],\"lines\":1,\"location\":\"\",\"params\":{\"charset\":\"utf-8\"},\"size\":"
       "8,\"subtype\":\"plain\",\"type\":\"text\"}\n"
       "search_text=Gr\303\274\303\237\357\277\275 \357\277\275\n"
       "\n"
       "J\303\274rgen <j@x>\n"
       "\n"
       "Ma\357\277\275ve <m@y>\n"
       "\n"
       "B\303\274ro\177\015\n"
       "\n"
       "small_search_text=Gr\303\274\303\237\357\277\275 \357\277\275\n"
       "\n"
       "J\303\274rgen <j@x>\n"
       "\n"
       "Ma\357\277\275ve <m@y>\n"
       "\n"
       "B\303\274ro\177\015\n"
       ""},
      {"digest", digest,
       "message_id=generated\n"
       "subject=digest\n"
       "from=\n"
       "to=\n"
       "cc=\n"
       "bcc=\n"
       "date=none\n"
       "in_reply_to=\n"
       "references=\n"
       "content_hash=9e3ca21459a3337cc7f880dfc8032d8e8c996ea82e707103313af1eaf92fe9d0\n"
       "body_plain=not a message\n"
       "\n"
       "first\n"
       "\n"
       "first body\n"
       "third\n"
       "\n"
       "third\n"
       "headers=Content-Type:[multipart/digest; boundary=d]Subject:[digest]\n"
       "envelope={\"bcc\":[],\"cc\":[],\"date\":null,\"from\":[],\"in_reply_to\":[],\"message_id\":"
       "\"\",\"reply_to\":[],\"sender\":[],\"subject\":\"digest\",\"to\":[]}\n"
       "body_structure={\"disposition\":null,\"language\":[],\"location\":\"\",\"params\":{"
       "\"boundary\":\"d\"},\"parts\":[{\"description\":\"\",\"disposition\":null,\"encoding\":"
       "\"\",\"id\":\"\",\"language\":[],\"location\":\"\",\"message\":{\"envelope\":{\"bcc\":[],"
       "\"cc\":[],\"date\":null,\"from\":[],\"in_reply_to\":[],\"message_id\":\"\",\"reply_to\":[],"
       "\"sender\":[],\"subject\":\"first\",\"to\":[]},\"lines\":3,\"structure\":{\"description\":"
       "\"\",\"disposition\":null,\"encoding\":\"\",\"id\":\"\",\"language\":[],\"lines\":1,"
       "\"location\":\"\",\"params\":{\"charset\":\"us-ascii\"},\"size\":10,\"subtype\":\"plain\","
       "\"type\":\"text\"}},\"params\":{},\"size\":28,\"subtype\":\"rfc822\",\"type\":\"message\"},"
       "{\"description\":\"\",\"disposition\":null,\"encoding\":\"\",\"id\":\"\",\"language\":[],"
       "\"lines\":1,\"location\":\"\",\"params\":{},\"size\":13,\"subtype\":\"plain\",\"type\":"
       "\"text\"},{\"description\":\"\",\"disposition\":null,\"encoding\":\"\",\"id\":\"\","
       "\"language\":[],\"location\":\"\",\"message\":{\"envelope\":{\"bcc\":[],\"cc\":[],\"date\":"
       "null,\"from\":[],\"in_reply_to\":[],\"message_id\":\"\",\"reply_to\":[],\"sender\":[],"
       "\"subject\":\"third\",\"to\":[]},\"lines\":4,\"structure\":{\"description\":\"\","
       "\"disposition\":null,\"encoding\":\"\",\"id\":\"\",\"language\":[],\"lines\":1,"
       "\"location\":\"\",\"params\":{\"charset\":\"us-ascii\"},\"size\":5,\"subtype\":\"plain\","
       "\"type\":\"text\"}},\"params\":{},\"size\":67,\"subtype\":\"rfc822\",\"type\":\"message\"}]"
       ",\"subtype\":\"digest\"}\n"
       "search_text=digest\n"
       "\n"
       "not a message\n"
       "\n"
       "first\n"
       "\n"
       "first body\n"
       "third\n"
       "\n"
       "third\n"
       "small_search_text=digest\n"
       "\n"
       "not a message\n"
       "\n"
       "first\n"
       "\n"
       "first body\n"
       "third"},
      {"unreadable types and a part header ending the list", odd_parts,
       "message_id=generated\n"
       "subject=odd\n"
       "from=\n"
       "to=\n"
       "cc=\n"
       "bcc=\n"
       "date=none\n"
       "in_reply_to=\n"
       "references=\n"
       "content_hash=8615c8277d62618a390236d10d489ecd42fb4f304c8d284ee65e6290d51aa30c\n"
       "body_plain=default part\n"
       "headers=Content-Type:[multipart/mixed; boundary=o]Subject:[odd]\n"
       "envelope={\"bcc\":[],\"cc\":[],\"date\":null,\"from\":[],\"in_reply_to\":[],\"message_id\":"
       "\"\",\"reply_to\":[],\"sender\":[],\"subject\":\"odd\",\"to\":[]}\n"
       "body_structure={\"disposition\":null,\"language\":[],\"location\":\"\",\"params\":{"
       "\"boundary\":\"o\"},\"parts\":[{\"description\":\"\",\"disposition\":null,\"encoding\":"
       "\"\",\"id\":\"\",\"language\":[],\"lines\":1,\"location\":\"\",\"params\":{\"charset\":"
       "\"us-ascii\"},\"size\":8,\"subtype\":\"plain\",\"type\":\"text\"},{\"description\":\"\","
       "\"disposition\":null,\"encoding\":\"\",\"id\":\"\",\"language\":[],\"lines\":1,"
       "\"location\":\"\",\"params\":{\"charset\":\"us-ascii\"},\"size\":10,\"subtype\":\"plain\","
       "\"type\":\"text\"},{\"description\":\"\",\"disposition\":null,\"encoding\":\"\",\"id\":"
       "\"\",\"language\":[],\"lines\":1,\"location\":\"\",\"params\":{\"charset\":\"us-ascii\"},"
       "\"size\":26,\"subtype\":\"plain\",\"type\":\"text\"},{\"description\":\"\",\"disposition\":"
       "null,\"encoding\":\"\",\"id\":\"\",\"language\":[],\"lines\":1,\"location\":\"\","
       "\"params\":{\"charset\":\"us-ascii\"},\"size\":12,\"subtype\":\"plain\",\"type\":\"text\"}]"
       ",\"subtype\":\"mixed\"}\n"
       "search_text=odd\n"
       "\n"
       "default part\n"
       "small_search_text=odd\n"
       "\n"
       "default part"},
      {"message as the top type",
       "Subject: wrapper\r\nContent-Type: message/rfc822\r\n\r\nSubject: wrapped\r\n"
       "Content-Type: text/plain\r\n\r\nwrapped body\r\n",
       "message_id=generated\n"
       "subject=wrapper\n"
       "from=\n"
       "to=\n"
       "cc=\n"
       "bcc=\n"
       "date=none\n"
       "in_reply_to=\n"
       "references=\n"
       "content_hash=d4cc3564cb6d9ba6f9b05ec03036705d13b51e25337f9d514a23f8048cff340d\n"
       "body_plain=wrapped\n"
       "\n"
       "wrapped body\015\n"
       "\n"
       "headers=Content-Type:[message/rfc822]Subject:[wrapper]\n"
       "envelope={\"bcc\":[],\"cc\":[],\"date\":null,\"from\":[],\"in_reply_to\":[],\"message_id\":"
       "\"\",\"reply_to\":[],\"sender\":[],\"subject\":\"wrapper\",\"to\":[]}\n"
       "body_structure={\"description\":\"\",\"disposition\":null,\"encoding\":\"\",\"id\":\"\","
       "\"language\":[],\"location\":\"\",\"message\":{\"envelope\":{\"bcc\":[],\"cc\":[],\"date\":"
       "null,\"from\":[],\"in_reply_to\":[],\"message_id\":\"\",\"reply_to\":[],\"sender\":[],"
       "\"subject\":\"wrapped\",\"to\":[]},\"lines\":4,\"structure\":{\"description\":\"\","
       "\"disposition\":null,\"encoding\":\"\",\"id\":\"\",\"language\":[],\"lines\":1,"
       "\"location\":\"\",\"params\":{},\"size\":14,\"subtype\":\"plain\",\"type\":\"text\"}},"
       "\"params\":{},\"size\":60,\"subtype\":\"rfc822\",\"type\":\"message\"}\n"
       "search_text=wrapper\n"
       "\n"
       "wrapped\n"
       "\n"
       "wrapped body\015\n"
       "\n"
       "small_search_text=wrapper\n"
       "\n"
       "wrapped"},
      {"header that does not parse", " starts with a blank\r\nSubject: s\r\n\r\nbody\r\n",
       "message_id=generated\n"
       "subject=\n"
       "from=\n"
       "to=\n"
       "cc=\n"
       "bcc=\n"
       "date=none\n"
       "in_reply_to=\n"
       "references=\n"
       "content_hash=7b58799e7432649d5dcd8f0ea2c2ae3358d85953872258c618db19b668b5d047\n"
       "body_plain=\n"
       "headers=\n"
       "envelope={\"bcc\":[],\"cc\":[],\"date\":null,\"from\":[],\"in_reply_to\":[],\"message_id\":"
       "\"\",\"reply_to\":[],\"sender\":[],\"subject\":\"\",\"to\":[]}\n"
       "body_structure={\"description\":\"\",\"disposition\":null,\"encoding\":\"\",\"id\":\"\","
       "\"language\":[],\"lines\":1,\"location\":\"\",\"params\":{\"charset\":\"us-ascii\"},"
       "\"size\":6,\"subtype\":\"plain\",\"type\":\"text\"}\n"
       "search_text=<unparsed>\n"
       "small_search_text=<unparsed>"},
      {"header without body", "Subject: only a header\r\nFrom: a@b",
       "message_id=generated\n"
       "subject=only a header\n"
       "from=a@b\n"
       "to=\n"
       "cc=\n"
       "bcc=\n"
       "date=none\n"
       "in_reply_to=\n"
       "references=\n"
       "content_hash=755f7526bcb838825c2db30dc7c3c9b8ddb91e3c0fa4a2197fbfe91293c147d3\n"
       "body_plain=\n"
       "headers=From:[a@b]Subject:[only a header]\n"
       "envelope={\"bcc\":[],\"cc\":[],\"date\":null,\"from\":[[\"\",\"a\",\"b\"]],\"in_reply_to\":"
       "[],\"message_id\":\"\",\"reply_to\":[[\"\",\"a\",\"b\"]],\"sender\":[[\"\",\"a\",\"b\"]],"
       "\"subject\":\"only a header\",\"to\":[]}\n"
       "body_structure={\"description\":\"\",\"disposition\":null,\"encoding\":\"\",\"id\":\"\","
       "\"language\":[],\"lines\":0,\"location\":\"\",\"params\":{\"charset\":\"us-ascii\"},"
       "\"size\":0,\"subtype\":\"plain\",\"type\":\"text\"}\n"
       "search_text=only a header\n"
       "\n"
       "a@b\n"
       "small_search_text=only a header\n"
       "\n"
       "a@b"},
      {"empty", "",
       "message_id=generated\n"
       "subject=\n"
       "from=\n"
       "to=\n"
       "cc=\n"
       "bcc=\n"
       "date=none\n"
       "in_reply_to=\n"
       "references=\n"
       "content_hash=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
       "body_plain=\n"
       "headers=\n"
       "envelope={\"bcc\":[],\"cc\":[],\"date\":null,\"from\":[],\"in_reply_to\":[],\"message_id\":"
       "\"\",\"reply_to\":[],\"sender\":[],\"subject\":\"\",\"to\":[]}\n"
       "body_structure={\"description\":\"\",\"disposition\":null,\"encoding\":\"\",\"id\":\"\","
       "\"language\":[],\"lines\":0,\"location\":\"\",\"params\":{\"charset\":\"us-ascii\"},"
       "\"size\":0,\"subtype\":\"plain\",\"type\":\"text\"}\n"
       "search_text=<unparsed>\n"
       "small_search_text=<unparsed>"},
      {"nested deeper than the bounds", deep,
       "sha256:be68b1b05f47bcdb3406ad524625dd3c2348e1267cee2f1133be7a37d548a3f5"},
  };
}

// Every stored column of the message as one text, with the search text of the extractor at
// the bound a delivery uses and at a small one (which cuts the carried messages).
std::string storedColumns(const MessageMetadata& md, const std::string& all_text,
                          const std::string& small_text) {
  // Brackets mark where each value starts and ends, so two values look different from one value
  // with a comma in it: "a@x" and "b@y" give [a@x][b@y]. An empty list leaves nothing after the
  // "=".
  auto list = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += "[" + s + "]";
    return out;
  };
  std::string out;
  // A generated ID has a random UUID, so a fixed word stands for it. With the UUID left in,
  // neither the literal texts nor the digest could match on a second run.
  out += "message_id=" +
         (md.MessageID.ends_with("@tavro-generated>") ? std::string("generated") : md.MessageID);
  out += "\nsubject=" + md.Subject + "\nfrom=" + md.From + "\nto=" + list(md.To) +
         "\ncc=" + list(md.Cc) + "\nbcc=" + list(md.Bcc);
  // Without a readable Date field md.Date is the time of the run, which no expected text could
  // hold, so HasDate decides what is written.
  out += "\ndate=" + (md.HasDate ? FormatRFC3339UTC(md.Date) : std::string("none"));
  out += "\nin_reply_to=" + md.InReplyTo + "\nreferences=" + list(md.References);
  // The body is written as it is, line breaks included. One that ends in CRLF therefore shows in
  // the expected text as a CR, a line feed and then an empty line before "headers=".
  out += "\ncontent_hash=" + md.ContentHash + "\nbody_plain=" + md.BodyPlain;
  out += "\nheaders=";
  // A std::map is walked in the byte order of its keys and not in message order, which is why
  // MIME-Version stands before Message-ID in the first case: "I" sorts before "e".
  for (const auto& [name, values] : md.Headers) out += name + ":" + list(values);
  // The envelope holds its date as epoch seconds and offset, [1057049557,7200] for 10:52:37 +0200.
  // Sender and reply_to repeat From when the message lacks those fields, and message IDs stand
  // without their brackets, unlike in the message_id column.
  out += "\nenvelope=" + md.Envelope + "\nbody_structure=" + md.BodyStructure;
  out += "\nsearch_text=" + all_text + "\nsmall_search_text=" + small_text;
  return out;
}

// The function of this name in message_metadata.cpp is in an unnamed namespace and cannot be
// reached from here, so the test has its own. The check inside is an EXPECT_ because a fatal
// ASSERT_ needs a function that returns void.
std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr), 1);
  std::string out;
  // Two digits with a leading zero: 0x0b must give "0b", or the text would come out shorter than
  // 64 characters.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// The header columns, the stored body structure and envelope, and the search text all come
// from one parse of the message: for each of these messages they are, byte for byte, what
// the header parse, the structure builder and the extractor's own walk gave when each read
// the message by itself.
TEST(MessageMetadata, OneParseStoresWhatSeparateParsesStored) {
  // The first limit equals the one ExtractMessageMetadata uses. With 40, the first carried message
  // is cut early: its From and To fields take 32 bytes and the other 8 are just "Subject:", so the
  // small search text lacks its subject and body. The base64 one decodes to 39 bytes and stays
  // whole.
  const MIMEExtractor full(1048576), small(40);
  for (const StoredCase& c : storedCases()) {
    SCOPED_TRACE(c.name);
    // The columns come from the tree, while the two extractors below start again from the raw
    // bytes. If the two ways disagree, the difference shows in the one compared text.
    const MessageMetadata md = ExtractMessageMetadata(mail::ParseStructure(c.raw));
    auto all = full.ExtractFromRaw(c.raw);
    auto cut = small.ExtractFromRaw(c.raw);
    // A refused message gives a marker and not an empty text, so that refusing a message and
    // finding nothing to search in it stay distinct.
    const std::string columns =
        storedColumns(md, all ? all->AllText : "<unparsed>", cut ? cut->AllText : "<unparsed>");
    // A digest tells that something changed but not what, so the whole text is printed on a
    // mismatch.
    if (c.columns.starts_with("sha256:")) {
      EXPECT_EQ("sha256:" + sha256Hex(columns), c.columns) << columns;
    } else {
      EXPECT_EQ(columns, c.columns);
    }
  }
}

}  // namespace
}  // namespace tavro::search
