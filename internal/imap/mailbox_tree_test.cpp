// The mailbox tree as clients browse and change it, through the real server over loopback:
// the INBOX that is always there, the delimiter, levels without a mailbox, subscriptions
// and the extended LIST, the name rule of CREATE and RENAME, RENAME of a whole subtree, and
// UIDVALIDITY of a name created again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "internal/imap/imap_testing.h"

namespace tavro::imap {
namespace {

using imapserver::testing::RunSteps;
using testing::TestImapServer;
using testing::TestUser;
using Lines = std::vector<std::string>;

// Sends IMAP commands to a real server over TLS and compares the answers with exact expected
// lines: how mailbox names are listed, subscribed, created, renamed and deleted. Each test starts
// with its own server, a fresh user and one logged-in client, so the tests can reuse names such as
// Work. Run prepares mailboxes and checks just the tagged OK; RunSteps compares whole answers,
// untagged lines included. Sorted serves answers whose line order does not matter, mostly LIST and
// LSUB. Steps within a test build on each other: names, subscriptions, an ENABLE and the count of
// recent messages carry over from one command to the next.
class MailboxTree : public testing::ImapSuiteTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestImapServer>(*env());
    user_ = env()->CreateUser();
    c_ = server_->LoginTLS(user_);
  }

  // The untagged lines of the answer, sorted, then its tagged line.
  Lines Sorted(const std::string& tag, const std::string& cmd) {
    // Cmd has to return at least the tagged line: end() - 1 on an empty answer would be undefined.
    Lines lines = c_->Cmd(tag, cmd);
    // Leaving out the last element keeps the tagged line at the end, wherever it would sort.
    std::sort(lines.begin(), lines.end() - 1);
    return lines;
  }
  // A failed ASSERT leaves this function but not the test that called it, so the test goes on
  // without the remaining commands.
  void Run(std::initializer_list<std::string> cmds) {
    for (const std::string& cmd : cmds) {
      auto sp = cmd.find(' ');
      // The expected answer is built from the verb: "CREATE Work" must end in "p OK CREATE
      // completed". Untagged lines before it are ignored.
      ASSERT_EQ(c_->Cmd("p", cmd).back(), "p OK " + cmd.substr(0, sp) + " completed") << cmd;
    }
  }
  // The name goes into the command unquoted, so it has to be one without blanks or other
  // characters that need quoting.
  uint32_t UIDValidity(const std::string& name) {
    Lines lines = c_->Cmd("v", "STATUS " + name + " (UIDVALIDITY)");
    // One untagged STATUS line and the tagged line. This is EXPECT because a fatal ASSERT cannot
    // be used in a function that returns a value.
    EXPECT_EQ(lines.size(), 2u);
    auto at = lines.front().find("UIDVALIDITY ");
    // 0 stands for "no value in the answer"; callers that expect a greater number then fail.
    if (at == std::string::npos) return 0;
    // 12 is the length of "UIDVALIDITY " with its blank, so parsing starts at the first digit and
    // stops at the closing parenthesis.
    return static_cast<uint32_t>(std::strtoul(lines.front().c_str() + at + 12, nullptr, 10));
  }

  // Members are destroyed in reverse order, so the client goes before the server it is connected
  // to.
  std::unique_ptr<TestImapServer> server_;
  TestUser user_;
  std::unique_ptr<testing::Client> c_;
};

