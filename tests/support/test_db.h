// Fresh databases for tests on the test PostgreSQL server started by scripts/services.
//
// A test suite makes one TestDatabase in SetUpTestSuite and drops it in TearDownTestSuite
// (or lets it go out of scope); each one is a new, empty database with a unique name.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavro::testing {

// Keyword/value connection string of the maintenance database ("postgres") on the test
// server; TAVRO_TEST_PG overrides it.
std::string AdminConninfo();
// "host:port" of the test Redis server; TAVRO_TEST_REDIS overrides it.
std::string RedisAddr();

class TestDatabase {
 public:
  // Creates a new empty database; throws std::runtime_error when the server cannot be
  // reached.
  static std::unique_ptr<TestDatabase> Create();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // Keyword/value connection string of this database.
  const std::string& conninfo() const { return conninfo_; }
  std::string host() const { return "127.0.0.1"; }
  int port() const;

  // Runs one SQL statement on this database (for fixtures); throws on failure. Exec and
  // QueryValue share one connection, opened on first use and opened again when the server
  // has ended it (a test that terminates backends); calls from several threads take turns.
  void Exec(const std::string& sql) const;
  // Runs a query and returns the first column of the first row ("" when no row).
  std::string QueryValue(const std::string& sql) const;

  // Runs work on a thread of its own while a transaction of another connection has run
  // `hold` and stays open, holding what that took (reading a table takes its ACCESS SHARE
  // lock, as a backup or a long query does; an UPDATE takes its rows), and watches pg_locks
  // meanwhile. Returns the locks that some session had to wait for behind that transaction
  // ("<lock type> <mode>" lists, one per sighting). Once one is seen the transaction ends,
  // so that work can finish.
  std::vector<std::string> LockWaitsBehind(const std::string& hold,
                                           const std::function<void()>& work) const;

 private:
  struct Session;
  TestDatabase();
  std::string run(const std::string& sql) const;
  std::string name_;
  std::string conninfo_;
  mutable std::mutex mu_;
  mutable std::unique_ptr<Session> session_;  // guarded by mu_
};

}  // namespace tavro::testing
