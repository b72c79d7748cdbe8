#include "internal/search/postgres_engine.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/search/index_runner.h"
#include "pkg/pg/conninfo.h"
#include "tests/support/test_db.h"

namespace tavro::search {
namespace {

// The columns of the messages table that the engine reads and writes.
constexpr const char* kSchema = R"sql(
CREATE TABLE flags (id bigserial PRIMARY KEY, name text NOT NULL UNIQUE);
CREATE TABLE messages (
  id uuid PRIMARY KEY, mailbox_messages uuid NOT NULL, subject text, from_address text,
  to_addresses jsonb, cc_addresses jsonb, body_plain text, date timestamptz,
  size bigint NOT NULL DEFAULT 0, search_language text DEFAULT 'simple');
CREATE TABLE message_flags (message_id uuid REFERENCES messages(id) ON DELETE CASCADE,
  flag_id bigint REFERENCES flags(id), PRIMARY KEY (message_id, flag_id));
)sql";

class PostgresEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = testing::TestDatabase::Create().release();
    db_->Exec(kSchema);
    auto cfg = pg::ParseConnString(db_->conninfo());
    ASSERT_TRUE(cfg);
    pool_ = new std::shared_ptr<pg::Pool>(pg::Pool::New(*cfg));
  }
  static void TearDownTestSuite() {
    (*pool_)->Close();
    delete pool_;
    delete db_;
  }

  void SetUp() override {
    db_->Exec("TRUNCATE messages, message_flags, flags");
    logger_ = std::make_shared<utils::Logger>(utils::Format::kText, utils::TimeLayout::kDateTime,
                                              stderr, utils::Level::kDebug);
    logger_->SetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      log_ += line;
    });
    auto engine = NewPostgresEngine(*pool_, logger_);
    ASSERT_TRUE(engine) << engine.error().Message();
    engine_ = std::move(*engine);
  }

  // Inserts a row whose vector is not yet written.
  Uuid insert(const std::string& subject, const std::string& body, int64_t date, int64_t size = 100,
              const std::string& to = "[]", const Uuid& mailbox = kMailbox) {
    Uuid id = Uuid::NewV4();
    db_->Exec(fmt::format(
        "INSERT INTO messages (id, mailbox_messages, subject, from_address, to_addresses, "
        "cc_addresses, body_plain, date, size) VALUES ('{}', '{}', '{}', 'sender@example.com', "
        "'{}', '[]', '{}', to_timestamp({}), {})",
        id.String(), mailbox.String(), subject, to, body, date, size));
    return id;
  }

  Uuid indexed(const std::string& subject, const std::string& body, int64_t date = 1000) {
    Uuid id = insert(subject, body, date);
    EXPECT_TRUE(
        engine_->IndexMessage(ctx_, {id, subject, "sender@example.com", {}, {}, body}).ok());
    return id;
  }

  std::vector<Uuid> search(const std::string& q) {
    auto r = engine_->Search(ctx_, kMailbox, q);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<Uuid>{};
  }

  std::vector<Uuid> advanced(const SearchCriteria& c) {
    auto r = engine_->AdvancedSearch(ctx_, kMailbox, c);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<Uuid>{};
  }

  std::string logged() {
    std::lock_guard lk(mu_);
    return log_;
  }

  static inline const Uuid kMailbox = Uuid::NewV4();
  static testing::TestDatabase* db_;
  static std::shared_ptr<pg::Pool>* pool_;
  Context ctx_ = Context::Background();
  std::shared_ptr<utils::Logger> logger_;
  std::unique_ptr<PostgresEngine> engine_;
  std::mutex mu_;
  std::string log_;
};
testing::TestDatabase* PostgresEngineTest::db_ = nullptr;
std::shared_ptr<pg::Pool>* PostgresEngineTest::pool_ = nullptr;

TEST_F(PostgresEngineTest, SchemaIsCreatedOnce) {
  auto again = NewPostgresEngine(*pool_, logger_);
  ASSERT_TRUE(again);
  EXPECT_EQ(db_->QueryValue("SELECT count(*) FROM pg_indexes WHERE indexname = "
                            "'idx_messages_search_vector' AND indexdef LIKE '%gin%'"),
            "1");
  EXPECT_EQ(db_->QueryValue("SELECT data_type FROM information_schema.columns WHERE "
                            "table_name = 'messages' AND column_name = 'search_vector'"),
            "tsvector");
  EXPECT_NE(logged().find("PostgreSQL FTS schema verified"), std::string::npos);
  EXPECT_EQ(db_->QueryValue("SELECT array_to_string(reloptions, ',') FROM pg_class WHERE "
                            "relname = 'idx_messages_search_vector'"),
            "gin_pending_list_limit=1024");
}

