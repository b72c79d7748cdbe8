// EXPUNGE, UID EXPUNGE and CLOSE over loopback against a real database.
#include <algorithm>

#include "internal/imap/message_changes_test_util.h"
#include "internal/mailboxtx/message_ops.h"

namespace tavro::imap::testing {
namespace {

class ExpungeTest : public ChangesTest {
 protected:
  // INBOX with five messages; 2 (also \Seen) and 4 carry \Deleted.
  void SetUp() override {
    ChangesTest::SetUp();
    inbox_ = mailbox("INBOX");
    auto c = login();
    for (const char* flags : {"", "(\\Seen \\Deleted)", "", "(\\Deleted)", ""}) {
      Lines got = append(*c, "p", std::string("INBOX") + (*flags ? " " : "") + flags, Mail("m"));
      ASSERT_TRUE(got.back().starts_with("p OK")) << got.back();
    }
    for (int uid = 1; uid <= 5; uid++) keys_.push_back(column(inbox_, uid, "storage_location"));
    size_ = n("SELECT size FROM messages WHERE mailbox_messages = '" + inbox_.String() +
              "' AND uid = 2");
  }
  std::unique_ptr<Client> selected(bool qresync = false) {
    auto c = login();
    if (qresync) {
      EXPECT_EQ(c->Cmd("e", "ENABLE QRESYNC").back(), "e OK ENABLE completed");
    }
    EXPECT_EQ(c->Cmd("s", "SELECT INBOX").back(), "s OK [READ-WRITE] SELECT completed");
    return c;
  }

