// The database's share of a measurement: how many statements the server had PostgreSQL run
// and how much CPU time PostgreSQL's processes spent, beside the server's own.
//
// Statements are the calls pg_stat_statements counted for the server's database (top-level
// statements, utility statements such as BEGIN and COMMIT included); the view needs the
// extension preloaded, and without it only the CPU time is measured. PostgreSQL's CPU time is
// read from /proc: the postmaster's own and its reaped children's time plus the utime and
// stime of every live child (backends, WAL writer, checkpointer ...) but the watch's own
// connection, so that a connection that closed during the measurement still counts. The WAL
// written is the move of pg_current_wal_lsn. Both cover the whole PostgreSQL server, so the
// figures are true only while nothing else uses that server (the benchmark's own).
#pragma once

#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tavro::pg {
class Pool;
}

namespace tavro::serverbench {

class DbWatch {
 public:
  struct Sample {
    int64_t statements = -1;  // -1: pg_stat_statements is not available
    int64_t evicted = 0;      // entries pg_stat_statements dropped so far
    double cpu_s = 0;         // PostgreSQL's CPU seconds so far
    int64_t wal_bytes = -1;   // the WAL position (bytes written so far); -1: not read
  };

  // Connects to the maintenance database (testing::AdminConninfo) of the server that holds
  // `database`; `info` receives the server's durability settings and what is measured.
  static Result<std::unique_ptr<DbWatch>> Open(const std::string& database, nlohmann::json& info);
  ~DbWatch();

  Sample Take();
  // Waits until the database has been quiet for `quiet` (no statement counted, no backend of
  // it running one), at most `limit`: the work a command left to background tasks finishes
  // inside the measurement.
  void Settle(Duration quiet, Duration limit);
  bool counts_statements() const { return statements_; }
  // Whether fsync and synchronous_commit are both on.
  bool durable() const { return durable_; }

 private:
  DbWatch() = default;
  Sample countStatements();  // without the CPU time
  int64_t busyBackends();

  std::shared_ptr<pg::Pool> pool_;
  std::string database_;
  int64_t oid_ = 0;
  pid_t postmaster_ = -1, backend_ = -1;
  bool statements_ = false, durable_ = false;
};

}  // namespace tavro::serverbench
