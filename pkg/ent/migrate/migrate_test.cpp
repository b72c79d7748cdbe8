/*
 * Runs the migration against a real PostgreSQL database and checks the outcome from the server's
 * own catalog. SetUp gives each test a fresh database, reached in two ways: db_ sends raw SQL that
 * plays the operator, an older schema or a concurrent reader, while drv_ is the driver the
 * migration runs over. The usual course is to create the schema, disturb it through db_, compare
 * pending() with the exact statements expected, create again, and find pending() empty. live()
 * reads back the tables for facts that the plan alone would not show.
 */
#include "pkg/ent/migrate/migrate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/ent/schema/schema.h"
#include "tests/support/test_db.h"

namespace tavro::ent::migrate {
namespace {

// The two helpers look at one state from two sides: live() gives what the server has, pending()
// what the migration would still do to it. Both are called afresh after each change, since neither
// keeps a result.
class MigrateTest : public ::testing::Test {
 protected:
  // Runs before each test, so no test sees the tables or the drift of another. The driver gets its
  // own pool on the database's connection string, which lets db_ hold a transaction open while the
  // migration works in a different session.
  void SetUp() override {
    db_ = testing::TestDatabase::Create();
    auto cfg = pg::ParseConnString(db_->conninfo());
    ASSERT_TRUE(cfg);
    drv_ = std::make_shared<sql::PgDriver>(pg::Pool::New(*cfg));
  }
  // Asks the catalog for the declared table names and returns what it finds keyed by name, so
  // tests reach a table with at(), which throws when the table is missing.
  std::map<std::string, sql::LiveTable> live() {
    std::vector<std::string> names;
    for (const auto& t : Tables()) names.push_back(t.name);
    auto l = sql::ReadCatalog(ctx_, *drv_, names);
    EXPECT_TRUE(l) << l.error().Message();
    return *l;
  }
  // Uses WriteTo, which hands over the statements in place of running them, so a call leaves the
  // schema as it was. The text passed to the callback is a temporary, hence the copy into out. An
  // empty result means the database is at the declaration.
  std::vector<std::string> pending() {
    std::vector<std::string> out;
    Error e = Schema(drv_).WriteTo(ctx_, [&](std::string_view s) { out.emplace_back(s); });
    EXPECT_FALSE(e) << e.Message();
    return out;
  }
  std::unique_ptr<testing::TestDatabase> db_;
  std::shared_ptr<sql::PgDriver> drv_;
  Context ctx_ = Context::Background();
};

TEST_F(MigrateTest, CreatesTheDeclaredSchema) {
  // The number is written out because the loop below walks Tables() itself: a table lost from the
  // declaration would simply not be visited there, and the test would pass without it.
  ASSERT_EQ(Tables().size(), 12u);
  ASSERT_FALSE(Schema(drv_).Create(ctx_));
  auto l = live();
  ASSERT_EQ(l.size(), 12u);
  for (const auto& t : Tables()) {
    const sql::LiveTable& lt = l.at(t.name);
    std::vector<std::string> want, got;
    for (const auto& c : t.columns) want.push_back(c.name);
    for (const auto& c : lt.columns) got.push_back(c.name);
    // Compares names in order, so a column created at another position fails as well, and the
    // message names the table.
    EXPECT_EQ(got, want) << t.name;
    EXPECT_EQ(lt.primary_key, t.primary_key) << t.name;
  }
  // The plan covers what the name comparisons above leave out: if a type, a default, an index or a
  // key differed, it would hold a statement.
  EXPECT_TRUE(sql::Plan(Tables(), l).empty()) << "types, nullability, defaults, indexes and keys";

  // A few facts of the declaration, read back from the catalog.
  struct Col {
    std::string table, column, type;
    bool nullable;
    std::optional<std::string> def;
  };
  // The plan compares the database with the declaration, so a mistake in the declaration itself
  // would go through it unseen. These expectations are spelled out by hand, in the catalog's
  // wording: a varchar reads back as "character varying", and a default carries its cast, as in
  // '/'::character varying.
  for (const auto& c : std::vector<Col>{
           {"mailboxes", "delimiter", "character varying", false, "'/'::character varying"},
           {"mailboxes", "type", "character varying", false, "'custom'::character varying"},
           {"mailboxes", "attributes", "jsonb", true, std::nullopt},
           {"tenants", "storage_quota", "bigint", false, "'10737418240'::bigint"},
           {"users", "active", "boolean", false, "true"},
           {"users", "last_login", "timestamp with time zone", true, std::nullopt},
           {"messages", "body_plain", "text", true, std::nullopt},
           {"messages", "search_language", "character varying", false,
            "'simple'::character varying"},
           {"messages", "created_at", "timestamp with time zone", false, std::nullopt},
           {"messages", "id", "uuid", false, std::nullopt},
           {"metadata", "value", "text", true, std::nullopt},
           {"mailboxes", "mailbox_children", "uuid", true, std::nullopt},
           {"mailboxes", "user_mailboxes", "uuid", false, std::nullopt},
       }) {
    const sql::LiveColumn* lc = l.at(c.table).FindColumn(c.column);
    // Stops the test here when the column is missing, since the next lines dereference the
    // pointer.
    ASSERT_TRUE(lc) << c.table << "." << c.column;
    EXPECT_EQ(lc->data_type, c.type) << c.column;
    EXPECT_EQ(lc->nullable, c.nullable) << c.column;
    EXPECT_EQ(lc->def, c.def) << c.column;
  }
  std::vector<std::string> meta;
  for (const auto& c : l.at("metadata").columns) meta.push_back(c.name);
  // Pins the column order too: the links to mailbox, tenant and user follow the table's own
  // fields.
  EXPECT_EQ(meta, (std::vector<std::string>{"id", "entry", "value", "scope", "created_at",
                                            "updated_at", "mailbox_id", "tenant_id", "user_id"}));
  // The order of the key matters: with message_id first it serves the flags of one message, and
  // the index checked next has the columns the other way round for the messages of one flag.
  EXPECT_EQ(l.at("message_flags").primary_key, (std::vector<std::string>{"message_id", "flag_id"}));
  // The messages that carry a flag (the \\Deleted ones of an EXPUNGE).
  EXPECT_EQ(l.at("message_flags").indexes.at("message_flags_flag_id_message_id").columns,
            (std::vector<std::string>{"flag_id", "message_id"}));
  EXPECT_TRUE(l.at("tenants").indexes.at("tenants_name_key").unique);
  EXPECT_TRUE(l.at("tenants").indexes.at("tenant_name").unique);
  // Same two columns as the index checked next, in the opposite order. A B-tree is searched
  // efficiently by its leading column, so this one, led by uid, does not replace the one led by
  // the mailbox.
  EXPECT_EQ(l.at("messages").indexes.at("message_uid_mailbox_messages").columns,
            (std::vector<std::string>{"uid", "mailbox_messages"}));
  // Every per-mailbox read, and the check whether any row still names a message file.
  EXPECT_EQ(l.at("messages").indexes.at("message_mailbox_messages_uid").columns,
            (std::vector<std::string>{"mailbox_messages", "uid"}));
  // With the identifier beside the keys: a read of UIDs and identifiers (the flags of a
  // whole mailbox) needs no row of the table.
  EXPECT_EQ(l.at("messages").indexes.at("message_mailbox_messages_uid").include,
            (std::vector<std::string>{"id"}));
  EXPECT_EQ(l.at("messages").indexes.at("message_storage_location").columns,
            (std::vector<std::string>{"storage_location"}));
  EXPECT_TRUE(l.at("ac_ls").indexes.empty());
  struct Fk {
    std::string table, name, column, ref;
    sql::OnDelete action;
  };
  // Picks at least one key for each of the three delete actions. The first refers to its own
  // table: a mailbox names its parent mailbox.
  for (const auto& f : std::vector<Fk>{
           {"mailboxes", "mailboxes_mailboxes_children", "mailbox_children", "mailboxes",
            sql::OnDelete::kSetNull},
           {"metadata", "metadata_users_metadata", "user_id", "users", sql::OnDelete::kSetNull},
           {"message_parts", "message_parts_messages_parts", "message_parts", "messages",
            sql::OnDelete::kNoAction},
           {"message_flags", "message_flags_flag_id", "flag_id", "flags", sql::OnDelete::kCascade},
       }) {
    const sql::ForeignKey& fk = l.at(f.table).foreign_keys.at(f.name);
    EXPECT_EQ(fk.column, f.column);
    EXPECT_EQ(fk.ref_table, f.ref);
    EXPECT_EQ(fk.on_delete, f.action) << f.name;
  }
}

// Covers both halves of a repeated start: a current database gets no statement, and one that was
// altered by hand gets just the statements that bring it back.
TEST_F(MigrateTest, SecondRunChangesNothingAndRepairsDrift) {
  ASSERT_FALSE(Schema(drv_).Create(ctx_));
  EXPECT_TRUE(pending().empty());
  ASSERT_FALSE(Schema(drv_).Create(ctx_)) << "a second run on a migrated database succeeds";

  // The search engine's column and index, a dropped index, and columns that drifted.
  db_->Exec("ALTER TABLE messages ADD COLUMN search_vector tsvector");
  // This index and its column are not declared. They must be absent from the expected statements
  // below and still exist after the repair.
  db_->Exec("CREATE INDEX message_search_vector ON messages USING gin (search_vector)");
  db_->Exec("DROP INDEX message_uid_mailbox_messages");
  db_->Exec(
      "ALTER TABLE mailboxes ALTER COLUMN delimiter SET DEFAULT '.', "
      "ALTER COLUMN subscribed DROP NOT NULL");
  db_->Exec("ALTER TABLE metadata DROP CONSTRAINT metadata_users_metadata");
  // A length limit counts as a different type, so the plan has to widen the column back to plain
  // varchar.
  db_->Exec("ALTER TABLE tenants ALTER COLUMN name TYPE varchar(10)");
  // The comparison fixes the order as well: column changes first, then the missing index, then the
  // foreign key. Six deviations from the declaration were made above, the undeclared column and
  // index aside as no deviation, and the default, NOT NULL, type, index and key each give one
  // statement.
  EXPECT_EQ(pending(),
            (std::vector<std::string>{
                "ALTER TABLE \"mailboxes\" ALTER COLUMN \"delimiter\" SET DEFAULT '/';\n",
                "ALTER TABLE \"mailboxes\" ALTER COLUMN \"subscribed\" SET NOT NULL;\n",
                ("ALTER TABLE \"tenants\" ALTER COLUMN \"name\" TYPE varchar USING "
                 "\"name\"::varchar;\n"),
                ("CREATE UNIQUE INDEX \"message_uid_mailbox_messages\" ON \"messages\" (\"uid\", "
                 "\"mailbox_messages\");\n"),
                ("ALTER TABLE \"metadata\" ADD CONSTRAINT \"metadata_users_metadata\" FOREIGN KEY "
                 "(\"user_id\") REFERENCES \"users\" (\"id\") ON DELETE SET NULL;\n")}));
  ASSERT_FALSE(Schema(drv_).Create(ctx_));
  EXPECT_TRUE(pending().empty());
  auto l = live();
  // The repair must leave the undeclared column and index in place, or full-text search would lose
  // its data at the next start.
  EXPECT_TRUE(l.at("messages").FindColumn("search_vector"));
  EXPECT_TRUE(l.at("messages").indexes.contains("message_search_vector"));
}

// The declared storage of messages (autovacuum scale factors, lz4 for its long texts) on a
// database made before it was declared, next to settings the declaration does not name.
TEST_F(MigrateTest, StorageSettingsReachAnOldDatabase) {
  ASSERT_FALSE(Schema(drv_).Create(ctx_));
  // Taken before anything is altered, as the picture of a newly made table.
  auto fresh = live().at("messages");
  EXPECT_EQ(fresh.storage,
            (std::map<std::string, std::string>{{"autovacuum_vacuum_insert_scale_factor", "0.02"},
                                                {"autovacuum_vacuum_scale_factor", "0.02"}}));
  for (const char* c : {"body_plain", "body_html", "headers", "envelope", "body_structure"}) {
    EXPECT_EQ(fresh.FindColumn(c)->compression, "lz4") << c;
  }
  // An empty string here means that the column has no compression method of its own, which sets
  // subject apart from the five long columns above.
  EXPECT_EQ(fresh.FindColumn("subject")->compression, "");
  EXPECT_EQ(live().at("message_flags").storage, fresh.storage);

  // As a database of before: no storage parameters, the server's default compression; and
  // what an operator set besides.
  db_->Exec(
      "ALTER TABLE messages RESET (autovacuum_vacuum_scale_factor), "
      "SET (autovacuum_vacuum_insert_scale_factor = 0.2, fillfactor = 90), "
      "ALTER COLUMN body_plain SET COMPRESSION DEFAULT, "
      "ALTER COLUMN headers SET COMPRESSION pglz, ALTER COLUMN subject SET COMPRESSION lz4");
  // A setting on another table whose name the declaration does not use; it must neither appear in
  // the plan nor be reset.
  db_->Exec("ALTER TABLE mailboxes SET (autovacuum_enabled = false)");
  // Both declared parameters go into one SET, the changed one (0.2) along with the one that was
  // reset. The statement for headers precedes that for body_plain although they were altered the
  // other way round, so the order comes from the plan and not from the history. The fillfactor,
  // the lz4 of subject and the mailboxes setting lead to no statement.
  EXPECT_EQ(pending(),
            (std::vector<std::string>{
                ("ALTER TABLE \"messages\" SET (\"autovacuum_vacuum_insert_scale_factor\" = "
                 "'0.02', \"autovacuum_vacuum_scale_factor\" = '0.02');\n"),
                "ALTER TABLE \"messages\" ALTER COLUMN \"headers\" SET COMPRESSION \"lz4\";\n",
                ("ALTER TABLE \"messages\" ALTER COLUMN \"body_plain\" SET COMPRESSION "
                 "\"lz4\";\n")}));
  ASSERT_FALSE(Schema(drv_).Create(ctx_));
  EXPECT_TRUE(pending().empty());
  auto l = live();
  EXPECT_EQ(l.at("messages").storage.at("autovacuum_vacuum_scale_factor"), "0.02");
  // What the operator set beside the declared parameters has outlived the migration.
  EXPECT_EQ(l.at("messages").storage.at("fillfactor"), "90");
  EXPECT_EQ(l.at("messages").FindColumn("subject")->compression, "lz4");
  EXPECT_EQ(l.at("mailboxes").storage.at("autovacuum_enabled"), "false");

  // A long body written now is stored with the declared method.
  db_->Exec(
      "INSERT INTO tenants (id, name, created_at, updated_at) VALUES "
      "('00000000-0000-4000-8000-000000000001', 't', now(), now())");
  // The rows are built from the top down, tenant, user, mailbox, message, because each refers to
  // the one before by foreign key. The fixed identifiers let a later statement name an earlier
  // row.
  db_->Exec(
      "INSERT INTO users (id, email, username, password_hash, created_at, updated_at, "
      "tenant_users) VALUES ('00000000-0000-4000-8000-000000000002', 'a@x', 'a', 'h', now(), "
      "now(), '00000000-0000-4000-8000-000000000001')");
  db_->Exec(
      "INSERT INTO mailboxes (id, name, path, created_at, updated_at, user_mailboxes) VALUES "
      "('00000000-0000-4000-8000-000000000003', 'P', 'P', now(), now(), "
      "'00000000-0000-4000-8000-000000000002')");
  db_->Exec(
      "INSERT INTO messages (id, uid, message_id, storage_location, date, received_at, "
      "created_at, mailbox_messages, body_plain) VALUES (gen_random_uuid(), 1, '<m>', 'loc', "
      "now(), now(), now(), '00000000-0000-4000-8000-000000000003', "
      "repeat('the quick brown fox ', 5000))");
  // The body is 20 characters repeated 5000 times, 100,000 in all, far beyond the size at which
  // PostgreSQL starts to compress a value. A short text would stay uncompressed and the function
  // would give NULL. The row is written after the migration because a changed method applies to
  // values stored from then on.
  EXPECT_EQ(db_->QueryValue("SELECT pg_column_compression(body_plain) FROM messages"), "lz4");
}

// A database made before the search columns of messages gets them, unset on its rows.
TEST_F(MigrateTest, AddsTheSearchColumnsToAnOldDatabase) {
  ASSERT_FALSE(Schema(drv_).Create(ctx_));
  db_->Exec("ALTER TABLE messages DROP COLUMN search_subject, DROP COLUMN search_from");
  // Neither statement carries NOT NULL or a default, so existing rows read as NULL and PostgreSQL
  // need not rewrite the table to add the columns.
  EXPECT_EQ(pending(), (std::vector<std::string>{
                           "ALTER TABLE \"messages\" ADD COLUMN \"search_subject\" text;\n",
                           "ALTER TABLE \"messages\" ADD COLUMN \"search_from\" text;\n"}));
  ASSERT_FALSE(Schema(drv_).Create(ctx_));
  EXPECT_TRUE(pending().empty());
  const auto l = live();
  for (const char* column : {"search_subject", "search_from"}) {
    const sql::LiveColumn* lc = l.at("messages").FindColumn(column);
    ASSERT_TRUE(lc) << column;
    EXPECT_EQ(lc->data_type, "text") << column;
    EXPECT_TRUE(lc->nullable) << column;
  }
}

// A start while a backup or a long query reads messages: on a current database the
// migration takes no lock that the reader holds up (nor one that would queue every writer
// behind it); a change it must make waits for its lock boundedly and says why it failed.
TEST_F(MigrateTest, LockWaitsBehindAReaderAreNoneOrBounded) {
  ASSERT_FALSE(Schema(drv_).Create(ctx_));
  // The callback runs the migration twice while the SELECT holds its lock on messages; a wait
  // recorded for either run fails the check below.
  auto waited = db_->LockWaitsBehind("SELECT count(*) FROM messages", [&] {
    EXPECT_FALSE(Schema(drv_).Create(ctx_));
    EXPECT_FALSE(Schema(drv_).Create(ctx_));
  });
  EXPECT_TRUE(waited.empty()) << waited.front();

  // Leaves the migration one change it cannot skip, an ALTER TABLE that needs an exclusive lock on
  // messages.
  db_->Exec("ALTER TABLE messages DROP COLUMN search_from");
  // Two attempts of 50 ms with a pause of 10 ms between them give up after roughly 110 ms, so the
  // test does not sit through the default waiting time.
  const Option quick = [](sql::MigrateOptions& mo) {
    mo.lock_wait = {.timeout = std::chrono::milliseconds(50),
                    .attempts = 2,
                    .pause = std::chrono::milliseconds(10)};
  };
  // A plain SELECT locks the table against ALTER TABLE until its transaction ends, so the BEGIN is
  // what keeps the reader in the way after the query has finished.
  db_->Exec("BEGIN");
  db_->Exec("SELECT count(*) FROM messages");
  // Without a bound the ALTER TABLE would wait as long as the reader reads.
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(60));
  // The deadline of 60 seconds is a backstop for the test. The error type checked below tells the
  // two apart: the lock bound must end the wait, not the context.
  Error err = Schema(drv_).Create(ctx, {quick});
  cancel();
  // Ends the reader before the checks, so that the later Create finds the table free.
  db_->Exec("ROLLBACK");
  EXPECT_TRUE(err.Is<sql::SchemaLockError>()) << err.Message();
  // Only the start is compared, since the cause follows after the last colon.
  EXPECT_TRUE(err.Message().starts_with(
      "sql/schema: could not get the lock for the schema change within 50ms (2 attempts): "
      "ALTER TABLE \"messages\" ADD COLUMN \"search_from\" text: "))
      << err.Message();
  EXPECT_EQ(pending().size(), 1u) << "nothing of the failed change stays";
  // The same short bound is enough once nobody holds the table.
  ASSERT_FALSE(Schema(drv_).Create(ctx_, {quick}));
  EXPECT_TRUE(pending().empty());
}

// Checks the keys by their effect on rows: defaults fill in, and a delete is refused, cascades or
// sets NULL as declared.
TEST_F(MigrateTest, DeclaredKeysBehave) {
  ASSERT_FALSE(Schema(drv_).Create(ctx_));
  const std::string t = "'00000000-0000-4000-8000-000000000001'",
                    u = "'00000000-0000-4000-8000-000000000002'",
                    p = "'00000000-0000-4000-8000-000000000003'",
                    c = "'00000000-0000-4000-8000-000000000004'",
                    m = "'00000000-0000-4000-8000-000000000005'",
                    f = "'00000000-0000-4000-8000-000000000006'";
  db_->Exec("INSERT INTO tenants (id, name, created_at, updated_at) VALUES (" + t +
            ", 't', now(), now())");
  db_->Exec(
      "INSERT INTO users (id, email, username, password_hash, created_at, updated_at, "
      "tenant_users) "
      "VALUES (" +
      u + ", 'a@x', 'a', 'h', now(), now(), " + t + ")");
  // The parent comes first, as the child's row refers to it. Its own parent is the bare word NULL,
  // while the identifiers carry their SQL quotes inside the string, so both fit the same
  // placeholder.
  for (const auto& [id, name, parent] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{p, "P", "NULL"},
                                                                      {c, "P/C", p}}) {
    db_->Exec(fmt::format(
        "INSERT INTO mailboxes (id, name, path, created_at, updated_at, user_mailboxes, "
        "mailbox_children) VALUES ({}, '{}', '{}', now(), now(), {}, {})",
        id, name, name, u, parent));
  }
  db_->Exec(
      "INSERT INTO messages (id, uid, message_id, storage_location, date, received_at, "
      "created_at, mailbox_messages) VALUES (" +
      m + ", 1, '<m>', 'loc', now(), now(), now(), " + c + ")");
  db_->Exec("INSERT INTO flags (id, name, created_at) VALUES (" + f + ", '\\Seen', now())");
  // No column list, so the values rely on the table's column order: message_id, then flag_id.
  db_->Exec("INSERT INTO message_flags VALUES (" + m + ", " + f + ")");
  // The mailbox was inserted without these four columns, so the text joins their defaults: "/",
  // "custom", 1 and false give "/custom1false". Joined to text, a boolean is spelled out; selected
  // by itself, as in the last check, it arrives as "t".
  EXPECT_EQ(
      db_->QueryValue(
          "SELECT delimiter || type || uid_next || subscribed FROM mailboxes WHERE id = " + p),
      "/custom1false");
  EXPECT_THROW(db_->Exec("DELETE FROM tenants"), std::runtime_error) << "users still refer to it";
  // The link row goes with its message by cascade, although the flag itself still exists.
  db_->Exec("DELETE FROM messages");
  EXPECT_EQ(db_->QueryValue("SELECT count(*) FROM message_flags"), "0");
  // Deleting the parent leaves the child in place with its link set to NULL, so a mailbox does not
  // take its children with it.
  db_->Exec("DELETE FROM mailboxes WHERE id = " + p);
  EXPECT_EQ(db_->QueryValue("SELECT mailbox_children IS NULL FROM mailboxes WHERE id = " + c), "t");
}

}  // namespace
}  // namespace tavro::ent::migrate
