/*
 * Reads PostgreSQL's running totals for a benchmark over a single connection. Opening looks up the
 * database's oid, the connection's own backend pid and that backend's parent, then tries out
 * whether statements can be counted; sampling and settling reuse what was found. A sample holds
 * totals, so the cost of a load is the difference between one taken before it and one after it.
 */
#include "bench/server/dbstats.h"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "bench/server/scratch_server.h"
#include "pkg/pg/pool.h"
#include "tests/support/test_db.h"

namespace tavro::serverbench {

namespace {

// Gives the first column of the first row as text. No row and SQL NULL both come back as an empty
// string rather than an error, so a caller that needs a value checks for empty itself.
Result<std::string> one(pg::Pool& pool, const std::string& sql,
                        std::span<const pg::Param> params = {}) {
  auto r = pool.Exec(Context::Background(), sql, params);
  if (!r) return Fail(r.error());
  if (r->RowCount() < 1 || r->IsNull(0, 0)) return std::string();
  return std::string(r->Text(0, 0));
}

}  // namespace

Result<std::unique_ptr<DbWatch>> DbWatch::Open(const std::string& database, nlohmann::json& info) {
  auto cfg = pg::ParseConnString(testing::AdminConninfo());
  if (!cfg) return Fail(cfg.error());
  std::unique_ptr<DbWatch> w(new DbWatch());
  // One connection for the whole run: its backend is the one left out of the CPU time.
  w->pool_ =
      pg::Pool::New(*cfg, {.max_open = 1, .max_idle = 1, .max_lifetime = std::chrono::hours(24)});
  w->database_ = database;
  std::vector<pg::Param> name = {pg::Param::Text(database)};
  auto oid = one(*w->pool_, "SELECT oid::bigint FROM pg_database WHERE datname = $1", name);
  if (!oid) return Fail(oid.error());
  if (oid->empty()) return Fail(Errorf("no database {}", database));
  w->oid_ = std::atoll(oid->c_str());
  auto backend = one(*w->pool_, "SELECT pg_backend_pid()");
  if (!backend) return Fail(backend.error());
  w->backend_ = static_cast<pid_t>(std::atol(backend->c_str()));
  // A backend's parent process is the postmaster, so the watch finds it through its own
  // connection. If the read fails, postmaster_ stays -1 and Take leaves cpu_s at 0.
  auto self = ReadProcStats(w->backend_);
  // PostgreSQL on another machine (or in another pid namespace): no CPU figures.
  if (self) w->postmaster_ = self->ppid;
  auto fsync = one(*w->pool_, "SHOW fsync");
  auto sync = one(*w->pool_, "SHOW synchronous_commit");
  if (!fsync || !sync) return Fail((!fsync ? fsync : sync).error());
  w->durable_ = *fsync == "on" && *sync == "on";
  // The view works only where the library was preloaded; CREATE EXTENSION alone is not enough.
  auto preload = one(*w->pool_, "SHOW shared_preload_libraries");
  if (preload && preload->find("pg_stat_statements") != std::string::npos) {
    auto have = one(*w->pool_, "SELECT 1 FROM pg_extension WHERE extname = 'pg_stat_statements'");
    bool ready = have && !have->empty();
    if (have && !ready) {
      ready = bool(w->pool_->Exec(Context::Background(), "CREATE EXTENSION pg_stat_statements"));
    }
    // A trial count decides: countStatements leaves -1 when its query fails, while a database
    // without entries gives 0 and still passes.
    w->statements_ = ready && w->countStatements().statements >= 0;
  }
  info = {{"fsync", *fsync},
          {"synchronous_commit", *sync},
          {"durable", w->durable_},
          {"statements_counted_by",
           w->statements_ ? "pg_stat_statements (calls of top-level statements, BEGIN and COMMIT "
                            "included, in the server's database)"
                          : "not counted: pg_stat_statements is not preloaded"},
          {"postgres_cpu_from", w->postmaster_ > 0
                                    ? "/proc: postmaster and its children (but the benchmark's own "
                                      "backend), utime + stime"
                                    : "not measured: the postmaster is not visible"}};
  return w;
}

DbWatch::~DbWatch() {
  if (pool_) pool_->Close();
}

DbWatch::Sample DbWatch::Take() {
  Sample s = countStatements();
  if (postmaster_ > 0) s.cpu_s = ProcessTreeCpu(postmaster_, backend_);
  if (auto wal = one(*pool_, "SELECT (pg_current_wal_lsn() - '0/0')::bigint");
      wal && !wal->empty()) {
    s.wal_bytes = std::atoll(wal->c_str());
  }
  return s;
}

DbWatch::Sample DbWatch::countStatements() {
  Sample s;
  std::vector<pg::Param> p = {pg::Param::Int(oid_)};
  // The sum is NULL when the view has no entry for the database, so coalesce makes it 0 and keeps
  // -1 for a failed query. dealloc counts evictions for the whole view; an evicted entry takes its
  // calls out of the sum.
  auto r = pool_->Exec(Context::Background(),
                       "SELECT coalesce(sum(calls), 0)::bigint, (SELECT dealloc FROM "
                       "pg_stat_statements_info) FROM pg_stat_statements WHERE dbid = $1",
                       p);
  if (r && r->RowCount() == 1) {
    if (auto n = r->Int(0, 0)) s.statements = *n;
    if (auto d = r->Int(0, 1)) s.evicted = *d;
  }
  return s;
}

int64_t DbWatch::busyBackends() {
  std::vector<pg::Param> p = {pg::Param::Text(database_)};
  // IS DISTINCT FROM also counts backends whose state is NULL, which <> would drop, and 'idle in
  // transaction' counts as busy.
  auto n = one(*pool_,
               "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND state IS DISTINCT "
               "FROM 'idle' AND pid <> pg_backend_pid()",
               p);
  return n ? std::atoll(n->c_str()) : 0;
}

void DbWatch::Settle(Duration quiet, Duration limit) {
  auto deadline = Clock::now() + limit;
  int64_t last = countStatements().statements;
  auto quiet_since = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int64_t now = countStatements().statements;
    // A statement is counted when it ends, so one still running shows up only as a busy backend.
    // With quiet at 200 ms and naps of 100 ms, the second poll is the earliest that can return.
    if (now != last || busyBackends() > 0) {
      last = now;
      quiet_since = Clock::now();
    } else if (Clock::now() - quiet_since >= quiet) {
      return;
    }
  }
}

}  // namespace tavro::serverbench
