#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "pkg/pg/conninfo.h"
#include "pkg/pg/pool.h"
#include "tests/support/test_db.h"

namespace tavro::pg {
namespace {

TEST(ConnString, Parses) {
  struct Case {
    std::string in;
    std::vector<std::pair<std::string, std::string>> want;
  };
  std::vector<Case> cases = {
      {"host=127.0.0.1 port=5432 dbname=mail",
       {{"host", "127.0.0.1"}, {"port", "5432"}, {"dbname", "mail"}}},
      {"user = 'o\\'brien' password='a b'", {{"user", "o'brien"}, {"password", "a b"}}},
      {"postgres://u%40x:p%3Ass@db.local:6543/mail?sslmode=disable",
       {{"user", "u@x"},
        {"password", "p:ss"},
        {"host", "db.local"},
        {"port", "6543"},
        {"dbname", "mail"},
        {"sslmode", "disable"}}},
      {"postgresql://[::1]:5433/x", {{"host", "::1"}, {"port", "5433"}, {"dbname", "x"}}},
      {"host=h statement_timeout=30000",
       {{"host", "h"}, {"options", "-c statement_timeout=30000"}}},
      {"postgres://h/d?options=-c%20a%3Db&statement_timeout=5s",
       {{"host", "h"}, {"dbname", "d"}, {"options", "-c a=b -c statement_timeout=5s"}}},
  };
  for (const auto& c : cases) {
    auto cfg = ParseConnString(c.in);
    ASSERT_TRUE(cfg) << c.in << ": " << cfg.error().Message();
    EXPECT_EQ(cfg->params, c.want) << c.in;
  }
}

TEST(ConnString, Refuses) {
  for (std::string in :
       {"host", "bogus=1", "statement_timeout='1 -c search_path=x'", "user='unterminated",
        "postgres://h:port/d", "pool_max_conns=-1", "postgres://h/d?x%zz=1"}) {
    auto cfg = ParseConnString(in);
    ASSERT_FALSE(cfg) << in;
    EXPECT_TRUE(cfg.error().Message().starts_with("pg: invalid connection string: ")) << in;
  }
}

TEST(ConnString, Redacted) {
  auto cfg = ParseConnString("host=h password=secret");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Redacted(), "host=h password=xxxxx");
}

TEST(Timestamp, ParsesServerForms) {
  auto base = ParseRFC3339("2026-01-02T03:04:05Z");
  ASSERT_TRUE(base);
  struct Case {
    std::string in;
    Duration add;
  };
  for (const auto& c :
       std::vector<Case>{{"2026-01-02 03:04:05+00", {}},
                         {"2026-01-02 05:34:05+02:30", {}},
                         {"2026-01-02 03:04:05.25+00", std::chrono::milliseconds(250)},
                         {"2026-01-01 22:04:05-05", {}}}) {
    auto t = ParseTimestamp(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(*t, *base + c.add) << c.in;
  }
  EXPECT_FALSE(ParseTimestamp("2026-01-02"));
  EXPECT_FALSE(ParseTimestamp("2026-01-02 03:04:05 junk"));
  EXPECT_FALSE(ParseTimestamp("2026-13-02 03:04:05+00"));
  EXPECT_FALSE(ParseTimestamp("0000-01-02 03:04:05+00 BC"));
}

// Years the nanosecond clock cannot hold are read as its nearer bound instead of
// overflowing; the server writes them with five digits or a BC suffix.
TEST(Timestamp, YearsOutsideTheClockSaturate) {
  const SysTime first = SaturatedSysTime(INT64_MIN), last = SaturatedSysTime(INT64_MAX);
  struct Case {
    const char* in;
    SysTime want;
  };
  for (const auto& c :
       std::vector<Case>{{"1013-12-14 09:11:12+00", first},
                         {"0044-03-15 12:00:00+00 BC", first},
                         {"3003-07-01 08:56:37+00", last},
                         {"10000-01-01 00:00:00+00", last},
                         {"294276-12-31 23:59:59.999999+00", last},
                         {"1677-09-21 00:12:44+00", SaturatedSysTime(-kSysTimeSecondsLimit)},
                         {"1969-12-31 23:59:59.5+00", SysTime(std::chrono::milliseconds(-500))}}) {
    auto t = ParseTimestamp(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(*t, c.want) << c.in;
  }
}

class PgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = testing::TestDatabase::Create().release();
    db_->Exec("CREATE TABLE kv (k text PRIMARY KEY, v bigint NOT NULL CHECK (v >= 0))");
    db_->Exec("CREATE TABLE ref (id bigint PRIMARY KEY, k text REFERENCES kv(k))");
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  std::shared_ptr<Pool> pool(PoolOptions o = {}) {
    auto cfg = ParseConnString(db_->conninfo());
    EXPECT_TRUE(cfg);
    return Pool::New(*cfg, o);
  }
  static testing::TestDatabase* db_;
};
testing::TestDatabase* PgTest::db_ = nullptr;

TEST_F(PgTest, ParamsRoundTrip) {
  auto p = pool();
  auto ctx = Context::Background();
  Uuid id = Uuid::NewV4();
  SysTime t = *ParseRFC3339("2026-03-04T05:06:07.123456Z");
  std::vector<Param> params = {Param::Int(-9223372036854775807LL - 1),
                               Param::Text("a'b\"c\\d"),
                               Param::Bool(true),
                               Param::Id(id),
                               Param::Time(t),
                               Param::Json({{"k", {1, "x"}}}),
                               Param::Null(oid::kText),
                               Param::Float(2.5)};
  auto r = p->Exec(ctx,
                   "SELECT $1::bigint, $2::text, $3::boolean, $4::uuid, $5::timestamptz, "
                   "$6::jsonb, $7::text, $8::float8",
                   params);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->RowCount(), 1);
  EXPECT_EQ(*r->Int(0, 0), -9223372036854775807LL - 1);
  EXPECT_EQ(r->Text(0, 1), "a'b\"c\\d");
  EXPECT_TRUE(*r->Bool(0, 2));
  EXPECT_EQ(*r->Id(0, 3), id);
  EXPECT_EQ(*r->Time(0, 4), t);
  EXPECT_EQ(*r->Json(0, 5), nlohmann::json({{"k", {1, "x"}}}));
  EXPECT_TRUE(r->IsNull(0, 6));
  EXPECT_FALSE(r->Int(0, 6));
  EXPECT_DOUBLE_EQ(*r->Float(0, 7), 2.5);
}

// A value is never cut at a NUL byte on its way out: the statement is refused before it is
// sent, nothing is written, and the connection stays usable.
TEST_F(PgTest, TextWithNulIsRefusedNotTruncated) {
  auto p = pool();
  auto ctx = Context::Background();
  const std::string with_nul("bob\0x@t1.test", 13);
  const std::vector<std::string> list = {"a", with_nul};
  struct Case {
    std::string name;
    std::vector<Param> params;
    std::string error;
  };
  const Case cases[] = {
      {"text", {Param::Text(with_nul), Param::Int(1)}, "pg: parameter $1 holds a NUL byte"},
      {"array element",
       {Param::Text("arr"), Param::Int(1), Param::TextArray(list)},
       "pg: parameter $3 holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sql = c.params.size() == 2
                                ? "INSERT INTO kv VALUES ($1, $2)"
                                : "INSERT INTO kv SELECT $1, $2 WHERE cardinality($3::text[]) > 0";
    auto r = p->Exec(ctx, sql, c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto n = p->Exec(ctx, "SELECT count(*) FROM kv WHERE k IN ('bob', 'arr')", {});
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n->Int(0, 0), 0);
}

TEST_F(PgTest, StoredTimesOutsideTheClockAreReadable) {
  auto p = pool();
  auto r =
      p->Exec(Context::Background(),
              "SELECT '1013-12-14 10:11:12+01'::timestamptz, "
              "'0044-03-15 12:00:00+00 BC'::timestamptz, '12000-01-01 00:00:00+00'::timestamptz",
              {});
  ASSERT_TRUE(r) << r.error().Message();
  for (int col = 0; col < 3; ++col) {
    auto t = r->Time(0, col);
    ASSERT_TRUE(t) << col << ": " << t.error().Message();
    EXPECT_EQ(*t, SaturatedSysTime(col < 2 ? INT64_MIN : INT64_MAX)) << col;
  }
}

TEST_F(PgTest, ArraysBindAsOneParameter) {
  auto p = pool();
  auto ctx = Context::Background();
  std::vector<Uuid> ids(70000);
  for (auto& u : ids) u = Uuid::NewV4();
  std::vector<Param> params = {Param::UuidArray(ids), Param::Id(ids[69999])};
  auto r = p->Exec(ctx, "SELECT cardinality($1::uuid[]), $2 = ANY($1)", params);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r->Int(0, 0), 70000);
  EXPECT_TRUE(*r->Bool(0, 1));

  std::vector<std::optional<std::string>> texts = {
      "a,b", "q\"uote", std::nullopt, "back\\slash", "{brace}", "", "\\\"\"twice\\"};
  std::vector<Param> tp = {Param::Array(texts, oid::kTextArray)};
  auto t = p->Exec(
      ctx, "SELECT x, x IS NULL FROM unnest($1::text[]) WITH ORDINALITY AS u(x, n) ORDER BY n", tp);
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_EQ(t->RowCount(), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(*t->Bool(i, 1), !texts[i].has_value());
    if (texts[i]) {
      EXPECT_EQ(t->Text(i, 0), *texts[i]);
    }
  }
}

TEST_F(PgTest, ConstraintsBySqlState) {
  auto p = pool();
  auto ctx = Context::Background();
  ASSERT_TRUE(p->Exec(ctx, "INSERT INTO kv VALUES ('dup', 1)"));
  struct Case {
    std::string sql;
    std::string state;
    bool constraint;
  };
  for (const auto& c : std::vector<Case>{
           {"INSERT INTO kv VALUES ('dup', 2)", "23505", true},
           {"INSERT INTO ref VALUES (1, 'missing')", "23503", true},
           {"INSERT INTO kv VALUES ('neg', -1)", "23514", true},
           {"INSERT INTO kv VALUES ('null', NULL)", "23502", false},
           {"SELEC 1", "42601", false},
       }) {
    auto r = p->Exec(ctx, c.sql);
    ASSERT_FALSE(r) << c.sql;
    Error wrapped = Wrap(r.error(), "outer");
    EXPECT_EQ(SqlState(wrapped), c.state) << c.sql;
    EXPECT_EQ(IsConstraintViolation(wrapped), c.constraint) << c.sql;
    EXPECT_NE(r.error().Message().find("(SQLSTATE " + c.state + ")"), std::string::npos);
  }
  EXPECT_TRUE(p->Exec(ctx, "SELECT 1")) << "the connection is usable after errors";
}

TEST_F(PgTest, CancelledStatementReturnsContextError) {
  auto p = pool(PoolOptions{.max_open = 1, .max_idle = 1});
  // The connection is made first, so that the deadline ends the running statement and not
  // a connection attempt (which can take longer than the deadline on a busy machine).
  ASSERT_TRUE(p->Exec(Context::Background(), "SELECT 1"));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto r = p->Exec(ctx, "SELECT pg_sleep(30)");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is<DeadlineExceededError>()) << r.error().Message();
  // The one connection came back clean and serves the next statement.
  auto again = p->Exec(Context::Background(), "SELECT 42");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again->Int(0, 0), 42);
  EXPECT_EQ(p->Stats().opened_total, 1);
}