TEST_F(MailboxTree, EveryUserHasAnInboxFromTheFirstLogin) {
  // No CREATE or SUBSCRIBE comes first: INBOX exists and is subscribed from the start, is found as
  // "inbox" too and is answered in capitals. An empty mailbox gives 1 as its next UID.
  RunSteps(*c_,
           {
               {"l1 LIST \"\" *", {"* LIST (\\HasNoChildren) \"/\" INBOX", "l1 OK LIST completed"}},
               {"l2 LSUB \"\" *", {"* LSUB (\\HasNoChildren) \"/\" INBOX", "l2 OK LSUB completed"}},
               {"s1 STATUS inbox (MESSAGES UIDNEXT)",
                {"* STATUS INBOX (MESSAGES 0 UIDNEXT 1)", "s1 OK STATUS completed"}},
               {"c1 CREATE INBOX", {"c1 NO [ALREADYEXISTS] Mailbox already exists"}},
           });
  EXPECT_EQ(c_->Cmd("e1", "EXAMINE INBOX").back(), "e1 OK [READ-ONLY] EXAMINE completed");
  // The plus in {3+} lets the client send the literal without waiting for the server, so the
  // command fits in one string. The 3 bytes are "x", CR and LF. Just the start of the answer is
  // compared, because the numbers after APPENDUID are not fixed.
  EXPECT_TRUE(c_->Cmd("a1", "APPEND INBOX {3+}\r\nx\r\n").back().starts_with("a1 OK [APPENDUID "));
}

TEST_F(MailboxTree, EmptyPatternAnswersTheDelimiter) {
  // Work/a gives the reference Work something to match, yet the answer to an empty pattern stays
  // the same for either reference, and LSUB gives no line at all.
  Run({"CREATE Work/a"});
  RunSteps(*c_, {{"l1 LIST \"\" \"\"", {"* LIST (\\Noselect) \"/\" \"\"", "l1 OK LIST completed"}},
                 {"l2 LIST Work \"\"", {"* LIST (\\Noselect) \"/\" \"\"", "l2 OK LIST completed"}},
                 {"l3 LSUB \"\" \"\"", {"l3 OK LSUB completed"}}});
}

