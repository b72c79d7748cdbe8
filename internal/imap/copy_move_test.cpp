// COPY, MOVE and their UID forms over loopback against a real database, and both racing
// the other commands that change the same mailboxes.
#include <atomic>
#include <ranges>
#include <set>
#include <thread>

#include "internal/imap/message_changes_test_util.h"

namespace tavro::imap::testing {
namespace {

class CopyMoveTest : public ChangesTest {
 protected:
  // INBOX with `count` messages (1 \Seen, 2 \Flagged $Work, the rest none) selected by a_.
  void open(int count) {
    inbox_ = mailbox("INBOX");
    other_ = mailbox("Other");
    validity_ = std::to_string(env()->Mailbox(other_)->UIDValidity);
    a_ = login();
    appendMany(*a_, "INBOX (\\Seen)", 1);
    appendMany(*a_, "INBOX (\\Flagged $Work)", 1);
    appendMany(*a_, "INBOX", count - 2);
    size_ = n("SELECT size FROM messages WHERE mailbox_messages = '" + inbox_.String() +
              "' AND uid = 1");
    select(*a_, "INBOX");
  }
  void select(Client& c, const std::string& box) {
    ASSERT_EQ(c.Cmd("s", "SELECT " + box).back(), "s OK [READ-WRITE] SELECT completed");
  }
  int64_t rowSizes() const {
    return n(
        "SELECT coalesce(sum(m.size), 0) FROM messages m JOIN mailboxes b ON "
        "b.id = m.mailbox_messages WHERE b.user_mailboxes = '" +
        user_.user_id.String() + "'");
  }

