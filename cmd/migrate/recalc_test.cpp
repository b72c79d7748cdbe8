/*
 * Runs RecalcStorage against a PostgreSQL database: a dry run, a writing run, a run without users
 * and a run that overlaps a delivery. The suite shares one database and one client, while SetUp
 * empties the tables and makes a fresh logger whose lines are kept for counting. Rows are seeded
 * and read back with plain SQL through db_, apart from the client RecalcStorage works on, so the
 * checks see what was committed.
 */
#include <gtest/gtest.h>

#include <thread>

#include "cmd/migrate/commands.h"
#include "cmd/migrate/setup.h"
#include "tests/support/test_db.h"

namespace tavro::migratetool {
namespace {

class RecalcStorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite keeps the raw pointer, because the object must outlive the single tests;
    // TearDownTestSuite deletes it.
    db_ = testing::TestDatabase::Create().release();
    auto client = ent::Open(db_->conninfo());
    ASSERT_TRUE(client) << client.error().Message();
    // Schema.Create returns an Error that is true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(client->Schema.Create(Context::Background()));
    database_ = new Database(std::move(*client));
  }
  static void TearDownTestSuite() {
    // The client's connections are closed before the database object they were opened from is
    // deleted.
    database_->Close();
    delete database_;
    delete db_;
  }

  void SetUp() override {
    // The raised message level silences the notices PostgreSQL sends for each table that CASCADE
    // reaches.
    db_->Exec(
        "SET client_min_messages TO warning; TRUNCATE messages, mailboxes, users, tenants CASCADE");
    // The constraint from addFixture outlives its test because the tables are shared. Left in
    // place, it would make the next addFixture fail on a duplicate constraint name.
    db_->Exec("ALTER TABLE users DROP CONSTRAINT IF EXISTS test_refuse_777");
    db_->Exec(
        "INSERT INTO tenants (id, name, created_at, updated_at) VALUES "
        "('00000000-0000-0000-0000-0000000000a1', 'one', now(), now()), "
        "('00000000-0000-0000-0000-0000000000a2', 'two', now(), now())");
    logger_ = utils::NewTextLogger();
    // A new logger for each test also means that a level set by one test does not carry over to
    // the next.
    logger_->SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }

  // Takes the last two characters of the tenant's id, so "a2" selects the second tenant of SetUp.
  // The old, fixed updated_at is what lets touched() tell whether the row was written later.
  static void addUser(const std::string& name, int64_t stored, const char* tenant = "a1") {
    db_->Exec(fmt::format(
        "INSERT INTO users (id, email, username, password_hash, storage_used, created_at, "
        "updated_at, tenant_users) VALUES (gen_random_uuid(), '{0}@example.com', '{0}', 'x', "
        "{1}, now(), '2000-01-01T00:00:00Z', '00000000-0000-0000-0000-0000000000{2}')",
        name, stored, tenant));
  }
  // The owner is looked up by username, so an unknown user inserts no row and raises no error. The
  // name also serves as the path.
  static void addMailbox(const std::string& user, const std::string& name,
                         const std::string& type = "custom") {
    db_->Exec(fmt::format(
        "INSERT INTO mailboxes (id, name, path, type, created_at, updated_at, user_mailboxes) "
        "SELECT gen_random_uuid(), '{1}', '{1}', '{2}', now(), now(), id FROM users "
        "WHERE username = '{0}'",
        user, name, type));
  }
  // Finds the mailbox by owner and name together, since several users have an INBOX. The uid is
  // one more than the number of messages in the whole table, which keeps uids distinct while
  // nothing is deleted.
  static void addMessage(const std::string& user, const std::string& mailbox, int64_t size) {
    db_->Exec(fmt::format(
        "INSERT INTO messages (id, uid, message_id, date, size, storage_location, received_at, "
        "created_at, mailbox_messages) SELECT gen_random_uuid(), "
        "(SELECT count(*) + 1 FROM messages), 'm', now(), {2}, 'loc', now(), now(), m.id "
        "FROM mailboxes m JOIN users u ON m.user_mailboxes = u.id "
        "WHERE u.username = '{0}' AND m.name = '{1}'",
        user, mailbox, size));
  }
  // Returns the column as text, so callers compare with "350" rather than 350.
  static std::string stored(const std::string& user) {
    return db_->QueryValue("SELECT storage_used FROM users WHERE username = '" + user + "'");
  }
  // The limit lies a day after the date addUser writes, so the session's time zone cannot change
  // the answer. PostgreSQL gives a true boolean as "t".
  static bool touched(const std::string& user) {
    return db_->QueryValue("SELECT updated_at > '2000-01-02' FROM users WHERE username = '" + user +
                           "'") == "t";
  }
  // Counts lines that contain the text, not occurrences: a line holding it twice adds 1.
  int count(std::string_view text) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