// INBOX, Reports/Large, Work, Work/a/b; subscribed: INBOX, Reports/Large, Work. Reports and
// Work/a are levels without a mailbox.
TEST_F(MailboxTree, LevelsSubscriptionsAndExtendedList) {
  Run({"CREATE Reports/Large", "CREATE Work", "CREATE Work/a/b", "SUBSCRIBE Reports/Large",
       "SUBSCRIBE Work"});
  // The same INBOX line without and with \Subscribed, which LIST shows here only when the command
  // names SUBSCRIBED as a selection or return option.
  const std::string inbox = "* LIST (\\HasNoChildren) \"/\" INBOX";
  const std::string inbox_sub = "* LIST (\\HasNoChildren \\Subscribed) \"/\" INBOX";
  struct Case {
    std::string cmd;
    Lines want;  // untagged lines sorted
  };
  // "%" stops at a delimiter and also reports levels without a mailbox; "*" crosses delimiters and
  // leaves such levels out. Plain LIST marks such a level \Noselect, the extended form
  // \NonExistent, and even an empty "()" makes it extended. A reference is joined with the
  // delimiter: Work and "%" give Work/a. With RECURSIVEMATCH, Reports appears for its subscribed
  // child Large, with CHILDINFO; Work has none because Work/a/b is not subscribed.
  const std::vector<Case> cases = {
      {"LIST \"\" %",
       {inbox, "* LIST (\\HasChildren) \"/\" \"Work\"",
        "* LIST (\\Noselect \\HasChildren) \"/\" \"Reports\""}},
      {"LIST \"\" *",
       {inbox, "* LIST (\\HasChildren) \"/\" \"Work\"",
        "* LIST (\\HasNoChildren) \"/\" \"Reports/Large\"",
        "* LIST (\\HasNoChildren) \"/\" \"Work/a/b\""}},
      {"LIST Work %", {"* LIST (\\Noselect \\HasChildren) \"/\" \"Work/a\""}},
      {"LIST \"\" Work/*/b", {"* LIST (\\HasNoChildren) \"/\" \"Work/a/b\""}},
      {"LIST () \"\" %",
       {inbox, "* LIST (\\HasChildren) \"/\" \"Work\"",
        "* LIST (\\NonExistent \\HasChildren) \"/\" \"Reports\""}},
      {"LSUB \"\" %",
       {"* LSUB (\\HasChildren) \"/\" \"Work\"", "* LSUB (\\HasNoChildren) \"/\" INBOX",
        "* LSUB (\\Noselect) \"/\" \"Reports\""}},
      {"LSUB \"\" *",
       {"* LSUB (\\HasChildren) \"/\" \"Work\"", "* LSUB (\\HasNoChildren) \"/\" INBOX",
        "* LSUB (\\HasNoChildren) \"/\" \"Reports/Large\""}},
      {"LIST (SUBSCRIBED) \"\" *",
       {inbox_sub, "* LIST (\\HasChildren \\Subscribed) \"/\" \"Work\"",
        "* LIST (\\HasNoChildren \\Subscribed) \"/\" \"Reports/Large\""}},
      {"LIST (SUBSCRIBED) \"\" %",
       {inbox_sub, "* LIST (\\HasChildren \\Subscribed) \"/\" \"Work\""}},
      {"LIST (SUBSCRIBED RECURSIVEMATCH) \"\" %",
       {inbox_sub, "* LIST (\\HasChildren \\Subscribed) \"/\" \"Work\"",
        "* LIST (\\NonExistent \\HasChildren) \"/\" \"Reports\" (CHILDINFO (\"SUBSCRIBED\"))"}},
      // The lines of several patterns are those of each pattern, each name once.
      {"LIST \"\" (* %) RETURN (SUBSCRIBED CHILDREN)",
       {inbox_sub, "* LIST (\\HasChildren \\Subscribed) \"/\" \"Work\"",
        "* LIST (\\HasNoChildren \\Subscribed) \"/\" \"Reports/Large\"",
        "* LIST (\\HasNoChildren) \"/\" \"Work/a/b\"",
        "* LIST (\\NonExistent \\HasChildren) \"/\" \"Reports\""}},
      {"LIST \"\" % RETURN (STATUS (MESSAGES))",
       {inbox, "* LIST (\\HasChildren) \"/\" \"Work\"",
        "* LIST (\\NonExistent \\HasChildren) \"/\" \"Reports\"", "* STATUS \"Work\" (MESSAGES 0)",
        "* STATUS INBOX (MESSAGES 0)"}},
  };
  for (const Case& c : cases) {
    Lines want = c.want;
    // Sorting here lets the table keep a readable order. Byte order differs from it: a quoted name
    // comes before the bare INBOX, since the quote sorts below "I".
    std::sort(want.begin(), want.end());
    // The verb up to the first blank gives the tagged line, so LIST and LSUB cases share one
    // table. It is added after the sort to stay last, as in Sorted.
    want.push_back("t OK " + c.cmd.substr(0, c.cmd.find(' ')) + " completed");
    EXPECT_EQ(Sorted("t", c.cmd), want) << c.cmd;
  }
  // Unsubscribing the mailbox below makes the level disappear from LSUB too.
  Run({"UNSUBSCRIBE Reports/Large"});
  // Reports/Large itself still exists here; only its subscription is gone.
  EXPECT_EQ(Sorted("t", "LSUB \"\" Reports"), (Lines{"t OK LSUB completed"}));
}

