#include "pkg/pg/pool.h"

namespace tavro::pg {
namespace {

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
    case IsolationLevel::kDefault:
      break;
  }
  return o.read_only ? "BEGIN READ ONLY" : "BEGIN";
}

Error finished() { return Error::New("pg: transaction has already been committed or rolled back"); }

}  // namespace

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

void PooledConn::Release() {
  if (conn_ && pool_) pool_->release(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

std::shared_ptr<Pool> Pool::New(ConnConfig cfg, PoolOptions opts) {
  if (opts.max_open < 1) opts.max_open = 1;
  if (opts.max_idle > opts.max_open) opts.max_idle = opts.max_open;
  return std::shared_ptr<Pool>(new Pool(std::move(cfg), opts));
}

Pool::~Pool() { Close(); }

void Pool::shedLocked(std::vector<std::unique_ptr<Conn>>& out) {
  Clock::time_point now = Clock::now();
  while (static_cast<int>(idle_.size()) > opts_.max_idle &&
         now - idle_.front().since >= opts_.idle_grace) {
    out.push_back(std::move(idle_.front().conn));
    idle_.pop_front();
    --open_;
  }
}

Result<PooledConn> Pool::Acquire(const Context& ctx) {
  std::vector<std::unique_ptr<Conn>> surplus;  // closed after the lock is released
  MutexLock lk(mu_);
  shedLocked(surplus);
  while (true) {
    if (closed_) return Fail(Error::New("pg: connection pool is closed"));
    while (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back().conn);
      idle_.pop_back();
      bool usable = Clock::now() - c->created() < opts_.max_lifetime && !c->Broken();
      lk.Unlock();
      // A connection the server ended while it sat idle (a database restart) is not handed
      // out: the statement would fail although the database is back.
      if (usable && c->Alive()) return PooledConn(shared_from_this(), std::move(c));
      c.reset();
      lk.Lock();
      --open_;
    }
    if (open_ < opts_.max_open) {
      ++open_;
      lk.Unlock();
      auto c = Conn::Connect(ctx, cfg_);
      lk.Lock();
      if (!c) {
        --open_;
        cv_.notify_one();
        return Fail(c.error());
      }
      ++opened_total_;  // a failed attempt opened nothing
      lk.Unlock();
      return PooledConn(shared_from_this(), std::move(*c));
    }
    if (Error e = ctx.Wait(lk.Native(), cv_, [&]() TAVRO_REQUIRES(mu_) {
          return closed_ || !idle_.empty() || open_ < opts_.max_open;
        })) {
      return Fail(Wrap(e, "pg: waiting for a connection"));
    }
  }
}

void Pool::release(std::unique_ptr<Conn> conn) {
  bool keep = !conn->Broken() && Clock::now() - conn->created() < opts_.max_lifetime;
  if (keep && conn->State() != TxState::kIdle) {
    if (conn->State() == TxState::kActive || conn->State() == TxState::kUnknown) {
      keep = false;
    } else {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kCleanupTimeout);
      keep = conn->Exec(ctx, "ROLLBACK").has_value() && conn->State() == TxState::kIdle;
      cancel();
      MutexLock lk(mu_);
      ++rolled_back_;
    }
  }
  std::vector<std::unique_ptr<Conn>> closing;  // closed after the lock is released
  MutexLock lk(mu_);
  if (keep && !closed_) {
    idle_.push_back(IdleConn{std::move(conn), Clock::now()});
  } else {
    --open_;
    closing.push_back(std::move(conn));
  }
  shedLocked(closing);
  cv_.notify_one();
  lk.Unlock();
  closing.clear();
}

Result<Rows> Pool::Exec(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  auto c = Acquire(ctx);
  if (!c) return Fail(c.error());
  return (*c)->Exec(ctx, sql, params);
}

Result<std::unique_ptr<Tx>> Pool::Begin(const Context& ctx, const TxOptions& opts) {
  auto c = Acquire(ctx);
  if (!c) return Fail(c.error());
  return std::make_unique<Tx>(std::move(*c), ctx, beginStatement(opts));
}

Error Pool::Ping(const Context& ctx) {
  auto r = Exec(ctx, "SELECT 1");
  return r ? Error() : r.error();
}

void Pool::Close() {
  std::deque<IdleConn> idle;
  {
    MutexLock lk(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
}

bool Pool::Closed() const {
  MutexLock lk(mu_);
  return closed_;
}

PoolStats Pool::Stats() const {
  MutexLock lk(mu_);
  return PoolStats{open_, static_cast<int>(idle_.size()), opened_total_, rolled_back_};
}

Tx::~Tx() {
  // The pool rolls back a connection that comes back inside a transaction.
  conn_.Release();
}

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
    err = Error::New("pg: transaction was rolled back: a statement inside it failed");
  }
  conn_.Release();
  return err;
}

Error Tx::Rollback() {
  if (done_) return finished();
  done_ = true;
  if (ctx_.Err() || !begin_.empty()) {
    conn_.Release();
    return Error();
  }
  auto r = conn_->Exec(ctx_, "ROLLBACK");
  conn_.Release();
  return r ? Error() : r.error();
}

}  // namespace tavro::pg
