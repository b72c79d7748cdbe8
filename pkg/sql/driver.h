// The SQL driver contract of the data-access layer and its PostgreSQL implementations.
//
// A Driver runs statements and queries with bind parameters, begins transactions, closes
// and names its dialect ("postgres"). PgDriver runs on a pg::Pool; its transactions are
// PgTx on one pooled connection. LogDriver wraps another driver and logs each statement's
// text (never its arguments: password hashes and message bodies pass through it).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pkg/pg/pool.h"
#include "pkg/sql/builder.h"

namespace tavro::sql {

inline constexpr std::string_view kPostgres = "postgres";

class TxDriver;

class Driver {
 public:
  virtual ~Driver() = default;
  // Runs a statement (or a query: both return the rows, if any).
  virtual Result<pg::Rows> Exec(const Context& ctx, std::string_view text,
                                std::span<const Param> args) = 0;
  Result<pg::Rows> Exec(const Context& ctx, const Statement& st) {
    return Exec(ctx, st.text, st.args);
  }
  Result<pg::Rows> Query(const Context& ctx, const Statement& st) { return Exec(ctx, st); }
  // Runs the statements in order and gives each one's rows; the first failure ends the rest
  // and is returned. A PostgreSQL transaction sends them all at once, in one round trip.
  virtual Result<std::vector<pg::Rows>> ExecAll(const Context& ctx,
                                                std::span<const Statement> statements);
  virtual Result<std::shared_ptr<TxDriver>> BeginTx(const Context& ctx,
                                                    const pg::TxOptions& opts = {}) = 0;
  virtual Error Close() = 0;
  virtual std::string Dialect() const = 0;
};

// A database transaction seen as a driver: statements run inside it.
class TxDriver : public Driver {
 public:
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
  // Runs the statement and commits; gives the statement's rows. `reached_commit` is false when
  // the statement failed (nothing was committed and the transaction waits for Rollback), true
  // once the commit was attempted (a failure is then Commit's). A PostgreSQL transaction sends
  // both at once, in one round trip; this one runs the statement, then Commit.
  virtual Result<pg::Rows> ExecAndCommit(const Context& ctx, const Statement& st,
                                         bool& reached_commit);
};

class PgDriver : public Driver {
 public:
  explicit PgDriver(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}
  Result<pg::Rows> Exec(const Context& ctx, std::string_view text,
                        std::span<const Param> args) override;
  using Driver::Exec;
  // In one round trip on one connection (pg::Pool::ExecAll).
  Result<std::vector<pg::Rows>> ExecAll(const Context& ctx,
                                        std::span<const Statement> statements) override;
  Result<std::shared_ptr<TxDriver>> BeginTx(const Context& ctx,
                                            const pg::TxOptions& opts = {}) override;
  Error Close() override;
  std::string Dialect() const override { return std::string(kPostgres); }
  const std::shared_ptr<pg::Pool>& pool() const { return pool_; }

 private:
  std::shared_ptr<pg::Pool> pool_;
};

class PgTx : public TxDriver {
 public:
  explicit PgTx(std::unique_ptr<pg::Tx> tx) : tx_(std::move(tx)) {}
  Result<pg::Rows> Exec(const Context& ctx, std::string_view text,
                        std::span<const Param> args) override;
  Result<std::vector<pg::Rows>> ExecAll(const Context& ctx,
                                        std::span<const Statement> statements) override;
  using Driver::Exec;
  // Transactions do not nest.
  Result<std::shared_ptr<TxDriver>> BeginTx(const Context& ctx,
                                            const pg::TxOptions& opts = {}) override;
  Error Close() override { return Error(); }
  std::string Dialect() const override { return std::string(kPostgres); }
  Error Commit() override { return tx_->Commit(); }
  Error Rollback() override { return tx_->Rollback(); }
  // In one round trip (pg::Tx::ExecAndCommit); the transaction's own context governs both.
  Result<pg::Rows> ExecAndCommit(const Context& ctx, const Statement& st,
                                 bool& reached_commit) override;

 private:
  std::unique_ptr<pg::Tx> tx_;
};

using LogFunc = std::function<void(std::string_view line)>;

class LogDriver : public Driver {
 public:
  LogDriver(std::shared_ptr<Driver> inner, LogFunc log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  Result<pg::Rows> Exec(const Context& ctx, std::string_view text,
                        std::span<const Param> args) override;
  using Driver::Exec;
  Result<std::shared_ptr<TxDriver>> BeginTx(const Context& ctx,
                                            const pg::TxOptions& opts = {}) override;
  Error Close() override { return inner_->Close(); }
  std::string Dialect() const override { return inner_->Dialect(); }

 private:
  std::shared_ptr<Driver> inner_;
  LogFunc log_;
};

// The failure of a transaction's work whose roll-back failed as well. Its text is
// "<failure>: <roll-back failure>"; First() is the failure of the work, which callers that
// test kinds look at (the roll-back's failure only adds to the text).
class RollbackError : public ErrorNode {
 public:
  RollbackError(Error first, Error rollback)
      : first_(std::move(first)), rollback_(std::move(rollback)) {}
  std::string Text() const override { return first_.Message() + ": " + rollback_.Message(); }
  const Error& First() const { return first_; }
  const Error& Rollback() const { return rollback_; }

 private:
  Error first_;
  Error rollback_;
};

// The failure of the work inside a RollbackError, or `err` itself.
const Error& FirstFailure(const Error& err);

// Runs fn inside a transaction of `drv` (joining it when drv already is one, whose own
// commit and roll-back then belong to its owner): commits on success, rolls back on failure.
// A failed roll-back is reported as a RollbackError around the failure.
Error WithTx(const Context& ctx, Driver& drv, const std::function<Error(Driver&)>& fn);

}  // namespace tavro::sql