TEST_F(MailboxTree, NameRuleOfCreateAndRename) {
  // A trailing delimiter is dropped, so this creates Trail. That is why "Trail/" is answered
  // ALREADYEXISTS below, and why "/" counts as an empty name and not as an empty level.
  Run({"CREATE Work", "CREATE Trail/"});
  // Both texts start after the tag, so that each step can put its own tag in front.
  const std::string blank = "NO [CANNOT] Mailbox name or level begins or ends with a blank";
  const std::string nul = "NO [CANNOT] Mailbox name contains a NUL byte and cannot be used";
  // The order matters: r2 turns Work into Job, which the later steps use. 1025 bytes is one more
  // than the limit. The blank rule holds for names being given, by CREATE or as the target of
  // RENAME; commands that look a name up, such as SELECT " ", answer NONEXISTENT instead.
  RunSteps(
      *c_,
      {
          {"c1 CREATE \"Trail \"", {"c1 " + blank}},
          {"c2 CREATE \" Lead\"", {"c2 " + blank}},
          {"c3 CREATE \"Work/ x\"", {"c3 " + blank}},
          {"c4 CREATE \"a//b\"", {"c4 NO [CANNOT] Mailbox name has an empty level"}},
          {"c5 CREATE \"/x\"", {"c5 NO [CANNOT] Mailbox name has an empty level"}},
          {"c6 CREATE \"\"", {"c6 NO [CANNOT] Mailbox name is empty"}},
          {"c7 CREATE /", {"c7 NO [CANNOT] Mailbox name is empty"}},
          {"c8 CREATE \"Tab&AAk-x\"", {"c8 NO [CANNOT] Mailbox name contains a control character"}},
          // A name that is not modified UTF-7 is one no mailbox can have: NO, not BAD.
          {"c9 CREATE \"&Jj\"",
           {"c9 NO [CANNOT] Mailbox name is not valid modified UTF-7 and cannot be used"}},
          {"c10 CREATE Trail/", {"c10 NO [ALREADYEXISTS] Mailbox already exists"}},
          {"c11 CREATE inbox/", {"c11 NO [ALREADYEXISTS] Mailbox already exists"}},
          {"c12 CREATE " + std::string(1025, 'm'),
           {"c12 NO [LIMIT] Mailbox name is too long: at most 1024 bytes"}},
          {"c13 RENAME Trail " + std::string(1025, 'm'),
           {"c13 NO [LIMIT] Mailbox name is too long: at most 1024 bytes"}},
          {"r1 RENAME Work \"Work \"", {"r1 " + blank}},
          {"r2 RENAME Work Job/", {"r2 OK RENAME completed"}},
          {"e1 SELECT \"&Jj\"",
           {"e1 NO [CANNOT] Mailbox name is not valid modified UTF-7 and cannot be used"}},
          {"e1b STATUS \"&Jj\" (MESSAGES)",
           {"e1b NO [CANNOT] Mailbox name is not valid modified UTF-7 and cannot be used"}},
          {"e1c RENAME Job \"&Jj\"",
           {"e1c NO [CANNOT] Mailbox name is not valid modified UTF-7 and cannot be used"}},
          // A pattern that cannot be decoded matches nothing; the others of a list still do.
          {"e1d LIST \"\" &Jj", {"e1d OK LIST completed"}},
          {"e1e LSUB \"\" &Jj*", {"e1e OK LSUB completed"}},
          {"e1f LIST \"\" (&Jj Job)",
           {"* LIST (\\HasNoChildren) \"/\" \"Job\"", "e1f OK LIST completed"}},
          // A NUL ("&AAA-") is in no name: refused before the store is asked.
          {"e1g SELECT \"&AAA-\"", {"e1g " + nul}},
          {"e1h DELETE \"a&AAA-b\"", {"e1h " + nul}},
          {"e1i CREATE \"a&AAA-b\"", {"e1i " + nul}},
          {"e1j RENAME Job \"&AAA-\"", {"e1j " + nul}},
          {"e2 SELECT \" \"", {"e2 NO [NONEXISTENT] Mailbox does not exist"}},
          {"e3 STATUS \" \" (MESSAGES)", {"e3 NO [NONEXISTENT] Mailbox does not exist"}},
          {"e4 STATUS \"Job \" (MESSAGES)", {"e4 NO [NONEXISTENT] Mailbox does not exist"}},
          {"e5 GETMETADATA \" \" /private/comment", {"e5 NO [NONEXISTENT] Mailbox does not exist"}},
      });
  // Just Job, Trail and INBOX remain, so no refused CREATE or RENAME left a mailbox behind. The
  // lines are written in byte order, as Sorted returns them.
  EXPECT_EQ(
      Sorted("l", "LIST \"\" *"),
      (Lines{"* LIST (\\HasNoChildren) \"/\" \"Job\"", "* LIST (\\HasNoChildren) \"/\" \"Trail\"",
             "* LIST (\\HasNoChildren) \"/\" INBOX", "l OK LIST completed"}));
  // INBOX is one name in any letter case, in a LIST pattern as in any other name.
  RunSteps(
      *c_,
      {{"i1 LIST \"\" inbox", {"* LIST (\\HasNoChildren) \"/\" INBOX", "i1 OK LIST completed"}},
       {"i2 LIST \"\" Inbox%", {"* LIST (\\HasNoChildren) \"/\" INBOX", "i2 OK LIST completed"}},
       {"i3 LIST \"\" /INBOX", {"* LIST (\\HasNoChildren) \"/\" INBOX", "i3 OK LIST completed"}},
       {"i4 LIST \"\" inbo", {"i4 OK LIST completed"}}});

  // UTF-8 names: control characters and broken UTF-8 are refused as well.
  RunSteps(*c_, {{"u1 ENABLE UTF8=ACCEPT", {"* ENABLED UTF8=ACCEPT", "u1 OK ENABLE completed"}}});
  // These need the ENABLE above, since names are read as UTF-8 only after it. The literal in u2 is
  // split because "\x01b" would be read as one hex escape; its 3 bytes are "a", 0x01 and "b". In
  // u3, C2 85 is valid UTF-8 for the control character U+0085, while FF in u4 can occur in no
  // UTF-8 text. The NUL is added as a std::string, as a plain literal would end there.
  RunSteps(*c_, {
                    {"u2 CREATE {3+}\r\na\x01"
                     "b",
                     {"u2 NO [CANNOT] Mailbox name contains a control character"}},
                    {"u3 CREATE {3+}\r\na\xC2\x85",
                     {"u3 NO [CANNOT] Mailbox name contains a control character"}},
                    {"u4 CREATE {2+}\r\na\xFF",
                     {"u4 NO [CANNOT] Mailbox name is not valid UTF-8 and cannot be used"}},
                    {"u5 CREATE \"Caf\xC3\xA9\"", {"u5 OK CREATE completed"}},
                    {"u6 SELECT {3+}\r\na" + std::string(1, '\0') + "b", {"u6 " + nul}},
                    {"u7 DELETE \"a" + std::string(1, '\0') + "b\"", {"u7 " + nul}},
                });
}

