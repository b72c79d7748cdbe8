/*
 * Runs SQL through a chain of drivers: the PostgreSQL ones hand each call to a pool or to one open
 * transaction, and the logging ones write a line and pass the call on. Transactions are drivers
 * too, so code written against Driver runs the same inside and outside one. WithTx builds on that:
 * it begins a transaction, gives it to a callback as a plain Driver, and ends it according to the
 * callback's result. When the roll-back fails as well, both errors travel together and
 * FirstFailure digs out the one that started it.
 */
#include "pkg/sql/driver.h"

#include <fmt/format.h>

namespace tavro::sql {
namespace {

// The statements as the connection sends them (they refer to the texts and values given).
std::vector<pg::Conn::Statement> pipelineOf(std::span<const Statement> statements) {
  std::vector<pg::Conn::Statement> pipeline;
  pipeline.reserve(statements.size());
  for (const Statement& st : statements) pipeline.push_back({st.text, st.args});
  return pipeline;
}

}  // namespace

Result<pg::Rows> PgDriver::Exec(const Context& ctx, std::string_view text,
                                std::span<const Param> args) {
  return pool_->Exec(ctx, text, args);
}

Result<std::shared_ptr<TxDriver>> PgDriver::BeginTx(const Context& ctx, const pg::TxOptions& opts) {
  auto tx = pool_->Begin(ctx, opts);
  if (!tx) return Fail(tx.error());
  // The pool's transaction moves into the PgTx, which from here on is its sole owner; callers
  // share the PgTx.
  return std::shared_ptr<TxDriver>(std::make_shared<PgTx>(std::move(*tx)));
}

Error PgDriver::Close() {
  pool_->Close();
  return Error();
}

Result<std::vector<pg::Rows>> PgDriver::ExecAll(const Context& ctx,
                                                std::span<const Statement> statements) {
  return pool_->ExecAll(ctx, pipelineOf(statements));
}

Result<pg::Rows> PgTx::Exec(const Context& ctx, std::string_view text,
                            std::span<const Param> args) {
  return tx_->Exec(ctx, text, args);
}

// The fallback for drivers without a batch call of their own. LogDriver inherits it, so its
// statements go out one by one through its Exec and each gets its log line.
Result<std::vector<pg::Rows>> Driver::ExecAll(const Context& ctx,
                                              std::span<const Statement> statements) {
  std::vector<pg::Rows> out;
  out.reserve(statements.size());
  for (const Statement& st : statements) {
    auto r = Exec(ctx, st);
    // The rows gathered so far are dropped, but nothing done by the earlier statements is undone
    // here; that takes a surrounding transaction.
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Result<std::vector<pg::Rows>> PgTx::ExecAll(const Context& ctx,
                                            std::span<const Statement> statements) {
  return tx_->ExecAll(ctx, pipelineOf(statements));
}

Result<pg::Rows> TxDriver::ExecAndCommit(const Context& ctx, const Statement& st,
                                         bool& reached_commit) {
  // Cleared first, so that a value left from an earlier call cannot survive a failed statement.
  reached_commit = false;
  auto r = Exec(ctx, st);
  if (!r) return r;
  // Set before Commit runs: when Commit fails, the caller sees true and knows that the statement
  // itself had succeeded.
  reached_commit = true;
  if (Error e = Commit()) return Fail(e);
  return r;
}

Result<pg::Rows> PgTx::ExecAndCommit(const Context& /*ctx*/, const Statement& st,
                                     bool& reached_commit) {
  return tx_->ExecAndCommit(st.text, st.args, reached_commit);
}

Result<std::shared_ptr<TxDriver>> PgTx::BeginTx(const Context&, const pg::TxOptions&) {
  return Fail(Error::New("sql: cannot begin a transaction inside a transaction"));
}

Result<pg::Rows> LogDriver::Exec(const Context& ctx, std::string_view text,
                                 std::span<const Param> args) {
  // Written before the call, so a statement that fails is in the log too. Only the number of
  // arguments appears, as in "args=<2 values>".
  log_(fmt::format("driver.Query: query={} args=<{} values>", text, args.size()));
  return inner_->Exec(ctx, text, args);
}

namespace {

// A transaction of a logging driver: logs its statements and its end.
class LogTx : public TxDriver {
 public:
  LogTx(std::shared_ptr<TxDriver> inner, LogFunc log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  Result<pg::Rows> Exec(const Context& ctx, std::string_view text,
                        std::span<const Param> args) override {
    log_(fmt::format("Tx.Query: query={} args=<{} values>", text, args.size()));
    return inner_->Exec(ctx, text, args);
  }
  using Driver::Exec;
  Result<std::vector<pg::Rows>> ExecAll(const Context& ctx,
                                        std::span<const Statement> statements) override {
    // All lines are logged first and the batch then goes on whole, which lets the inner
    // transaction send it in one round trip. After a failure the log can therefore name statements
    // that never ran.
    for (const Statement& st : statements) {
      log_(fmt::format("Tx.Query: query={} args=<{} values>", st.text, st.args.size()));
    }
    return inner_->ExecAll(ctx, statements);
  }
  Result<std::shared_ptr<TxDriver>> BeginTx(const Context& ctx,
                                            const pg::TxOptions& opts) override {
    return inner_->BeginTx(ctx, opts);
  }
  Error Close() override { return inner_->Close(); }
  std::string Dialect() const override { return inner_->Dialect(); }
  Error Commit() override {
    log_("Tx.Commit");
    return inner_->Commit();
  }
  Error Rollback() override {
    log_("Tx.Rollback");
    return inner_->Rollback();
  }
  Result<pg::Rows> ExecAndCommit(const Context& ctx, const Statement& st,
                                 bool& reached_commit) override {
    log_(fmt::format("Tx.Query: query={} args=<{} values>", st.text, st.args.size()));
    // Logged ahead of the combined call, so this line means that a commit was asked for, not that
    // it happened.
    log_("Tx.Commit");
    return inner_->ExecAndCommit(ctx, st, reached_commit);
  }

 private:
  std::shared_ptr<TxDriver> inner_;
  LogFunc log_;
};

}  // namespace

Result<std::shared_ptr<TxDriver>> LogDriver::BeginTx(const Context& ctx,
                                                     const pg::TxOptions& opts) {
  log_("driver.BeginTx");
  auto tx = inner_->BeginTx(ctx, opts);
  if (!tx) return tx;
  // The log function is copied, not moved: the driver needs it for later calls, and the
  // transaction may outlive the driver.
  return std::shared_ptr<TxDriver>(std::make_shared<LogTx>(std::move(*tx), log_));
}

// Unwraps nested roll-back errors: a RollbackError around another one around A gives A. The
// reference points into err, so err must outlive it.
const Error& FirstFailure(const Error& err) {
  const auto* rb = err.As<RollbackError>();
  return rb ? FirstFailure(rb->First()) : err;
}

Error WithTx(const Context& ctx, Driver& drv, const std::function<Error(Driver&)>& fn) {
  auto tx = drv.BeginTx(ctx);
  if (!tx) return tx.error();
  // fn sees only a Driver, which has no Commit or Rollback, so ending the transaction stays in
  // this function.
  if (Error e = fn(**tx)) {
    if (Error rb = (*tx)->Rollback()) return Error::Make<RollbackError>(std::move(e), rb);
    return e;
  }
  return (*tx)->Commit();
}

}  // namespace tavro::sql
