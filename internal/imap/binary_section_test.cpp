// BINARY[...] and BINARY.SIZE[...]: the decoding of a part's content, and FETCH over
// loopback against the real server and PostgreSQL.
#include "internal/imap/binary_section.h"

#include <gtest/gtest.h>

#include "imapproto/status_error.h"
#include "internal/imap/imap_testing.h"
#include "internal/imap/message_fixture_testing.h"

namespace tavro::imap {
namespace {

using namespace std::string_literals;

// Part 1 quoted-printable, 2 base64 holding a NUL, 3 an encoding no one decodes, 4 base64
// with blanks at its line ends, 5 a message/rfc822 part, 6 base64 that does not decode.
const std::string kParts =
    "From: a@example.com\r\n"
    "Subject: parts\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: Quoted-Printable\r\n"
    "\r\n"
    "caf=C3=A9 soft=\r\n"
    "line\r\n"
    "--b\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAECAw==\r\n"
    "--b\r\n"
    "Content-Type: application/x-thing\r\n"
    "Content-Transfer-Encoding: x-uuencode\r\n"
    "\r\n"
    "begin 644 x\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Transfer-Encoding: BASE64\r\n"
    "\r\n"
    "aGVsbG8gd29y \r\n"
    "bGQ=\r\n"
    "--b\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "Subject: inner\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "aW5uZXI=\r\n"
    "--b\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAE\r\n"
    "--b--\r\n";

// Not multipart, so path {1} leads to the body itself. 8bit content is passed through untouched,
// including its final CR LF: 2 letters, two 2-byte characters and CR LF make 8 bytes.
const std::string kSingle =
    "Subject: one part\r\n"
    "Content-Transfer-Encoding: 8bit\r\n"
    "\r\n"
    "gr\xC3\xBC\xC3\x9F\r\n";

// Calls decodeBinarySection directly, with no server, and tells its three outcomes apart: decoded
// bytes, found == false for a path that leads nowhere, and an error for content that cannot be
// decoded.
TEST(DecodeBinarySection, PartsAndEncodings) {
  struct Case {
    std::string_view raw;
    std::vector<int> part;
    std::optional<std::string> want;  // nullopt: no such part
  };
  // Strings holding a NUL need the s suffix, since without it the conversion from a literal would
  // stop at the NUL. Path {5, 1} goes through the message/rfc822 part into the message inside it,
  // whose single body is its part 1. Path {1, 1} asks for a part below a text leaf, which is a
  // missing part and not an error.
  const std::vector<Case> cases = {
      {kParts, {1}, "caf\xC3\xA9 softline"},
      {kParts, {2}, "\0\x01\x02\x03"s},
      {kParts, {4}, "hello world"},
      // A message part's content as it is; its inner message's part 1 decoded.
      {kParts, {5}, "Subject: inner\r\nContent-Transfer-Encoding: base64\r\n\r\naW5uZXI="},
      {kParts, {5, 1}, "inner"},
      {kParts, {9}, std::nullopt},
      {kParts, {1, 1}, std::nullopt},
      {kSingle, {1}, "gr\xC3\xBC\xC3\x9F\r\n"},
      {kSingle, {}, kSingle},
  };
  // ASSERT_TRUE has to come first, because got is dereferenced right after it. A missing part must
  // also leave bytes empty, which value_or("") checks.
  for (const Case& c : cases) {
    auto got = decodeBinarySection(c.raw, c.part);
    ASSERT_TRUE(got) << ::testing::PrintToString(c.part) << got.error().Message();
    EXPECT_EQ(got->found, c.want.has_value()) << ::testing::PrintToString(c.part);
    EXPECT_EQ(got->bytes, c.want.value_or("")) << ::testing::PrintToString(c.part);
  }
  // Parts 3 and 6 exist, so the failure has to come from the encoding: one names an encoding that
  // is not supported, the other is base64 with only three characters and no padding. Both must
  // carry the same response code.
  for (std::vector<int> part : {std::vector<int>{3}, std::vector<int>{6}}) {
    auto got = decodeBinarySection(kParts, part);
    ASSERT_FALSE(got) << part[0];
    const auto* ie = got.error().As<imapproto::IMAPError>();
    ASSERT_NE(ie, nullptr) << got.error().Message();
    EXPECT_EQ(ie->code(), "UNKNOWN-CTE");
  }
}

// Puts CR LF back after each element, so that an answer can be compared as one run of bytes, with
// the line ends inside literals included.
std::string Wire(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

class BinaryFetchTest : public testing::ImapSuiteTest {
 protected:
  // The order matters: the mailbox needs its user, and the messages need both. Message 1 is kParts
  // and message 2 is kSingle, which the FETCH commands below rely on.
  void SetUp() override {
    user_ = env()->CreateUser();
    inbox_ = env()->CreateMailbox(user_, "INBOX")->ID;
    testing::StoredMessage parts{.uid = 1, .raw = kParts};
    testing::StoredMessage single{.uid = 2, .raw = kSingle};
    testing::StoreMessages(*env(), user_, inbox_, {parts, single});
  }

  testing::TestUser user_;
  Uuid inbox_;
};

// Uses EXAMINE and PEEK throughout, so no command changes a flag and every case sees the same
// mailbox state.
TEST_F(BinaryFetchTest, DecodedSectionsSizesAndRanges) {
  testing::TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  const auto caps = c->Cmd("c", "CAPABILITY");
  EXPECT_NE(caps.front().find(" BINARY "), std::string::npos) << caps.front();
  c->Cmd("e", "ENABLE IMAP4rev2");
  c->Cmd("s", "EXAMINE INBOX");
  struct Case {
    std::string cmd;
    std::string want;  // the answer's bytes
  };
  // Ranges are traced on "hello world", 11 bytes: <6.100> is cut to the 5 bytes left, <0.5> gives
  // "hello", and <11.5> starts at the end and gives an empty literal, not NIL. When sections and
  // sizes are asked for alternately, the answer still puts the sections ahead of the sizes. A
  // decoding failure leaves a FETCH response with only the UID, followed by the tagged NO.
  const Case cases[] = {
      {"FETCH 1 (BINARY.PEEK[1] BINARY.SIZE[1])",
       "* 1 FETCH (UID 1 BINARY[1] ~{14}\r\ncaf\xC3\xA9 softline BINARY.SIZE[1] 14)\r\n"
       "t OK FETCH completed\r\n"},
      // A NUL in the decoded bytes travels in the literal8.
      {"FETCH 1 (BINARY.PEEK[2] BINARY.SIZE[2])",
       "* 1 FETCH (UID 1 BINARY[2] ~{4}\r\n\0\x01\x02\x03 BINARY.SIZE[2] 4)\r\n"
       "t OK FETCH completed\r\n"s},
      // The range is of the decoded bytes; its origin is not repeated.
      {"FETCH 1 (BINARY.PEEK[4]<6.100> BINARY.PEEK[4]<0.5> BINARY.PEEK[4]<11.5>)",
       "* 1 FETCH (UID 1 BINARY[4] ~{5}\r\nworld BINARY[4] ~{5}\r\nhello BINARY[4] ~{0}\r\n)\r\n"
       "t OK FETCH completed\r\n"},
      {"FETCH 1 (BINARY.PEEK[5.1] BINARY.SIZE[5.1] BINARY.PEEK[9] BINARY.SIZE[9])",
       "* 1 FETCH (UID 1 BINARY[5.1] ~{5}\r\ninner BINARY[9] NIL BINARY.SIZE[5.1] 5 "
       "BINARY.SIZE[9] 0)\r\nt OK FETCH completed\r\n"},
      {"FETCH 2 (BINARY.PEEK[1]<2.4>)",
       "* 2 FETCH (UID 2 BINARY[1] ~{4}\r\n\xC3\xBC\xC3\x9F)\r\nt OK FETCH completed\r\n"},
      {"FETCH 1 (BINARY.PEEK[3])",
       "* 1 FETCH (UID 1)\r\n"
       "t NO [UNKNOWN-CTE] Cannot decode the part's content transfer encoding\r\n"},
      {"FETCH 1 (BINARY.SIZE[6])",
       "* 1 FETCH (UID 1)\r\n"
       "t NO [UNKNOWN-CTE] The part's content does not decode as its encoding\r\n"},
  };
  // All cases share one connection, so a NO answer must also leave the session usable for the
  // commands after it.
  for (const Case& tc : cases) {
    EXPECT_EQ(Wire(c->Cmd("t", tc.cmd)), tc.want) << tc.cmd;
  }
}

// SELECT opens the mailbox for writing, which EXAMINE would not, so that BINARY without PEEK can
// set \Seen.
TEST_F(BinaryFetchTest, WithoutPeekSetsSeen) {
  testing::TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "SELECT INBOX");
  // The changed flags are reported in the same response, ahead of the section. The literal counts
  // 8 bytes, its own CR LF included.
  EXPECT_EQ(Wire(c->Cmd("t", "FETCH 2 (BINARY[1])")),
            "* 2 FETCH (UID 2 FLAGS (\\Seen \\Recent) BINARY[1] ~{8}\r\ngr\xC3\xBC\xC3\x9F\r\n)\r\n"
            "t OK FETCH completed\r\n");
  // A second FETCH shows that the flag stayed set on message 2 and that message 1 was not touched.
  EXPECT_EQ(Wire(c->Cmd("u", "FETCH 1:2 (FLAGS)")),
            "* 1 FETCH (UID 1 FLAGS (\\Recent))\r\n* 2 FETCH (UID 2 FLAGS (\\Seen \\Recent))\r\n"
            "u OK FETCH completed\r\n");
}

}  // namespace
}  // namespace tavro::imap