// More statements ending by their deadlines at once than there are threads sending cancel
// requests: every request still reaches the server in time, so every connection is kept.
TEST_F(PgTest, ManyCancelsAtOnceEachReachTheServer) {
  constexpr int kConns = 12;
  auto p = pool(PoolOptions{.max_open = kConns, .max_idle = kConns});
  auto all_at_once = [&](const char* sql, std::chrono::milliseconds deadline) {
    std::vector<Error> errs(kConns);
    std::vector<std::jthread> threads;
    threads.reserve(kConns);
    for (int i = 0; i < kConns; i++) {
      threads.emplace_back([&, i] {
        auto [ctx, cancel] = WithTimeout(Context::Background(), deadline);
        auto r = p->Exec(ctx, sql);
        cancel();
        if (!r) errs[i] = r.error();
      });
    }
    threads.clear();
    return errs;
  };
  for (const Error& e : all_at_once("SELECT pg_sleep(0.5)", std::chrono::seconds(30))) {
    ASSERT_FALSE(e) << e.Message();
  }
  ASSERT_EQ(p->Stats().opened_total, kConns);
  for (const Error& e : all_at_once("SELECT pg_sleep(30)", std::chrono::milliseconds(300))) {
    EXPECT_TRUE(e.Is<DeadlineExceededError>()) << e.Message();
  }
  for (const Error& e : all_at_once("SELECT pg_sleep(0.5)", std::chrono::seconds(30))) {
    ASSERT_FALSE(e) << e.Message();
  }
  EXPECT_EQ(p->Stats().opened_total, kConns);
}

