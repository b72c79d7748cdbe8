// Resynchronisation over loopback against a real database: SELECT and EXAMINE with QRESYNC,
// UID FETCH with CHANGEDSINCE and VANISHED, the modification sequence of flag changes other
// sessions made, and the mailbox FLAGS a session's own new keyword brings.
#include "internal/imap/qresync.h"

#include "internal/imap/message_changes_test_util.h"

namespace tavro::imap::testing {
namespace {

class QResyncTest : public ChangesTest {
 protected:
  // INBOX with six messages, selected by a client that enabled QRESYNC (its state as of
  // `known_`); then another session sets \Seen on 2 and removes 4 and 5.
  void SetUp() override {
    ChangesTest::SetUp();
    inbox_ = mailbox("INBOX");
    auto c = login();
    appendMany(*c, "INBOX", 6);
    validity_ = std::to_string(env()->Mailbox(inbox_)->UIDValidity);
    stale_ = client("QRESYNC");
    ASSERT_EQ(stale_->Cmd("s", "SELECT INBOX").back(), "s OK [READ-WRITE] SELECT completed");
    known_ = modseq();
    auto b = client("");
    ASSERT_EQ(b->Cmd("s", "SELECT INBOX").back(), "s OK [READ-WRITE] SELECT completed");
    ASSERT_EQ(b->Cmd("f", "STORE 2 +FLAGS.SILENT (\\Seen)").back(), "f OK STORE completed");
    seen_ = modseq();
    ASSERT_EQ(b->Cmd("d", "STORE 4:5 +FLAGS.SILENT (\\Deleted)").back(), "d OK STORE completed");
    ASSERT_EQ(b->Cmd("x", "EXPUNGE").back(), "x OK EXPUNGE completed");
    now_ = modseq();
  }
  // A logged-in client that enabled `cap` (none when empty).
  std::unique_ptr<Client> client(const std::string& cap) {
    auto c = login();
    if (!cap.empty()) {
      EXPECT_EQ(c->Cmd("e", "ENABLE " + cap).back(), "e OK ENABLE completed");
    }
    return c;
  }
  std::string modseq() {
    return q("SELECT highest_modseq FROM mailboxes WHERE id = '" + inbox_.String() + "'");
  }
  // Message 2 as a resynchronising client sees it.
  std::string changed() const { return "* 2 FETCH (UID 2 FLAGS (\\Seen) MODSEQ (" + seen_ + "))"; }
  // The lines of a SELECT or EXAMINE answer that tell what changed.
  static Lines resync(const Lines& got) {
    Lines out;
    for (const std::string& l : got) {
      if (l.starts_with("* VANISHED") || l.find(" FETCH ") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  Uuid inbox_;
  std::string validity_, known_, seen_, now_;
  std::unique_ptr<Client> stale_;
};

TEST_F(QResyncTest, SelectTellsWhatChangedSinceTheClientsState) {
  const std::string v = validity_, m = known_;
  const std::string vanished = "* VANISHED (EARLIER) 4:5";
  struct Case {
    std::string params;
    Lines want;
  } cases[] = {
      {"(QRESYNC (" + v + " " + m + "))", {vanished, changed()}},
      // Another UIDVALIDITY: the client's state is of another mailbox, nothing is told.
      {"(QRESYNC (" + std::to_string(std::stoll(v) + 1) + " " + m + "))", {}},
      // Up to date already.
      {"(QRESYNC (" + v + " " + now_ + "))", {}},
      // After the flag change only the removal is news.
      {"(QRESYNC (" + v + " " + seen_ + "))", {vanished}},
      // Known UIDs narrow both; "*" reaches past the largest message left.
      {"(QRESYNC (" + v + " " + m + " 1:3))", {changed()}},
      {"(QRESYNC (" + v + " " + m + " 5:*))", {"* VANISHED (EARLIER) 5"}},
      {"(QRESYNC (" + v + " " + m + " 3:4,6))", {"* VANISHED (EARLIER) 4"}},
      // The client's 4th message is UID 6: it knows 4 and 5 are gone.
      {"(QRESYNC (" + v + " " + m + " 1:6 (1,4 1,6)))", {changed()}},
      // Its 4th is UID 4: the views part below that, so every removal is told.
      {"(QRESYNC (" + v + " " + m + " 1:6 (2,4 2,4)))", {vanished, changed()}},
      // Lists of different lengths say nothing.
      {"(QRESYNC (" + v + " " + m + " 1:6 (4 5,6)))", {vanished, changed()}},
  };
  for (const Case& tc : cases) {
    for (const char* cmd : {"SELECT", "EXAMINE"}) {
      auto c = client("QRESYNC");
      Lines got = c->Cmd("s", std::string(cmd) + " INBOX " + tc.params);
      ASSERT_TRUE(got.back().starts_with("s OK [READ-")) << tc.params << ": " << got.back();
      EXPECT_EQ(resync(got), tc.want) << cmd << " " << tc.params;
      EXPECT_NE(std::find(got.begin(), got.end(), "* 4 EXISTS"), got.end()) << tc.params;
    }
  }
  // A reselect closes the previous mailbox first.
  Lines again = stale_->Cmd("r", "SELECT INBOX (QRESYNC (" + v + " " + m + "))");
  EXPECT_EQ(again.front(), "* OK [CLOSED] Previous mailbox is now closed");
  EXPECT_EQ(resync(again), (Lines{vanished, changed()}));
  // Without QRESYNC enabled the parameter is a syntax error.
  auto plain = client("CONDSTORE");
  EXPECT_TRUE(
      plain->Cmd("p", "SELECT INBOX (QRESYNC (" + v + " " + m + "))").back().starts_with("p BAD "));
}

TEST_F(QResyncTest, UidFetchVanishedTellsRemovalsInItsSetFirst) {
  auto c = client("QRESYNC");
  ASSERT_EQ(c->Cmd("s", "SELECT INBOX").back(), "s OK [READ-WRITE] SELECT completed");
  const std::string since = " (FLAGS) (CHANGEDSINCE " + known_;
  struct Case {
    std::string cmd;
    Lines want;
  } cases[] = {
      {"UID FETCH 1:*" + since + " VANISHED)", {"* VANISHED (EARLIER) 4:5", changed()}},
      {"UID FETCH 1:4" + since + " VANISHED)", {"* VANISHED (EARLIER) 4", changed()}},
      {"UID FETCH 5:*" + since + " VANISHED)", {"* VANISHED (EARLIER) 5"}},
      {"UID FETCH 3" + since + " VANISHED)", {}},
      {"UID FETCH 1:*" + since + ")", {changed()}},
      {"UID FETCH 1:* (FLAGS) (CHANGEDSINCE " + now_ + " VANISHED)", {}},
  };
  for (const Case& tc : cases) {
    Lines want = tc.want;
    want.push_back("f OK UID FETCH completed");
    EXPECT_EQ(c->Cmd("f", tc.cmd), want) << tc.cmd;
  }
  // A session that still holds 4 and 5 is told of their removal once, when it reaches it,
  // not also as removed earlier.
  Lines got = stale_->Cmd("f", "UID FETCH 1:*" + since + " VANISHED)");
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& l) { return l.starts_with("* VANISHED"); }),
            1);
  EXPECT_NE(std::find(got.begin(), got.end(), "* VANISHED 4:5"), got.end());
}

TEST_F(QResyncTest, OthersFlagChangesCarryTheirModseqUnderCondstore) {
  struct Case {
    std::string cap;
    std::string want;
  } cases[] = {
      {"", "* 1 FETCH (UID 1 FLAGS ($Work))"},
      {"CONDSTORE", "* 1 FETCH (UID 1 FLAGS ($Work) MODSEQ ({}))"},
      {"QRESYNC", "* 1 FETCH (UID 1 FLAGS ($Work) MODSEQ ({}))"},
  };
  auto writer = client("");
  ASSERT_EQ(writer->Cmd("s", "SELECT INBOX").back(), "s OK [READ-WRITE] SELECT completed");
  for (const Case& tc : cases) {
    // Another flag before c looks, so that the STORE after it changes the message (one that
    // changes nothing is told to nobody).
    ASSERT_EQ(writer->Cmd("k", "STORE 1 FLAGS.SILENT ($Work \\Seen)").back(),
              "k OK STORE completed");
    auto c = client(tc.cap);
    ASSERT_EQ(c->Cmd("s", "EXAMINE INBOX").back(), "s OK [READ-ONLY] EXAMINE completed");
    ASSERT_EQ(writer->Cmd("f", "STORE 1 FLAGS.SILENT ($Work)").back(), "f OK STORE completed");
    EXPECT_EQ(c->Cmd("n", "NOOP").front(), fmt::format(fmt::runtime(tc.want), modseq())) << tc.cap;
  }
}

TEST_F(QResyncTest, OwnNewKeywordBringsFlagsBeforeItsFetch) {
  auto c = client("");
  ASSERT_EQ(c->Cmd("s", "SELECT INBOX").back(), "s OK [READ-WRITE] SELECT completed");
  const std::string flags = "* FLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft $Label1)";
  EXPECT_EQ(c->Cmd("a", "STORE 1 +FLAGS ($Label1)"),
            (Lines{flags, "* 1 FETCH (UID 1 FLAGS ($Label1))", "a OK STORE completed"}));
  // Told once; a keyword in use already brings none.
  EXPECT_EQ(c->Cmd("n", "NOOP"), Lines{"n OK NOOP completed"});
  EXPECT_EQ(c->Cmd("b", "STORE 3 +FLAGS ($Label1)"),
            (Lines{"* 3 FETCH (UID 3 FLAGS ($Label1))", "b OK STORE completed"}));
}

// The sets a client sends, as the resynchronisation reads them against a view of 2, 5 and 7.
TEST(ClientUIDSet, StarReachesPastTheLargestUIDLeft) {
  const MailboxView view(std::vector<imapproto::UID>{2, 5, 7});
  struct Case {
    imapproto::UIDSet set;
    std::vector<imapproto::UID> in, out;
  } cases[] = {
      {imapproto::UIDSet{{3, 4}, {9, 9}}, {3, 4, 9}, {1, 2, 5, 8, 10}},
      {imapproto::UIDSet{{4, 0}}, {4, 7, 8, 4000000000u}, {1, 3}},
      {imapproto::UIDSet{{9, 0}}, {7, 8, 9, 12}, {6}},  // 9:* is also 7:9
      {imapproto::UIDSet{{0, 0}}, {7, 8}, {6}},
      {imapproto::UIDSet::SearchRes(), {}, {1, 7}},
  };
  for (const Case& tc : cases) {
    const ClientUIDs uids(tc.set, view);
    for (imapproto::UID u : tc.in) EXPECT_TRUE(uids.Contains(u)) << tc.set.String() << " " << u;
    for (imapproto::UID u : tc.out) EXPECT_FALSE(uids.Contains(u)) << tc.set.String() << " " << u;
  }
}

}  // namespace
}  // namespace tavro::imap::testing
