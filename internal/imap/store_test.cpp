// STORE and UID STORE over loopback against a real database, and sequence numbers in the
// client's view.
#include "internal/imap/message_changes_test_util.h"
#include "internal/mailboxtx/message_ops.h"

namespace tavro::imap::testing {
namespace {

// Sets the most messages one statement of a flag change writes, for as long as it lives.
class FlagChunkForTest {
 public:
  explicit FlagChunkForTest(size_t n) : old_(mailboxtx::FlagChunk()) {
    mailboxtx::SetFlagChunkForTesting(n);
  }
  ~FlagChunkForTest() { mailboxtx::SetFlagChunkForTesting(old_); }

 private:
  size_t old_;
};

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
  // What any write of the mailbox's rows, its messages' rows, their flag changes or their
  // flag links changes: the row versions (xmin) and the links.
  std::string rowVersions() {
    const std::string box = "'" + inbox_.String() + "'";
    return q("SELECT concat_ws('|', (SELECT xmin FROM mailboxes WHERE id = " + box +
             "), (SELECT string_agg(m.uid || ':' || m.xmin || ':' || m.modseq, ',' ORDER BY m.uid)"
             " FROM messages m WHERE m.mailbox_messages = " +
             box +
             "), (SELECT string_agg(m.uid || ':' || c.xmin || ':' || c.modseq, ',' ORDER BY m.uid)"
             " FROM messages m JOIN flag_changes c ON c.id = m.id WHERE m.mailbox_messages = " +
             box +
             "), (SELECT string_agg(m.uid || ':' || mf.flag_id || ':' || mf.xmin, ','"
             " ORDER BY m.uid, mf.flag_id) FROM messages m JOIN message_flags mf"
             " ON mf.message_id = m.id WHERE m.mailbox_messages = " +
             box + "))");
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
    bool changes = true;  // the stored flags change (and the STORE takes a modseq)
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
      // \Recent is not stored: nothing changes, nothing is written or answered.
      {"STORE 3 +FLAGS (\\Recent)", {}, {"", "\\Seen", ""}, "2", false},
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
    // The message named: the one answered, or the one the STORE left as it was (and so did
    // not answer).
    const std::string uid =
        c.want.empty() ? c.cmd.substr(c.cmd.find("STORE ") + 6, 1) : c.want.back().substr(2, 1);
    // The modseq the message has afterwards: the STORE's new one, or its own when the STORE
    // left it as it was.
    const std::string told =
        c.changes ? std::to_string(modseq + 1) : column(inbox_, std::stoll(uid), "modseq");
    Lines got = a_->Cmd("t", c.cmd);
    ASSERT_FALSE(got.empty());
    // CONDSTORE is on: every FETCH carries a modseq.
    Lines want;
    for (const std::string& l : c.want) {
      if (l.find(" FETCH (") == std::string::npos) {
        want.push_back(l);
      } else {
        want.push_back(l.substr(0, l.size() - 1) + " MODSEQ (" + told + "))");
      }
    }
    EXPECT_EQ(Lines(got.begin(), got.end() - 1), want);
    EXPECT_TRUE(got.back().starts_with("t OK")) << got.back();
    for (int uid = 1; uid <= 3; uid++) EXPECT_EQ(flags(inbox_, uid), c.stored[uid - 1]) << uid;
    EXPECT_EQ(unseen(), c.unseen);
    // One new modseq per STORE that changes flags, carried by every message it changed.
    if (c.changes) ++modseq;
    EXPECT_EQ(highestModseq(), std::to_string(modseq));
    EXPECT_EQ(column(inbox_, std::stoll(uid), "modseq"), told);
  }
  // A set that chooses nothing opens no write: no modseq, no answer but the OK.
  EXPECT_EQ(a_->Cmd("u", "UID STORE 999 +FLAGS (\\Seen)"), Lines{"u OK UID STORE completed"});
  EXPECT_EQ(highestModseq(), std::to_string(modseq));
}

TEST_F(StoreTest, SilentStoreTellsOnlyTheOtherSessions) {
  open(3);
  // a uses CONDSTORE: it hears of the modseq its change took, not of the flags.
  EXPECT_EQ(a_->Cmd("t", "STORE 1:* +FLAGS.SILENT (\\Deleted)"),
            (Lines{"* 1 FETCH (UID 1 MODSEQ (4))", "* 2 FETCH (UID 2 MODSEQ (4))",
                   "* 3 FETCH (UID 3 MODSEQ (4))", "t OK STORE completed"}));
  EXPECT_EQ(b_->Cmd("n", "NOOP"),
            // b uses CONDSTORE: each change carries its modseq.
            (Lines{"* 1 FETCH (UID 1 FLAGS (\\Flagged \\Deleted) MODSEQ (4))",
                   "* 2 FETCH (UID 2 FLAGS (\\Deleted) MODSEQ (4))",
                   "* 3 FETCH (UID 3 FLAGS (\\Deleted) MODSEQ (4))", "n OK NOOP completed"}));
  EXPECT_EQ(a_->Cmd("n", "NOOP"), Lines{"n OK NOOP completed"});
}

// A silent STORE of a session that uses CONDSTORE, however it began to, answers each
// message it changed with UID and the new MODSEQ, no FLAGS; a message it left as it was is
// not named, and a session without CONDSTORE hears nothing.
TEST_F(StoreTest, SilentStoreUnderCondstoreTellsTheNewModseq) {
  open(2);
  struct Case {
    std::string enable;  // ENABLE before SELECT ("" none)
    std::string first;   // a command after SELECT ("" none)
    std::string store;
    Lines want;  // with {m} for the STORE's modseq
  };
  const Case cases[] = {
      {"CONDSTORE", "", "STORE 1 +FLAGS.SILENT ($S1)", {"* 1 FETCH (UID 1 MODSEQ ({m}))"}},
      {"CONDSTORE",
       "",
       "UID STORE 2 (UNCHANGEDSINCE 999999) +FLAGS.SILENT ($S2)",
       {"* 2 FETCH (UID 2 MODSEQ ({m}))"}},
      // \Flagged is there already on 1: only 2 changes.
      {"CONDSTORE", "", "STORE 1:2 +FLAGS.SILENT (\\Flagged)", {"* 2 FETCH (UID 2 MODSEQ ({m}))"}},
      {"QRESYNC", "", "STORE 1 -FLAGS.SILENT ($S1)", {"* 1 FETCH (UID 1 MODSEQ ({m}))"}},
      {"", "FETCH 1 (MODSEQ)", "STORE 2 -FLAGS.SILENT ($S2)", {"* 2 FETCH (UID 2 MODSEQ ({m}))"}},
      {"",
       "",
       "UID STORE 1 (UNCHANGEDSINCE 999999) +FLAGS.SILENT ($S3)",
       {"* 1 FETCH (UID 1 MODSEQ ({m}))"}},
      // Without CONDSTORE in use: nothing but the OK.
      {"", "", "STORE 1 +FLAGS.SILENT ($S4)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enable + " / " + c.first + " / " + c.store);
    auto s = login();
    if (!c.enable.empty()) {
      ASSERT_EQ(s->Cmd("e", "ENABLE " + c.enable).back(), "e OK ENABLE completed");
    }
    ASSERT_EQ(s->Cmd("s", "SELECT INBOX").back(), "s OK [READ-WRITE] SELECT completed");
    if (!c.first.empty()) {
      ASSERT_TRUE(s->Cmd("f", c.first).back().starts_with("f OK"));
    }
    // What a new keyword and the first CONDSTORE command bring besides is not looked at here.
    Lines got;
    for (std::string& l : s->Cmd("t", c.store)) {
      if (!l.starts_with("* FLAGS") && !l.starts_with("* OK [HIGHESTMODSEQ")) {
        got.push_back(std::move(l));
      }
    }
    const std::string m = highestModseq();
    Lines want;
    for (const std::string& l : c.want) {
      want.push_back(fmt::format(fmt::runtime(l), fmt::arg("m", m)));
    }
    want.push_back(c.store.starts_with("UID") ? "t OK UID STORE completed"
                                              : "t OK STORE completed");
    EXPECT_EQ(got, want);
  }
}

// A sync round: the client stores silently and reads its own change's modseq from the answer;
// the next change of another session reaches it with a higher one, which it can tell apart.
TEST_F(StoreTest, SyncRoundTellsOwnAndOthersModseqApart) {
  open(1);
  Lines own = b_->Cmd("b", "UID STORE 1 -FLAGS.SILENT (\\Flagged)");
  const std::string mine = highestModseq();
  EXPECT_EQ(own, (Lines{"* 1 FETCH (UID 1 MODSEQ (" + mine + "))", "b OK UID STORE completed"}));
  EXPECT_EQ(b_->Cmd("n", "NOOP"), Lines{"n OK NOOP completed"});
  ASSERT_EQ(a_->Cmd("a", "STORE 1 +FLAGS.SILENT ($Urgent)").back(), "a OK STORE completed");
  const std::string theirs = highestModseq();
  EXPECT_GT(std::stoll(theirs), std::stoll(mine));
  EXPECT_EQ(
      b_->Cmd("n", "NOOP"),
      (Lines{"* FLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft $Urgent)",
             "* 1 FETCH (UID 1 FLAGS ($Urgent) MODSEQ (" + theirs + "))", "n OK NOOP completed"}));
}

// A STORE answers the messages whose stored flags it changed and no other: one that had (or
// lacked) the flags already shows the client what it asked for, and keeps its modseq. The
// other session hears of the same messages.
TEST_F(StoreTest, AnswersOnlyTheMessagesItChanged) {
  open(4);  // 1 is \Flagged
  struct Case {
    std::string cmd;
    std::vector<int> changed;
    std::string has;  // the flags of each changed message afterwards
  };
  const Case cases[] = {
      {"STORE 1:4 +FLAGS (\\Flagged)", {2, 3, 4}, "\\Flagged"},
      {"STORE 1:4 -FLAGS (\\Seen)", {}, ""},
      {"STORE 2,4 FLAGS (\\Seen)", {2, 4}, "\\Seen"},
      {"STORE 1:4 FLAGS (\\Seen)", {1, 3}, "\\Seen"},
      {"UID STORE 1:* -FLAGS (\\Seen \\Flagged)", {1, 2, 3, 4}, ""},
  };
  int64_t modseq = std::stoll(highestModseq());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    if (!c.changed.empty()) ++modseq;
    auto fetch = [&](int n, std::string_view recent) {
      std::string flags = c.has;
      if (!recent.empty()) flags += flags.empty() ? "\\Recent" : " \\Recent";
      return fmt::format("* {0} FETCH (UID {0} FLAGS ({1}) MODSEQ ({2}))", n, flags, modseq);
    };
    Lines mine, theirs;
    for (int n : c.changed) {
      mine.push_back(fetch(n, "recent"));
      theirs.push_back(fetch(n, ""));
    }
    mine.push_back(c.cmd.starts_with("UID") ? "t OK UID STORE completed" : "t OK STORE completed");
    theirs.push_back("n OK NOOP completed");
    EXPECT_EQ(a_->Cmd("t", c.cmd), mine);
    EXPECT_EQ(b_->Cmd("n", "NOOP"), theirs);
    EXPECT_EQ(highestModseq(), std::to_string(modseq));
  }
}

// A flag change leaves the message's row as it was (its new modseq is written beside it), and
// every read of the message's modseq sees the change: FETCH MODSEQ, SEARCH MODSEQ,
// CHANGEDSINCE and the UNCHANGEDSINCE test. A MOVE gives the message a modseq of its new
// mailbox, whatever its flag changes in the old one.
TEST_F(StoreTest, EveryModseqReadSeesAFlagChange) {
  open(3);
  const std::string before = highestModseq();
  const std::string row = column(inbox_, 2, "xmin");
  ASSERT_EQ(a_->Cmd("t", "STORE 2 +FLAGS.SILENT (\\Answered)").back(), "t OK STORE completed");
  const std::string m = highestModseq();
  EXPECT_EQ(std::stoll(m), std::stoll(before) + 1);
  EXPECT_EQ(column(inbox_, 2, "xmin"), row);
  EXPECT_LT(std::stoll(column(inbox_, 2, "messages.modseq")), std::stoll(m));
  EXPECT_EQ(column(inbox_, 2, "modseq"), m);

  const std::string m1 = column(inbox_, 1, "modseq"), m3 = column(inbox_, 3, "modseq");
  EXPECT_EQ(a_->Cmd("f", "FETCH 1:3 (MODSEQ)"),
            (Lines{"* 1 FETCH (UID 1 MODSEQ (" + m1 + "))", "* 2 FETCH (UID 2 MODSEQ (" + m + "))",
                   "* 3 FETCH (UID 3 MODSEQ (" + m3 + "))", "f OK FETCH completed"}));
  EXPECT_EQ(a_->Cmd("c", "FETCH 1:* (FLAGS) (CHANGEDSINCE " + before + ")"),
            (Lines{"* 2 FETCH (UID 2 FLAGS (\\Answered \\Recent) MODSEQ (" + m + "))",
                   "c OK FETCH completed"}));
  EXPECT_EQ(a_->Cmd("s", "SEARCH MODSEQ " + m),
            (Lines{"* SEARCH 2 (MODSEQ " + m + ")", "s OK SEARCH completed"}));
  EXPECT_EQ(a_->Cmd("u", "STORE 1:3 (UNCHANGEDSINCE " + before + ") +FLAGS.SILENT (\\Seen)").back(),
            "u OK [MODIFIED 2] Conditional STORE failed");

  const Uuid other = mailbox("Other");
  ASSERT_EQ(a_->Cmd("v", "UID MOVE 2 Other").back(), "v OK UID MOVE completed");
  EXPECT_EQ(q("SELECT count(*) FROM flag_changes c JOIN messages m ON m.id = c.id"
              " WHERE m.mailbox_messages = '" +
              other.String() + "'"),
            "0");
  EXPECT_EQ(column(other, 1, "modseq"),
            q("SELECT highest_modseq FROM mailboxes WHERE id = '" + other.String() + "'"));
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
// mailbox's new FLAGS, and when an EXPUNGE leaves a file to remove.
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
  const std::string key = column(inbox_, 2, "storage_location");
  EXPECT_EQ(a_->Cmd("d", "STORE 2 +FLAGS.SILENT (\\Deleted)").back(), "d OK STORE completed");
  EXPECT_EQ(a_->Cmd("x", "EXPUNGE"), (Lines{"* 2 EXPUNGE", "x OK EXPUNGE completed"}));
  EXPECT_EQ(watch->AfterCommitUses(), 0);
  EXPECT_FALSE(fileExists(key));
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

// UNCHANGEDSINCE 0 is a test no message passes: each named message is MODIFIED and none
// changes.
TEST_F(StoreTest, UnchangedSinceZeroFailsForEveryMessage) {
  open(2);
  const std::string modseq = highestModseq();
  struct Case {
    std::string cmd;
    std::string want;
  };
  const Case cases[] = {
      {"STORE 1 (UNCHANGEDSINCE 0) +FLAGS (\\Seen)", "t OK [MODIFIED 1] Conditional STORE failed"},
      {"UID STORE 1:2 (UNCHANGEDSINCE 0) FLAGS.SILENT ()",
       "t OK [MODIFIED 1,2] Conditional STORE failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(a_->Cmd("t", c.cmd), Lines{c.want});
    EXPECT_EQ(flags(inbox_, 1), "\\Flagged");
    EXPECT_EQ(highestModseq(), modseq);
    EXPECT_EQ(b_->Cmd("n", "NOOP"), Lines{"n OK NOOP completed"});
  }
}

// The first command that turns CONDSTORE on while a mailbox is selected, when it is not
// SELECT or EXAMINE, tells the mailbox's highest modseq before its own answers; the next
// one does not, and neither does one of a session that enabled CONDSTORE before.
TEST_F(StoreTest, FirstCondstoreCommandTellsHighestModseq) {
  open(2);
  const char* const commands[] = {
      "FETCH 1 (FLAGS MODSEQ)", "UID FETCH 1:* (FLAGS) (CHANGEDSINCE 1)",
      "SEARCH MODSEQ 1",        "UID STORE 2 (UNCHANGEDSINCE 999999) +FLAGS.SILENT ($First)",
      "ENABLE CONDSTORE",
  };
  for (const char* cmd : commands) {
    SCOPED_TRACE(cmd);
    auto s = login();
    ASSERT_EQ(s->Cmd("s", "SELECT INBOX").back(), "s OK [READ-WRITE] SELECT completed");
    const std::string before = highestModseq();
    Lines first = s->Cmd("t", cmd);
    ASSERT_GE(first.size(), 2U);
    EXPECT_EQ(first[0], "* OK [HIGHESTMODSEQ " + before + "] Highest modification sequence");
    EXPECT_TRUE(first.back().starts_with("t OK")) << first.back();
    for (size_t i = 1; i < first.size(); i++)
      EXPECT_EQ(first[i].find("HIGHESTMODSEQ"), std::string::npos);
    for (const std::string& l : s->Cmd("u", cmd))
      EXPECT_EQ(l.find("HIGHESTMODSEQ"), std::string::npos);
    // a enabled CONDSTORE before it selected the mailbox: SELECT told it.
    for (const std::string& l : a_->Cmd("a", cmd))
      EXPECT_EQ(l.find("HIGHESTMODSEQ"), std::string::npos);
  }
}

// A STORE over more messages than one statement of a flag change takes changes every one of
// them, in every chunk, and announces each once, to this session and to the other.
TEST_F(StoreTest, LargeStoreWritesEveryChunkAndAnnouncesEachOnce) {
  FlagChunkForTest chunk(3);
  open(8);
  const int64_t modseq = std::stoll(highestModseq()) + 1;
  Lines mine, theirs;
  for (int i = 1; i <= 8; i++) {
    const std::string has = i == 1 ? "\\Flagged \\Seen" : "\\Seen";
    mine.push_back(
        fmt::format("* {0} FETCH (UID {0} FLAGS ({1} \\Recent) MODSEQ ({2}))", i, has, modseq));
    theirs.push_back(fmt::format("* {0} FETCH (UID {0} FLAGS ({1}) MODSEQ ({2}))", i, has, modseq));
  }
  mine.push_back("t OK STORE completed");
  theirs.push_back("n OK NOOP completed");
  EXPECT_EQ(a_->Cmd("t", "STORE 1:* +FLAGS (\\Seen)"), mine);
  EXPECT_EQ(b_->Cmd("n", "NOOP"), theirs);
  for (int uid = 1; uid <= 8; uid++) {
    EXPECT_EQ(column(inbox_, uid, "modseq"), std::to_string(modseq)) << uid;
  }
  EXPECT_EQ(unseen(), "0");
  EXPECT_EQ(highestModseq(), std::to_string(modseq));

  // Across the chunks only the message that had \Flagged is rewritten; UID STORE of a set
  // with gaps chooses by list.
  EXPECT_EQ(a_->Cmd("u", "UID STORE 1,3,5:8 -FLAGS.SILENT (\\Flagged)"),
            (Lines{fmt::format("* 1 FETCH (UID 1 MODSEQ ({}))", modseq + 1),
                   "u OK UID STORE completed"}));
  EXPECT_EQ(b_->Cmd("n", "NOOP"),
            (Lines{fmt::format("* 1 FETCH (UID 1 FLAGS (\\Seen) MODSEQ ({}))", modseq + 1),
                   "n OK NOOP completed"}));
  EXPECT_EQ(column(inbox_, 1, "modseq"), std::to_string(modseq + 1));
  for (int uid = 2; uid <= 8; uid++) {
    EXPECT_EQ(column(inbox_, uid, "modseq"), std::to_string(modseq)) << uid;
  }
}

// A STORE that leaves every stored flag as it was writes nothing: no row of the mailbox, of
// its messages, of their flag changes or of their links changes, and no session hears of it.
// A non-silent one answers nothing but the OK.
TEST_F(StoreTest, StoreThatChangesNothingWritesNothing) {
  open(3);
  ASSERT_EQ(a_->Cmd("p", "STORE 2 FLAGS.SILENT (\\Seen $Work)").back(), "p OK STORE completed");
  ASSERT_EQ(b_->Cmd("n", "NOOP").back(), "n OK NOOP completed");
  // Nothing is answered either: each message already shows what the command asks for.
  const std::string cases[] = {
      "STORE 1 +FLAGS (\\Flagged)",
      "STORE 2 FLAGS ($Work \\Seen \\Recent)",
      "STORE 1:3 -FLAGS.SILENT (\\Deleted $Other)",
      "UID STORE 3 -FLAGS (\\Recent)",
  };
  for (const std::string& cmd : cases) {
    SCOPED_TRACE(cmd);
    const std::string before = rowVersions();
    EXPECT_EQ(a_->Cmd("t", cmd),
              Lines{cmd.starts_with("UID") ? "t OK UID STORE completed" : "t OK STORE completed"});
    EXPECT_EQ(rowVersions(), before);
    EXPECT_EQ(b_->Cmd("n", "NOOP"), Lines{"n OK NOOP completed"});
  }
}

// The counters of every mailbox a command touches equal a recount of its rows afterwards, and
// the owner's storage_used the sum of the sizes.
TEST_F(StoreTest, CountersEqualARecountAfterEveryChange) {
  FlagChunkForTest chunk(2);
  open(6);
  const Uuid archive = mailbox("Archive");
  auto recount = [&](const Uuid& box) {
    const std::string id = "'" + box.String() + "'";
    return q(
        "SELECT concat_ws(',', count(*), count(*) FILTER (WHERE NOT EXISTS (SELECT 1 FROM "
        "message_flags mf JOIN flags f ON f.id = mf.flag_id WHERE mf.message_id = m.id AND "
        "f.name = '\\Seen')), coalesce(sum(m.size), 0)) FROM messages m WHERE "
        "m.mailbox_messages = " +
        id);
  };
  auto stored = [&](const Uuid& box) {
    return q(
        "SELECT concat_ws(',', messages_count, unseen_count, size) FROM mailboxes WHERE id = '" +
        box.String() + "'");
  };
  const char* const commands[] = {
      "STORE 1:4 +FLAGS.SILENT (\\Seen)",
      "STORE 2:5 -FLAGS.SILENT (\\Seen)",
      "STORE 1:* FLAGS.SILENT (\\Seen \\Deleted)",
      "STORE 3 FLAGS.SILENT ()",
      "MOVE 1:2 Archive",
      "EXPUNGE",
      "COPY 1 Archive",
      "STORE 1 -FLAGS.SILENT (\\Seen)",
  };
  for (const char* cmd : commands) {
    SCOPED_TRACE(cmd);
    EXPECT_TRUE(a_->Cmd("t", cmd).back().starts_with("t OK")) << cmd;
    for (const Uuid& box : {inbox_, archive}) EXPECT_EQ(stored(box), recount(box));
    EXPECT_EQ(storageUsed(), n("SELECT coalesce(sum(m.size), 0) FROM messages m JOIN mailboxes b "
                               "ON b.id = m.mailbox_messages WHERE b.user_mailboxes = '" +
                               user_.user_id.String() + "'"));
  }
  EXPECT_EQ(uids(inbox_), "3");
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
            // a holds every message as \Recent, also in another session's changes.
            (Lines{"* 2 FETCH (UID 2 FLAGS (\\Deleted \\Recent) MODSEQ (6))",
                   "* 4 FETCH (UID 4 FLAGS (\\Deleted \\Recent) MODSEQ (6))", "* 2 EXPUNGE",
                   "* 3 EXPUNGE", "y OK EXPUNGE completed"}));
  EXPECT_EQ(uids(inbox_), "1,3,5");
}

// Another session's changes of a message wait in a's queue; a FETCH of the message's current
// state supersedes them, so its flags (and modseq) never go back within one response, and a
// later change still reaches a. Every flag list a is shown carries \Recent, which a holds.
TEST_F(StoreTest, FetchSupersedesOlderQueuedChanges) {
  struct Case {
    bool condstore;  // then the FETCH shows MODSEQ too
    bool kept;       // the mailbox's flags are kept in memory (a FLAGS-only FETCH reads them)
  };
  const Case cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    srv_->server().Backend()->ResetUIDSnapshotsForTesting(
        c.kept ? UIDSnapshots::Limits{.min_messages = 1} : UIDSnapshots::Limits{});
    const std::string box = "Box" + std::to_string(i++);
    auto a = login();
    auto b = login();
    const Uuid id = mailbox(box);
    appendMany(*a, box, 2);
    if (c.condstore) {
      ASSERT_EQ(a->Cmd("e", "ENABLE CONDSTORE").back(), "e OK ENABLE completed");
    }
    ASSERT_EQ(a->Cmd("s", "SELECT " + box).back(), "s OK [READ-WRITE] SELECT completed");
    ASSERT_EQ(b->Cmd("s", "SELECT " + box).back(), "s OK [READ-WRITE] SELECT completed");
    ASSERT_EQ(b->Cmd("b", "STORE 1 +FLAGS (\\Flagged)").back(), "b OK STORE completed");
    ASSERT_EQ(b->Cmd("b", "STORE 1 +FLAGS (\\Answered)").back(), "b OK STORE completed");
    auto modseq = [&] { return " MODSEQ (" + column(id, 1, "modseq") + ")"; };
    const std::string shown = c.condstore ? modseq() : "";
    EXPECT_EQ(a->Cmd("f", "UID FETCH 1 (FLAGS)"),
              (Lines{"* 1 FETCH (UID 1 FLAGS (\\Answered \\Flagged \\Recent)" + shown + ")",
                     "f OK UID FETCH completed"}));
    EXPECT_EQ(a->Cmd("n", "NOOP"), Lines{"n OK NOOP completed"});
    // A change after the FETCH is newer: it is told, as a holds the message.
    ASSERT_EQ(b->Cmd("b", "STORE 1 +FLAGS (\\Seen)").back(), "b OK STORE completed");
    EXPECT_EQ(a->Cmd("n", "NOOP"),
              (Lines{"* 1 FETCH (UID 1 FLAGS (\\Answered \\Flagged \\Seen \\Recent)" +
                         (c.condstore ? modseq() : "") + ")",
                     "n OK NOOP completed"}));
  }
}

}  // namespace
}  // namespace tavro::imap::testing
