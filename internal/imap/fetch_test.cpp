// FETCH over loopback against the real server and PostgreSQL: numbering, item order, every
// item, body sections from the message files, and what a missing file does.
#include <fmt/format.h>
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
    "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
    "Reply-To: list@example.com\r\n"
    "To: bob@example.com, \"Carl, C.\" <carl@example.com>\r\n"
    "Message-ID: <abc@example.com>\r\n"
    "In-Reply-To: <p@example.com>\r\n"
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
      // The first command that turns CONDSTORE on tells where the mailbox stands.
      {"FETCH 1:* (UID) (CHANGEDSINCE 7)",
       {"* OK [HIGHESTMODSEQ 9] Highest modification sequence", "* 3 FETCH (UID 12 MODSEQ (9))",
        "t OK FETCH completed"}},
      {"FETCH 1:2 (MODSEQ)",
       {"* 1 FETCH (UID 4 MODSEQ (3))", "* 2 FETCH (UID 9 MODSEQ (7))", "t OK FETCH completed"}},
  };
  for (const Case& cs : cases) EXPECT_EQ(c->Cmd("t", cs.cmd), cs.want) << cs.cmd;
}

TEST_F(FetchTest, ItemsInOrder) {
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "SELECT INBOX");  // claims \Recent for this session
  EXPECT_EQ(c->Cmd("t", "FETCH 1 ALL"),
            (std::vector<std::string>{
                "* 1 FETCH (UID 4 FLAGS ($Work \\Seen \\Recent) RFC822.SIZE 343 INTERNALDATE "
                "\"14-Nov-2023 22:13:20 +0000\" ENVELOPE (\"Tue, 14 Nov 2023 22:13:20 +0000\" "
                "\"Folded subject\" ((\"Alice\" NIL \"alice\" \"example.com\")) ((\"Alice\" NIL "
                "\"alice\" \"example.com\")) ((NIL NIL \"list\" \"example.com\")) ((NIL NIL "
                "\"bob\" \"example.com\")(\"Carl, C.\" NIL \"carl\" \"example.com\")) NIL NIL "
                "\"<p@example.com>\" \"<abc@example.com>\"))",
                "t OK FETCH completed"}));
  // A FLAGS-only FETCH still starts with UID; FULL adds the structure. A file without any
  // header field gives an envelope of NIL fields and an empty text body.
  EXPECT_EQ(
      c->Cmd("t", "FETCH 2 FLAGS"),
      (std::vector<std::string>{"* 2 FETCH (UID 9 FLAGS (\\Recent))", "t OK FETCH completed"}));
  auto full = c->Cmd("t", "FETCH 2 FULL");
  ASSERT_EQ(full.size(), 2u);
  EXPECT_TRUE(
      full[0].ends_with("ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) BODY (\"text\" "
                        "\"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 0 0))"))
      << full[0];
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
  // RFC822 sets \\Seen and the response shows the new flags; the next one has nothing new.
  EXPECT_EQ(Wire(c->Cmd("t", "FETCH 2 (RFC822 RFC822.HEADER RFC822.TEXT BODY[3])")),
            "* 2 FETCH (UID 9 FLAGS (\\Seen \\Recent) RFC822 {4}\r\nabcd RFC822.HEADER {4}\r\nabcd "
            "RFC822.TEXT {0}\r\n BODY[3] NIL)\r\n"
            "t OK FETCH completed\r\n");
  EXPECT_EQ(
      c->Cmd("t", "FETCH 2 BODY[]"),
      (std::vector<std::string>{"* 2 FETCH (UID 9 BODY[] {4}", "abcd)", "t OK FETCH completed"}));
  EXPECT_EQ(env()->database().QueryValue(
                "SELECT count(*) FROM message_flags mf JOIN messages m ON m.id = mf.message_id "
                "WHERE m.uid = 9 AND m.mailbox_messages = '" +
                inbox_.String() + "'"),
            "1");
}