// An index made before its pending list limit was declared gets it at a start that can take
// the index's lock within the bound; one that cannot (a reader holds the table) still starts
// with the index as it is, and says so.
TEST_F(PostgresEngineTest, StartSetsThePendingListLimitOfAnOlderIndex) {
  const std::string options =
      "SELECT coalesce(array_to_string(reloptions, ','), '') FROM pg_class WHERE relname = "
      "'idx_messages_search_vector'";
  const sql::SchemaLockWait quick{.timeout = std::chrono::milliseconds(50),
                                  .attempts = 2,
                                  .pause = std::chrono::milliseconds(10)};
  for (const char* older : {"", " WITH (gin_pending_list_limit = 4096)"}) {
    SCOPED_TRACE(older);
    {
      std::lock_guard lk(mu_);
      log_.clear();
    }
    db_->Exec("DROP INDEX idx_messages_search_vector");
    db_->Exec(std::string("CREATE INDEX idx_messages_search_vector ON messages USING GIN "
                          "(search_vector)") +
              older);
    const std::string before = db_->QueryValue(options);
    db_->Exec("BEGIN");
    db_->Exec("SELECT count(*) FROM messages");
    auto busy = NewPostgresEngine(*pool_, logger_, kDefaultMaxBodySize, quick);
    db_->Exec("ROLLBACK");
    EXPECT_TRUE(busy) << busy.error().Message();
    EXPECT_EQ(db_->QueryValue(options), before);
    EXPECT_NE(logged().find("Search index pending list limit not set, trying again at the next "
                            "start"),
              std::string::npos);

    auto engine = NewPostgresEngine(*pool_, logger_, kDefaultMaxBodySize, quick);
    EXPECT_TRUE(engine) << engine.error().Message();
    EXPECT_EQ(db_->QueryValue(options), "gin_pending_list_limit=1024");
  }
}

// A server starting while a backup or a long query reads messages: with the column and the
// index in place the engine only reads the catalog, so neither the start nor any writer
// queued behind it waits for the reader; a change it must make waits boundedly and names
// the lock in its failure (the server then runs with the engine that keeps no index).
TEST_F(PostgresEngineTest, StartWaitsForNoReaderAndBoundsTheWaitOfAChange) {
  auto waited = db_->LockWaitsBehind("SELECT count(*) FROM messages", [&] {
    auto engine = NewPostgresEngine(*pool_, logger_);
    EXPECT_TRUE(engine) << engine.error().Message();
  });
  EXPECT_TRUE(waited.empty()) << waited.front();

  db_->Exec("ALTER TABLE messages DROP COLUMN search_vector");  // the index goes with it
  const sql::SchemaLockWait quick{.timeout = std::chrono::milliseconds(50),
                                  .attempts = 2,
                                  .pause = std::chrono::milliseconds(10)};
  db_->Exec("BEGIN");
  db_->Exec("SELECT count(*) FROM messages");
  // Without a bound the ALTER TABLE would wait as long as the reader reads.
  auto failed = NewPostgresEngine(*pool_, logger_, kDefaultMaxBodySize, quick);
  db_->Exec("ROLLBACK");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is<sql::SchemaLockError>());
  EXPECT_TRUE(failed.error().Message().starts_with(
      "failed to ensure search schema: failed to add search_vector column: could not get the "
      "lock for the schema change within 50ms (2 attempts): "))
      << failed.error().Message();

  auto engine = NewPostgresEngine(*pool_, logger_, kDefaultMaxBodySize, quick);
  ASSERT_TRUE(engine) << engine.error().Message();
  EXPECT_EQ(db_->QueryValue("SELECT count(*) FROM pg_indexes WHERE indexname = "
                            "'idx_messages_search_vector'"),
            "1");
}

