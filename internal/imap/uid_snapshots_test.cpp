// The UIDs and flags a server keeps for large mailboxes: a session of a server that holds a
// snapshot of the mailbox is answered exactly as one of a server that reads every UID, and
// its SEARCH by flags, FETCH FLAGS and SELECT's FLAGS exactly as one of a server that keeps
// nothing and reads the flags from the database, whoever changed the mailbox since (this
// server, a second server on the same database, rows written straight into the database),
// and the snapshot is read in full again when the delta cannot be trusted.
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

// Links the keyword $Behind to message `uid` of mailbox `id` (quoted) in SQL, behind the
// storage API: the row's modseq and the mailbox's counters stay as they were.
void linkBehind(const std::function<void(const std::string&)>& sql, const std::string& id,
                const std::string& uid) {
  sql(R"(INSERT INTO "flags" ("id", "name", "system", "created_at"))"
      R"( VALUES (gen_random_uuid(), '$Behind', false, now()) ON CONFLICT DO NOTHING)");
  sql(R"(INSERT INTO "message_flags" ("message_id", "flag_id"))"
      R"( SELECT m."id", f."id" FROM "messages" m, "flags" f WHERE f."name" = '$Behind')"
      R"( AND m."mailbox_messages" = )" +
      id + R"( AND m."uid" = )" + uid);
}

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
  // Keeps nothing: every flag is read from the database.
  TestImapServer reference(*env());
  reference.server().Backend()->ResetUIDSnapshotsForTesting(
      UIDSnapshots::Limits{.min_messages = size_t{1} << 40, .max_small_bytes = 0});

  auto own = warm.LoginTLS(u);  // changes through the warm server itself
  ASSERT_EQ(own->Cmd("s", "SELECT Box").back(), "s OK [READ-WRITE] SELECT completed");
  auto other = two.LoginTLS(u);
  ASSERT_EQ(other->Cmd("s", "SELECT Box").back(), "s OK [READ-WRITE] SELECT completed");
  auto reader = warm.LoginTLS(u);
  ASSERT_EQ(reader->Cmd("e", "ENABLE QRESYNC").back(), "e OK ENABLE completed");
  ASSERT_EQ(reader->Cmd("x", "EXAMINE Box").back(), "x OK [READ-ONLY] EXAMINE completed");
  ASSERT_GT(kept.KeptUIDs(), 0u);
  // A few bytes a message: one list of flags for the whole mailbox yet.
  EXPECT_LE(kept.KeptFlagBytes(), 4 * kept.KeptUIDs() + 64);
  // What reads UIDs and flags alone, each answered from the kept flags.
  const std::vector<std::string> reads = {"FETCH 1:* (FLAGS)",
                                          "UID FETCH 25:35 (FLAGS)",
                                          "SEARCH UNSEEN",
                                          "SEARCH FLAGGED",
                                          "SEARCH KEYWORD $Kept",
                                          "SEARCH OR FLAGGED NOT SEEN",
                                          "SEARCH NOT (OR KEYWORD $Kept DRAFT)",
                                          "SEARCH 100:200 UNSEEN",
                                          "UID SEARCH UID 1:45 SEEN",
                                          "SEARCH ANSWERED UNKEYWORD $Other"};

  auto expungeThrough = [](testing::Client& c, const std::string& uids) {
    c.Cmd("d", "UID STORE " + uids + " +FLAGS.SILENT (\\Deleted)");
    c.Cmd("x", "EXPUNGE");
  };
  auto sql = [&](const std::string& text) { env()->database().Exec(text); };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool read_in_full;  // the delta cannot be trusted
  };
  // A message's row takes a new modseq of the mailbox, as a flag change through the storage
  // API writes it, after its flags were changed in SQL.
  auto bumpRow = [&](const std::string& uid) {
    sql(R"(UPDATE "mailboxes" SET "highest_modseq" = "highest_modseq" + 1 WHERE "id" = )" + id);
    sql(R"(UPDATE "messages" SET "modseq" = (SELECT "highest_modseq" FROM "mailboxes")"
        R"( WHERE "id" = )" +
        id + R"() WHERE "mailbox_messages" = )" + id + R"( AND "uid" = )" + uid);
  };
  const std::vector<Step> steps = {
      {"nothing", [] {}, false},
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
      {"flags taken off through this server",
       [&] { own->Cmd("f", "UID STORE 20:22 -FLAGS.SILENT (\\Flagged)"); }, false},
      {"every message seen through this server",
       [&] { own->Cmd("f", "STORE 1:* +FLAGS.SILENT (\\Seen)"); }, false},
      {"some seen no more, one answered, through the second server",
       [&] {
         other->Cmd("f", "UID STORE 90:140 -FLAGS.SILENT (\\Seen)");
         other->Cmd("f", "UID STORE 95 +FLAGS.SILENT (\\Answered)");
       },
       false},
      {"one flagged through the second server, then one through this server",
       [&] {
         other->Cmd("f", "UID STORE 70 +FLAGS.SILENT (\\Flagged)");
         own->Cmd("f", "UID STORE 71 +FLAGS.SILENT (\\Flagged)");
       },
       false},
      {"flags replaced through this server",
       [&] { own->Cmd("f", "UID STORE 31,33 FLAGS.SILENT (\\Draft $Kept)"); }, false},
      {"a keyword taken off one of its messages through this server",
       [&] { own->Cmd("k", "UID STORE 30 -FLAGS.SILENT ($Kept)"); }, false},
      {"a row changed behind the cache with a new modseq",
       [&] {
         linkBehind(sql, id, "45");
         sql(R"(DELETE FROM "message_flags" WHERE "message_id" = (SELECT "id" FROM "messages")"
             R"( WHERE "mailbox_messages" = )" +
             id +
             R"( AND "uid" = 46) AND "flag_id" = (SELECT "id" FROM "flags")"
             R"( WHERE "name" = '\Seen'))");
         bumpRow("45");
         bumpRow("46");
       },
       false},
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
    // FLAGS names the keywords of the kept flags.
    EXPECT_EQ(kept.KeywordReads() - keywords, 0);
    Lines numbered = reader->Cmd("f", "FETCH 1:* (UID)");
    // Sessions without CONDSTORE, so that FETCH FLAGS is FLAGS alone; the warm one reads
    // no mailbox in full.
    auto flagReads = [&](TestImapServer& server) {
      auto c = server.LoginTLS(u);
      Lines out = c->Cmd("x", "EXAMINE Box");
      for (const std::string& r : reads) {
        Lines got_r = c->Cmd("r", r);
        out.insert(out.end(), got_r.begin(), got_r.end());
      }
      return out;
    };
    EXPECT_EQ(flagReads(warm), flagReads(reference));
    EXPECT_EQ(kept.FullReads() - full, step.read_in_full ? 1 : 0);
    EXPECT_EQ(kept.ForwardReads() - forward,
              static_cast<int64_t>((step.read_in_full ? 1 : 2) + reads.size()));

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

// A session's own changes, and \Recent, which only the session holds: a session of a server
// that keeps the flags of the mailbox is answered exactly as one of a server that reads them
// all from the database, command after command, in two mailboxes made alike.
TEST_F(UIDSnapshotsTest, OwnChangesAnswerAsTheDatabase) {
  TestImapServer warm(*env());
  warm.server().Backend()->ResetUIDSnapshotsForTesting(UIDSnapshots::Limits{.min_messages = 10});
  TestImapServer reference(*env());
  reference.server().Backend()->ResetUIDSnapshotsForTesting(
      UIDSnapshots::Limits{.min_messages = size_t{1} << 40, .max_small_bytes = 0});
  const testing::TestUser a = env()->CreateUser(), b = env()->CreateUser();
  env()->AddMessages(env()->CreateMailbox(a, "Box")->ID, 40);
  env()->AddMessages(env()->CreateMailbox(b, "Box")->ID, 40);
  auto kept = warm.LoginTLS(a);
  auto read = reference.LoginTLS(b);
  const std::vector<std::string> cmds = {
      "SELECT Box",
      "FETCH 1:* (FLAGS)",
      "STORE 1:* +FLAGS.SILENT (\\Seen)",
      "FETCH 1:* (FLAGS)",
      "SEARCH UNSEEN",
      "STORE 5:9 -FLAGS (\\Seen)",
      "SEARCH RECENT UNSEEN",
      "SEARCH NOT RECENT",
      "STORE 3 +FLAGS ($Work)",  // a list of two names no message has yet
      "SEARCH KEYWORD $Work",
      "STORE 4 +FLAGS ($Work)",  // a list of two names the kept flags show already
      "FETCH 1:4 (FLAGS)",
      "SELECT Box",
      "STORE 3 -FLAGS.SILENT ($Work)",
      "SEARCH OR KEYWORD $Work SEEN",
      "SELECT Box",
      "APPEND Box (\\Flagged) {1+}\r\nx",
      "NOOP",
      "FETCH 39:* (FLAGS)",
      "SEARCH FLAGGED",
      "STORE 2 +FLAGS.SILENT (\\Deleted)",
      "EXPUNGE",
      "FETCH 1:3 (FLAGS)",
      "SEARCH UNDELETED UNSEEN",
  };
  for (const std::string& cmd : cmds) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(kept->Cmd("c", cmd), read->Cmd("c", cmd));
  }
  EXPECT_GT(warm.server().Backend()->uidSnapshots().KeptUIDs(), 0u);
  // Each of the six STOREs that changed a message went into the kept flags as it committed,
  // those that gave a message a list of names no message had before ($Work \Seen and
  // \Deleted \Seen) too.
  EXPECT_EQ(warm.server().Backend()->uidSnapshots().AppliedChanges(), 6);
}

