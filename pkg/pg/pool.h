// Connection pool and transactions.
//
// A Pool keeps at most max_open connections (default 25), of which at most max_idle (10)
// wait idle once the load has dropped: connections idle beyond max_idle are closed when they
// have not been asked for within idle_grace (5 seconds), so a load that swings between a few
// and max_open connections reuses them instead of closing and opening one per swing. The
// connection released last is handed out first, so the ones a lighter load leaves unused
// are the ones that age and go. A connection is reused for at most max_lifetime (5 minutes)
// after it was opened and then closed on release. Acquire waits for a free slot until the context
// ends: waiters queue in arrival order, and a release hands its connection (or, when it closed
// it, the right to open one) straight to the first of them, which then touches no shared lock
// again. A connection handed back while still inside a transaction (a Tx dropped without Commit or
// Rollback, or a statement cancelled half-way) is rolled back first, or discarded when that fails,
// so the next user always starts clean. The pool is safe for any number of threads; Close ends it:
// idle connections close at once, busy ones when released.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "pkg/pg/conn.h"
#include "pkg/pg/conninfo.h"

namespace tavro::pg {

struct PoolOptions {
  int max_open = 25;
  int max_idle = 10;
  Duration max_lifetime = std::chrono::minutes(5);
  Duration idle_grace = std::chrono::seconds(5);
};

struct PoolStats {
  int open = 0;  // connections that exist (idle and in use)
  int idle = 0;
  int64_t opened_total = 0;  // connections opened since start
  int64_t rolled_back_on_release = 0;
};

enum class IsolationLevel { kDefault, kReadCommitted, kRepeatableRead, kSerializable };

struct TxOptions {
  IsolationLevel isolation = IsolationLevel::kDefault;
  bool read_only = false;
};

class Pool;

// A connection taken from the pool; goes back to it when destroyed.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  PooledConn(PooledConn&&) = default;
  PooledConn& operator=(PooledConn&& o) noexcept;
  ~PooledConn() { Release(); }

  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  // Hands the connection back now.
  void Release();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// One database transaction on one pooled connection, bound to the context it was begun
// with: once that context ends, statements and Commit fail with its error and the
// transaction is rolled back and its connection returned. After Commit or Rollback every
// call fails with "pg: transaction has already been committed or rolled back".
//
// The BEGIN goes to the server together with the transaction's first statement, saving a
// round trip; a transaction that runs no statement never reaches the server, and its Commit
// and Rollback succeed.
class Tx {
 public:
  Tx(PooledConn conn, Context ctx, std::string begin)
      : conn_(std::move(conn)), ctx_(std::move(ctx)), begin_(std::move(begin)) {}
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Result<Rows> Exec(const Context& ctx, std::string_view sql, std::span<const Param> params = {});
  // The statements in one round trip (Conn::ExecAll), with the BEGIN when it has not gone yet.
  Result<std::vector<Rows>> ExecAll(const Context& ctx,
                                    std::span<const Conn::Statement> statements);
  // A failed COMMIT (or one that the server turned into a roll-back because a statement of
  // the transaction failed) is returned as an error.
  Error Commit();
  // Runs the statement and then the COMMIT, both sent at once (one round trip); gives the
  // statement's rows. `reached_commit` tells a failure apart: false when the statement itself
  // failed, so that the COMMIT did not run and the transaction waits for Rollback; true when
  // the COMMIT was on its way (a failure is then the COMMIT's, as for Commit, and the
  // transaction is over).
  Result<Rows> ExecAndCommit(std::string_view sql, std::span<const Param> params,
                             bool& reached_commit);
  Error Rollback();
  bool Finished() const { return done_; }

 private:
  Error finishOnContextEnd();
  PooledConn conn_;
  Context ctx_;
  std::string begin_;  // the BEGIN still to send, or empty once it has gone
  bool done_ = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> New(ConnConfig cfg, PoolOptions opts = {});
  ~Pool();

  Result<PooledConn> Acquire(const Context& ctx) TAVRO_EXCLUDES(mu_);
  // Runs one statement on a pooled connection.
  Result<Rows> Exec(const Context& ctx, std::string_view sql, std::span<const Param> params = {});
  // Runs the statements on one pooled connection in one round trip (Conn::ExecAll), outside
  // any transaction block: together they are one implicit transaction, which the first
  // failure ends (the statements after it do not run).
  Result<std::vector<Rows>> ExecAll(const Context& ctx,
                                    std::span<const Conn::Statement> statements);
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx, const TxOptions& opts = {});
  // Checks that a connection can be made and answers.
  Error Ping(const Context& ctx);
  void Close() TAVRO_EXCLUDES(mu_);
  bool Closed() const TAVRO_EXCLUDES(mu_);
  PoolStats Stats() const TAVRO_EXCLUDES(mu_);

 private:
  friend class PooledConn;
  Pool(ConnConfig cfg, PoolOptions opts) : cfg_(std::move(cfg)), opts_(opts) {}
  void release(std::unique_ptr<Conn> conn) TAVRO_EXCLUDES(mu_);

  // An Acquire waiting in the queue, on its own lock; what a release gives it is set under that
  // lock, after the release took it off the queue.
  struct Waiter {
    std::mutex mu;
    std::condition_variable_any cv;
    bool given = false;
    std::unique_ptr<Conn> conn;  // a released connection
    bool may_open = false;       // the slot of a closed one, counted in open_ already
    bool closed = false;         // the pool was closed
  };
  static void give(Waiter& w, std::unique_ptr<Conn> conn, bool may_open, bool closed);
  // The first waiter, taken off the queue, or null.
  Waiter* nextWaiterLocked() TAVRO_REQUIRES(mu_);
  // Hands a slot that was counted but holds no connection to the first waiter, or frees it.
  void giveBackSlot() TAVRO_EXCLUDES(mu_);
  // Moves the idle connections beyond max_idle that have waited longer than idle_grace to
  // out, to be closed once the lock is released.
  void shedLocked(std::vector<std::unique_ptr<Conn>>& out) TAVRO_REQUIRES(mu_);

  struct IdleConn {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;  // when it was handed back
  };

  const ConnConfig cfg_;
  const PoolOptions opts_;
  mutable Mutex mu_;  // never held while a connection is opened, checked or closed
  std::deque<Waiter*> waiters_ TAVRO_GUARDED_BY(mu_);  // the first to arrive first
  std::deque<IdleConn> idle_ TAVRO_GUARDED_BY(mu_);    // the oldest first
  int open_ TAVRO_GUARDED_BY(mu_) = 0;
  bool closed_ TAVRO_GUARDED_BY(mu_) = false;
  int64_t opened_total_ TAVRO_GUARDED_BY(mu_) = 0;
  int64_t rolled_back_ TAVRO_GUARDED_BY(mu_) = 0;
};

}  // namespace tavro::pg