TEST_F(PgTest, StatementTimeoutReachesTheServer) {
  auto cfg = ParseConnString(db_->conninfo() + " statement_timeout=50");
  ASSERT_TRUE(cfg);
  auto p = Pool::New(*cfg);
  auto shown = p->Exec(Context::Background(), "SHOW statement_timeout");
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(shown->Text(0, 0), "50ms");
  auto slow = p->Exec(Context::Background(), "SELECT pg_sleep(5)");
  ASSERT_FALSE(slow);
  EXPECT_EQ(SqlState(slow.error()), "57014");
}

TEST_F(PgTest, Transactions) {
  auto p = pool(PoolOptions{.max_open = 2, .max_idle = 2});
  auto bg = Context::Background();
  auto count = [&](const std::string& k) {
    std::vector<Param> ps = {Param::Text(k)};
    return *p->Exec(bg, "SELECT count(*) FROM kv WHERE k = $1", ps)->Int(0, 0);
  };
  {  // commit
    auto tx = p->Begin(bg);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(bg, "INSERT INTO kv VALUES ('c', 1)"));
    EXPECT_EQ(count("c"), 0) << "not visible outside before commit";
    EXPECT_FALSE((*tx)->Commit());
    EXPECT_EQ(count("c"), 1);
    EXPECT_TRUE((*tx)->Commit()) << "a second commit fails";
    EXPECT_FALSE((*tx)->Exec(bg, "SELECT 1"));
  }
  {  // rollback
    auto tx = p->Begin(bg);
    ASSERT_TRUE((*tx)->Exec(bg, "INSERT INTO kv VALUES ('r', 1)"));
    EXPECT_FALSE((*tx)->Rollback());
    EXPECT_EQ(count("r"), 0);
  }
  {  // dropped without commit: the pool rolls back
    int64_t before = p->Stats().rolled_back_on_release;
    {
      auto tx = p->Begin(bg);
      ASSERT_TRUE((*tx)->Exec(bg, "INSERT INTO kv VALUES ('d', 1)"));
    }
    EXPECT_EQ(count("d"), 0);
    EXPECT_EQ(p->Stats().rolled_back_on_release, before + 1);
  }
  {  // a failed statement makes the commit fail
    auto tx = p->Begin(bg);
    EXPECT_FALSE((*tx)->Exec(bg, "INSERT INTO kv VALUES ('f', -5)"));
    EXPECT_TRUE((*tx)->Commit());
  }
  {  // the BEGIN goes with the first statement that is sent, with its options
    for (int round = 0; round < 2; ++round) {  // prepared by the first, run by name after
      for (const std::string& sql :
           {std::string("SELECT current_setting('transaction_isolation'), "
                        "current_setting('transaction_read_only')"),
            std::string(kPlanEachRun) + "SELECT current_setting('transaction_isolation'), "
                                        "current_setting('transaction_read_only')"}) {
        auto tx = p->Begin(
            bg, TxOptions{.isolation = IsolationLevel::kRepeatableRead, .read_only = true});
        ASSERT_TRUE(tx);
        auto r = (*tx)->Exec(bg, sql);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->Text(0, 0), "repeatable read") << sql;
        EXPECT_EQ(r->Text(0, 1), "on") << sql;
        EXPECT_FALSE((*tx)->Commit());
      }
    }
    auto tx = p->Begin(bg);
    std::vector<Param> nul = {Param::Text(std::string("a\0b", 3))};
    EXPECT_FALSE((*tx)->Exec(bg, "INSERT INTO kv VALUES ($1, 1)", nul)) << "refused unsent";
    ASSERT_TRUE((*tx)->Exec(bg, "INSERT INTO kv VALUES ('n', 1)"));
    EXPECT_FALSE((*tx)->Rollback());
    EXPECT_EQ(count("n"), 0) << "the second statement ran inside the transaction";
  }
  {  // a last statement with the COMMIT: its rows; its failure leaves the transaction to roll
     // back; a COMMIT refused after it is the COMMIT's failure
    struct Case {
      const char* first;  // run before, in the transaction (none: the BEGIN goes with it)
      const char* last;
      bool want_ok, want_reached;
      int64_t want_rows;  // of key 'e' afterwards
    };
    const Case cases[] = {
        {nullptr, "INSERT INTO kv VALUES ('e', 1) RETURNING v", true, true, 1},
        {"INSERT INTO kv VALUES ('e', 2)", "INSERT INTO kv VALUES ('e', -5)", false, false, 0},
        {"CREATE TEMP TABLE once (x int UNIQUE DEFERRABLE INITIALLY DEFERRED) ON COMMIT DROP",
         "WITH i AS (INSERT INTO once VALUES (1), (1)) INSERT INTO kv VALUES ('e', 3) RETURNING v",
         false, true, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.last);
      ASSERT_TRUE(p->Exec(bg, "DELETE FROM kv WHERE k = 'e'"));
      auto tx = p->Begin(bg);
      ASSERT_TRUE(tx);
      if (c.first != nullptr) {
        ASSERT_TRUE((*tx)->Exec(bg, c.first));
      }
      bool reached = !c.want_reached;
      auto r = (*tx)->ExecAndCommit(c.last, {}, reached);
      EXPECT_EQ(static_cast<bool>(r), c.want_ok) << (r ? "" : r.error().Message());
      EXPECT_EQ(reached, c.want_reached);
      if (r) {
        EXPECT_EQ(*r->Int(0, 0), 1);
      }
      if (!reached) {
        EXPECT_FALSE((*tx)->Rollback());
      }
      EXPECT_EQ(count("e"), c.want_rows);
      PoolStats s = p->Stats();
      EXPECT_EQ(s.open, s.idle) << "no connection left in use";
    }
  }
  {  // a transaction that ran nothing commits and rolls back without the server
    auto tx = p->Begin(bg);
    ASSERT_TRUE(tx);
    EXPECT_FALSE((*tx)->Commit());
    auto tx2 = p->Begin(bg);
    EXPECT_FALSE((*tx2)->Rollback());
    EXPECT_FALSE((*tx2)->Exec(bg, "SELECT 1")) << "finished";
    PoolStats s = p->Stats();
    EXPECT_EQ(s.open, s.idle);
  }
  {  // a cancelled context rolls back and hands the connection back
    auto [ctx, cancel] = WithCancel(bg);
    auto tx = p->Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(ctx, "INSERT INTO kv VALUES ('x', 1)"));
    cancel();
    Error e = (*tx)->Commit();
    EXPECT_TRUE(e.Is<CanceledError>()) << e.Message();
    EXPECT_EQ(count("x"), 0);
    PoolStats s = p->Stats();
    EXPECT_EQ(s.open, s.idle) << "no connection left in use";
  }
}