// A COPY that fills an empty mailbox keeps it as it committed: the first look at the
// destination brings that forward instead of reading every UID and flag, and is answered as
// a server that keeps nothing answers. A COPY into a mailbox that held messages, or of fewer
// messages than the size kept, keeps nothing.
TEST_F(UIDSnapshotsTest, CopyIntoAnEmptyMailboxKeepsWhatItFilled) {
  TestImapServer warm(*env());
  warm.server().Backend()->ResetUIDSnapshotsForTesting(UIDSnapshots::Limits{.min_messages = 10});
  TestImapServer reference(*env());
  reference.server().Backend()->ResetUIDSnapshotsForTesting(
      UIDSnapshots::Limits{.min_messages = size_t{1} << 40, .max_small_bytes = 0});
  const testing::TestUser u = env()->CreateUser();
  env()->AddMessages(env()->CreateMailbox(u, "Box")->ID, 40);
  for (const char* name : {"Dest", "Held", "Small"}) env()->CreateMailbox(u, name);
  auto own = warm.LoginTLS(u);
  ASSERT_EQ(own->Cmd("s", "SELECT Box").back(), "s OK [READ-WRITE] SELECT completed");
  own->Cmd("f", "STORE 1:25 +FLAGS.SILENT (\\Seen)");
  own->Cmd("f", "STORE 3,30 +FLAGS.SILENT ($Work \\Flagged)");
  own->Cmd("f", "STORE 4 +FLAGS.SILENT ($Later)");
  // Held has a message before the COPY.
  own->Cmd("c", "COPY 40 Held");
  const std::vector<std::string> reads = {"FETCH 1:* (UID FLAGS)", "SEARCH UNSEEN",
                                          "SEARCH KEYWORD $Work", "SEARCH KEYWORD $Later"};
  // EXAMINE of the box, then the reads; `full` is given the full reads of the EXAMINE.
  auto answers = [&](TestImapServer& server, const std::string& box, int64_t* full = nullptr) {
    UIDSnapshots& snapshots = server.server().Backend()->uidSnapshots();
    auto c = server.LoginTLS(u);
    const int64_t before = snapshots.FullReads();
    Lines out = c->Cmd("x", "EXAMINE " + box);
    if (full != nullptr) *full = snapshots.FullReads() - before;
    for (const std::string& r : reads) {
      Lines got = c->Cmd("r", r);
      out.insert(out.end(), got.begin(), got.end());
    }
    return out;
  };
  struct Step {
    std::string copy, box;
    int64_t full_reads;  // of the first EXAMINE of the destination after the COPY
  };
  const std::vector<Step> steps = {
      {"COPY 2:31 Dest", "Dest", 0},   // kept as the COPY filled it
      {"COPY 5:12 Dest", "Dest", 0},   // brought forward from what the EXAMINE kept
      {"COPY 1:20 Held", "Held", 1},   // not empty before: read in full
      {"COPY 1:9 Small", "Small", 1},  // below the size kept: its UIDs read
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.copy);
    ASSERT_EQ(own->Cmd("c", step.copy).back().substr(0, 4), "c OK");
    int64_t full = -1;
    Lines got = answers(warm, step.box, &full);
    EXPECT_EQ(full, step.full_reads);
    EXPECT_EQ(got, answers(reference, step.box));
  }
}