  Uuid inbox_, other_;
  std::string validity_;
  int64_t size_ = 0;
  std::unique_ptr<Client> a_;
};

TEST_F(CopyMoveTest, CopyMakesRecordsSharingTheFileWithFlagsAndHeaderColumns) {
  open(3);
  env()->database().Exec("UPDATE mailboxes SET uid_next = 10 WHERE id = '" + other_.String() + "'");
  const int64_t used = storageUsed();
  EXPECT_EQ(a_->Cmd("c", "COPY 1:2 Other"),
            Lines{"c OK [COPYUID " + validity_ + " 1:2 10:11] COPY completed"});
  EXPECT_EQ(uids(other_), "10,11");
  EXPECT_EQ(flags(other_, 10), "\\Seen");
  EXPECT_EQ(flags(other_, 11), "$Work \\Flagged");
  for (const char* col : {"storage_location", "subject", "from_address", "to_addresses::text",
                          "message_id", "date", "size", "content_hash", "body_plain", "received_at",
                          "envelope", "body_structure", "headers::text"}) {
    EXPECT_EQ(column(other_, 11, col), column(inbox_, 2, col)) << col;
  }
  EXPECT_EQ(column(other_, 11,
                   "id <> (SELECT id FROM messages WHERE uid = 2 AND "
                   "mailbox_messages = '" +
                       inbox_.String() + "')"),
            "t");
  // One unseen copy, both recent (no session has claimed them); every copy counts against
  // storage though the file is shared.
  EXPECT_EQ(counters(other_), fmt::format("2,1,2,{},2,12", 2 * size_));
  EXPECT_EQ(storageUsed(), used + 2 * size_);
  EXPECT_EQ(userFiles(), 3u);

  EXPECT_EQ(a_->Cmd("d", "COPY 1 Nope"), Lines{"d NO [TRYCREATE] Mailbox does not exist"});
  EXPECT_EQ(a_->Cmd("e", "UID COPY 999 Other"), Lines{"e OK COPY completed"});
  EXPECT_EQ(counters(other_), fmt::format("2,1,2,{},2,12", 2 * size_));
  // Into the selected mailbox: this client hears of the new message before the OK.
  EXPECT_EQ(a_->Cmd("f", "COPY 3 INBOX"),
            (Lines{"* 4 EXISTS", "* 4 RECENT",
                   "f OK [COPYUID " + std::to_string(env()->Mailbox(inbox_)->UIDValidity) +
                       " 3 4] COPY completed"}));
}

// A copy holds its source's value in every column of the message table (read from the
// database's own list of the table's columns, so a column the table gains is covered), but
// those that make it a row of its own.
TEST_F(CopyMoveTest, CopyCopiesEveryColumnOfTheMessageTable) {
  open(2);
  const std::string source =
      "(SELECT {} FROM messages WHERE mailbox_messages = '" + inbox_.String() + "' AND uid = 2)";
  const std::string copy =
      "(SELECT {} FROM messages WHERE mailbox_messages = '" + other_.String() + "' AND uid = 1)";
  // Columns no write path sets today still travel with the copy.
  env()->database().Exec(
      "UPDATE messages SET has_attachments = true, attachment_count = 2, "
      "thread_id = gen_random_uuid(), body_html = '<p>x</p>', search_language = 'english' "
      "WHERE mailbox_messages = '" +
      inbox_.String() + "' AND uid = 2");
  ASSERT_EQ(a_->Cmd("c", "COPY 2 Other"),
            Lines{"c OK [COPYUID " + validity_ + " 2 1] COPY completed"});
  const std::string list =
      q("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
        "information_schema.columns WHERE table_schema = current_schema() AND "
        "table_name = 'messages'");
  const std::set<std::string> own = {"id", "uid", "modseq", "mailbox_messages", "created_at"};
  int compared = 0;
  for (const auto part : std::views::split(list, ',')) {
    const std::string column(part.begin(), part.end());
    if (own.contains(column)) continue;
    const std::string value = "\"" + column + "\"::text";
    EXPECT_EQ(q("SELECT " + fmt::format(fmt::runtime(copy), value) + " IS NOT DISTINCT FROM " +
                fmt::format(fmt::runtime(source), value)),
              "t")
        << column;
    ++compared;
  }
  EXPECT_GE(compared, 20);
  for (const std::string& column : own) {
    if (column == "created_at") continue;
    const std::string value = "\"" + column + "\"::text";
    EXPECT_EQ(q("SELECT " + fmt::format(fmt::runtime(copy), value) + " IS DISTINCT FROM " +
                fmt::format(fmt::runtime(source), value)),
              "t")
        << column;
  }
}

TEST_F(CopyMoveTest, MoveReportsToEverySessionAndKeepsStorage) {
  open(5);
  auto b = login();
  select(*b, "INBOX");
  auto c = login();
  select(*c, "Other");
  const std::string key = column(inbox_, 2, "storage_location");
  const std::string id = column(inbox_, 2, "id");
  const int64_t used = storageUsed();
  EXPECT_EQ(a_->Cmd("m", "MOVE 2,4 Other"),
            (Lines{"* OK [COPYUID " + validity_ + " 2,4 1:2] COPY completed", "* 4 EXPUNGE",
                   "* 2 EXPUNGE", "m OK MOVE completed"}));
  EXPECT_EQ(b->Cmd("n", "NOOP"), (Lines{"* 4 EXPUNGE", "* 2 EXPUNGE", "n OK NOOP completed"}));
  EXPECT_EQ(c->Cmd("n", "NOOP"), (Lines{"* 2 EXISTS", "* 2 RECENT", "n OK NOOP completed"}));
  EXPECT_EQ(uids(inbox_), "1,3,5");
  EXPECT_EQ(uids(other_), "1,2");
  // The record moved: same id, same file, flags kept, new UID and modseq.
  EXPECT_EQ(column(other_, 1, "id"), id);
  EXPECT_EQ(column(other_, 1, "storage_location"), key);
  EXPECT_EQ(flags(other_, 1), "$Work \\Flagged");
  EXPECT_EQ(counters(other_), fmt::format("2,2,0,{},2,3", 2 * size_));
  EXPECT_EQ(counters(inbox_), fmt::format("3,2,0,{},6,6", 3 * size_));
  EXPECT_EQ(storageUsed(), used);
  EXPECT_EQ(q("SELECT string_agg(uid || ':' || modseq, ',' ORDER BY uid) FROM expunged_messages "
              "WHERE mailbox_id = '" +
              inbox_.String() + "'"),
            "2:6,4:6");

  EXPECT_EQ(a_->Cmd("e", "ENABLE QRESYNC").back(), "e OK ENABLE completed");
  EXPECT_EQ(a_->Cmd("m2", "UID MOVE 5 Other"),
            (Lines{"* OK [COPYUID " + validity_ + " 5 3] COPY completed", "* VANISHED 5",
                   "m2 OK UID MOVE completed"}));
  EXPECT_EQ(a_->Cmd("m3", "UID MOVE 999 Other"),
            (Lines{"* OK COPY completed", "m3 OK UID MOVE completed"}));
  EXPECT_EQ(a_->Cmd("m4", "MOVE 1 Nope"), Lines{"m4 NO [TRYCREATE] Mailbox does not exist"});
}

// recent_count counts the messages no read-write session has claimed (UID at or above
// first_recent_uid) after every change: arrivals, copies and moves add to it, a claim by a
// SELECT or by a session told of new messages takes from it, EXAMINE leaves it, and an
// expunge takes the unclaimed ones it removes.
TEST_F(CopyMoveTest, RecentCountFollowsEveryChange) {
  open(4);  // a_ has claimed INBOX's four messages
  auto b = login();
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    expectCountersMatchRows(inbox_);
    expectCountersMatchRows(other_);
  };
  check("select");
  appendMany(*b, "INBOX", 2);
  check("append");
  ASSERT_TRUE(a_->Cmd("c", "COPY 1:2 Other").back().starts_with("c OK"));
  check("copy");
  ASSERT_TRUE(a_->Cmd("m", "MOVE 3 Other").back().starts_with("m OK"));
  check("move, with the two arrivals told to a_");
  ASSERT_EQ(b->Cmd("x", "EXAMINE Other").back(), "x OK [READ-ONLY] EXAMINE completed");
  check("examine");
  ASSERT_TRUE(a_->Cmd("c2", "COPY 1 Other").back().starts_with("c2 OK"));
  select(*b, "Other");
  check("select of a mailbox with unclaimed messages");
  ASSERT_TRUE(a_->Cmd("c3", "COPY 2 Other").back().starts_with("c3 OK"));
  ASSERT_TRUE(b->Cmd("d", "STORE 1:2 +FLAGS.SILENT (\\Deleted)").back().starts_with("d OK"));
  ASSERT_TRUE(b->Cmd("e", "EXPUNGE").back().starts_with("e OK"));
  check("expunge by a session told of a copy");
  EXPECT_EQ(n("SELECT count(*) FROM mailboxes WHERE recent_count > 0 AND id IN ('" +
              inbox_.String() + "', '" + other_.String() + "')"),
            0);
}

// MOVE into the selected mailbox: the messages take new UIDs at the end, and every session
// ends with the mailbox's real count.
TEST_F(CopyMoveTest, MoveIntoTheSelectedMailboxKeepsTheCountRight) {
  open(3);
  auto b = login();
  select(*b, "INBOX");
  const std::string v = std::to_string(env()->Mailbox(inbox_)->UIDValidity);
  EXPECT_EQ(a_->Cmd("m", "MOVE 1 INBOX"),
            (Lines{"* OK [COPYUID " + v + " 1 4] COPY completed", "* 1 EXPUNGE", "* 3 EXISTS",
                   "* 3 RECENT", "m OK MOVE completed"}));
  EXPECT_EQ(b->Cmd("n", "NOOP"),
            (Lines{"* 1 EXPUNGE", "* 3 EXISTS", "* 0 RECENT", "n OK NOOP completed"}));
  EXPECT_EQ(uids(inbox_), "2,3,4");
  EXPECT_EQ(counters(inbox_).substr(0, 4), "3,2,");
  // A later change finds the moved message under the number 3.
  EXPECT_EQ(
      a_->Cmd("t", "STORE 3 +FLAGS (\\Answered)"),
      (Lines{"* 3 FETCH (UID 4 FLAGS (\\Seen \\Answered \\Recent))", "t OK STORE completed"}));
}

// COPY and EXPUNGE of the same messages at once: both succeed, and every copy that was made
// names a file that exists.
TEST_F(CopyMoveTest, CopyRacingExpungeNeverLosesAFile) {
  open(2);
  auto b = login();
  select(*b, "INBOX");
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    appendMany(*a_, "INBOX (\\Deleted)", 3);
    ASSERT_EQ(a_->Cmd("n", "NOOP").back(), "n OK NOOP completed");
    ASSERT_EQ(b->Cmd("n", "NOOP").back(), "n OK NOOP completed");
    Lines copied, expunged;
    std::thread t([&] { copied = b->Cmd("c", "UID COPY 1:* Other"); });
    expunged = a_->Cmd("x", "EXPUNGE");
    t.join();
    EXPECT_TRUE(copied.back().starts_with("c OK")) << copied.back();
    EXPECT_TRUE(expunged.back().starts_with("x OK")) << expunged.back();
    ASSERT_EQ(b->Cmd("n", "NOOP").back(), "n OK NOOP completed");
  }
  EXPECT_EQ(n("SELECT count(*) FROM messages WHERE mailbox_messages = '" + other_.String() + "'"),
            n("SELECT messages_count FROM mailboxes WHERE id = '" + other_.String() + "'"));
  for (const std::string& key : [&] {
         std::vector<std::string> keys;
         std::string all =
             q("SELECT string_agg(storage_location, ' ') FROM messages WHERE "
               "mailbox_messages = '" +
               other_.String() + "'");
         for (size_t at = 0; at < all.size();) {
           size_t sp = all.find(' ', at);
           if (sp == std::string::npos) sp = all.size();
           keys.push_back(all.substr(at, sp - at));
           at = sp + 1;
         }
         return keys;
       }()) {
    EXPECT_TRUE(fileExists(key)) << key;
  }
  expectCountersMatchRows(inbox_);
  expectCountersMatchRows(other_);
  EXPECT_EQ(storageUsed(), rowSizes());
}