  // Users with and without mailboxes and messages, in two tenants; erin's write fails.
  void addFixture() {
    // Alice's sum spans two mailboxes: 100 + 200 + 50 = 350.
    addUser("alice", 0);
    addMailbox("alice", "INBOX", "inbox");
    addMailbox("alice", "Trash", "trash");
    addMessage("alice", "INBOX", 100);
    addMessage("alice", "INBOX", 200);
    addMessage("alice", "Trash", 50);
    // Bob has no mailbox and carol an empty one, so both stale values must become 0.
    addUser("bob", 999);
    addUser("carol", 5);
    addMailbox("carol", "INBOX", "inbox");
    // Dave's stored value already equals his sum, which shows whether an unchanged value is still
    // written.
    addUser("dave", 300);
    addMailbox("dave", "Archive");
    addMessage("dave", "Archive", 300);
    addUser("erin", 1);
    addMailbox("erin", "INBOX", "inbox");
    addMessage("erin", "INBOX", 777);
    // Frank belongs to the second tenant, so a run limited to one tenant would miss his 10 bytes.
    addUser("frank", 0, "a2");
    addMailbox("frank", "INBOX", "inbox");
    addMessage("frank", "INBOX", 10);
    // Adding a check also validates the existing rows, which works because no user starts at 777.
    // Only the later write of erin's sum breaks it.
    db_->Exec("ALTER TABLE users ADD CONSTRAINT test_refuse_777 CHECK (storage_used <> 777)");
  }

  static testing::TestDatabase* db_;
  static Database* database_;
  std::shared_ptr<utils::Logger> logger_;
  std::vector<std::string> lines_;
};

testing::TestDatabase* RecalcStorageTest::db_ = nullptr;
Database* RecalcStorageTest::database_ = nullptr;

TEST_F(RecalcStorageTest, DryRunCountsEveryUserAndWritesNothing) {
  addFixture();
  auto r = RecalcStorage(Context::Background(), *database_, *logger_, true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->users_processed, 6);
  // Bob and carol add 0. Erin's 777 counts here because a dry run attempts no write that could be
  // refused.
  EXPECT_EQ(r->total_bytes, 350 + 300 + 777 + 10);
  for (auto [user, value] : {std::pair{"alice", "0"},
                             {"bob", "999"},
                             {"carol", "5"},
                             {"dave", "300"},
                             {"erin", "1"},
                             {"frank", "0"}}) {
    EXPECT_EQ(stored(user), value) << user;
    EXPECT_FALSE(touched(user)) << user;
  }
  EXPECT_EQ(count("msg=\"Users to process\" count=6"), 1);
  EXPECT_EQ(count("User storage reconcile"), 0);  // per-user lines are debug lines
}