// Within its limits: a mailbox below the size kept is never kept, and the least recently
// read go first when the UIDs or the flags kept pass their bound.
TEST_F(UIDSnapshotsTest, KeepsLargeMailboxesWithinItsBound) {
  const testing::TestUser u = env()->CreateUser();
  std::vector<std::shared_ptr<ent::Mailbox>> boxes;
  for (const auto& [name, n] :
       std::vector<std::pair<std::string, int64_t>>{{"Small", 9}, {"A", 30}, {"B", 40}}) {
    boxes.push_back(env()->CreateMailbox(u, name));
    env()->AddMessages(boxes.back()->ID, n);
  }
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
  // Bound by the UIDs, and by the flags: 4 bytes a message and the one list they share (no
  // flag), so that A and B fit alone and not together.
  for (const UIDSnapshots::Limits& limits :
       {UIDSnapshots::Limits{.min_messages = 10, .max_uids = 60},
        UIDSnapshots::Limits{.min_messages = 10, .max_flag_bytes = 200}}) {
    SCOPED_TRACE(limits.max_uids);
    UIDSnapshots kept(limits);
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      auto read = kept.ReadWithKeywords(Context::Background(), env()->db(),
                                        *env()->Mailbox(boxes[steps[i].box]->ID));
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_EQ(kept.KeptUIDs(), steps[i].kept_after);
      EXPECT_EQ(kept.FullReads(), steps[i].full_reads_after);
    }
  }
}