TEST_F(PostgresEngineTest, IndexAndSearch) {
  Uuid report = indexed("Quarterly report", "The numbers for the year are in the attachment");
  Uuid party = indexed("Party", "We meet at the lake on Friday, bring the report");
  Uuid swedish = indexed("Hej", "Jag har inte sett honom och det är bra");
  EXPECT_EQ(db_->QueryValue(fmt::format("SELECT search_language FROM messages WHERE id = '{}'",
                                        report.String())),
            "english");
  EXPECT_EQ(db_->QueryValue(fmt::format("SELECT search_language FROM messages WHERE id = '{}'",
                                        swedish.String())),
            "swedish");
  // The subject weighs more than the body.
  EXPECT_EQ(search("report"), (std::vector<Uuid>{report, party}));
  EXPECT_EQ(search("lake -report"), std::vector<Uuid>{});
  EXPECT_EQ(search("\"bring the report\""), std::vector<Uuid>{party});
  EXPECT_EQ(search(""), std::vector<Uuid>{});
  EXPECT_EQ(search("the"), std::vector<Uuid>{});  // only a stop word: nothing to match
  EXPECT_NE(logged().find("Message indexed for FTS"), std::string::npos);

  // A row without language is read with the simple configuration.
  db_->Exec(
      fmt::format("UPDATE messages SET search_language = NULL WHERE id = '{}'", party.String()));
  EXPECT_EQ(search("friday"), std::vector<Uuid>{party});

  // Another mailbox's rows are never found; an ID without row is no error.
  Uuid other = insert("report", "report", 1, 1, "[]", Uuid::NewV4());
  ASSERT_TRUE(engine_->IndexMessage(ctx_, {other, "report", "", {}, {}, "report"}).ok());
  EXPECT_TRUE(engine_->IndexMessage(ctx_, {Uuid::NewV4(), "x", "", {}, {}, "y"}).ok());
  EXPECT_EQ(search("report").size(), 2u);

  // Texts that PostgreSQL would refuse are cleaned first.
  Uuid dirty = insert("dirty", "", 1);
  EXPECT_TRUE(
      engine_
          ->IndexMessage(
              ctx_,
              {dirty, std::string("nul\0byte \xff", 10), "", {}, {"cc@example.org"}, std::nullopt})
          .ok());
  EXPECT_EQ(search("cc@example.org"), std::vector<Uuid>{dirty});
}

TEST_F(PostgresEngineTest, IndexFromRawAndReindex) {
  Uuid raw_id = insert("", "", 1);
  const std::string raw =
      "Subject: Invoice\r\nFrom: Billing <billing@shop.example>\r\n"
      "Content-Type: multipart/alternative; boundary=x\r\n\r\n--x\r\n"
      "Content-Type: text/html\r\n\r\n<p>Your <b>parcel</b> has shipped</p>\r\n--x--\r\n";
  ASSERT_TRUE(engine_->IndexMessageFromRaw(ctx_, raw_id, raw).ok());
  EXPECT_EQ(search("parcel"), std::vector<Uuid>{raw_id});
  EXPECT_EQ(search("invoice"), std::vector<Uuid>{raw_id});
  // An unreadable header still writes an (empty) vector.
  EXPECT_TRUE(engine_->IndexMessageFromRaw(ctx_, raw_id, " broken").ok());
  EXPECT_EQ(search("parcel"), std::vector<Uuid>{});
  EXPECT_NE(logged().find("Failed to extract MIME content, using fallback"), std::string::npos);

  Uuid a = insert("Holiday plans", "Let us go to the mountains this year", 5, 100,
                  R"(["friend@example.net"])");
  insert("Other", "mountains", 6, 100, "[]", Uuid::NewV4());
  auto n = engine_->ReindexAll(ctx_, kMailbox);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(search("mountains"), std::vector<Uuid>{a});
  EXPECT_EQ(search("friend@example.net"), std::vector<Uuid>{a});
  EXPECT_NE(logged().find("Reindex completed"), std::string::npos);
}

