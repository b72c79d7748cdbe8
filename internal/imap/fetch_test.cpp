// FETCH over loopback against the real server and PostgreSQL: numbering, item order, every
// item, body sections from the message files, and what a missing file does.
#include <gtest/gtest.h>

#include "internal/imap/imap_testing.h"
#include "internal/imap/message_fixture_testing.h"

namespace tavro::imap {
namespace {

using testing::ImapTestEnv;
using testing::StoredMessage;
using testing::TestImapServer;
using testing::TestUser;

// The answer as the bytes on the wire (the client splits literals at their line ends too).
std::string Wire(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

const std::string kRaw =
    "From: Alice <alice@example.com>\r\n"
    "Subject: Folded\r\n"
    " subject\r\n"
    "Content-Type: multipart/mixed; boundary=\"xyz\"\r\n"
    "\r\n"
    "--xyz\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "part one\r\n"
    "--xyz--\r\n";

class FetchTest : public testing::ImapSuiteTest {
 protected:
  // A user whose INBOX holds UIDs 4, 9 and 12.
  void SetUp() override {
    user_ = env()->CreateUser();
    inbox_ = env()->CreateMailbox(user_, "INBOX")->ID;
    StoredMessage a{.uid = 4, .raw = kRaw};
    a.subject = "Folded subject";
    a.from = "Alice <alice@example.com>";
    a.to = {"bob@example.com", "\"Carl, C.\" <carl@example.com>"};
    a.message_id = "<abc@example.com>";
    a.in_reply_to = "<p@example.com>";
    a.headers = {{"Reply-To", {"list@example.com"}}};
    a.flags = {"\\Seen", "\\Recent", "$Work"};
    a.modseq = 3;
    StoredMessage b{.uid = 9, .raw = std::string("abcd")};
    b.message_id = "0b1c2d";  // as APPEND stores it
    b.modseq = 7;
    StoredMessage c{.uid = 12};  // no file
    c.modseq = 9;
    testing::StoreMessages(*env(), user_, inbox_, {a, b, c});
  }

  TestUser user_;
  Uuid inbox_;
};

TEST_F(FetchTest, NumbersFollowThePlacesOfTheUIDs) {
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "EXAMINE INBOX");
  struct Case {
    std::string cmd;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"UID FETCH 1:* (UID)",
       {"* 1 FETCH (UID 4)", "* 2 FETCH (UID 9)", "* 3 FETCH (UID 12)",
        "t OK UID FETCH completed"}},
      {"FETCH * UID", {"* 3 FETCH (UID 12)", "t OK FETCH completed"}},
      {"UID FETCH 20:* UID", {"* 3 FETCH (UID 12)", "t OK UID FETCH completed"}},
      {"FETCH 5:7 UID", {"t OK FETCH completed"}},
      {"FETCH 3:2 UID", {"* 2 FETCH (UID 9)", "* 3 FETCH (UID 12)", "t OK FETCH completed"}},
      {"UID FETCH 5:8 UID", {"t OK UID FETCH completed"}},
      {"FETCH $ UID", {"t OK FETCH completed"}},
      {"FETCH 1:* (UID) (CHANGEDSINCE 7)", {"* 3 FETCH (UID 12)", "t OK FETCH completed"}},
  };
  for (const Case& cs : cases) EXPECT_EQ(c->Cmd("t", cs.cmd), cs.want) << cs.cmd;
}

TEST_F(FetchTest, ItemsInOrder) {
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "SELECT INBOX");  // claims \Recent for this session
  EXPECT_EQ(c->Cmd("t", "FETCH 1 ALL"),
            (std::vector<std::string>{
                "* 1 FETCH (UID 4 FLAGS ($Work \\Seen \\Recent) RFC822.SIZE 163 INTERNALDATE "
                "\"14-Nov-2023 22:13:20 +0000\" ENVELOPE (\"Tue, 14 Nov 2023 22:13:20 +0000\" "
                "\"Folded subject\" ((\"Alice\" NIL \"alice\" \"example.com\")) ((\"Alice\" NIL "
                "\"alice\" \"example.com\")) ((NIL NIL \"list\" \"example.com\")) ((NIL NIL "
                "\"bob\" \"example.com\")(\"Carl, C.\" NIL \"carl\" \"example.com\")) NIL NIL "
                "\"<p@example.com>\" \"<abc@example.com>\"))",
                "t OK FETCH completed"}));
  // FULL writes no structure item; a FLAGS-only FETCH still starts with UID.
  EXPECT_EQ(
      c->Cmd("t", "FETCH 2 FLAGS"),
      (std::vector<std::string>{"* 2 FETCH (UID 9 FLAGS (\\Recent))", "t OK FETCH completed"}));
  auto full = c->Cmd("t", "FETCH 2 FULL");
  ASSERT_EQ(full.size(), 2u);
  EXPECT_TRUE(full[0].ends_with("NIL NIL NIL NIL NIL NIL NIL \"<0b1c2d>\"))")) << full[0];
  EXPECT_EQ(full[0].find("BODY"), std::string::npos);
}

