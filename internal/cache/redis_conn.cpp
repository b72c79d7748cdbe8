/*
 * Speaks to Redis over one socket per connection and shares those connections among threads
 * through a bounded pool. Dial builds a connection and sends its setup commands through RoundTrip,
 * which formats, sends and parses, going to wait whenever the socket would block. Socket, parser
 * and waiting failures pass through fail, which marks the connection broken, and Put reads that
 * mark to choose between keeping and dropping it. The pool's open_ counts idle, borrowed and
 * still-dialling connections alike, so a connection taken with Get must come back through Put or
 * its slot stays taken.
 */
#include "internal/cache/redis_conn.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/net.h"

namespace tavro::cache {

Error ReplyError(const redisReply& reply) {
  return Error::New(std::string(reply.str ? reply.str : "", reply.len));
}

namespace {

std::string reason(int err) {
  const char* text = strerrordesc_np(err);
  std::string s = text ? text : "unknown error";
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] += 'a' - 'A';
  return s;
}

// A negative timeout gives no deadline, while zero gives one that has passed by the first wait, so
// only a socket that is ready at once succeeds.
std::optional<Clock::time_point> deadlineAfter(Duration timeout) {
  if (timeout < Duration::zero()) return std::nullopt;
  return Clock::now() + timeout;
}

}  // namespace

Result<std::unique_ptr<RedisConn>> RedisConn::Dial(const Context& ctx, const RedisSettings& s) {
  if (Error err = ctx.Err()) return Fail(err);
  std::optional<Duration> timeout;
  if (s.dial_timeout >= Duration::zero()) timeout = s.dial_timeout;
  // The shorter of the two limits wins: a 5s dial timeout with 2s left in the context gives 2s.
  // The floor of one tick keeps the timeout positive when the context's deadline has just passed.
  if (auto left = ctx.Remaining()) {
    timeout = std::max(Duration(1), timeout ? std::min(*timeout, *left) : *left);
  }
  auto tcp = net::Dial("tcp", s.addr, timeout);
  if (!tcp) return Fail(tcp.error());
  redisReader* reader = redisReaderCreate();
  if (reader == nullptr) return Fail(Error::New("redis: out of memory"));
  std::unique_ptr<RedisConn> conn(new RedisConn(std::move(*tcp), reader, s));

  std::vector<Command> setup;
  // AUTH goes first because a server that demands a password refuses SELECT before it. Database 0
  // needs no command, being where a new connection starts.
  if (!s.password.empty()) setup.push_back({"auth", s.password});
  if (s.db != 0) setup.push_back({"select", std::to_string(s.db)});
  if (!setup.empty()) {
    auto replies = conn->RoundTrip(ctx, setup);
    if (!replies) return Fail(replies.error());
    for (const Reply& r : *replies) {
      if (r->type == REDIS_REPLY_ERROR) return Fail(ReplyError(*r));
    }
  }
  return conn;
}

RedisConn::~RedisConn() { redisReaderFree(reader_); }

// The mark is never cleared: after a partial round trip, late replies would be matched to the
// wrong commands.
Error RedisConn::fail(Error err) {
  broken_ = true;
  return err;
}

Error RedisConn::wait(const Context& ctx, short events, std::optional<Clock::time_point> deadline) {
  if (auto ctx_deadline = ctx.Deadline()) {
    deadline = deadline ? std::min(*deadline, *ctx_deadline) : *ctx_deadline;
  }
  pollfd fds[2] = {{conn_->fd(), events, 0}, {ctx.WakeFd(), POLLIN, 0}};
  for (;;) {
    if (Error err = ctx.Err()) return fail(err);
    // The poll timeout is worked out anew from the fixed deadline on each pass, so signals cannot
    // stretch the wait. The context is checked again afterwards so that a cancellation is reported
    // ahead of readiness or a timeout.
    int n = ::poll(fds, 2, net::PollTimeoutMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Errorf("poll: {}", reason(errno)));
    if (Error err = ctx.Err()) return fail(err);
    if (fds[0].revents != 0) return Error();
    if (n == 0 || (deadline && Clock::now() >= *deadline)) {
      return fail(Error::Make<net::TimeoutError>());
    }
  }
}