// MOVEs in both directions between two mailboxes while messages arrive in both: no command
// fails (no deadlock surfaces) and the counters and storage use stay exact.
TEST_F(CopyMoveTest, MovesBothWaysRacingArrivals) {
  open(4);
  auto b = login();
  select(*b, "Other");
  auto c = login();
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    Lines ab, ba;
    std::thread t1([&] { ab = a_->Cmd("m", "MOVE 1:2 Other"); });
    std::thread t2([&] { ba = b->Cmd("m", "MOVE 1 INBOX"); });
    appendMany(*c, "INBOX", 1);
    appendMany(*c, "Other", 1);
    t1.join();
    t2.join();
    EXPECT_TRUE(ab.back().starts_with("m OK")) << ab.back();
    EXPECT_TRUE(ba.back().starts_with("m OK")) << ba.back();
  }
  expectCountersMatchRows(inbox_);
  expectCountersMatchRows(other_);
  EXPECT_EQ(storageUsed(), rowSizes());
  EXPECT_EQ(n("SELECT count(*) FROM messages m JOIN mailboxes x ON x.id = m.mailbox_messages "
              "WHERE x.user_mailboxes = '" +
              user_.user_id.String() + "'"),
            4 + 16);
}

// RENAME of a parent and its child racing MOVEs between the two: the rename locks the rows it
// renames in ascending id as the MOVEs do, so neither ever waits on the other in a cycle and
// no command fails.
TEST_F(CopyMoveTest, RenameRacingMovesBetweenParentAndChild) {
  // A parent whose id sorts below its child's, so that renaming in name order (the child
  // first) would take the two locks in the opposite order to a MOVE's.
  std::string parent;
  Uuid parent_id, child_id;
  for (int i = 0; parent.empty(); i++) {
    const std::string name = "P" + std::to_string(i);
    parent_id = mailbox(name);
    child_id = mailbox(name + "/c");
    if (parent_id.String() < child_id.String()) parent = name;
  }
  // Rows the rename takes before the child and the parent (their names are longer), so
  // that it holds the child's lock for a while before it asks for the parent's.
  for (int i = 0; i < 6; i++) mailbox(parent + "/c/" + std::to_string(i));
  auto a = login();
  appendMany(*a, parent, 2);
  appendMany(*a, parent + "/c", 2);
  auto up = login();
  auto down = login();
  select(*up, parent + "/c");
  select(*down, parent);
  std::atomic<bool> renamed{false};  // true while the pair is called "R..."
  const std::string other = "R" + parent.substr(1);
  // A MOVE to the other mailbox of the pair by its name of the moment: OK, or TRYCREATE when
  // a rename took the name from under it.
  std::atomic<bool> done{false};
  auto move = [&](Client& c, const std::string& to_child) {
    while (!done) {
      Lines got = c.Cmd("m", "UID MOVE 1:* " + (renamed ? other : parent) + to_child);
      EXPECT_TRUE(got.back().starts_with("m OK") || got.back().starts_with("m NO [TRYCREATE]"))
          << got.back();
    }
  };
  std::thread t1([&] { move(*up, ""); });
  std::thread t2([&] { move(*down, "/c"); });
  for (int i = 0; i < 50; i++) {
    const std::string from = renamed ? other : parent, to = renamed ? parent : other;
    Lines got = a->Cmd("r", fmt::format("RENAME {} {}", from, to));
    EXPECT_EQ(got.back(), "r OK RENAME completed") << i;
    renamed = !renamed;
  }
  done = true;
  t1.join();
  t2.join();
  expectCountersMatchRows(parent_id);
  expectCountersMatchRows(child_id);
  EXPECT_EQ(n("SELECT count(*) FROM messages WHERE mailbox_messages IN ('" + parent_id.String() +
              "', '" + child_id.String() + "')"),
            4);
}