TEST_F(FetchTest, BodySectionsFromTheFile) {
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "SELECT INBOX");
  EXPECT_EQ(Wire(c->Cmd("t",
                        "FETCH 1 (BODY.PEEK[HEADER.FIELDS (SUBJECT)] BODY.PEEK[1] "
                        "BODY.PEEK[1.MIME] BODY.PEEK[]<2.3>)")),
            "* 1 FETCH (UID 4 BODY[HEADER.FIELDS (\"SUBJECT\")] {29}\r\n"
            "Subject: Folded\r\n subject\r\n\r\n"
            " BODY[1] {8}\r\npart one BODY[1.MIME] {28}\r\nContent-Type: text/plain\r\n\r\n"
            " BODY[]<2> {3}\r\nom:)\r\n"
            "t OK FETCH completed\r\n");
  EXPECT_EQ(Wire(c->Cmd("t", "FETCH 2 (RFC822 RFC822.HEADER RFC822.TEXT BODY[3])")),
            "* 2 FETCH (UID 9 RFC822 {4}\r\nabcd RFC822.HEADER {4}\r\nabcd RFC822.TEXT {0}\r\n)\r\n"
            "t OK FETCH completed\r\n");
  // BODY[] without PEEK changes no flag.
  c->Cmd("t", "FETCH 2 BODY[]");
  EXPECT_EQ(c->Cmd("t", "FETCH 2 FLAGS").front(), "* 2 FETCH (UID 9 FLAGS (\\Recent))");
  EXPECT_EQ(env()->database().QueryValue(
                "SELECT count(*) FROM message_flags mf JOIN messages m ON m.id = mf.message_id "
                "WHERE m.uid = 9 AND m.mailbox_messages = '" +
                inbox_.String() + "'"),
            "0");
}

TEST_F(FetchTest, MissingFileLeavesTheItemOut) {
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "EXAMINE INBOX");
  EXPECT_EQ(c->Cmd("t", "UID FETCH 9:12 (BODY.PEEK[])"),
            (std::vector<std::string>{"* 2 FETCH (UID 9 BODY[] {4}", "abcd)", "* 3 FETCH (UID 12)",
                                      "t OK UID FETCH completed"}));
  EXPECT_TRUE(srv.log().Has({"Failed to fetch body section", "file not found"}));
}

// A message stored while the mailbox is selected has no number in the client's view until
// it is announced, so FETCH leaves it out whatever the set says.
TEST_F(FetchTest, UnannouncedMessagesAreLeftOut) {
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "EXAMINE INBOX");
  testing::StoreMessages(*env(), user_, inbox_, {StoredMessage{.uid = 20}});
  EXPECT_EQ(c->Cmd("t", "FETCH * UID"),
            (std::vector<std::string>{"* 3 FETCH (UID 12)", "t OK FETCH completed"}));
  EXPECT_EQ(c->Cmd("t", "UID FETCH 13:* UID"),
            (std::vector<std::string>{"* 3 FETCH (UID 12)", "t OK UID FETCH completed"}));
  EXPECT_EQ(c->Cmd("t", "UID FETCH 20 UID"),
            (std::vector<std::string>{"t OK UID FETCH completed"}));
}

}  // namespace
}  // namespace tavro::imap