// A smaller mailbox is read in full by SELECT, and the read kept answers the next one only
// while nothing changed the mailbox, whoever changed it; then as a server that keeps nothing.
TEST_F(UIDSnapshotsTest, SmallMailboxReadAnswersOnlyWhileNothingChanged) {
  const testing::TestUser u = env()->CreateUser();
  TestImapServer warm(*env());
  TestImapServer two(*env());
  TestImapServer reference(*env());
  reference.server().Backend()->ResetUIDSnapshotsForTesting(
      UIDSnapshots::Limits{.max_small_bytes = 0});
  const Uuid box = env()->CreateMailbox(u, "Box")->ID;
  const std::string id = "'" + box.String() + "'";
  env()->AddMessages(box, 20);
  UIDSnapshots& kept = warm.server().Backend()->uidSnapshots();
  auto own = warm.LoginTLS(u);
  ASSERT_EQ(own->Cmd("s", "SELECT Box").back(), "s OK [READ-WRITE] SELECT completed");
  auto other = two.LoginTLS(u);
  ASSERT_EQ(other->Cmd("s", "SELECT Box").back(), "s OK [READ-WRITE] SELECT completed");
  auto reader = warm.LoginTLS(u);  // IMAP4rev1: told its first message without \Seen
  auto rev2 = warm.LoginTLS(u);
  ASSERT_EQ(rev2->Cmd("e", "ENABLE IMAP4rev2").back(), "e OK ENABLE completed");
  auto sql = [&](const std::string& text) { env()->database().Exec(text); };
  auto examine = [](testing::Client& c) {
    Lines got = c.Cmd("x", "EXAMINE Box");
    std::erase_if(got, [](const std::string& l) { return l.starts_with("* OK [CLOSED]"); });
    return got;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"nothing", [] {}},
      {"a keyword stored through this server",
       [&] { own->Cmd("k", "UID STORE 3 +FLAGS.SILENT ($Kept)"); }},
      {"the first messages seen through the second server",
       [&] { other->Cmd("f", "UID STORE 1:5 +FLAGS.SILENT (\\Seen)"); }},
      {"one seen no more through this server",
       [&] { own->Cmd("f", "UID STORE 2 -FLAGS.SILENT (\\Seen)"); }},
      {"APPEND through the second server",
       [&] {
         other->Send("a APPEND Box (\\Seen $New) {1+}\r\nx\r\n");
         other->Until("a");
       }},
      {"an expunge through this server",
       [&] {
         own->Cmd("d", "UID STORE 4 +FLAGS.SILENT (\\Deleted)");
         own->Cmd("x", "EXPUNGE");
       }},
      {"a keyword taken off its last message through the second server",
       [&] { other->Cmd("k", "UID STORE 3 -FLAGS.SILENT ($Kept)"); }},
      {"a link written behind the storage API with a new modseq",
       [&] {
         linkBehind(sql, id, "7");
         sql(R"(UPDATE "mailboxes" SET "highest_modseq" = "highest_modseq" + 1 WHERE "id" = )" +
             id);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Read by a session that is not told the first unseen: what it keeps cannot answer one
    // that is.
    ASSERT_EQ(rev2->Cmd("x", "EXAMINE Box").back(), "x OK [READ-ONLY] EXAMINE completed");
    const int64_t hits = kept.SmallHits();
    const Lines want = examine(*reference.LoginTLS(u));
    // Read in full after a change; with nothing changed, the read the SELECTs above kept.
    const bool changed = step.what != std::string("nothing");
    EXPECT_EQ(examine(*reader), want);
    EXPECT_EQ(kept.SmallHits() - hits, changed ? 0 : 1);
    EXPECT_EQ(examine(*reader), want);  // nothing changed since: the kept read
    EXPECT_EQ(kept.SmallHits() - hits, changed ? 1 : 2);
    auto rev2_reference = reference.LoginTLS(u);
    rev2_reference->Cmd("e", "ENABLE IMAP4rev2");
    EXPECT_EQ(examine(*rev2), examine(*rev2_reference));
    EXPECT_EQ(kept.SmallHits() - hits, changed ? 2 : 3);
  }
}

// The reads of smaller mailboxes kept stay within their bound: the least recently used go.
TEST_F(UIDSnapshotsTest, KeepsSmallMailboxReadsWithinTheirBound) {
  const testing::TestUser u = env()->CreateUser();
  std::vector<std::shared_ptr<ent::Mailbox>> boxes;
  for (const char* name : {"A", "B", "C"}) {
    boxes.push_back(env()->CreateMailbox(u, name));
    env()->AddMessages(boxes.back()->ID, 5);
  }
  auto read = [&](UIDSnapshots& kept, size_t i) {
    auto r =
        kept.ReadWithKeywords(Context::Background(), env()->db(), *env()->Mailbox(boxes[i]->ID));
    EXPECT_TRUE(r) << r.error().Message();
  };
  UIDSnapshots one;
  read(one, 0);
  const size_t each = one.KeptSmallBytes();
  ASSERT_GT(each, 0u);
  // Room for two of the three.
  UIDSnapshots kept(UIDSnapshots::Limits{.max_small_bytes = 2 * each + each / 2});
  for (size_t i : {0, 1, 2}) read(kept, i);
  EXPECT_LE(kept.KeptSmallBytes(), 2 * each + each / 2);
  read(kept, 2);  // kept
  EXPECT_EQ(kept.SmallHits(), 1);
  EXPECT_EQ(kept.FullReads(), 3);
  read(kept, 0);  // dropped for the bound: read again
  EXPECT_EQ(kept.SmallHits(), 1);
  EXPECT_EQ(kept.FullReads(), 4);
}

}  // namespace
}  // namespace tavro::imap