// A message of several megabytes is sent from its file in chunks: every section and range is
// byte for byte what the file holds there, an offset past the end and a length of 0 empty.
TEST_F(FetchTest, LargeMessageSectionsAreTheFileBytes) {
  std::string one, two;
  for (int i = 0; one.size() < 2'500'000; i++) one += fmt::format("{:07} first part\r\n", i);
  for (int i = 0; two.size() < 1'200'000; i++) two += fmt::format("{:07} second\r\n", i);
  const std::string text =
      "--b\r\n\r\n" + one + "\r\n--b\r\nContent-Type: text/plain\r\n\r\n" + two + "\r\n--b--\r\n";
  const std::string raw =
      "Subject: big\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n" + text;
  const Uuid box = env()->CreateMailbox(user_, "Big")->ID;
  testing::StoreMessages(*env(), user_, box, {StoredMessage{.uid = 1, .raw = raw}});
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "SELECT Big");
  struct Case {
    std::string item, name, bytes;
  };
  const Case cases[] = {
      {"BODY.PEEK[]", "BODY[]", raw},
      {"BODY.PEEK[TEXT]", "BODY[TEXT]", text},
      {"BODY.PEEK[1]", "BODY[1]", one},
      {"BODY.PEEK[2]", "BODY[2]", two},
      {"BODY.PEEK[]<1000000.1500000>", "BODY[]<1000000>", raw.substr(1000000, 1500000)},
      {"BODY.PEEK[TEXT]<3000000.5000000>", "BODY[TEXT]<3000000>", text.substr(3000000)},
      {"BODY.PEEK[2]<65535.65537>", "BODY[2]<65535>", two.substr(65535, 65537)},
      {"BODY.PEEK[]<99999999.10>", "BODY[]<99999999>", ""},
      {"BODY.PEEK[1]<5.0>", "BODY[1]<5>", ""},
  };
  for (const Case& k : cases) {
    // A tag that no line of the message begins with.
    const std::string want =
        fmt::format("* 1 FETCH (UID 1 {} {{{}}}\r\n{})\r\nz9 OK FETCH completed\r\n", k.name,
                    k.bytes.size(), k.bytes);
    const std::string got = Wire(c->Cmd("z9", "FETCH 1 " + k.item));
    EXPECT_TRUE(got == want) << k.item << ": " << got.size() << " bytes, want " << want.size()
                             << "; begins " << got.substr(0, 80);
  }
}

// Which FETCH items set \Seen, and where: body sections without PEEK in a mailbox opened
// read-write; the new flags come in the same response and count in the unseen counter.
TEST_F(FetchTest, BodyWithoutPeekSetsSeen) {
  struct Case {
    std::string open, items;
    bool sets;
  };
  const Case cases[] = {
      {"SELECT", "BODY[TEXT]", true},       {"SELECT", "RFC822.TEXT", true},
      {"SELECT", "BODY.PEEK[TEXT]", false}, {"SELECT", "RFC822.HEADER", false},
      {"SELECT", "RFC822.PEEK", false},     {"EXAMINE", "BODY[TEXT]", false},
  };
  for (const Case& cs : cases) {
    env()->database().Exec(
        "DELETE FROM message_flags USING messages m WHERE m.id = message_flags.message_id AND "
        "m.uid = 9 AND "
        "m.mailbox_messages = '" +
        inbox_.String() + "'");
    TestImapServer srv(*env());
    auto c = srv.LoginTLS(user_);
    c->Cmd("s", cs.open + " INBOX");
    auto got = c->Cmd("t", "FETCH 2 (" + cs.items + ")");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].find("FLAGS (\\Seen") != std::string::npos, cs.sets)
        << cs.open << " " << cs.items << ": " << got[0];
    EXPECT_EQ(c->Cmd("t", "FETCH 2 FLAGS").front().find("\\Seen") != std::string::npos, cs.sets)
        << cs.open << " " << cs.items;
  }
}

// A row whose file is missing is the store's fault: the section is NIL and the completion
// says the server failed, never OK with the item left out.
TEST_F(FetchTest, MissingFileIsAnsweredNILAndFails) {
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "EXAMINE INBOX");
  EXPECT_EQ(c->Cmd("t", "UID FETCH 9:12 (BODY.PEEK[])"),
            (std::vector<std::string>{"* 2 FETCH (UID 9 BODY[] {4}", "abcd)",
                                      "* 3 FETCH (UID 12 BODY[] NIL)",
                                      "t NO [SERVERBUG] Internal server error"}));
  EXPECT_TRUE(srv.log().Has({"message file of UID 12 is missing"}));
}

