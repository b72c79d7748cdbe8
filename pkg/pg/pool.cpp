/*
 * Hands out PostgreSQL connections up to a limit, takes them back, and runs statements and
 * transactions on them. Acquire prefers an idle connection, then a free slot, then a place in a
 * first-come queue that release, giveBackSlot and Close serve through give. open_ counts slots
 * rather than live connections, so a slot passed to a waiter leaves it unchanged. mu_ guards the
 * lists and counters and is let go before connecting, rolling back or waking a waiter. A Tx holds
 * one connection, sends its BEGIN with the first statement and returns the connection when it
 * ends.
 */
#include "pkg/pg/pool.h"

#include <algorithm>
#include <array>
#include <optional>

namespace tavro::pg {
namespace {

// Bounds the ROLLBACK in release, which has no caller's deadline to end it.
constexpr auto kCleanupTimeout = std::chrono::seconds(5);

const char* beginStatement(const TxOptions& o) {
  switch (o.isolation) {
    case IsolationLevel::kReadCommitted:
      return o.read_only ? "BEGIN ISOLATION LEVEL READ COMMITTED READ ONLY"
                         : "BEGIN ISOLATION LEVEL READ COMMITTED";
    case IsolationLevel::kRepeatableRead:
      return o.read_only ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
                         : "BEGIN ISOLATION LEVEL REPEATABLE READ";
    case IsolationLevel::kSerializable:
      return o.read_only ? "BEGIN ISOLATION LEVEL SERIALIZABLE READ ONLY"
                         : "BEGIN ISOLATION LEVEL SERIALIZABLE";
    // No level is named, so the session's default isolation applies.
    case IsolationLevel::kDefault:
      break;
  }
  return o.read_only ? "BEGIN READ ONLY" : "BEGIN";
}

Error finished() { return Error::New("pg: transaction has already been committed or rolled back"); }

}  // namespace

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    // The connection held so far goes back first; overwriting conn_ would bypass the pool and
    // leave its slot counted in open_.
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

void PooledConn::Release() {
  if (conn_ && pool_) pool_->release(std::move(conn_));
  conn_.reset();
  // Dropped last: this may be the final reference, and then ~Pool runs Close here.
  pool_.reset();
}

std::shared_ptr<Pool> Pool::New(ConnConfig cfg, PoolOptions opts) {
  // Settled before max_idle, which is capped by it: 0 and 5 become 1 and 1.
  if (opts.max_open < 1) opts.max_open = 1;
  if (opts.max_idle > opts.max_open) opts.max_idle = opts.max_open;
  return std::shared_ptr<Pool>(new Pool(std::move(cfg), opts));
}

Pool::~Pool() { Close(); }

// Moves surplus idle connections to out, so that the caller can close them without mu_. The
// longest idle sit at the front, so the loop may stop at the first one still within its grace.
// With max_idle 2, a grace of 60 seconds and four connections idle for 90, 10, 5 and 1 seconds,
// only the first goes and three stay.
void Pool::shedLocked(std::vector<std::unique_ptr<Conn>>& out) {
  Clock::time_point now = Clock::now();
  while (static_cast<int>(idle_.size()) > opts_.max_idle &&
         now - idle_.front().since >= opts_.idle_grace) {
    out.push_back(std::move(idle_.front().conn));
    idle_.pop_front();
    --open_;
  }
}

// Hands a waiter a connection, the right to open one, or the news that the pool has closed.
// Callers have taken w off the queue and released mu_ before this.
void Pool::give(Waiter& w, std::unique_ptr<Conn> conn, bool may_open, bool closed) {
  // Set and told under the waiter's lock: the waiter cannot return (and its Waiter go) before
  // this has let go of it.
  std::lock_guard lk(w.mu);
  w.given = true;
  w.conn = std::move(conn);
  w.may_open = may_open;
  w.closed = closed;
  w.cv.notify_one();
}

Pool::Waiter* Pool::nextWaiterLocked() {
  if (waiters_.empty()) return nullptr;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  return w;
}

// Gives up a slot counted in open_ that has no connection. It passes to the next waiter if there
// is one, who would otherwise sleep on although there is room to connect.
void Pool::giveBackSlot() {
  Waiter* to = nullptr;
  {
    MutexLock lk(mu_);
    to = closed_ ? nullptr : nextWaiterLocked();
    if (to == nullptr) --open_;
  }
  if (to != nullptr) give(*to, nullptr, true, false);
}

Result<PooledConn> Pool::Acquire(const Context& ctx) {
  std::vector<std::unique_ptr<Conn>> surplus;  // closed after the lock is released
  MutexLock lk(mu_);
  shedLocked(surplus);
  while (true) {
    if (closed_) return Fail(Error::New("pg: connection pool is closed"));
    std::unique_ptr<Conn> c;
    bool open_one = false;
    std::optional<Waiter> waiter;  // made only when there is nothing to take
    // Takes the connection returned last, so those at the front keep ageing and can be shed.
    if (!idle_.empty()) {
      c = std::move(idle_.back().conn);
      idle_.pop_back();
    } else if (open_ < opts_.max_open) {
      // Reserved before unlocking; otherwise two callers could both see 4 of 5 open and make it 6.
      ++open_;
      open_one = true;
    } else {
      // Queued under the same lock as the checks above, so no release slips in between. The queue
      // points into this stack frame, so Acquire must not return while the waiter is queued or
      // about to be given something.
      waiters_.push_back(&waiter.emplace());
    }
    lk.Unlock();
    if (waiter) {
      Waiter& w = *waiter;
      Error e;
      {
        std::unique_lock wl(w.mu);
        e = ctx.Wait(wl, w.cv, [&] { return w.given; });
      }
      if (e) {
        // Leave the queue; a release that took this waiter off it meanwhile has given (or is
        // giving) it something, which goes back.
        bool queued = false;
        {
          MutexLock ql(mu_);
          auto it = std::find(waiters_.begin(), waiters_.end(), &w);
          queued = it != waiters_.end();
          if (queued) waiters_.erase(it);
        }
        if (!queued) {
          std::unique_lock wl(w.mu);
          w.cv.wait(wl, [&] { return w.given; });
          if (w.conn) {
            release(std::move(w.conn));
          } else if (w.may_open) {
            giveBackSlot();
          }
        }
        return Fail(Wrap(e, "pg: waiting for a connection"));
      }
      if (w.closed) return Fail(Error::New("pg: connection pool is closed"));
      c = std::move(w.conn);
      open_one = w.may_open;
    }
    if (c) {
      // A connection the server ended while it sat idle (a database restart) is not handed
      // out: the statement would fail although the database is back. Its slot opens a new one.
      const bool usable = Clock::now() - c->created() < opts_.max_lifetime && !c->Broken();
      if (usable && c->Alive()) return PooledConn(shared_from_this(), std::move(c));
      // open_ stays as it is because the replacement takes over this slot: with max_open 1 it
      // remains 1 throughout.
      c.reset();
      open_one = true;
    }
    if (!open_one) {  // given nothing: look again
      lk.Lock();
      continue;
    }
    auto made = Conn::Connect(ctx, cfg_);
    if (!made) {
      // The slot was counted in advance; keeping it after a failure would shrink the pool by one
      // for good.
      giveBackSlot();
      return Fail(made.error());
    }
    lk.Lock();
    ++opened_total_;  // a failed attempt opened nothing
    lk.Unlock();
    return PooledConn(shared_from_this(), std::move(*made));
  }
}

void Pool::release(std::unique_ptr<Conn> conn) {
  bool keep = !conn->Broken() && Clock::now() - conn->created() < opts_.max_lifetime;
  if (keep && conn->State() != TxState::kIdle) {
    if (conn->State() == TxState::kActive || conn->State() == TxState::kUnknown) {
      keep = false;
    } else {
      // Has its own context because the borrower's may already have ended. mu_ is not held, so a
      // slow server delays only this caller.
      auto [ctx, cancel] = WithTimeout(Context::Background(), kCleanupTimeout);
      keep = conn->Exec(ctx, "ROLLBACK").has_value() && conn->State() == TxState::kIdle;
      cancel();
      MutexLock lk(mu_);
      // Counts attempts, including one that failed and costs the connection.
      ++rolled_back_;
    }
  }
  std::vector<std::unique_ptr<Conn>> closing;  // closed after the lock is released
  Waiter* to = nullptr;
  {
    MutexLock lk(mu_);
    to = closed_ ? nullptr : nextWaiterLocked();
    if (to == nullptr) {
      if (keep && !closed_) {
        idle_.push_back(IdleConn{std::move(conn), Clock::now()});
      } else {
        --open_;
      }
    }
    shedLocked(closing);
  }
  // A waiter takes the connection, or the slot of one that is closed.
  if (to != nullptr) {
    if (keep) {
      give(*to, std::move(conn), false, false);
    } else {
      give(*to, nullptr, true, false);
    }
  }
  // Null by now if it went to idle_ or a waiter. Otherwise it is closed here, its slot already
  // dropped or passed on.
  if (conn) closing.push_back(std::move(conn));
  closing.clear();
}

Result<Rows> Pool::Exec(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  auto c = Acquire(ctx);
  if (!c) return Fail(c.error());
  // The connection goes back as c is destroyed, so a BEGIN sent this way is rolled back at once,
  // and the next call may run on another connection.
  return (*c)->Exec(ctx, sql, params);
}

Result<std::vector<Rows>> Pool::ExecAll(const Context& ctx,
                                        std::span<const Conn::Statement> statements) {
  auto c = Acquire(ctx);
  if (!c) return Fail(c.error());
  return (*c)->ExecAll(ctx, nullptr, statements);
}

Result<std::unique_ptr<Tx>> Pool::Begin(const Context& ctx, const TxOptions& opts) {
  auto c = Acquire(ctx);
  if (!c) return Fail(c.error());
  // Nothing is sent yet; the Tx keeps the BEGIN text for its first statement.
  return std::make_unique<Tx>(std::move(*c), ctx, beginStatement(opts));
}

Error Pool::Ping(const Context& ctx) {
  auto r = Exec(ctx, "SELECT 1");
  return r ? Error() : r.error();
}

void Pool::Close() {
  std::deque<IdleConn> idle;
  std::deque<Waiter*> waiting;
  {
    MutexLock lk(mu_);
    closed_ = true;
    idle.swap(idle_);
    waiting.swap(waiters_);
    // Borrowed connections stay counted until release sees closed_: with 5 open and 2 idle, 3
    // remain.
    open_ -= static_cast<int>(idle.size());
  }
  for (Waiter* w : waiting) give(*w, nullptr, false, true);
}

bool Pool::Closed() const {
  MutexLock lk(mu_);
  return closed_;
}

PoolStats Pool::Stats() const {
  MutexLock lk(mu_);
  // The open count includes slots whose connection is still being made, so it can exceed the
  // connections that exist.
  return PoolStats{open_, static_cast<int>(idle_.size()), opened_total_, rolled_back_};
}

Tx::~Tx() {
  // The pool rolls back a connection that comes back inside a transaction.
  conn_.Release();
}

// Ends the transaction once its own context has ended, leaving the rollback to release. After an
// error from here conn_ is empty and must not be used.
Error Tx::finishOnContextEnd() {
  Error e = ctx_.Err();
  if (!e) return Error();
  done_ = true;
  conn_.Release();
  return e;
}

Result<Rows> Tx::Exec(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  if (done_) return Fail(finished());
  if (Error e = finishOnContextEnd()) return Fail(e);
  Result<Rows> r = begin_.empty() ? conn_->Exec(ctx, sql, params, &ctx_)
                                  : conn_->ExecAfter(ctx, begin_, sql, params, &ctx_);
  // The BEGIN has gone once the connection is inside the transaction block; a statement
  // refused before anything was sent leaves it to the next one.
  if (!begin_.empty() && conn_->State() != TxState::kIdle) begin_.clear();
  if (!r) {
    // If the transaction's context ended meanwhile, its error replaces the statement's. If only
    // the call's ctx ended, the Tx is not finished here.
    if (Error e = finishOnContextEnd()) return Fail(e);
  }
  return r;
}

Result<std::vector<Rows>> Tx::ExecAll(const Context& ctx,
                                      std::span<const Conn::Statement> statements) {
  if (done_) return Fail(finished());
  if (Error e = finishOnContextEnd()) return Fail(e);
  auto r = conn_->ExecAll(ctx, begin_.empty() ? nullptr : &begin_, statements, &ctx_);
  if (!begin_.empty() && conn_->State() != TxState::kIdle) begin_.clear();
  if (!r) {
    if (Error e = finishOnContextEnd()) return Fail(e);
  }
  return r;
}

Error Tx::Commit() {
  if (done_) return finished();
  if (Error e = finishOnContextEnd()) return e;
  if (!begin_.empty()) {  // nothing ran: nothing to commit
    done_ = true;
    conn_.Release();
    return Error();
  }
  auto r = conn_->Exec(ctx_, "COMMIT");
  done_ = true;
  Error err;
  if (!r) {
    err = r.error();
  } else if (r->Command() == "ROLLBACK") {
    // PostgreSQL answers COMMIT in a failed block without an error, but with the tag ROLLBACK.
    // Unchecked, lost writes would pass for committed.
    err = Error::New("pg: transaction was rolled back: a statement inside it failed");
  }
  conn_.Release();
  return err;
}

// On failure, reached_commit false means nothing was committed. True can leave the outcome open,
// as when the connection broke before the answer came.
Result<Rows> Tx::ExecAndCommit(std::string_view sql, std::span<const Param> params,
                               bool& reached_commit) {
  reached_commit = false;
  if (done_) return Fail(finished());
  if (Error e = finishOnContextEnd()) return Fail(e);
  const std::array<Conn::Statement, 2> steps = {Conn::Statement{sql, params},
                                                Conn::Statement{"COMMIT", {}}};
  auto r = conn_->ExecAll(ctx_, begin_.empty() ? nullptr : &begin_, steps);
  if (!begin_.empty() && conn_->State() != TxState::kIdle) begin_.clear();
  // A statement that failed leaves the transaction block failed, and the COMMIT after it was
  // skipped; anything else means the COMMIT was sent.
  if (!r && !conn_->Broken() && conn_->State() == TxState::kInError) {
    if (Error e = finishOnContextEnd()) return Fail(e);
    // done_ stays false, so the caller still has to end the transaction, by Rollback or by
    // destroying the Tx.
    return Fail(r.error());
  }
  reached_commit = true;
  done_ = true;
  Error err;
  if (!r) {
    err = r.error();
  } else if ((*r)[1].Command() == "ROLLBACK") {
    err = Error::New("pg: transaction was rolled back: a statement inside it failed");
  }
  conn_.Release();
  if (err) return Fail(err);
  return std::move((*r)[0]);
}

Error Tx::Rollback() {
  if (done_) return finished();
  done_ = true;
  // With BEGIN unsent there is nothing to undo, and with ctx_ ended release does the ROLLBACK
  // under its own timeout.
  if (ctx_.Err() || !begin_.empty()) {
    conn_.Release();
    return Error();
  }
  auto r = conn_->Exec(ctx_, "ROLLBACK");
  conn_.Release();
  return r ? Error() : r.error();
}

}  // namespace tavro::pg