TEST_F(RecalcStorageTest, WritesSumsAndSkipsAUserWhoseWriteFails) {
  addFixture();
  // The per-user lines are logged at debug level and have to reach the sink for the counts below.
  logger_->SetLevel(utils::Level::kDebug);
  auto r = RecalcStorage(Context::Background(), *database_, *logger_, false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->users_processed, 5);
  // Erin's 777 is left out, since a user whose write fails is skipped before the totals are
  // raised.
  EXPECT_EQ(r->total_bytes, 350 + 300 + 10);
  for (auto [user, value] : {std::pair{"alice", "350"},
                             {"bob", "0"},
                             {"carol", "0"},
                             {"dave", "300"},
                             {"erin", "1"},
                             {"frank", "10"}}) {
    EXPECT_EQ(stored(user), value) << user;
  }
  EXPECT_TRUE(touched("dave"));  // already right, written all the same
  EXPECT_FALSE(touched("erin"));
  // Erin is included, because the line is logged after the sum is read and before the write is
  // tried.
  EXPECT_EQ(count("User storage reconcile"), 6);
  // Either order of the fields is accepted; a line can match just one of the two spellings.
  EXPECT_EQ(count("user=dave@example.com computed=300 storage_used=300") +
                count("computed=300 storage_used=300 user=dave@example.com"),
            1);
  EXPECT_EQ(count("msg=\"Failed to update StorageUsed, skipping user\""), 1);
  // One is the debug line with her sum, the other the error for the refused write.
  EXPECT_EQ(count("user=erin@example.com"), 2);

  // Running again gives the same values.
  auto again = RecalcStorage(Context::Background(), *database_, *logger_, false);
  ASSERT_TRUE(again);
  // The constraint is still there, so erin is skipped again and the total stays at 660.
  EXPECT_EQ(again->total_bytes, r->total_bytes);
  EXPECT_EQ(stored("alice"), "350");
}

TEST_F(RecalcStorageTest, NoUsers) {
  auto r = RecalcStorage(Context::Background(), *database_, *logger_, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->users_processed, 0);
  EXPECT_EQ(r->total_bytes, 0);
  EXPECT_EQ(count("count=0"), 1);
}

// A delivery that has stored a message and raised the count, but not yet committed, while
// the recalculation runs: the recalculation waits for the user's row and includes it.
TEST_F(RecalcStorageTest, DeliveryDuringRecalculationIsNotLost) {
  // The stored count agrees with the one message, so any difference at the end comes from the
  // delivery's 40 bytes.
  addUser("alice", 100);
  addMailbox("alice", "INBOX", "inbox");
  addMessage("alice", "INBOX", 100);

  // The delivery gets a pool of its own, so its open transaction is in a different session from
  // the recalculation's.
  auto pool = pg::Pool::New(*pg::ParseConnString(db_->conninfo()));
  Context ctx = Context::Background();
  auto delivery = pool->Begin(ctx);
  ASSERT_TRUE(delivery);
  ASSERT_TRUE((*delivery)->Exec(ctx,
                                "INSERT INTO messages (id, uid, message_id, date, size, "
                                "storage_location, received_at, created_at, mailbox_messages) "
                                "SELECT gen_random_uuid(), 2, 'm', now(), 40, 'loc', now(), "
                                "now(), id FROM mailboxes"));
  // This update locks alice's row until the commit, and that lock is what the recalculation has to
  // wait for.
  ASSERT_TRUE((*delivery)->Exec(
      ctx, "UPDATE users SET storage_used = storage_used + 40 WHERE username = 'alice'"));

  Result<RecalcSummary> r = RecalcSummary{};
  std::atomic<bool> done{false};
  std::thread recalc([&] {
    r = RecalcStorage(ctx, *database_, *logger_, false);
    done = true;
  });
  // Wait until the recalculation is blocked on the delivery's row lock (or has finished,
  // which would be the fault this test is about).
  while (!done && db_->QueryValue("SELECT count(*) FROM pg_stat_activity WHERE "
                                  "wait_event_type = 'Lock' AND datname = "
                                  "current_database()") == "0") {
    // The short sleep keeps the loop from flooding the server with queries while the other thread
    // reaches the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The commit releases the row lock and makes the new message visible to the sum.
  ASSERT_FALSE((*delivery)->Commit());
  // The result is written by the other thread, so it may be read only after the join.
  recalc.join();
  ASSERT_TRUE(r) << r.error().Message();
  // 100 + 40. A sum taken before the commit would be 100, and storing it would drop the delivery's
  // 40.
  EXPECT_EQ(stored("alice"), "140");
  pool->Close();
}

}  // namespace
}  // namespace tavro::migratetool