// A section the message does not have is answered NIL, in its place among the others.
TEST_F(FetchTest, AbsentSectionIsNIL) {
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "EXAMINE INBOX");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UID FETCH 4 (BODY.PEEK[4])", "* 1 FETCH (UID 4 BODY[4] NIL)"},
      {"UID FETCH 4 (BODY.PEEK[1.2.MIME])", "* 1 FETCH (UID 4 BODY[1.2.MIME] NIL)"},
      {"UID FETCH 4 (BODY.PEEK[2] BODY.PEEK[1])", "* 1 FETCH (UID 4 BODY[2] NIL BODY[1] {8}"},
  };
  for (const auto& [cmd, first] : cases) {
    auto got = c->Cmd("t", cmd);
    ASSERT_GE(got.size(), 2u) << cmd;
    EXPECT_EQ(got.front(), first) << cmd;
    EXPECT_EQ(got.back(), "t OK UID FETCH completed") << cmd;
  }
}

// A message the client still sees, expunged by another session: what is left is answered
// and the completion of a FETCH by number says some are gone (the client learns of the
// expunge at its next command that allows it).
TEST_F(FetchTest, MessageExpungedByAnotherSessionIsReported) {
  TestImapServer srv(*env());
  auto a = srv.LoginTLS(user_);
  auto b = srv.LoginTLS(user_);
  a->Cmd("s", "SELECT INBOX");
  b->Cmd("s", "SELECT INBOX");
  b->Cmd("d", "UID STORE 9 +FLAGS.SILENT (\\Deleted)");
  ASSERT_EQ(b->Cmd("x", "EXPUNGE").back(), "x OK EXPUNGE completed");
  const std::string gone = "t NO [EXPUNGEISSUED] Some of the requested messages no longer exist";
  struct Case {
    std::string cmd;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"FETCH 2 (BODY.PEEK[])", {gone}},
      {"FETCH 2 FLAGS", {gone}},
      {"FETCH 2 UID", {gone}},
      {"FETCH 1:2 (UID FLAGS)", {"* 1 FETCH (UID 4 FLAGS ($Work \\Seen \\Recent))", gone}},
  };
  for (const Case& cs : cases) EXPECT_EQ(a->Cmd("t", cs.cmd), cs.want) << cs.cmd;
  // A UID that names no message any more is passed over, as any such UID is, and the
  // command tells of the expunge.
  EXPECT_EQ(a->Cmd("t", "UID FETCH 9 (BODY.PEEK[TEXT])"),
            // a holds the message as \Recent, also in b's change of it.
            (std::vector<std::string>{"* 2 FETCH (UID 9 FLAGS (\\Deleted \\Recent))", "* 2 EXPUNGE",
                                      "t OK UID FETCH completed"}));
  // Once told, the client asks for what it has: OK.
  EXPECT_EQ(a->Cmd("t", "FETCH 2 UID"),
            (std::vector<std::string>{"* 2 FETCH (UID 12)", "t OK FETCH completed"}));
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

// FLAGS alone is answered from the flag reads only: a message of the view whose row another
// session removed (its client not told yet) gets no response, the others keep their numbers,
// for a range, a list and a set of scattered numbers alike.
TEST_F(FetchTest, FlagsLeaveOutMessagesGoneFromTheDatabase) {
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "EXAMINE INBOX");
  env()->database().Exec("DELETE FROM messages WHERE uid = 9 AND mailbox_messages = '" +
                         inbox_.String() + "'");
  // The others are answered; the completion says one is gone.
  const std::string gone = "t NO [EXPUNGEISSUED] Some of the requested messages no longer exist";
  const std::vector<std::string> want = {"* 1 FETCH (UID 4 FLAGS ($Work \\Seen))",
                                         "* 3 FETCH (UID 12 FLAGS ())", gone};
  for (const char* cmd : {"FETCH 1:* (FLAGS)", "FETCH 1,2,3 FLAGS"}) {
    EXPECT_EQ(c->Cmd("t", cmd), want) << cmd;
  }
  EXPECT_EQ(c->Cmd("t", "FETCH 3,1 (UID FLAGS)"),
            (std::vector<std::string>{"* 1 FETCH (UID 4 FLAGS ($Work \\Seen))",
                                      "* 3 FETCH (UID 12 FLAGS ())", "t OK FETCH completed"}));
  EXPECT_EQ(c->Cmd("t", "FETCH 2 FLAGS"), (std::vector<std::string>{gone}));
  // By UID the one gone is passed over without an error.
  EXPECT_EQ(c->Cmd("t", "UID FETCH 4,9 (UID FLAGS)"),
            (std::vector<std::string>{"* 1 FETCH (UID 4 FLAGS ($Work \\Seen))",
                                      "t OK UID FETCH completed"}));
}