// A session that enabled UTF-8 sees and gives every name in UTF-8, where "&" is a character
// like any other; one that did not, in modified UTF-7. The UTF8 form of APPEND needs the
// ENABLE first.
TEST_F(MailboxTree, NamesInUTF8AfterEnable) {
  // Created before ENABLE, so both names are decoded from modified UTF-7: "&AOk-" becomes the
  // accented letter and "&-" a single "&".
  Run({"CREATE \"Caf&AOk-\"", "CREATE \"A&-B\""});
  const std::string cafe = "\"Caf\xC3\xA9\"";
  // Has to run before the ENABLE below, which lasts for the rest of the session.
  EXPECT_EQ(c_->Cmd("a1", "APPEND INBOX UTF8 (~{1+}\r\nx)"),
            (Lines{"a1 BAD [CLIENTBUG] APPEND UTF8 requires ENABLE UTF8=ACCEPT"}));
  EXPECT_EQ(Sorted("l1", "LIST \"\" *"),
            (Lines{"* LIST (\\HasNoChildren) \"/\" \"A&-B\"",
                   "* LIST (\\HasNoChildren) \"/\" \"Caf&AOk-\"",
                   "* LIST (\\HasNoChildren) \"/\" INBOX", "l1 OK LIST completed"}));
  RunSteps(*c_, {{"u1 ENABLE UTF8=ACCEPT", {"* ENABLED UTF8=ACCEPT", "u1 OK ENABLE completed"}}});
  // After ENABLE the first name is taken as it stands, and the next LIST gives "q&AGE-z" back
  // unchanged. The SUBSCRIBE finds, by its UTF-8 name, the mailbox created in modified UTF-7.
  Run({"CREATE \"q&AGE-z\"", "SUBSCRIBE " + cafe});
  EXPECT_EQ(
      Sorted("l2", "LIST \"\" *"),
      (Lines{"* LIST (\\HasNoChildren) \"/\" \"A&B\"", "* LIST (\\HasNoChildren) \"/\" " + cafe,
             "* LIST (\\HasNoChildren) \"/\" \"q&AGE-z\"", "* LIST (\\HasNoChildren) \"/\" INBOX",
             "l2 OK LIST completed"}));
  // The mailboxes are the same, only their spelling changed: "Caf&AOk-", which LIST showed before
  // ENABLE, now names no mailbox.
  RunSteps(
      *c_,
      {
          {"l3 LSUB \"\" C*", {"* LSUB (\\HasNoChildren) \"/\" " + cafe, "l3 OK LSUB completed"}},
          {"s1 STATUS " + cafe + " (MESSAGES)",
           {"* STATUS " + cafe + " (MESSAGES 0)", "s1 OK STATUS completed"}},
          {"s2 STATUS \"A&B\" (MESSAGES)",
           {"* STATUS \"A&B\" (MESSAGES 0)", "s2 OK STATUS completed"}},
          {"s3 STATUS \"Caf&AOk-\" (MESSAGES)", {"s3 NO [NONEXISTENT] Mailbox does not exist"}},
      });
  EXPECT_TRUE(c_->Cmd("a2", "APPEND " + cafe + " UTF8 (~{1+}\r\nx)").back().starts_with("a2 OK"));
}