  Uuid inbox_;
  std::vector<std::string> keys_;
  int64_t size_ = 0;
};

TEST_F(ExpungeTest, RemovesTheDeletedHighestFirstAndTellsEverySession) {
  auto a = selected();
  auto b = selected();
  const std::string before = counters(inbox_);  // 5,4,0,5*size,5,6
  EXPECT_EQ(before, fmt::format("5,4,0,{},5,6", 5 * size_));
  const int64_t used = storageUsed();

  EXPECT_EQ(a->Cmd("x", "EXPUNGE"),
            (Lines{"* 4 EXPUNGE", "* 2 EXPUNGE", "x OK EXPUNGE completed"}));
  EXPECT_EQ(b->Cmd("n", "NOOP"), (Lines{"* 4 EXPUNGE", "* 2 EXPUNGE", "n OK NOOP completed"}));
  EXPECT_EQ(uids(inbox_), "1,3,5");
  // Two removed, one of them unseen; recent_count untouched; one new modseq.
  EXPECT_EQ(counters(inbox_), fmt::format("3,3,0,{},6,6", 3 * size_));
  EXPECT_EQ(storageUsed(), used - 2 * size_);
  EXPECT_EQ(q("SELECT string_agg(uid || ':' || modseq, ',' ORDER BY uid) FROM expunged_messages "
              "WHERE mailbox_id = '" +
              inbox_.String() + "'"),
            "2:6,4:6");
  for (int uid = 1; uid <= 5; uid++) {
    EXPECT_EQ(fileExists(keys_[uid - 1]), uid != 2 && uid != 4) << uid;
  }
  // Nothing is \Deleted any more: a second EXPUNGE changes nothing, not even the modseq.
  EXPECT_EQ(a->Cmd("y", "EXPUNGE"), Lines{"y OK EXPUNGE completed"});
  EXPECT_EQ(counters(inbox_), fmt::format("3,3,0,{},6,6", 3 * size_));
}

// A STORE and an EXPUNGE of more messages than go with the COMMIT write them before it: the
// same answers, announcements and counters.
TEST_F(ExpungeTest, LargeStoreAndExpungeWriteBeforeTheCommit) {
  auto a = selected();
  auto b = selected();
  const int extra = static_cast<int>(mailboxtx::kCommitStepMessages) + 1;
  appendMany(*a, "INBOX", extra);  // UIDs 6 and up
  const std::string last = std::to_string(5 + extra);
  EXPECT_EQ(a->Cmd("n", "NOOP").back(), "n OK NOOP completed");
  Lines stored = a->Cmd("s", "STORE 6:* +FLAGS (\\Deleted)");
  EXPECT_EQ(stored.size(), static_cast<size_t>(extra) + 1);
  EXPECT_EQ(stored.front(), "* 6 FETCH (UID 6 FLAGS (\\Deleted \\Recent))");
  EXPECT_EQ(stored.back(), "s OK STORE completed");
  Lines got = a->Cmd("x", "EXPUNGE");
  ASSERT_EQ(got.size(), static_cast<size_t>(extra) + 3);
  EXPECT_EQ(got.front(), "* " + last + " EXPUNGE");
  EXPECT_EQ(Lines(got.end() - 3, got.end()),
            (Lines{"* 4 EXPUNGE", "* 2 EXPUNGE", "x OK EXPUNGE completed"}));
  Lines told = b->Cmd("n", "NOOP");
  EXPECT_EQ(Lines(told.end() - 3, told.end()),
            (Lines{"* 4 EXPUNGE", "* 2 EXPUNGE", "n OK NOOP completed"}));
  EXPECT_EQ(std::count_if(told.begin(), told.end(),
                          [](const std::string& l) { return l.ends_with(" EXPUNGE"); }),
            extra + 2);
  EXPECT_EQ(uids(inbox_), "1,3,5");
  expectCountersMatchRows(inbox_);
}

TEST_F(ExpungeTest, QresyncClientGetsOneVanishedOthersExpunges) {
  auto a = selected(true);
  auto b = selected();
  EXPECT_EQ(a->Cmd("x", "EXPUNGE"), (Lines{"* VANISHED 2,4", "x OK EXPUNGE completed"}));
  EXPECT_EQ(b->Cmd("n", "NOOP"), (Lines{"* 4 EXPUNGE", "* 2 EXPUNGE", "n OK NOOP completed"}));
  EXPECT_EQ(a->Cmd("n", "NOOP"), Lines{"n OK NOOP completed"});  // not told twice
}

TEST_F(ExpungeTest, UidExpungeRemovesOnlyTheDeletedInItsSet) {
  auto a = selected();
  // A set that keeps none of the \Deleted messages removes nothing but takes a modseq.
  EXPECT_EQ(a->Cmd("u1", "UID EXPUNGE 1,3,5:*"), Lines{"u1 OK UID EXPUNGE completed"});
  EXPECT_EQ(counters(inbox_), fmt::format("5,4,0,{},6,6", 5 * size_));
  EXPECT_EQ(a->Cmd("u2", "UID EXPUNGE 4:3"), (Lines{"* 4 EXPUNGE", "u2 OK UID EXPUNGE completed"}));
  EXPECT_EQ(a->Cmd("u3", "UID EXPUNGE 1:*"), (Lines{"* 2 EXPUNGE", "u3 OK UID EXPUNGE completed"}));
  EXPECT_EQ(uids(inbox_), "1,3,5");
  EXPECT_EQ(counters(inbox_), fmt::format("3,3,0,{},8,6", 3 * size_));
}

TEST_F(ExpungeTest, CloseExpungesSilently) {
  auto a = selected();
  auto b = selected();
  EXPECT_EQ(a->Cmd("c", "CLOSE"), Lines{"c OK CLOSE completed"});
  EXPECT_EQ(uids(inbox_), "1,3,5");
  EXPECT_EQ(b->Cmd("n", "NOOP"), (Lines{"* 4 EXPUNGE", "* 2 EXPUNGE", "n OK NOOP completed"}));
}

// The file of a message that a copy shares stays until the last row naming it goes.
TEST_F(ExpungeTest, SharedFileStaysUntilItsLastRowIsExpunged) {
  const Uuid other = mailbox("Other");
  auto a = selected();
  EXPECT_EQ(a->Cmd("c", "COPY 4 Other").back().substr(0, 14), "c OK [COPYUID ");
  EXPECT_EQ(a->Cmd("x", "EXPUNGE").back(), "x OK EXPUNGE completed");
  EXPECT_FALSE(fileExists(keys_[1]));
  EXPECT_TRUE(fileExists(keys_[3]));
  EXPECT_EQ(column(other, 1, "storage_location"), keys_[3]);
  EXPECT_EQ(a->Cmd("s", "SELECT Other").back(), "s OK [READ-WRITE] SELECT completed");
  EXPECT_EQ(a->Cmd("y", "EXPUNGE"), (Lines{"* 1 EXPUNGE", "y OK EXPUNGE completed"}));
  EXPECT_FALSE(fileExists(keys_[3]));
}

}  // namespace
}  // namespace tavro::imap::testing
