// STORE and UID STORE over loopback against a real database, and sequence numbers in the
// client's view.
#include "internal/imap/message_changes_test_util.h"

namespace tavro::imap::testing {
namespace {

class StoreTest : public ChangesTest {
 protected:
  // INBOX with `count` messages, the first one \Flagged; a and b have it selected.
  void open(int count) {
    inbox_ = mailbox("INBOX");
    a_ = login();
    appendMany(*a_, "INBOX (\\Flagged)", 1);
    appendMany(*a_, "INBOX", count - 1);
    for (auto* c : {&a_, &b_}) {
      if (!*c) *c = login();
      ASSERT_EQ((*c)->Cmd("e", "ENABLE CONDSTORE").back(), "e OK ENABLE completed");
      ASSERT_EQ((*c)->Cmd("s", "SELECT INBOX").back(), "s OK [READ-WRITE] SELECT completed");
    }
  }
  std::string highestModseq() {
    return q("SELECT highest_modseq FROM mailboxes WHERE id = '" + inbox_.String() + "'");
  }
  std::string unseen() {
    return q("SELECT unseen_count FROM mailboxes WHERE id = '" + inbox_.String() + "'");
  }

  Uuid inbox_;
  std::unique_ptr<Client> a_, b_;
};

// a selected the mailbox first, so its messages are \Recent in a's session: the FETCH of
// each of its STOREs shows that, as a FETCH of FLAGS would, and a client cannot store it.
TEST_F(StoreTest, FormsAnswersStoredFlagsModseqAndUnseen) {
  open(3);
  struct Case {
    std::string cmd;
    Lines want;
    std::vector<std::string> stored;  // flags of messages 1..3 afterwards
    std::string unseen;
  };
  const Case cases[] = {
      {"STORE 1 +FLAGS (\\Seen)",
       {"* 1 FETCH (UID 1 FLAGS (\\Flagged \\Seen \\Recent))"},
       {"\\Flagged \\Seen", "", ""},
       "2"},
      {"STORE 1 -FLAGS (\\Seen \\Draft)",
       {"* 1 FETCH (UID 1 FLAGS (\\Flagged \\Recent))"},
       {"\\Flagged", "", ""},
       "3"},
      // A name given twice is one flag, in the answer as in the store.
      {"STORE 2 FLAGS (\\Seen \\Seen)",
       {"* 2 FETCH (UID 2 FLAGS (\\Seen \\Recent))"},
       {"\\Flagged", "\\Seen", ""},
       "2"},
      {"STORE 1 FLAGS ()", {"* 1 FETCH (UID 1 FLAGS (\\Recent))"}, {"", "\\Seen", ""}, "2"},
      {"STORE 3 +FLAGS (\\Recent)",
       {"* 3 FETCH (UID 3 FLAGS (\\Recent))"},
       {"", "\\Seen", ""},
       "2"},
      {"STORE * +FLAGS (\\Answered)",
       {"* 3 FETCH (UID 3 FLAGS (\\Answered \\Recent))"},
       {"", "\\Seen", "\\Answered"},
       "2"},
      {"UID STORE * +FLAGS ($Work)",
       // The keyword is new to the mailbox: this session hears of it before its own FETCH.
       {"* FLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft $Work)",
        "* 3 FETCH (UID 3 FLAGS (\\Answered $Work \\Recent))"},
       {"", "\\Seen", "$Work \\Answered"},
       "2"},
      {"STORE 2:1 FLAGS (\\Deleted)",
       {"* 1 FETCH (UID 1 FLAGS (\\Deleted \\Recent))",
        "* 2 FETCH (UID 2 FLAGS (\\Deleted \\Recent))"},
       {"\\Deleted", "\\Deleted", "$Work \\Answered"},
       "3"},
  };
  int64_t modseq = std::stoll(highestModseq());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    Lines got = a_->Cmd("t", c.cmd);
    ASSERT_FALSE(got.empty());
    // CONDSTORE is on: every FETCH carries the STORE's new modseq.
    Lines want;
    for (const std::string& l : c.want) {
      if (l.find(" FETCH (") == std::string::npos) {
        want.push_back(l);
      } else {
        want.push_back(l.substr(0, l.size() - 1) + " MODSEQ (" + std::to_string(modseq + 1) + "))");
      }
    }
    EXPECT_EQ(Lines(got.begin(), got.end() - 1), want);
    EXPECT_TRUE(got.back().starts_with("t OK")) << got.back();
    for (int uid = 1; uid <= 3; uid++) EXPECT_EQ(flags(inbox_, uid), c.stored[uid - 1]) << uid;
    EXPECT_EQ(unseen(), c.unseen);
    // One new modseq per STORE, carried by every message it changed.
    EXPECT_EQ(highestModseq(), std::to_string(++modseq));
    const std::string uid = c.want.back().substr(2, 1);
    EXPECT_EQ(column(inbox_, std::stoll(uid), "modseq"), std::to_string(modseq));
  }
  // A set that chooses nothing opens no write: no modseq, no answer but the OK.
  EXPECT_EQ(a_->Cmd("u", "UID STORE 999 +FLAGS (\\Seen)"), Lines{"u OK UID STORE completed"});
  EXPECT_EQ(highestModseq(), std::to_string(modseq));
}

TEST_F(StoreTest, SilentStoreTellsOnlyTheOtherSessions) {
  open(3);
  EXPECT_EQ(a_->Cmd("t", "STORE 1:* +FLAGS.SILENT (\\Deleted)"), Lines{"t OK STORE completed"});
  EXPECT_EQ(b_->Cmd("n", "NOOP"),
            // b uses CONDSTORE: each change carries its modseq.
            (Lines{"* 1 FETCH (UID 1 FLAGS (\\Flagged \\Deleted) MODSEQ (4))",
                   "* 2 FETCH (UID 2 FLAGS (\\Deleted) MODSEQ (4))",
                   "* 3 FETCH (UID 3 FLAGS (\\Deleted) MODSEQ (4))", "n OK NOOP completed"}));
  EXPECT_EQ(a_->Cmd("n", "NOOP"), Lines{"n OK NOOP completed"});
}

// A keyword longer than the store keeps is refused and changes nothing; one of the longest
// length is kept.
TEST_F(StoreTest, KeywordPastTheLimitIsRefused) {
  open(1);
  const std::string modseq = highestModseq();
  EXPECT_EQ(a_->Cmd("t", "STORE 1 +FLAGS (" + std::string(1025, 'k') + ")"),
            Lines{"t NO [LIMIT] Keyword is too long: at most 1024 bytes"});
  EXPECT_EQ(highestModseq(), modseq);
  EXPECT_EQ(a_->Cmd("t", "STORE 1 +FLAGS.SILENT (" + std::string(1024, 'k') + ")").back(),
            "t OK STORE completed");
}

// A keyword new to the mailbox reaches the other sessions as FLAGS before the FETCH that
// shows it; a keyword some message has already brings no FLAGS.
TEST_F(StoreTest, NewKeywordBringsFlagsFirst) {
  open(2);
  a_->Cmd("t", "STORE 1 +FLAGS ($Junk)");
  EXPECT_EQ(b_->Cmd("n", "NOOP"),
            (Lines{"* FLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft $Junk)",
                   "* 1 FETCH (UID 1 FLAGS (\\Flagged $Junk) MODSEQ (3))", "n OK NOOP completed"}));
  a_->Cmd("t", "STORE 2 +FLAGS.SILENT ($Junk)");
  EXPECT_EQ(b_->Cmd("n", "NOOP"),
            (Lines{"* 2 FETCH (UID 2 FLAGS ($Junk) MODSEQ (4))", "n OK NOOP completed"}));
}

// What follows a commit (telling the sessions) asks nothing of the database, also when an
// APPEND or a STORE brought a keyword new to the mailbox and the other session is told the
// mailbox's new FLAGS.
TEST_F(StoreTest, AfterTheCommitNothingWaitsForTheDatabase) {
  auto watch = serveWatched();
  open(2);
  Lines appended = append(*a_, "a", "INBOX ($Fresh)", Mail("m3"));
  EXPECT_TRUE(appended.back().starts_with("a OK [APPENDUID")) << appended.back();
  EXPECT_EQ(b_->Cmd("n", "NOOP"),
            (Lines{"* FLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft $Fresh)", "* 3 EXISTS",
                   "* 0 RECENT", "n OK NOOP completed"}));
  EXPECT_EQ(a_->Cmd("t", "STORE 1 +FLAGS.SILENT ($Junk)").back(), "t OK STORE completed");
  EXPECT_EQ(b_->Cmd("n", "NOOP"),
            (Lines{"* FLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft $Fresh $Junk)",
                   "* 1 FETCH (UID 1 FLAGS (\\Flagged $Junk) MODSEQ (4))", "n OK NOOP completed"}));
  EXPECT_EQ(watch->AfterCommitUses(), 0);
}

TEST_F(StoreTest, UnchangedSinceLeavesNewerMessagesAlone) {
  open(3);
  env()->database().Exec("UPDATE messages SET modseq = 7 WHERE mailbox_messages = '" +
                         inbox_.String() + "' AND uid = 2");
  env()->database().Exec("UPDATE mailboxes SET highest_modseq = 7 WHERE id = '" + inbox_.String() +
                         "'");
  EXPECT_EQ(a_->Cmd("t", "STORE 1:3 (UNCHANGEDSINCE 5) +FLAGS (\\Answered)"),
            (Lines{"* 1 FETCH (UID 1 FLAGS (\\Flagged \\Answered \\Recent) MODSEQ (8))",
                   "* 3 FETCH (UID 3 FLAGS (\\Answered \\Recent) MODSEQ (8))",
                   "t OK [MODIFIED 2] Conditional STORE failed"}));
  EXPECT_EQ(flags(inbox_, 2), "");
  EXPECT_EQ(column(inbox_, 2, "modseq"), "7");
  EXPECT_EQ(column(inbox_, 3, "modseq"), "8");
  EXPECT_TRUE(srv_->log().Has({"STORE UNCHANGEDSINCE: some messages had newer modseq", "2"}));
  // UID STORE names the messages left alone by UID.
  EXPECT_EQ(a_->Cmd("u", "UID STORE 2:3 (UNCHANGEDSINCE 7) +FLAGS (\\Seen)"),
            (Lines{"* 2 FETCH (UID 2 FLAGS (\\Seen \\Recent) MODSEQ (9))",
                   "u OK [MODIFIED 3] Conditional STORE failed"}));
}

// Session b acts on its own numbers after a's EXPUNGE, before b was told of it: b's number
// 4 is still the message with UID 4, now the third one.
TEST_F(StoreTest, NumbersFollowTheClientsViewAfterAnotherSessionsExpunge) {
  open(5);
  const std::string validity = std::to_string(env()->Mailbox(mailbox("Third"))->UIDValidity);
  ASSERT_EQ(a_->Cmd("a", "STORE 2 +FLAGS.SILENT (\\Deleted)").back(), "a OK STORE completed");
  ASSERT_EQ(a_->Cmd("x", "EXPUNGE").back(), "x OK EXPUNGE completed");

  EXPECT_EQ(b_->Cmd("b1", "STORE 4 +FLAGS (\\Seen)"),
            (Lines{"* 4 FETCH (UID 4 FLAGS (\\Seen) MODSEQ (8))",
                   "* 2 FETCH (UID 2 FLAGS (\\Deleted) MODSEQ (6))", "b1 OK STORE completed"}));
  EXPECT_EQ(flags(inbox_, 4), "\\Seen");
  EXPECT_EQ(flags(inbox_, 5), "");
  // COPY polls with expunges allowed: b learns of the EXPUNGE before the OK.
  EXPECT_EQ(b_->Cmd("b2", "COPY 4 Third"),
            (Lines{"* 2 EXPUNGE", "b2 OK [COPYUID " + validity + " 4 1] COPY completed"}));
  // Now b's 3 is UID 4: marking and expunging it removes UID 4 and no other.
  ASSERT_EQ(b_->Cmd("b3", "STORE 3 +FLAGS.SILENT (\\Deleted)").back(), "b3 OK STORE completed");
  EXPECT_EQ(b_->Cmd("b4", "EXPUNGE"), (Lines{"* 3 EXPUNGE", "b4 OK EXPUNGE completed"}));
  EXPECT_EQ(uids(inbox_), "1,3,5");
}

// a's own EXPUNGE is told after what was already pending for it, in one consistent order.
TEST_F(StoreTest, OwnExpungeComesAfterPendingOnes) {
  open(5);
  ASSERT_EQ(b_->Cmd("b", "STORE 2,4 +FLAGS.SILENT (\\Deleted)").back(), "b OK STORE completed");
  ASSERT_EQ(b_->Cmd("x", "UID EXPUNGE 2"), (Lines{"* 2 EXPUNGE", "x OK UID EXPUNGE completed"}));
  // a has not been told of b's expunge of UID 2; its own EXPUNGE removes UID 4.
  EXPECT_EQ(a_->Cmd("y", "EXPUNGE"),
            (Lines{"* 2 FETCH (UID 2 FLAGS (\\Deleted) MODSEQ (6))",
                   "* 4 FETCH (UID 4 FLAGS (\\Deleted) MODSEQ (6))", "* 2 EXPUNGE", "* 3 EXPUNGE",
                   "y OK EXPUNGE completed"}));
  EXPECT_EQ(uids(inbox_), "1,3,5");
}

}  // namespace
}  // namespace tavro::imap::testing