TEST_F(MailboxTree, RenameTakesTheInferiorsAlong) {
  // Chosen for the edge cases: ab shares a prefix with a but is not below it, a/b and r are levels
  // without a mailbox, and x/y/y will take the name x/y.
  Run({"CREATE a/b/c", "CREATE a", "CREATE ab", "SUBSCRIBE a/b/c", "CREATE x/y/y", "CREATE x/y",
       "CREATE p", "CREATE r/q"});
  // In r4, z/b is just a level and so cannot be renamed. In r6 the target r has no mailbox, but
  // p/q, made in r5, would become r/q, which exists, so the whole rename is refused. In r7, x/y
  // becomes x and x/y/y becomes x/y: a name that the same rename frees is no conflict.
  RunSteps(*c_, {
                    {"r1 RENAME a z", {"r1 OK RENAME completed"}},
                    {"r2 RENAME z/b/c z", {"r2 NO [ALREADYEXISTS] Target mailbox already exists"}},
                    {"r3 RENAME z z/n",
                     {"r3 NO [CANNOT] Cannot rename a mailbox into its own hierarchy"}},
                    {"r4 RENAME z/b q", {"r4 NO [NONEXISTENT] Mailbox does not exist"}},
                    {"r5 CREATE p/q", {"r5 OK CREATE completed"}},
                    {"r6 RENAME p r", {"r6 NO [ALREADYEXISTS] Target mailbox already exists"}},
                    {"r7 RENAME x/y x", {"r7 OK RENAME completed"}},
                });
  // p and p/q are both still there, so the refused r6 moved nothing. The child a/b/c is now z/b/c,
  // and ab kept its name.
  EXPECT_EQ(Sorted("l", "LIST \"\" *"), (Lines{
                                            "* LIST (\\HasChildren) \"/\" \"p\"",
                                            "* LIST (\\HasChildren) \"/\" \"x\"",
                                            "* LIST (\\HasChildren) \"/\" \"z\"",
                                            "* LIST (\\HasNoChildren) \"/\" \"ab\"",
                                            "* LIST (\\HasNoChildren) \"/\" \"p/q\"",
                                            "* LIST (\\HasNoChildren) \"/\" \"r/q\"",
                                            "* LIST (\\HasNoChildren) \"/\" \"x/y\"",
                                            "* LIST (\\HasNoChildren) \"/\" \"z/b/c\"",
                                            "* LIST (\\HasNoChildren) \"/\" INBOX",
                                            "l OK LIST completed",
                                        }));
  // The subscription went along with its mailbox.
  EXPECT_EQ(Sorted("s", "LSUB \"\" z*"),
            (Lines{"* LSUB (\\HasNoChildren) \"/\" \"z/b/c\"", "s OK LSUB completed"}));
}