// A FETCH of FLAGS, and a SEARCH by flag, over more messages than one flag read takes:
// every message once, in order, each with its own flags.
TEST_F(FetchTest, FlagsOfALargeMailbox) {
  TestUser u = env()->CreateUser();
  Uuid box = env()->CreateMailbox(u, "INBOX")->ID;
  env()->AddMessages(box, 12000);
  env()->database().Exec(R"(INSERT INTO flags (id, name, system, created_at)
      VALUES (gen_random_uuid(), '\Flagged', true, now()) ON CONFLICT (name) DO NOTHING)");
  env()->database().Exec(R"(INSERT INTO message_flags (message_id, flag_id)
      SELECT m.id, f.id FROM messages m, flags f WHERE f.name = '\Flagged'
      AND m.uid % 1000 = 0 AND m.mailbox_messages = ')" +
                         box.String() + "'");
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(u);
  c->Cmd("s", "EXAMINE INBOX");
  std::vector<std::string> got = c->Cmd("t", "FETCH 1:* (FLAGS)");
  ASSERT_EQ(got.size(), 12001u) << got.back();
  EXPECT_EQ(got.back(), "t OK FETCH completed");
  std::string flagged = "* SEARCH";
  for (int n = 1000; n <= 12000; n += 1000) flagged += " " + std::to_string(n);
  EXPECT_EQ(c->Cmd("t", "SEARCH FLAGGED"),
            (std::vector<std::string>{flagged, "t OK SEARCH completed"}));
  for (size_t i = 0; i < 12000; ++i) {
    const size_t n = i + 1;
    ASSERT_EQ(got[i], fmt::format("* {0} FETCH (UID {0} FLAGS ({1}))", n,
                                  n % 1000 == 0 ? "\\Flagged" : ""));
  }
}

// A set of neighbours with a gap is read as one UID range; the message in the gap is left
// out of FETCH and of a SEARCH by numbers alike.
TEST_F(FetchTest, ARangeWithAGapLeavesTheGapOut) {
  TestUser u = env()->CreateUser();
  env()->AddMessages(env()->CreateMailbox(u, "INBOX")->ID, 10);
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(u);
  c->Cmd("s", "EXAMINE INBOX");
  std::vector<std::string> want;
  for (int n : {1, 2, 3, 4, 6, 7, 8, 9, 10}) {
    want.push_back(fmt::format("* {0} FETCH (UID {0} RFC822.SIZE 100)", n));
  }
  want.emplace_back("t OK FETCH completed");
  EXPECT_EQ(c->Cmd("t", "FETCH 1:4,6:10 (RFC822.SIZE)"), want);
  EXPECT_EQ(c->Cmd("t", "SEARCH UID 1:4,6:10 LARGER 10"),
            (std::vector<std::string>{"* SEARCH 1 2 3 4 6 7 8 9 10", "t OK SEARCH completed"}));
}