Result<std::vector<Reply>> RedisConn::RoundTrip(const Context& ctx,
                                                std::span<const Command> commands) {
  received_ = false;
  if (broken_) return Fail(Error::Make<ConnectionError>("redis: connection is broken"));
  std::string out;
  for (const Command& cmd : commands) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& arg : cmd) {
      argv.push_back(arg.data());
      lens.push_back(arg.size());
    }
    char* buf = nullptr;
    long long len =
        redisFormatCommandArgv(&buf, static_cast<int>(argv.size()), argv.data(), lens.data());
    if (len < 0) return Fail(Error::New("redis: out of memory"));
    out.append(buf, static_cast<size_t>(len));
    redisFreeCommand(buf);
  }

  // One deadline covers the whole write, and a second one below covers all the replies; progress
  // extends neither.
  auto write_deadline = deadlineAfter(write_timeout_);
  std::string_view pending = out;
  while (!pending.empty()) {
    ssize_t n = ::send(conn_->fd(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      pending.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error err = wait(ctx, POLLOUT, write_deadline)) return Fail(err);
    } else if (errno != EINTR) {
      return Fail(fail(Error::Make<ConnectionError>(fmt::format("write: {}", reason(errno)))));
    }
  }

  std::vector<Reply> replies;
  auto read_deadline = deadlineAfter(read_timeout_);
  while (replies.size() < commands.size()) {
    void* reply = nullptr;
    // Replies already buffered are taken before the socket is read; a null reply with REDIS_OK
    // means that the parser needs more bytes.
    if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
      return Fail(fail(
          Error::Make<ConnectionError>(fmt::format("redis: protocol error: {}", reader_->errstr))));
    }
    if (reply != nullptr) {
      replies.emplace_back(static_cast<redisReply*>(reply));
      continue;
    }
    char buf[16 * 1024];
    ssize_t n = ::recv(conn_->fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      received_ = true;
      redisReaderFeed(reader_, buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return Fail(fail(Error::Make<ConnectionError>("redis: server closed the connection")));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error err = wait(ctx, POLLIN, read_deadline)) return Fail(err);
    } else if (errno != EINTR) {
      return Fail(fail(Error::Make<ConnectionError>(fmt::format("read: {}", reason(errno)))));
    }
  }
  return replies;
}

Result<std::unique_ptr<RedisConn>> RedisPool::Get(const Context& ctx, bool& reused,
                                                  bool& dial_failed) {
  reused = dial_failed = false;
  {
    MutexLock lock(mu_);
    auto ready = [&]() TAVRO_REQUIRES(mu_) {
      return closed_ || !idle_.empty() || open_ < settings_.pool_size;
    };
    if (!ready()) {
      // Waiting for a free slot is bounded by the read timeout plus one second.
      Duration pool_timeout = settings_.read_timeout >= Duration::zero()
                                  ? settings_.read_timeout + std::chrono::seconds(1)
                                  : Duration(std::chrono::hours(24 * 365));
      auto [wait_ctx, cancel] = WithTimeout(ctx, pool_timeout);
      Error err = wait_ctx.Wait(lock.Native(), cv_, ready);
      cancel();
      if (err && !closed_) {
        if (Error ctx_err = ctx.Err()) return Fail(ctx_err);
        return Fail(Error::New("redis: connection pool timeout"));
      }
    }
    if (closed_) return Fail(Error::New("redis: client is closed"));
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      reused = true;
      return conn;
    }
    // The slot is taken before the lock is dropped, so that dialling needs no lock and cannot push
    // the pool over its size; a failed dial gives it back and wakes one waiter.
    ++open_;
  }
  auto conn = RedisConn::Dial(ctx, settings_);
  if (!conn) {
    dial_failed = true;
    MutexLock lock(mu_);
    --open_;
    cv_.notify_one();
  }
  return conn;
}

void RedisPool::Put(std::unique_ptr<RedisConn> conn) {
  MutexLock lock(mu_);
  if (conn->broken() || closed_) {
    --open_;
    lock.Unlock();
    conn.reset();
  } else {
    idle_.push_back(std::move(conn));
  }
  cv_.notify_one();
}

void RedisPool::Warm(const Context& ctx, int count) {
  for (;;) {
    {
      MutexLock lock(mu_);
      if (closed_ || static_cast<int>(idle_.size()) >= count || open_ >= settings_.pool_size) {
        return;
      }
      ++open_;
    }
    auto conn = RedisConn::Dial(ctx, settings_);
    MutexLock lock(mu_);
    if (!conn || closed_) {
      --open_;
      return;
    }
    idle_.push_back(std::move(*conn));
  }
}

bool RedisPool::Close() {
  std::vector<std::unique_ptr<RedisConn>> idle;
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    // With five open and three idle, open_ drops to two, the borrowed ones, which Put later counts
    // off. The swapped-out vector is destroyed after the lock is released.
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
  }
  cv_.notify_all();
  return true;
}

}  // namespace tavro::cache