// Statements sent in one round trip run in order, each with a snapshot of its own: a read
// after a row lock sees what the transaction that held the lock committed. They are prepared
// and kept like single statements, and a failure stops the ones after it.
TEST_F(PgTest, StatementsInOneRoundTrip) {
  auto p = pool(PoolOptions{.max_open = 3, .max_idle = 3});
  auto bg = Context::Background();
  ASSERT_TRUE(p->Exec(bg, "INSERT INTO kv VALUES ('pipe', 1)"));
  const std::vector<Param> key = {Param::Text("pipe")};
  const std::vector<Conn::Statement> lock_then_read = {
      {"SELECT k FROM kv WHERE k = $1 FOR UPDATE", key},
      {"SELECT v FROM kv WHERE k = $1", key},
  };
  auto holder = p->Begin(bg);
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->Exec(bg, "UPDATE kv SET v = 2 WHERE k = $1", key));
  Result<std::vector<Rows>> got = Fail(Error::New("not run"));
  std::jthread waiter([&] {
    auto tx = p->Begin(bg);
    ASSERT_TRUE(tx);
    got = (*tx)->ExecAll(bg, lock_then_read);
    EXPECT_FALSE((*tx)->Commit());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // it waits for the lock
  ASSERT_FALSE((*holder)->Commit());
  waiter.join();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Text(0, 0), "pipe");
  EXPECT_EQ(*(*got)[1].Int(0, 0), 2) << "the read after the lock sees the committed change";

  {  // kept prepared: the same texts again on the same connection prepare nothing new
    auto c = p->Acquire(bg);
    ASSERT_TRUE(c);
    const std::string prepared = "SELECT count(*) FROM pg_prepared_statements";
    ASSERT_TRUE((*c)->ExecAll(bg, nullptr, lock_then_read));
    auto before = (*c)->Exec(bg, prepared);
    ASSERT_TRUE((*c)->ExecAll(bg, nullptr, lock_then_read));
    auto after = (*c)->Exec(bg, prepared);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(*before->Int(0, 0), *after->Int(0, 0));
    EXPECT_GE(*before->Int(0, 0), 2);
  }
  {  // a failure stops the rest and leaves the transaction failed
    auto tx = p->Begin(bg);
    ASSERT_TRUE(tx);
    const std::vector<Param> negative = {Param::Text("pipe"), Param::Int(-1)};
    const std::vector<Conn::Statement> failing = {
        {"UPDATE kv SET v = $2 WHERE k = $1", negative},
        {"UPDATE kv SET v = 7 WHERE k = $1", key},
    };
    auto r = (*tx)->ExecAll(bg, failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(SqlState(r.error()), "23514");
    EXPECT_FALSE((*tx)->Rollback());
  }
  {  // on a pooled connection outside a transaction: one implicit transaction, which a
     // failure undoes whole, and the connection goes back to the pool as it came
    const std::vector<Param> negative = {Param::Text("pipe"), Param::Int(-1)};
    const std::vector<Conn::Statement> write_then_fail = {
        {"UPDATE kv SET v = 5 WHERE k = $1", key},
        {"UPDATE kv SET v = $2 WHERE k = $1", negative},
    };
    auto r = p->ExecAll(bg, write_then_fail);
    ASSERT_FALSE(r);
    EXPECT_EQ(SqlState(r.error()), "23514");
    const std::vector<Conn::Statement> reads = {{"SELECT v FROM kv WHERE k = $1", key},
                                                {"SELECT count(*) FROM kv", {}}};
    auto read = p->ExecAll(bg, reads);
    ASSERT_TRUE(read) << read.error().Message();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ(*(*read)[0].Int(0, 0), 2) << "the first UPDATE was undone with the second";
    EXPECT_GE(*(*read)[1].Int(0, 0), 1);
    PoolStats s = p->Stats();
    EXPECT_EQ(s.open, s.idle) << "no connection left in use";
  }
  auto v = p->Exec(bg, "SELECT v FROM kv WHERE k = 'pipe'");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->Int(0, 0), 2);
}