TEST_F(MailboxTree, UnsubscribeOfAGoneNameSucceeds) {
  // Leaves two names without a mailbox: Old was renamed while subscribed, Gone deleted while
  // subscribed.
  Run({"CREATE Old", "SUBSCRIBE Old", "RENAME Old New", "CREATE Gone", "SUBSCRIBE Gone",
       "DELETE Gone"});
  // UNSUBSCRIBE succeeds even for a name that never existed, whereas SUBSCRIBE needs an existing
  // mailbox.
  RunSteps(*c_, {{"u1 UNSUBSCRIBE Old", {"u1 OK UNSUBSCRIBE completed"}},
                 {"u2 UNSUBSCRIBE Gone", {"u2 OK UNSUBSCRIBE completed"}},
                 {"u3 UNSUBSCRIBE Never", {"u3 OK UNSUBSCRIBE completed"}},
                 {"s1 SUBSCRIBE Never", {"s1 NO [NONEXISTENT] Mailbox does not exist"}}});
  // New is still subscribed after "UNSUBSCRIBE Old", because the subscription had moved with the
  // renamed mailbox.
  EXPECT_EQ(Sorted("s", "LSUB \"\" *"),
            (Lines{"* LSUB (\\HasNoChildren) \"/\" \"New\"", "* LSUB (\\HasNoChildren) \"/\" INBOX",
                   "s OK LSUB completed"}));
}

TEST_F(MailboxTree, UIDValidityOfANameCreatedAgainIsGreater) {
  Run({"CREATE Cache"});
  uint32_t last = UIDValidity("Cache");
  // Also catches the 0 that UIDValidity returns when it finds no value.
  EXPECT_GT(last, 1600000000u);
  for (int i = 0; i < 3; ++i) {
    Run({"DELETE Cache", "CREATE Cache"});
    const uint32_t now = UIDValidity("Cache");
    // Must be strictly greater, even though the rounds follow each other without a pause: with an
    // equal value, a client would take UIDs cached from the deleted mailbox for those of the new
    // one.
    EXPECT_GT(now, last) << "round " << i;
    last = now;
  }
  // Renaming keeps the value: the mailbox and its UIDs are the same.
  Run({"RENAME Cache Kept"});
  EXPECT_EQ(UIDValidity("Kept"), last);
}

TEST_F(MailboxTree, StatusRecentCountsWhatNoSessionClaimedYet) {
  // A second session of the same user does the opening. c_ never selects INBOX, so it claims no
  // message itself.
  auto other = server_->LoginTLS(user_);
  auto append = [&](const std::string& tag) {
    EXPECT_TRUE(c_->Cmd(tag, "APPEND INBOX {3+}\r\nx\r\n").back().starts_with(tag + " OK"));
  };
  append("a1");
  append("a2");
  // The items come back in the server's order, MESSAGES before RECENT, not in the order asked.
  RunSteps(*c_, {{"s1 STATUS INBOX (RECENT MESSAGES)",
                  {"* STATUS INBOX (MESSAGES 2 RECENT 2)", "s1 OK STATUS completed"}}});
  // EXAMINE only looks; SELECT claims them.
  Lines examined = other->Cmd("e1", "EXAMINE INBOX");
  // Searched for among the lines, since opening a mailbox answers with others as well.
  EXPECT_NE(std::find(examined.begin(), examined.end(), "* 2 RECENT"), examined.end());
  // Still 2 after the EXAMINE, although that session was shown both messages as recent.
  RunSteps(*c_,
           {{"s2 STATUS INBOX (RECENT)", {"* STATUS INBOX (RECENT 2)", "s2 OK STATUS completed"}}});
  Lines selected = other->Cmd("e2", "SELECT INBOX");
  // The session that claims the messages still sees them as recent; from then on STATUS counts 0.
  EXPECT_NE(std::find(selected.begin(), selected.end(), "* 2 RECENT"), selected.end());
  RunSteps(*c_,
           {{"s3 STATUS INBOX (RECENT)", {"* STATUS INBOX (RECENT 0)", "s3 OK STATUS completed"}}});
  // Arrives while the other session has INBOX selected but sends nothing more. An open mailbox
  // alone does not claim it, so 1 of the 3 messages is recent.
  append("a3");
  RunSteps(*c_, {{"s4 STATUS INBOX (RECENT MESSAGES)",
                  {"* STATUS INBOX (MESSAGES 3 RECENT 1)", "s4 OK STATUS completed"}}});
}

}  // namespace
}  // namespace tavro::imap
