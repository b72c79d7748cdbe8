// One PostgreSQL connection over libpq's asynchronous API.
//
// Every blocking step (connecting, sending, waiting for results) polls the socket together
// with the context's WakeFd, so a cancelled context or a passed deadline ends the wait:
// the running statement is cancelled on the server (PQcancel), its results are drained and
// the context's error is returned. A connection that cannot be brought back to a clean
// state is marked Broken() and the pool discards it. A Conn is used by one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "pkg/pg/conninfo.h"
#include "pkg/pg/param.h"
#include "pkg/pg/rows.h"

struct pg_conn;

namespace tavro::pg {

// Error reported by the server for a statement. Text() is the server's primary message
// with its SQLSTATE: "duplicate key value violates unique constraint \"x\" (SQLSTATE 23505)".
class PgError : public ErrorNode {
 public:
  PgError(std::string sqlstate, std::string message, std::string detail, std::string constraint)
      : sqlstate_(std::move(sqlstate)),
        message_(std::move(message)),
        detail_(std::move(detail)),
        constraint_(std::move(constraint)) {}
  std::string Text() const override;
  const std::string& sqlstate() const { return sqlstate_; }
  const std::string& message() const { return message_; }
  const std::string& detail() const { return detail_; }
  const std::string& constraint() const { return constraint_; }

 private:
  std::string sqlstate_, message_, detail_, constraint_;
};

// The SQLSTATE of the first server error in the chain, or "".
std::string SqlState(const Error& err);
// 23505, 23503 and 23514: unique, foreign-key and check violations. A NOT NULL violation
// (23502) is not one of them.
bool IsUniqueViolation(const Error& err);
bool IsForeignKeyViolation(const Error& err);
bool IsConstraintViolation(const Error& err);

// Receives the server's notices (severity such as "NOTICE" or "WARNING", primary message)
// on the thread whose statement caused them. Without a handler they go to standard error.
using NoticeHandler = std::function<void(std::string_view severity, std::string_view message)>;
// Installs the process-wide handler (an empty one restores standard error). Meant to be
// called once at start, before connections are made.
void SetNoticeHandler(NoticeHandler handler);

enum class TxState { kIdle, kActive, kInTransaction, kInError, kUnknown };

class Conn {
 public:
  // Opens a connection; fails with the context's error when it ends first, and with
  // "pg: failed to connect: ..." when the server has not completed the start-up within
  // 10 seconds.
  static Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const ConnConfig& cfg);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement with bind parameters. The statement is also cancelled when `also`
  // (a transaction's context, if any) ends.
  Result<Rows> Exec(const Context& ctx, std::string_view sql, std::span<const Param> params = {},
                    const Context* also = nullptr);

  TxState State() const;
  bool Broken() const { return broken_; }
  // For a connection that sat idle: false (and marked Broken) when the server has ended it
  // meanwhile (a restart, an administrator's termination), which shows as input or a
  // hang-up on the idle socket. Never blocks.
  bool Alive();
  Clock::time_point created() const { return created_; }
  int ServerVersion() const;

 private:
  Conn() = default;
  // Waits for the socket (events) or either context; returns the context's error.
  Error wait(short events, const Context& ctx, const Context* also);
  void cancel();

  pg_conn* conn_ = nullptr;
  bool broken_ = false;
  Clock::time_point created_ = Clock::now();
};

}  // namespace tavro::pg
