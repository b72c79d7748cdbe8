// The UIDs a server keeps for SELECT: a session of a server that holds a snapshot of the
// mailbox is answered exactly as one of a server that reads every UID, whoever changed the
// mailbox since (this server, a second server on the same database, rows written straight
// into the database), and the snapshot is read in full again when the delta cannot be
// trusted. The same holds for the keywords FLAGS lists, which are read again only after a
// change.
#include "internal/imap/uid_snapshots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "internal/imap/imap_testing.h"

namespace tavro::imap {
namespace {

using testing::TestImapServer;
using Lines = std::vector<std::string>;

class UIDSnapshotsTest : public testing::ImapSuiteTest {};

TEST_F(UIDSnapshotsTest, WarmSelectAnswersAsAFullRead) {
  const testing::TestUser u = env()->CreateUser();
  TestImapServer warm(*env());
  TestImapServer two(*env());
  const Uuid box = env()->CreateMailbox(u, "Box")->ID;
  const std::string id = "'" + box.String() + "'";
  env()->AddMessages(box, 1200);
  const std::string validity = std::to_string(env()->Mailbox(box)->UIDValidity);
  const std::string known = std::to_string(env()->Mailbox(box)->HighestModseq);
  UIDSnapshots& kept = warm.server().Backend()->uidSnapshots();

  auto own = warm.LoginTLS(u);  // changes through the warm server itself
  ASSERT_EQ(own->Cmd("s", "SELECT Box").back(), "s OK [READ-WRITE] SELECT completed");
  auto other = two.LoginTLS(u);
  ASSERT_EQ(other->Cmd("s", "SELECT Box").back(), "s OK [READ-WRITE] SELECT completed");
  auto reader = warm.LoginTLS(u);
  ASSERT_EQ(reader->Cmd("e", "ENABLE QRESYNC").back(), "e OK ENABLE completed");
  ASSERT_EQ(reader->Cmd("x", "EXAMINE Box").back(), "x OK [READ-ONLY] EXAMINE completed");
  ASSERT_GT(kept.KeptUIDs(), 0u);

  auto expungeThrough = [](testing::Client& c, const std::string& uids) {
    c.Cmd("d", "UID STORE " + uids + " +FLAGS.SILENT (\\Deleted)");
    c.Cmd("x", "EXPUNGE");
  };
  auto sql = [&](const std::string& text) { env()->database().Exec(text); };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool read_in_full;       // the delta cannot be trusted
    bool unchanged = false;  // the kept keyword list answers
  };
  const std::vector<Step> steps = {
      {"nothing", [] {}, false, true},
      {"APPEND through this server",
       [&] {
         own->Send("a APPEND Box {1+}\r\nx\r\n");
         own->Until("a");
       },
       false},
      {"an expunge through this server", [&] { expungeThrough(*own, "3,10:12"); }, false},
      {"flags stored through this server",
       [&] { own->Cmd("f", "UID STORE 20:25 +FLAGS.SILENT (\\Flagged)"); }, false},
      {"a keyword stored through this server",
       [&] { own->Cmd("k", "UID STORE 30,31 +FLAGS.SILENT ($Kept)"); }, false},
      {"a keyword stored through the second server",
       [&] { other->Cmd("k", "UID STORE 32 +FLAGS.SILENT ($Other)"); }, false},
      {"a keyword taken off its last message through the second server",
       [&] { other->Cmd("k", "UID STORE 32 -FLAGS.SILENT ($Other)"); }, false},
      {"an expunge through the second server", [&] { expungeThrough(*other, "1,500"); }, false},
      {"a COPY through the second server", [&] { other->Cmd("c", "UID COPY 30:40 Box"); }, false},
      {"rows written straight into the database", [&] { env()->AddMessages(box, 5); }, false},
      {"new rows, then an expunge of some of them",
       [&] {
         env()->AddMessages(box, 3);
         other->Cmd("n", "NOOP");  // learns of them at once
         expungeThrough(*other, "1219:1220");
       },
       false},
      {"rows deleted straight, the count moved, no record",
       [&] {
         sql(R"(DELETE FROM "messages" WHERE "mailbox_messages" = )" + id +
             R"( AND "uid" IN (50, 51))");
         sql(R"(UPDATE "mailboxes" SET "messages_count" = "messages_count" - 2 WHERE "id" = )" +
             id);
       },
       true},
      {"an expunge whose records were pruned",
       [&] {
         expungeThrough(*other, "60");
         sql(R"(DELETE FROM "expunged_messages" WHERE "mailbox_id" = )" + id);
       },
       true},
      {"a new UIDVALIDITY",
       [&] {
         sql(R"(UPDATE "mailboxes" SET "uid_validity" = "uid_validity" + 1 WHERE "id" = )" + id);
       },
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const int64_t full = kept.FullReads(), forward = kept.ForwardReads(),
                  keywords = kept.KeywordReads();
    std::string cmd = "EXAMINE Box (QRESYNC (";
    cmd += validity;
    cmd += " ";
    cmd += known;
    cmd += "))";
    Lines got = reader->Cmd("x", cmd);
    ASSERT_EQ(got.at(0), "* OK [CLOSED] Previous mailbox is now closed");
    got.erase(got.begin());
    EXPECT_EQ(kept.FullReads() - full, step.read_in_full ? 1 : 0);
    EXPECT_EQ(kept.ForwardReads() - forward, step.read_in_full ? 0 : 1);
    EXPECT_EQ(kept.KeywordReads() - keywords, step.unchanged ? 0 : 1);
    Lines numbered = reader->Cmd("f", "FETCH 1:* (UID)");

    TestImapServer cold(*env());
    auto c = cold.LoginTLS(u);
    ASSERT_EQ(c->Cmd("e", "ENABLE QRESYNC").back(), "e OK ENABLE completed");
    EXPECT_EQ(got, c->Cmd("x", cmd));
    EXPECT_EQ(numbered, c->Cmd("f", "FETCH 1:* (UID)"));
    // The answer that claims \Recent counts what a full read would.
    const std::string recent = env()->database().QueryValue(
        R"(SELECT count(*) FROM "messages" m JOIN "mailboxes" b ON b."id" = m."mailbox_messages")"
        R"( WHERE b."id" = )" +
        id + R"( AND m."uid" >= b."first_recent_uid")");
    Lines claimed = own->Cmd("s", "SELECT Box");
    EXPECT_NE(std::find(claimed.begin(), claimed.end(), "* " + recent + " RECENT"), claimed.end());
  }
}

// Within its limits: a mailbox below the size kept is never kept, and the least recently
// read go first when the UIDs kept pass the bound.
TEST_F(UIDSnapshotsTest, KeepsLargeMailboxesWithinItsBound) {
  const testing::TestUser u = env()->CreateUser();
  std::vector<std::shared_ptr<ent::Mailbox>> boxes;
  for (const auto& [name, n] :
       std::vector<std::pair<std::string, int64_t>>{{"Small", 9}, {"A", 30}, {"B", 40}}) {
    boxes.push_back(env()->CreateMailbox(u, name));
    env()->AddMessages(boxes.back()->ID, n);
  }
  UIDSnapshots kept(UIDSnapshots::Limits{.min_messages = 10, .max_uids = 60});
  auto read = [&](size_t i) {
    auto uids = kept.Read(Context::Background(), env()->db(), *env()->Mailbox(boxes[i]->ID));
    ASSERT_TRUE(uids) << uids.error().Message();
  };
  struct Step {
    size_t box;
    size_t kept_after;
    int64_t full_reads_after;
  };
  const std::vector<Step> steps = {
      {0, 0, 1},   // too small to keep
      {1, 30, 2},  // A kept
      {1, 30, 2},  // A brought forward
      {2, 40, 3},  // B kept, A (the least recently read) dropped for the bound
      {1, 30, 4},  // A read in full again, B dropped
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    read(steps[i].box);
    EXPECT_EQ(kept.KeptUIDs(), steps[i].kept_after);
    EXPECT_EQ(kept.FullReads(), steps[i].full_reads_after);
  }
}

}  // namespace
}  // namespace tavro::imap
