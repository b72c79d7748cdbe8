/*
 * Gives each test suite its own PostgreSQL database, created and dropped through short-lived
 * connections to the maintenance database, because a session cannot drop the database it is
 * connected to. Statements go through one lazily opened session guarded by a mutex. The lock
 * watcher opens a separate connection instead, so its open transaction can block the work under
 * test. libpq failures surface as std::runtime_error, except in the destructor, which prints them.
 */
#include "tests/support/test_db.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

namespace tavro::testing {

namespace {

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

struct PgConn {
  explicit PgConn(const std::string& conninfo) : c(PQconnectdb(conninfo.c_str())) {
    // PQconnectdb returns an object even on failure. The destructor does not run when a
    // constructor throws, so it is freed here, after its message is copied out.
    if (PQstatus(c) != CONNECTION_OK) {
      std::string msg = PQerrorMessage(c);
      PQfinish(c);
      c = nullptr;
      throw std::runtime_error("test database server unreachable: " + msg);
    }
  }
  ~PgConn() {
    if (c) PQfinish(c);
  }
  std::string exec(const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      std::string msg = PQerrorMessage(c);
      PQclear(r);
      throw std::runtime_error("test database: " + msg + " in: " + sql);
    }
    std::string v;
    // SQL NULL also comes out as "", just like no row; LockWaitsBehind relies on this.
    if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) v = PQgetvalue(r, 0, 0);
    PQclear(r);
    return v;
  }
  // Nothing waits to be read on an idle connection; input or a hang-up is the server's
  // notice that it ended the session.
  bool alive() const {
    // PQstatus alone still says OK after the server hangs up unnoticed, hence the poll with zero
    // timeout.
    if (PQstatus(c) != CONNECTION_OK) return false;
    pollfd fd{PQsocket(c), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 0;
  }
  PGconn* c;
};

}  // namespace

struct TestDatabase::Session : PgConn {
  using PgConn::PgConn;
};

// Defined here, where Session is complete, as the unique_ptr member needs.
TestDatabase::TestDatabase() = default;

std::string AdminConninfo() {
  return envOr("TAVRO_TEST_PG", "host=127.0.0.1 port=32432 user=postgres dbname=postgres");
}

std::string RedisAddr() { return envOr("TAVRO_TEST_REDIS", "127.0.0.1:32379"); }

std::unique_ptr<TestDatabase> TestDatabase::Create() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  auto db = std::unique_ptr<TestDatabase>(new TestDatabase());
  db->name_ = fmt::format("tavro_test_{}_{}_{:08x}", getpid(), counter++, rd());
  PgConn admin(AdminConninfo());
  admin.exec(fmt::format("CREATE DATABASE \"{}\"", db->name_));
  db->conninfo_ =
      fmt::format("host=127.0.0.1 port={} user=postgres dbname={}", db->port(), db->name_);
  return db;
}

int TestDatabase::port() const {
  std::string info = AdminConninfo();
  auto pos = info.find("port=");
  if (pos == std::string::npos) return 5432;
  // atoi stops at the first non-digit: "port=32432 user=postgres" gives 32432.
  return std::atoi(info.c_str() + pos + 5);
}

TestDatabase::~TestDatabase() {
  session_.reset();
  try {
    PgConn admin(AdminConninfo());
    // FORCE ends sessions still connected, which would otherwise make the drop fail. IF EXISTS
    // covers a Create that threw before the database existed.
    admin.exec(fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", name_));
  } catch (const std::exception& e) {
    // A destructor cannot fail the test; the leftover database is named so it can be removed.
    fmt::print(stderr, "test database {} not dropped: {}\n", name_, e.what());
  }
}

std::string TestDatabase::run(const std::string& sql) const {
  std::lock_guard g(mu_);
  // Checked before the statement is sent; one that fails midway throws and is not retried.
  if (session_ && !session_->alive()) session_.reset();
  if (!session_) session_ = std::make_unique<Session>(conninfo_);
  return session_->exec(sql);
}

void TestDatabase::Exec(const std::string& sql) const { run(sql); }

std::string TestDatabase::QueryValue(const std::string& sql) const { return run(sql); }

std::vector<std::string> TestDatabase::LockWaitsBehind(const std::string& hold,
                                                       const std::function<void()>& work) const {
  PgConn holder(conninfo_);
  const std::string pid = holder.exec("SELECT pg_backend_pid()");
  holder.exec("BEGIN");
  holder.exec(hold);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done.store(true);
  });
  std::vector<std::string> waited;
  bool open = true;
  // string_agg over no rows is NULL, so an empty string means nobody waits. An ALTER TABLE behind
  // a reader would show as "relation AccessExclusiveLock".
  const std::string waiting = fmt::format(
      "SELECT string_agg(locktype || ' ' || mode, ',') FROM pg_locks "
      "WHERE NOT granted AND {} = ANY(pg_blocking_pids(pid))",
      pid);
  while (!done.load()) {
    std::string modes = holder.exec(waiting);
    if (!modes.empty()) {
      waited.push_back(modes);
      // Rolled back just once; polling then continues until work returns.
      if (open) holder.exec("ROLLBACK");
      open = false;
    }
    // A polling interval: what is watched is the work's own progress, not a sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  worker.join();
  // Reached with the transaction open when no wait was seen.
  if (open) holder.exec("ROLLBACK");
  return waited;
}

}  // namespace tavro::testing