TEST_F(PgTest, PoolLimits) {
  auto p = pool(PoolOptions{.max_open = 2, .max_idle = 1, .idle_grace = Duration::zero()});
  auto bg = Context::Background();
  auto a = p->Acquire(bg);
  auto b = p->Acquire(bg);
  ASSERT_TRUE(a && b);
  {
    auto [ctx, cancel] = WithTimeout(bg, std::chrono::milliseconds(50));
    auto c = p->Acquire(ctx);
    cancel();
    ASSERT_FALSE(c) << "a third connection waits for a free slot";
    EXPECT_TRUE(c.error().Is<DeadlineExceededError>());
  }
  // A waiter gets the connection released by another thread.
  std::jthread releaser([&] { a->Release(); });
  auto c = p->Acquire(bg);
  ASSERT_TRUE(c);
  releaser.join();
  c->Release();
  b->Release();
  PoolStats s = p->Stats();
  EXPECT_EQ(s.idle, 1) << "at most max_idle stay idle";
  EXPECT_EQ(s.open, 1);
  p->Close();
  EXPECT_FALSE(p->Acquire(bg));
}

// Many more takers than connections, some giving up after a short wait: every patient one is
// served by the released connections, the impatient ones leave the queue without taking or
// losing a slot, and the pool ends with its two connections idle.
TEST_F(PgTest, WaitersAreHandedReleasedConnections) {
  auto p = pool(PoolOptions{.max_open = 2, .max_idle = 2});
  constexpr int kThreads = 16, kRounds = 40;
  std::atomic<int> served{0}, gave_up{0}, failed{0};
  {
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          const bool patient = (t + i) % 2 == 0;
          auto [ctx, cancel] =
              patient ? WithCancel(Context::Background())
                      : WithTimeout(Context::Background(), std::chrono::microseconds(200));
          auto c = p->Acquire(ctx);
          cancel();
          if (c) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            ++served;
          } else if (!patient && c.error().Is<DeadlineExceededError>()) {
            ++gave_up;
          } else {
            ++failed;
          }
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(served.load(), kThreads * kRounds / 2);
  EXPECT_EQ(served + gave_up, kThreads * kRounds);
  PoolStats s = p->Stats();
  EXPECT_EQ(s.open, 2);
  EXPECT_EQ(s.idle, 2);
  EXPECT_EQ(s.opened_total, 2);
  // Both slots are free again.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto a = p->Acquire(ctx);
  auto b = p->Acquire(ctx);
  cancel();
  EXPECT_TRUE(a && b);
}