// A COPY, MOVE, STORE or EXPUNGE whose COMMIT went through but whose answer was lost is a
// commit: the client is told it succeeded, and the sessions with the mailboxes selected hear
// of it.
TEST_F(CopyMoveTest, CommitWithALostAnswerIsAnsweredAndAnnounced) {
  auto losing = serveWatched();
  open(3);
  auto b = login();
  struct Case {
    std::string cmd;
    std::string b_selects;  // what the other session has selected
    Lines want;             // the answer to the command
    Lines want_b;           // the other session's NOOP
  };
  const Case cases[] = {
      {"COPY 1 Other",
       "Other",
       {"c OK [COPYUID " + validity_ + " 1 1] COPY completed"},
       {"* 1 EXISTS", "* 1 RECENT", "n OK NOOP completed"}},
      {"MOVE 2 Other",
       "Other",
       {"* OK [COPYUID " + validity_ + " 2 2] COPY completed", "* 2 EXPUNGE",
        "c OK MOVE completed"},
       {"* 2 EXISTS", "* 1 RECENT", "n OK NOOP completed"}},
      {"STORE 1 +FLAGS ($Late)",
       "INBOX",
       {"* FLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft $Late $Work)",
        "* 1 FETCH (UID 1 FLAGS (\\Seen $Late \\Recent))", "c OK STORE completed"},
       // $Work left with the message moved away.
       {"* FLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft $Late)",
        "* 1 FETCH (UID 1 FLAGS (\\Seen $Late))", "n OK NOOP completed"}},
      // The change goes with the COMMIT: what it did is known before.
      {"STORE 1 +FLAGS (\\Deleted)",
       "INBOX",
       {"* 1 FETCH (UID 1 FLAGS ($Late \\Seen \\Deleted \\Recent))", "c OK STORE completed"},
       {"* 1 FETCH (UID 1 FLAGS ($Late \\Seen \\Deleted))", "n OK NOOP completed"}},
      {"EXPUNGE",
       "INBOX",
       {"* 1 EXPUNGE", "c OK EXPUNGE completed"},
       {"* 1 EXPUNGE", "n OK NOOP completed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    select(*b, c.b_selects);
    losing->Arm();
    EXPECT_EQ(a_->Cmd("c", c.cmd), c.want);
    EXPECT_FALSE(losing->Armed()) << "no COMMIT lost its answer";
    EXPECT_EQ(b->Cmd("n", "NOOP"), c.want_b);
  }
  expectCountersMatchRows(inbox_);
  expectCountersMatchRows(other_);
}

}  // namespace
}  // namespace tavro::imap::testing
