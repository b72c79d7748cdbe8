// One PostgreSQL connection over libpq's asynchronous API.
//
// Every blocking step (connecting, sending, waiting for results) polls the socket together
// with the context's WakeFd, so a cancelled context or a passed deadline ends the wait:
// the running statement is cancelled on the server (PQcancel), its results are drained and
// the context's error is returned. A connection that cannot be brought back to a clean
// state is marked Broken() and the pool discards it; so is one whose statement ended
// without the cancel, which may still arrive and cancel a later statement. A Conn is used
// by one thread at a time.
//
// A single query or data-changing statement (SELECT, WITH, INSERT, UPDATE, DELETE, VALUES)
// is prepared on the server the first time its text runs with a given set of parameter
// types and executed by name from then on, so it is parsed once per connection and its
// plan may be kept. The connection keeps at most ConnConfig::statement_cache of them and
// deallocates the one used least recently to make room. A prepared statement that the
// server no longer accepts (its result columns changed, or it was deallocated behind the
// connection's back) is prepared again and run once more, unless it ran inside a
// transaction block: the failure ended that transaction and is returned as it is. Every
// other text (several statements, transaction control, DDL, SET ..., texts of bulk writes
// beyond 16 KiB, and texts that begin with kPlanEachRun) runs unprepared. A new connection
// starts with none prepared.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pkg/pg/conninfo.h"
#include "pkg/pg/param.h"
#include "pkg/pg/rows.h"

struct pg_conn;

namespace tavro::pg {

// A statement whose text begins with this comment runs unprepared, so the server plans it
// with its values every time. For reads of a large batch (a UID range, a long list): a kept
// plan is made for no values in particular, estimates one row, and walks thousands of rows
// by nested loops.
inline constexpr std::string_view kPlanEachRun = "/* planned with its values */ ";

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

// The server could not be reached, or the connection to it broke: "pg: failed to connect: ...",
// "pg: connection lost: ...", "pg: failed to send statement: ...".
class ConnectionError : public TextError {
 public:
  using TextError::TextError;
};

// Whether the failure is the database's outage rather than the statement's: a connection
// that could not be made or broke, or the server refusing work while it stops or starts.
bool IsUnavailable(const Error& err);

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
  // Runs `lead` (a statement without parameters or rows, such as BEGIN) and then `sql`, both
  // sent at once so that the pair costs one round trip to the server. The result is that of
  // `sql`; when `lead` fails, its error is returned and `sql` did not run.
  Result<Rows> ExecAfter(const Context& ctx, const std::string& lead, std::string_view sql,
                         std::span<const Param> params = {}, const Context* also = nullptr);

  // One statement of ExecAll.
  struct Statement {
    std::string_view sql;
    std::span<const Param> params;
  };
  // Runs `lead` (as for ExecAfter; none when null) and then the statements, all sent at once so
  // that they cost one round trip; each goes through the cache of prepared statements (one
  // not yet prepared is prepared in the same round trip). The results are the statements', in
  // order. When one fails the ones after it do not run, and the first error is returned.
  Result<std::vector<Rows>> ExecAll(const Context& ctx, const std::string* lead,
                                    std::span<const Statement> statements,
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
  struct Prepared {
    std::string key;   // statement text and parameter types
    std::string name;  // the server's name for it
  };
  using PreparedList = std::list<Prepared>;  // the most recently used first

  Conn() = default;
  // Waits for the socket (events) or either context; returns the context's error.
  Error wait(short events, const Context& ctx, const Context* also);
  void cancel();
  // Sends one request (send returns libpq's status) and collects its results. With a lead,
  // the lead goes first in one pipeline with the request, and the first error of the two is
  // returned.
  Result<Rows> run(const Context& ctx, const Context* also, const std::function<int()>& send,
                   const std::string* lead = nullptr);
  // Sends the lead (when given) and the requests in one pipeline (a single request without a
  // lead goes on its own) and collects the results: the last one of the whole, and, when
  // `each` is given, the last one of every request (an empty Rows for one without rows).
  Result<Rows> runAll(const Context& ctx, const Context* also, const std::string* lead,
                      std::span<const std::function<int()>> sends, std::vector<Rows>* each);
  Result<Rows> exec(const Context& ctx, const std::string* lead, std::string_view sql,
                    std::span<const Param> params, const Context* also);
  // The parameters as libpq takes them: lengths and formats only when one is binary.
  struct Values {
    explicit Values(size_t n) : types(n), texts(n) {}
    const int* Lengths() const { return lengths.empty() ? nullptr : lengths.data(); }
    const int* Formats() const { return formats.empty() ? nullptr : formats.data(); }
    std::vector<Oid> types;
    std::vector<const char*> texts;
    std::vector<int> lengths, formats;
  };
  static Result<Values> valuesOf(std::span<const Param> params);
  // Whether a statement of the text goes through the cache of prepared statements now: the
  // cache is kept, no failed transaction block refuses every statement, and the text can be
  // prepared.
  bool cachedNow(std::string_view sql) const;
  // Runs a statement through the cache of prepared statements.
  Result<Rows> execPrepared(const Context& ctx, const std::string* lead, const std::string& text,
                            const Values& values, const Context* also);
  // Deallocates the statements dropped from the cache; only outside a transaction block,
  // where a failure cannot end the caller's transaction.
  Error deallocateDropped(const Context& ctx, const Context* also);
  void forget(PreparedList::iterator it, bool deallocate);

  pg_conn* conn_ = nullptr;
  bool broken_ = false;
  Clock::time_point created_ = Clock::now();
  size_t cache_limit_ = 0;
  PreparedList prepared_;
  std::unordered_map<std::string_view, PreparedList::iterator> by_key_;  // keys live in prepared_
  std::vector<std::string> dropped_;  // names still to deallocate on the server
  uint64_t next_name_ = 0;
};

}  // namespace tavro::pg