// A waiter is told when the pool closes.
TEST_F(PgTest, ClosingThePoolEndsItsWaiters) {
  auto p = pool(PoolOptions{.max_open = 1, .max_idle = 1});
  auto bg = Context::Background();
  auto held = p->Acquire(bg);
  ASSERT_TRUE(held);
  Result<PooledConn> waited = Fail(Error::New("not run"));
  std::jthread waiter([&] { waited = p->Acquire(bg); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // it waits in the queue by now
  p->Close();
  waiter.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "pg: connection pool is closed");
}

// A load that swings between one connection and max_open reuses the connections it opened:
// those beyond max_idle go only once they have not been asked for within the grace, the
// least recently used first.
TEST_F(PgTest, PoolKeepsConnectionsAcrossLoadSwings) {
  auto bg = Context::Background();
  auto pidOf = [&](PooledConn& c) { return *(*c->Exec(bg, "SELECT pg_backend_pid()")).Int(0, 0); };
  for (Duration grace : {Duration(std::chrono::minutes(1)), Duration::zero()}) {
    SCOPED_TRACE(grace.count());
    auto p = pool(PoolOptions{.max_open = 4, .max_idle = 1, .idle_grace = grace});
    for (int swing = 0; swing < 3; ++swing) {
      std::vector<PooledConn> held;
      held.reserve(4);
      for (int i = 0; i < 4; ++i) held.push_back(std::move(*p->Acquire(bg)));
      int64_t last = pidOf(held.back());
      for (auto& c : held) c.Release();  // the last one acquired goes back last
      auto next = p->Acquire(bg);
      EXPECT_EQ(pidOf(*next), last) << "the connection released last is reused first";
    }
    PoolStats s = p->Stats();
    if (grace > Duration::zero()) {
      EXPECT_EQ(s.opened_total, 4);
      EXPECT_EQ(s.open, 4);
    } else {
      EXPECT_EQ(s.opened_total, 4 + 3 * 2);  // each swing reopens all but one held and one idle
      EXPECT_EQ(s.open, 1);
    }
  }
}

TEST_F(PgTest, FailedConnectionAttemptsAreNotCountedAsOpened) {
  auto p = pool(PoolOptions{.max_open = 1, .max_idle = 1});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(p->Exec(ctx, "SELECT 1"));
  EXPECT_EQ(p->Stats().opened_total, 0);
  EXPECT_EQ(p->Stats().open, 0);
  ASSERT_TRUE(p->Exec(Context::Background(), "SELECT 1"));
  EXPECT_EQ(p->Stats().opened_total, 1);
}

TEST_F(PgTest, LifetimeRetiresConnections) {
  auto p =
      pool(PoolOptions{.max_open = 1, .max_idle = 1, .max_lifetime = std::chrono::milliseconds(1)});
  auto bg = Context::Background();
  ASSERT_TRUE(p->Exec(bg, "SELECT 1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(p->Exec(bg, "SELECT 1"));
  EXPECT_EQ(p->Stats().opened_total, 2);
}

TEST_F(PgTest, ConnectionEndedByTheServerWhileIdleIsNotHandedOut) {
  // A database restart or an administrator ends the pool's idle connections; the next
  // statement runs on a fresh connection instead of failing.
  auto p = pool(PoolOptions{.max_open = 2, .max_idle = 2});
  auto bg = Context::Background();
  auto pid = p->Exec(bg, "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid);
  Param backend[] = {Param::Int(*pid->Int(0, 0))};
  auto other = pool();
  ASSERT_TRUE(other->Exec(bg, "SELECT pg_terminate_backend($1::int)", backend));
  for (int i = 0; i < 1000; ++i) {
    auto left = other->Exec(bg, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", backend);
    ASSERT_TRUE(left);
    if (*left->Int(0, 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto r = p->Exec(bg, "SELECT 1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(p->Stats().opened_total, 2);
  EXPECT_EQ(p->Stats().open, 1);
}

// The statements the server holds prepared for one connection, in text order.
std::vector<std::string> preparedTexts(Conn& c) {
  auto r = c.Exec(Context::Background(),
                  "SELECT statement FROM pg_prepared_statements ORDER BY statement");
  EXPECT_TRUE(r) << r.error().Message();
  std::vector<std::string> out;
  for (int i = 0; r && i < r->RowCount(); ++i) out.emplace_back(r->Text(i, 0));
  return out;
}
constexpr std::string_view kPreparedQuery =
    "SELECT statement FROM pg_prepared_statements ORDER BY statement";

class PgCacheTest : public PgTest {
 protected:
  std::unique_ptr<Conn> connect(size_t cache = 256) {
    auto cfg = ParseConnString(db_->conninfo());
    EXPECT_TRUE(cfg);
    cfg->statement_cache = cache;
    auto c = Conn::Connect(Context::Background(), *cfg);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
};

TEST_F(PgCacheTest, OnlySingleQueriesArePreparedOnceEach) {
  auto bg = Context::Background();
  const std::string select = "SELECT v FROM kv WHERE k = $1";
  const std::string insert = "INSERT INTO kv VALUES ($1, $2) ON CONFLICT (k) DO NOTHING";
  struct Case {
    std::string sql;
    bool ok;
  };
  const Case unprepared[] = {
      {"CREATE TEMP TABLE cache_ddl (a int)", true},
      {"SET application_name = 'cache'", true},
      {"LISTEN cache_channel", true},
      {"BEGIN", true},
      {"COMMIT", true},
      {"SELECT 1; SELECT 2", false},  // one statement per request, prepared or not
      {"DO $$ BEGIN PERFORM 1; END $$", true},
      {"SELECT ';'", true},
      {"SELECT '" + std::string(20000, 'x') + "'", true},  // a bulk write's size
      {std::string(kPlanEachRun) + "SELECT v FROM kv WHERE k = 'cache1'", true},
  };
  for (size_t cache : {size_t{256}, size_t{0}}) {
    SCOPED_TRACE(cache);
    auto c = connect(cache);
    ASSERT_TRUE(c);
    for (int i = 0; i < 20; ++i) {
      std::vector<Param> ins = {Param::Text("cache" + std::to_string(i)), Param::Int(i)};
      ASSERT_TRUE(c->Exec(bg, insert, ins));
      std::vector<Param> sel = {Param::Text("cache" + std::to_string(i))};
      auto r = c->Exec(bg, select, sel);
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(r->RowCount(), 1);
      EXPECT_EQ(*r->Int(0, 0), i);
    }
    // The same text with other parameter types is another statement.
    std::vector<Param> untyped = {Param{std::string("cache3"), 0}};
    ASSERT_TRUE(c->Exec(bg, select, untyped));
    for (const Case& u : unprepared) {
      auto r = c->Exec(bg, u.sql);
      EXPECT_EQ(r.has_value(), u.ok) << u.sql;
      if (!r) {
        EXPECT_EQ(SqlState(r.error()), "42601") << r.error().Message();
      }
    }
    std::vector<std::string> want;
    if (cache > 0) want = {std::string(insert), std::string(kPreparedQuery), select, select};
    EXPECT_EQ(preparedTexts(*c), want);
  }
}

// Binary values go with their length, NUL bytes and all, beside text ones, whether the
// statement runs on its own or through the cache of prepared statements; an array of binary
// elements keeps its NULLs and its order.
TEST_F(PgCacheTest, BinaryParamsGoWholeBesideTextOnes) {
  auto bg = Context::Background();
  const std::string bytes("a\0b\xff\0", 5);
  // 'cat':1A 'dog':2,3 in tsvectorsend's form: count, then per lexeme its text, NUL, the
  // count of positions and each position (weight in the two high bits).
  static constexpr char kVector[] =
      "\0\0\0\x02"
      "cat\0\0\x01\xc0\x01"
      "dog\0\0\x02\0\x02\0\x03";
  const std::string vec(kVector, sizeof kVector - 1);
  const std::vector<std::optional<std::string>> elems = {vec, std::nullopt, vec};
  const std::vector<Param> params = {Param::Text("before"), Param::Binary(bytes, 17 /* bytea */),
                                     Param::BinaryArray(elems, oid::kTsvector, oid::kTsvectorArray),
                                     Param::Int(7)};
  const std::string sql =
      "SELECT $1::text, encode($2::bytea, 'hex'), "
      "(SELECT string_agg(coalesce(v::text, 'null'), ' | ' ORDER BY n) "
      "FROM unnest($3::tsvector[]) WITH ORDINALITY AS u(v, n)), $4::bigint";
  for (size_t cache : {size_t(0), size_t(16)}) {
    SCOPED_TRACE(cache);
    auto c = connect(cache);
    ASSERT_TRUE(c);
    for (int round = 0; round < 2; ++round) {  // the second runs the prepared statement
      auto r = c->Exec(bg, sql, params);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Text(0, 0), "before");
      EXPECT_EQ(r->Text(0, 1), "610062ff00");
      EXPECT_EQ(r->Text(0, 2), "'cat':1A 'dog':2,3 | null | 'cat':1A 'dog':2,3");
      EXPECT_EQ(*r->Int(0, 3), 7);
    }
  }
}

TEST_F(PgCacheTest, LeastRecentlyUsedIsDeallocatedAtTheBound) {
  auto bg = Context::Background();
  auto c = connect(3);
  ASSERT_TRUE(c);
  const std::string a = "SELECT 'a'", b = "SELECT 'b'", d = "SELECT 'd'", e = "SELECT 'e'";
  for (const std::string& sql : {a, b, d, a, e}) ASSERT_TRUE(c->Exec(bg, sql)) << sql;
  // b went first to make room for e, then d for the catalog query itself.
  EXPECT_EQ(preparedTexts(*c), (std::vector<std::string>{a, e, std::string(kPreparedQuery)}));

  // Inside a transaction block the surplus is deallocated once the block has ended: a failed
  // deallocation must not end the caller's transaction.
  ASSERT_TRUE(c->Exec(bg, "BEGIN"));
  for (char x = 'f'; x <= 'm'; ++x) {
    std::string sql = fmt::format("SELECT '{}'", x);
    ASSERT_TRUE(c->Exec(bg, sql)) << sql;
  }
  ASSERT_TRUE(c->Exec(bg, "COMMIT"));
  EXPECT_EQ(c->State(), TxState::kIdle);
  EXPECT_EQ(preparedTexts(*c).size(), 3u);
}

TEST_F(PgCacheTest, StatementIsPreparedAgainWhenTheServerNoLongerTakesIt) {
  auto bg = Context::Background();
  db_->Exec("CREATE TABLE altered (a int PRIMARY KEY, b text)");
  db_->Exec("INSERT INTO altered VALUES (1, 'one')");
  auto c = connect();
  ASSERT_TRUE(c);
  const std::string sql = "SELECT * FROM altered WHERE a = $1";
  const std::vector<Param> one = {Param::Int(1)};
  auto columns = [&](const Context& ctx) -> Result<int> {
    auto r = c->Exec(ctx, sql, one);
    if (!r) return Fail(r.error());
    return r->ColumnCount();
  };
  for (int i = 0; i < 6; ++i) ASSERT_EQ(columns(bg), 2);  // past the plans made per call

  db_->Exec("ALTER TABLE altered ADD COLUMN c int");
  auto n = columns(bg);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);

  // Deallocated behind the connection's back.
  auto name = c->Exec(bg, "SELECT name FROM pg_prepared_statements WHERE statement = $1",
                      std::vector<Param>{Param::Text(sql)});
  ASSERT_TRUE(name && name->RowCount() == 1);
  ASSERT_TRUE(c->Exec(bg, fmt::format("DEALLOCATE \"{}\"", name->Text(0, 0))));
  n = columns(bg);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);

  // Inside a transaction block the failure has ended the transaction: it is returned as
  // the server gave it, and the statement is prepared afresh after the block.
  ASSERT_TRUE(c->Exec(bg, "BEGIN"));
  db_->Exec("ALTER TABLE altered ADD COLUMN d int");
  n = columns(bg);
  ASSERT_FALSE(n);
  EXPECT_EQ(SqlState(n.error()), "0A000") << n.error().Message();
  EXPECT_EQ(c->State(), TxState::kInError);
  // In a failed block every statement is refused with the server's own error.
  n = columns(bg);
  ASSERT_FALSE(n);
  EXPECT_EQ(SqlState(n.error()), "25P02") << n.error().Message();
  ASSERT_TRUE(c->Exec(bg, "ROLLBACK"));
  n = columns(bg);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 4);
  std::vector<std::string> texts = preparedTexts(*c);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), sql), 1);

  // DEALLOCATE ALL leaves nothing for the connection to run by name.
  ASSERT_TRUE(c->Exec(bg, "DEALLOCATE ALL"));
  ASSERT_TRUE(c->Exec(bg, "BEGIN"));
  n = columns(bg);
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_TRUE(c->Exec(bg, "COMMIT"));
}

TEST_F(PgCacheTest, CancelledPreparedStatementLeavesTheConnectionUsable) {
  auto c = connect();
  ASSERT_TRUE(c);
  const std::string sql = "SELECT pg_sleep($1::float8)";
  for (int round = 0; round < 2; ++round) {  // prepared by the first, run by name after
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    auto r = c->Exec(ctx, sql, std::vector<Param>{Param::Float(30)});
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is<DeadlineExceededError>()) << r.error().Message();
    ASSERT_FALSE(c->Broken());
  }
  // The same when it went in one pipeline after a BEGIN: the block is left failed. (On a
  // connection of its own: a cancel request sent above may still be on its way.)
  auto p = connect();
  ASSERT_TRUE(p);
  for (const std::string& text : {sql, std::string(kPlanEachRun) + sql}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    auto r = p->ExecAfter(ctx, "BEGIN", text, std::vector<Param>{Param::Float(30)});
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is<DeadlineExceededError>()) << r.error().Message();
    ASSERT_FALSE(p->Broken());
    EXPECT_EQ(p->State(), TxState::kInError);
    ASSERT_TRUE(p->Exec(Context::Background(), "ROLLBACK"));
  }
  auto r = c->Exec(Context::Background(), sql, std::vector<Param>{Param::Float(0)});
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> texts = preparedTexts(*c);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), sql), 1);
  // A failed lead: the statement after it does not run.
  auto led = c->ExecAfter(Context::Background(), "BEGIN ISOLATION LEVEL NONE", "SELECT 1");
  ASSERT_FALSE(led);
  EXPECT_EQ(SqlState(led.error()), "42601") << led.error().Message();
  EXPECT_EQ(c->State(), TxState::kIdle);
}