TEST_F(PostgresEngineTest, AdvancedSearch) {
  Uuid old_small = insert("Weekly_status", "alpha beta", 1000, 10, R"(["Ann <ann@x.org>"])");
  Uuid mid = insert("Weekly status", "gamma", 2000, 500, R"(["bob@y.org"])");
  Uuid newest = insert("100% done", "alpha", 3000, 5000);
  for (Uuid id : {old_small, mid, newest}) {
    ASSERT_TRUE(engine_->IndexMessage(ctx_, {id, "", "", {}, {}, "alpha beta gamma"}).ok());
  }
  db_->Exec("INSERT INTO flags (name) VALUES ('\\Seen'), ('\\Flagged')");
  db_->Exec(
      fmt::format("INSERT INTO message_flags SELECT '{}', id FROM flags WHERE name = "
                  "'\\Seen'",
                  mid.String()));
  auto crit = [](auto fill) {
    SearchCriteria c;
    fill(c);
    return c;
  };
  EXPECT_EQ(advanced({}), (std::vector<Uuid>{newest, mid, old_small}));
  // "_" and "%" of the criterion act as wildcards.
  EXPECT_EQ(advanced(crit([](auto& c) { c.Subject = "weekly_status"; })),
            (std::vector<Uuid>{mid, old_small}));
  EXPECT_EQ(advanced(crit([](auto& c) { c.Subject = "100%"; })), std::vector<Uuid>{newest});
  EXPECT_EQ(advanced(crit([](auto& c) { c.To = "ANN@"; })), std::vector<Uuid>{old_small});
  EXPECT_EQ(advanced(crit([](auto& c) { c.From = "sender@"; })).size(), 3u);
  EXPECT_EQ(advanced(crit([](auto& c) {
              c.Body = "gamma";
              c.Text = "nomatch";
            })).size(),
            3u);
  EXPECT_EQ(advanced(crit([](auto& c) { c.Text = "nomatch"; })), std::vector<Uuid>{});
  EXPECT_EQ(advanced(crit([](auto& c) {
              c.After = 1500;
              c.Before = 2500;
            })),
            std::vector<Uuid>{mid});
  EXPECT_EQ(advanced(crit([](auto& c) { c.Before = -5; })).size(), 3u);
  EXPECT_EQ(advanced(crit([](auto& c) {
              c.SizeMin = 100;
              c.SizeMax = 1000;
            })),
            std::vector<Uuid>{mid});
  EXPECT_EQ(advanced(crit([](auto& c) { c.HasFlags = {"\\Seen"}; })), std::vector<Uuid>{mid});
  EXPECT_EQ(advanced(crit([](auto& c) { c.NotFlags = {"\\Seen"}; })),
            (std::vector<Uuid>{newest, old_small}));
  EXPECT_EQ(advanced(crit([](auto& c) { c.HasFlags = {"$Unknown"}; })), std::vector<Uuid>{});
  EXPECT_EQ(advanced(crit([](auto& c) { c.NotFlags = {"$Unknown"}; })).size(), 3u);
  EXPECT_EQ(advanced(crit([](auto& c) {
              c.Limit = 1;
              c.Offset = 1;
            })),
            std::vector<Uuid>{mid});
  EXPECT_EQ(advanced(crit([](auto& c) { c.Offset = 2; })), std::vector<Uuid>{old_small});
}