// A message as mail clients write them: a group, an encoded subject, Sender and Reply-To of
// their own, Bcc, and a multipart/mixed that carries a forwarded multipart message.
const std::string kForward =
    "From: \"Alice Example\" <alice@example.com>\r\n"
    "Sender: desk@example.com\r\n"
    "Reply-To: replies@example.com\r\n"
    "To: team: bob@example.com, \"Carl C.\" <carl@example.com>;\r\n"
    "Bcc: eve@example.com\r\n"
    "Subject: =?utf-8?q?Caf=C3=A9?= plans\r\n"
    "Date: Wed, 1 May 2024 09:30:00 +0200\r\n"
    "Message-ID: <outer@example.com>\r\n"
    "In-Reply-To: <parent@example.com>\r\n"
    "Content-Type: multipart/mixed; boundary=\"out\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--out\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Hello\r\n"
    "--out\r\n"
    "Content-Type: message/rfc822\r\n"
    "Content-Disposition: attachment; filename=\"fwd.eml\"\r\n"
    "\r\n"
    "From: bob@example.com\r\n"
    "Subject: inner\r\n"
    "Content-Type: multipart/alternative; boundary=\"in\"\r\n"
    "\r\n"
    "--in\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "inner text\r\n"
    "--in\r\n"
    "Content-Type: text/html\r\n"
    "Content-Transfer-Encoding: BASE64\r\n"
    "\r\n"
    "PHA+aW48L3A+\r\n"
    "--in--\r\n"
    "--out--\r\n";

class FetchStructureTest : public testing::ImapSuiteTest {};

// A part's Content-MD5 is its body-fld-md5 in BODYSTRUCTURE (NIL where it has none).
TEST_F(FetchStructureTest, ContentMD5IsShown) {
  TestUser user = env()->CreateUser();
  env()->CreateMailbox(user, "INBOX");
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user);
  const std::string raw =
      "Subject: sums\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\nContent-MD5:  Q2hlY2sgSW50ZWdyaXR5IQ== \r\n\r\nx\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\ny\r\n--b--\r\n";
  c->Send("a APPEND INBOX {" + std::to_string(raw.size()) + "+}\r\n" + raw + "\r\n");
  ASSERT_TRUE(c->Until("a").back().starts_with("a OK"));
  c->Cmd("s", "EXAMINE INBOX");
  EXPECT_EQ(
      c->Cmd("t", "FETCH 1 BODYSTRUCTURE"),
      (std::vector<std::string>{
          "* 1 FETCH (UID 1 BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 "
          "\"Q2hlY2sgSW50ZWdyaXR5IQ==\" NIL NIL NIL)(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 "
          "1 NIL NIL NIL NIL) \"mixed\" (\"boundary\" \"b\") NIL NIL NIL))",
          "t OK FETCH completed"}));
}