TEST_F(PgTest, NoticesReachTheInstalledHandler) {
  std::mutex mu;
  std::vector<std::string> seen;
  SetNoticeHandler([&](std::string_view severity, std::string_view message) {
    std::lock_guard lk(mu);
    seen.push_back(std::string(severity) + ": " + std::string(message));
  });
  auto p = pool(PoolOptions{.max_open = 1, .max_idle = 1});
  auto r = p->Exec(Context::Background(), "DO $$ BEGIN RAISE NOTICE 'hello %', 7; END $$");
  p->Close();
  SetNoticeHandler(nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"NOTICE: hello 7"});
}

// A server that completes the start-up of every connection, answers its first statement and
// then never answers again; a cancel request it accepts and leaves unanswered too.
class SilentServer {
 public:
  // With `late`, the second request is answered too, `late` after it came, as a statement
  // that returned no rows.
  explicit SilentServer(std::chrono::milliseconds late = {}) : late_(late) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  bool ready(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  bool readN(int fd, char* buf, size_t n) {
    for (size_t got = 0; got < n;) {
      if (!ready(fd)) return false;
      ssize_t r = read(fd, buf + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // Reads the messages of one extended-protocol request, up to its Sync.
  bool readUntilSync(int fd) {
    for (;;) {
      char type;
      char len[4];
      if (!readN(fd, &type, 1) || !readN(fd, len, 4)) return false;
      std::vector<char> body(be32(len) - 4);
      if (!body.empty() && !readN(fd, body.data(), body.size())) return false;
      if (type == 'S') return true;
    }
  }
  static uint32_t be32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
  }
  void serve(int fd) {
    char head[8];
    // SSL and GSS encryption requests are refused with 'N'; a cancel request stays unanswered.
    for (;;) {
      if (!readN(fd, head, 8)) break;
      uint32_t len = be32(head), code = be32(head + 4);
      std::vector<char> rest(len - 8);
      if (!rest.empty() && !readN(fd, rest.data(), rest.size())) break;
      if (code == 80877103 || code == 80877104) {
        (void)write(fd, "N", 1);
        continue;
      }
      if (code == 80877102) break;
      // Authentication OK, the backend key, ready; then the first statement is answered.
      static const char kHello[] = "R\0\0\0\x08\0\0\0\0K\0\0\0\x0c\0\0\0\x01\0\0\0\x02Z\0\0\0\x05I";
      (void)write(fd, kHello, sizeof kHello - 1);
      char type;
      if (!readN(fd, &type, 1) || !readN(fd, head, 4)) break;
      std::vector<char> body(be32(head) - 4);
      if (!readN(fd, body.data(), body.size())) break;
      static const char kDone[] = "C\0\0\0\x08SET\0Z\0\0\0\x05I";
      (void)write(fd, kDone, sizeof kDone - 1);
      if (late_.count() > 0 && readUntilSync(fd)) {
        std::this_thread::sleep_for(late_);
        static const char kLate[] =
            "1\0\0\0\x04"
            "2\0\0\0\x04n\0\0\0\x04"
            "C\0\0\0\x0dSELECT 0\0Z\0\0\0\x05I";
        (void)write(fd, kLate, sizeof kLate - 1);
      }
      break;
    }
    while (ready(fd)) {
      char sink[4096];
      if (read(fd, sink, sizeof sink) <= 0) break;
    }
    close(fd);
  }
  void loop() {
    while (ready(fd_)) {
      int c = accept(fd_, nullptr, nullptr);
      if (c >= 0) conns_.emplace_back([this, c] { serve(c); });
    }
  }
  std::chrono::milliseconds late_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

TEST(PgHangingServer, DeadlineEndsAStatementTheServerNeverAnswers) {
  SilentServer server;
  auto cfg = ParseConnString(
      fmt::format("host=127.0.0.1 port={} user=u dbname=d sslmode=disable", server.port()));
  ASSERT_TRUE(cfg);
  auto [cctx, ccancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto conn = Conn::Connect(cctx, *cfg);
  ccancel();
  ASSERT_TRUE(conn) << conn.error().Message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto start = Clock::now();
  auto r = (*conn)->Exec(ctx, "SELECT 1");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is<DeadlineExceededError>()) << r.error().Message();
  // The unanswered cancel request must not hold the caller: it waits a few seconds at most
  // for the statement to end, then gives the connection up.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE((*conn)->Broken());
}

// A statement that the server answers after its deadline passed, without the cancel having
// reached it: that cancel request may still arrive and cancel whatever runs next on the
// connection, so the connection is given up.
TEST(PgHangingServer, ConnectionWhoseCancelMissedItsStatementIsGivenUp) {
  SilentServer server(std::chrono::milliseconds(1000));
  auto cfg = ParseConnString(
      fmt::format("host=127.0.0.1 port={} user=u dbname=d sslmode=disable", server.port()));
  ASSERT_TRUE(cfg);
  cfg->statement_cache = 0;
  auto [cctx, ccancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto conn = Conn::Connect(cctx, *cfg);
  ccancel();
  ASSERT_TRUE(conn) << conn.error().Message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto r = (*conn)->Exec(ctx, "SELECT 1");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is<DeadlineExceededError>()) << r.error().Message();
  EXPECT_TRUE((*conn)->Broken());
}

}  // namespace
}  // namespace tavro::pg