// The vector a new row carries in its INSERT is the one the runner writes for that row: the
// same texts, the same body bound counted in characters (multi-byte ones across it), the same
// language; an engine without index makes none.
TEST_F(PostgresEngineTest, VectorForTheInsertIsTheOneIndexBatchWrites) {
  auto bounded = NewPostgresEngine(*pool_, logger_, 64);
  ASSERT_TRUE(bounded);
  struct Case {
    std::string name, subject, from;
    std::vector<std::string> to, cc;
    std::optional<std::string> body;
  };
  std::string accents;
  for (int i = 0; i < 70; i++) accents += "\xc3\xa9";  // é: 2 bytes, 1 character
  const std::vector<Case> cases = {
      {"english",
       "Quarterly report",
       "ann@example.com",
       {"bob@example.org", "cy@example.org"},
       {"dee@example.net"},
       "The numbers for the year are in the attachment"},
      {"swedish", "Hej", "a@b.se", {}, {}, "Jag har inte sett honom och det \xc3\xa4r bra"},
      {"no body, no recipients", "", "", {}, {}, std::nullopt},
      {"cc only", "x", "", {}, {"cc@example.org"}, "word"},
      {"multi-byte body across the bound", "accents", "", {}, {}, "ab " + accents + " tail"},
      {"ascii body across the bound",
       "long",
       "",
       {},
       {},
       std::string(60, 'x') + " cutword beyondthebound"},
  };
  auto json = [](const std::vector<std::string>& v) {
    std::string out = "[";
    for (const std::string& s : v) out += (out.size() > 1 ? ", \"" : "\"") + s + "\"";
    return out + "]";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = (*bounded)->VectorOf(ctx_, {Uuid(), c.subject, c.from, c.to, c.cc, c.body});
    ASSERT_TRUE(made) << made.error().Message();
    ASSERT_TRUE(made->has_value());
    const Uuid id = Uuid::NewV4();
    const std::vector<pg::Param> params = {pg::Param::Id(id),
                                           pg::Param::Id(kMailbox),
                                           pg::Param::Text(c.subject),
                                           pg::Param::Text(c.from),
                                           pg::Param::Text(json(c.to)),
                                           pg::Param::Text(json(c.cc)),
                                           c.body ? pg::Param::Text(*c.body) : pg::Param::Null()};
    ASSERT_TRUE((*pool_)->Exec(ctx_,
                               "INSERT INTO messages (id, mailbox_messages, subject, from_address, "
                               "to_addresses, cc_addresses, body_plain) VALUES ($1, $2, $3, $4, "
                               "$5::jsonb, $6::jsonb, $7)",
                               params));
    ASSERT_TRUE((*bounded)->IndexBatch(ctx_, std::span(&id, 1)).ok());
    // The vector made for an INSERT, bound as the INSERT binds it, reads as the stored one.
    const pg::Param made_vector[] = {pg::Param::Binary((*made)->vector, pg::oid::kTsvector)};
    auto made_text = (*pool_)->Exec(ctx_, "SELECT $1::tsvector::text", made_vector);
    ASSERT_TRUE(made_text) << made_text.error().Message();
    EXPECT_EQ(db_->QueryValue("SELECT concat_ws('|', search_language, search_vector::text) FROM "
                              "messages WHERE id = '" +
                              id.String() + "'"),
              (*made)->language + "|" + std::string(made_text->Text(0, 0)));
  }
  auto none = NewNoopEngine()->VectorOf(ctx_, {Uuid(), "s", "", {}, {}, "b"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Hands batches to the engine it wraps and records their sizes; when `block` is set, a
// batch instead waits until its context ends.
class RecordingEngine final : public Engine {
 public:
  RecordingEngine(Engine& inner, bool block) : inner_(inner), block_(block) {}
  Error IndexMessage(const Context& ctx, const MessageFields& m) override {
    return inner_.IndexMessage(ctx, m);
  }
  Error IndexBatch(const Context& ctx, std::span<const Uuid> ids) override {
    {
      std::lock_guard lk(mu);
      batches.push_back(ids.size());
    }
    if (block_) return ctx.Sleep(std::chrono::minutes(1));
    return inner_.IndexBatch(ctx, ids);
  }
  bool Indexes() const override { return true; }
  Error DeleteMessage(const Context& ctx, const Uuid& id) override {
    return inner_.DeleteMessage(ctx, id);
  }
  Result<std::vector<Uuid>> Search(const Context& ctx, const Uuid& mb,
                                   const std::string& q) override {
    return inner_.Search(ctx, mb, q);
  }
  Result<std::vector<Uuid>> AdvancedSearch(const Context& ctx, const Uuid& mb,
                                           const SearchCriteria& c) override {
    return inner_.AdvancedSearch(ctx, mb, c);
  }
  Error Close() override { return Error(); }

  std::mutex mu;
  std::vector<size_t> batches;

 private:
  Engine& inner_;
  bool block_;
};

// The runner indexes in batches, from the rows' own columns, and never writes a vector that
// is already there; a body is indexed only up to the engine's bound, and never beyond the
// batch's own bound of body text.
TEST_F(PostgresEngineTest, RunnerIndexesQueuedRowsOnceInBatches) {
  auto bounded = NewPostgresEngine(*pool_, logger_, 64);
  ASSERT_TRUE(bounded);
  auto recording = std::make_shared<RecordingEngine>(**bounded, false);
  IndexRunner runner(recording, logger_, {.workers = 1, .batch = 2});
  std::vector<Uuid> ids;
  ids.reserve(6);
  for (int i = 0; i < 5; i++) ids.push_back(insert("parcel " + std::to_string(i), "shipped", i));
  const Uuid long_body = insert("long", std::string(100, 'x') + " beyondthebound", 9);
  ids.push_back(long_body);
  runner.Enqueue(ids);
  ASSERT_TRUE(runner.WaitIdle(ctx_).ok());
  EXPECT_EQ(search("parcel").size(), 5u);
  EXPECT_EQ(search("shipped").size(), 5u);
  EXPECT_EQ(search("long"), std::vector<Uuid>{long_body});
  EXPECT_TRUE(search("beyondthebound").empty());
  {
    std::lock_guard lk(recording->mu);
    ASSERT_FALSE(recording->batches.empty());
    for (size_t n : recording->batches) EXPECT_LE(n, 2u);
  }

  // Queued again (as a copy that carried its vector would be): nothing is rewritten.
  db_->Exec("UPDATE messages SET search_vector = 'kept'::tsvector WHERE id = '" + ids[0].String() +
            "'");
  runner.Enqueue(std::span(ids.data(), 1));
  ASSERT_TRUE(runner.WaitIdle(ctx_).ok());
  EXPECT_EQ(db_->QueryValue("SELECT search_vector::text FROM messages WHERE id = '" +
                            ids[0].String() + "'"),
            "'kept'");
  EXPECT_EQ(runner.Shutdown(ctx_), 0u);

  // With the default per-part limit the batch still stops at its own bound of body text.
  const Uuid huge =
      insert("huge", std::string(kIndexedBodyChars - 8, 'y') + " within pastthecap", 10);
  ASSERT_TRUE(engine_->IndexBatch(ctx_, std::span(&huge, 1)).ok());
  EXPECT_EQ(search("within"), std::vector<Uuid>{huge});
  EXPECT_TRUE(search("pastthecap").empty());
}

// A batch's rows belong to many mailboxes, whose writers lock their mailbox row first and
// then its messages: the batch takes no row a writer holds and waits for none (a STORE of a
// row in the batch neither waits for the vectors to be built nor joins a cycle through the
// batch's other rows); the rows it skipped it writes once they are free.
TEST_F(PostgresEngineTest, BatchWaitsForNoWriterOfItsRows) {
  const Uuid busy = insert("busy parcel", "shipped", 1);
  const Uuid idle = insert("idle parcel", "shipped", 2);
  std::vector<Uuid> ids{busy, idle};
  auto waited = db_->LockWaitsBehind(
      "UPDATE messages SET size = size + 1 WHERE id = '" + busy.String() + "'", [&] {
        Error err = engine_->IndexBatch(ctx_, ids);
        EXPECT_FALSE(err) << err.Message();
      });
  EXPECT_TRUE(waited.empty()) << waited.front();
  EXPECT_EQ(search("idle"), std::vector<Uuid>{idle});
  EXPECT_TRUE(search("busy").empty()) << "the writer held it all along";

  ASSERT_FALSE(engine_->IndexBatch(ctx_, ids));
  EXPECT_EQ(search("busy"), std::vector<Uuid>{busy});
  EXPECT_EQ(search("parcel").size(), 2u);
}

// A queue that is full drops what does not fit, and a shutdown whose deadline passes with
// work queued and a batch in progress ends that batch, joins the workers and reports what
// was left.
TEST_F(PostgresEngineTest, RunnerDropsWhenFullAndStopsAtTheDeadline) {
  auto blocking = std::make_shared<RecordingEngine>(*engine_, true);
  auto runner = std::make_unique<IndexRunner>(
      blocking, logger_, IndexRunnerOptions{.workers = 1, .queue_limit = 4, .batch = 2});
  std::vector<Uuid> ids(10);
  for (Uuid& id : ids) id = Uuid::NewV4();
  runner->Enqueue(ids);
  EXPECT_NE(logged().find("Search indexing queue full, messages left unindexed"),
            std::string::npos);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  EXPECT_EQ(runner->Shutdown(ctx), 4u);
  cancel();
  EXPECT_NE(logged().find("Search indexing stopped at shutdown, messages left unindexed"),
            std::string::npos);
  runner->Enqueue(ids);  // after the shutdown: nothing runs, nothing fails
  runner.reset();
}

// An engine that keeps no index gets no threads and no queue.
TEST(NoopEngineTest, RunnerQueuesNothing) {
  IndexRunner runner(std::shared_ptr<Engine>(NewNoopEngine()), nullptr);
  std::vector<Uuid> ids(3);
  runner.Enqueue(ids);
  EXPECT_TRUE(runner.WaitIdle(Context::Background()).ok());
  EXPECT_EQ(runner.Shutdown(Context::Background()), 0u);
}

TEST(NoopEngineTest, DoesNothing) {
  auto e = NewNoopEngine();
  auto ctx = Context::Background();
  EXPECT_TRUE(e->IndexMessage(ctx, {}).ok());
  EXPECT_TRUE(e->DeleteMessage(ctx, Uuid()).ok());
  EXPECT_TRUE(e->Search(ctx, Uuid(), "x")->empty());
  EXPECT_TRUE(e->AdvancedSearch(ctx, Uuid(), {})->empty());
  EXPECT_TRUE(e->Close().ok());
}

}  // namespace
}  // namespace tavro::search