TEST_F(FetchStructureTest, AppendedMessageAsClientsReadIt) {
  TestUser user = env()->CreateUser();
  env()->CreateMailbox(user, "INBOX");
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user);
  c->Send("a APPEND INBOX (\\Seen) {" + std::to_string(kForward.size()) + "+}\r\n" + kForward +
          "\r\n");
  ASSERT_TRUE(c->Until("a").back().starts_with("a OK")) << kForward.size();
  c->Cmd("s", "EXAMINE INBOX");

  const std::string inner_env =
      "(NIL \"inner\" ((NIL NIL \"bob\" \"example.com\")) ((NIL NIL \"bob\" \"example.com\")) "
      "((NIL NIL \"bob\" \"example.com\")) NIL NIL NIL NIL NIL)";
  struct Case {
    std::string items;
    std::string want;  // the response line without "* 1 FETCH (UID 1 " and ")"
  };
  const Case cases[] = {
      {"ENVELOPE",
       "ENVELOPE (\"Wed, 01 May 2024 09:30:00 +0200\" \"=?utf-8?q?Caf=C3=A9_plans?=\" "
       "((\"Alice Example\" NIL \"alice\" \"example.com\")) ((NIL NIL \"desk\" \"example.com\")) "
       "((NIL NIL \"replies\" \"example.com\")) ((NIL NIL \"team\" NIL)(NIL NIL \"bob\" "
       "\"example.com\")(\"Carl C.\" NIL \"carl\" \"example.com\")(NIL NIL NIL NIL)) NIL "
       "((NIL NIL \"eve\" \"example.com\")) \"<parent@example.com>\" \"<outer@example.com>\")"},
      {"BODY",
       "BODY ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 5 1)(\"message\" "
       "\"rfc822\" NIL NIL NIL \"7bit\" 227 " +
           inner_env +
           " ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1)(\"text\" \"html\" NIL NIL NIL "
           "\"base64\" 12 1) \"alternative\") 14) "
           "\"mixed\")"},
      {"BODYSTRUCTURE",
       "BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 5 1 NIL NIL "
       "NIL NIL)(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 227 " +
           inner_env +
           " ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1 NIL NIL NIL NIL)(\"text\" \"html\" "
           "NIL NIL NIL \"base64\" 12 1 NIL NIL NIL NIL) \"alternative\" (\"boundary\" \"in\") "
           "NIL NIL NIL) 14 NIL (\"attachment\" "
           "(\"filename\" \"fwd.eml\")) NIL NIL) \"mixed\" (\"boundary\" \"out\") NIL NIL NIL)"},
  };
  for (const Case& cs : cases) {
    EXPECT_EQ(
        c->Cmd("t", "FETCH 1 " + cs.items),
        (std::vector<std::string>{"* 1 FETCH (UID 1 " + cs.want + ")", "t OK FETCH completed"}))
        << cs.items;
  }

  // Sections inside the forwarded message, and part 1 of a part that has no parts.
  const struct {
    std::string section, want;
  } sections[] = {
      {"1", "Hello"},
      {"2.HEADER",
       "From: bob@example.com\r\nSubject: inner\r\nContent-Type: multipart/alternative; "
       "boundary=\"in\"\r\n\r\n"},
      {"2.HEADER.FIELDS (SUBJECT)", "Subject: inner\r\n\r\n"},
      {"2.1", "inner text"},
      {"2.1.MIME", "Content-Type: text/plain\r\n\r\n"},
      {"2.2", "PHA+aW48L3A+"},
      {"2.MIME",
       "Content-Type: message/rfc822\r\nContent-Disposition: attachment; "
       "filename=\"fwd.eml\"\r\n\r\n"},
  };
  for (const auto& sc : sections) {
    auto got = Wire(c->Cmd("t", "FETCH 1 BODY.PEEK[" + sc.section + "]"));
    std::string head = "{" + std::to_string(sc.want.size()) + "}\r\n";
    EXPECT_NE(got.find(head + sc.want + ")\r\n"), std::string::npos) << sc.section << ": " << got;
  }
  // [2.TEXT] is the forwarded message's body; [2.3] and [1.1] name no part.
  auto text = Wire(c->Cmd("t", "FETCH 1 BODY.PEEK[2.TEXT]"));
  EXPECT_NE(text.find("{134}\r\n--in\r\n"), std::string::npos) << text;
  EXPECT_EQ(c->Cmd("t", "FETCH 1 (BODY.PEEK[2.3] BODY.PEEK[1.1])").front(),
            "* 1 FETCH (UID 1 BODY[2.3] NIL BODY[1.1] NIL)");
}

TEST_F(FetchStructureTest, SinglePartBodyIsPartOne) {
  TestUser user = env()->CreateUser();
  const Uuid inbox = env()->CreateMailbox(user, "INBOX")->ID;
  testing::StoreMessages(
      *env(), user, inbox,
      {StoredMessage{.uid = 1, .raw = std::string("Subject: x\r\n\r\nbody\r\n")}});
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user);
  c->Cmd("s", "EXAMINE INBOX");
  EXPECT_EQ(Wire(c->Cmd("t", "FETCH 1 (BODY.PEEK[1] BODY.PEEK[1.MIME] BODYSTRUCTURE)")),
            "* 1 FETCH (UID 1 BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL "
            "\"7bit\" 6 1 NIL NIL NIL NIL) BODY[1] {6}\r\nbody\r\n BODY[1.MIME] {14}\r\n"
            "Subject: x\r\n\r\n)\r\nt OK FETCH completed\r\n");
  // A row stored without its structure gets it from the file, once.
  EXPECT_NE(
      env()->database().QueryValue(
          "SELECT body_structure FROM messages WHERE mailbox_messages = '" + inbox.String() + "'"),
      "");
}

}  // namespace
}  // namespace tavro::imap
