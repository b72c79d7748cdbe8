// One Redis connection and the pool that shares them between threads.
//
// A connection runs pipelined round trips over its socket (the protocol parser is hiredis's
// reader; the socket I/O is our own, never raising SIGPIPE), waiting with poll()
// so that the caller's context (cancellation and deadline) and the read and write timeouts
// bound every wait. A connection whose round trip failed below the protocol (I/O error,
// timeout, cancellation) is broken and never returned to the pool.
#pragma once

#include <hiredis/hiredis.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/thread_annotations.h"
#include "internal/cache/cache.h"

namespace tavro::cache {

// The Redis settings with the client's defaults filled in; a negative timeout means none.
using RedisSettings = RedisOptions;

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;
using Command = std::vector<std::string>;

// A failure of the connection itself (as opposed to an error reply).
class ConnectionError : public ErrorNode {
 public:
  explicit ConnectionError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class RedisConn {
 public:
  // Connects, authenticates and selects the database.
  static Result<std::unique_ptr<RedisConn>> Dial(const Context& ctx, const RedisSettings& s);
  ~RedisConn();
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;

  // Sends every command in one write and reads one reply for each, in order. Error replies
  // are returned as replies, not as failures.
  Result<std::vector<Reply>> RoundTrip(const Context& ctx, std::span<const Command> commands);

  bool broken() const { return broken_; }
  // Whether any byte of a reply arrived during the last round trip.
  bool received() const { return received_; }

 private:
  RedisConn(std::unique_ptr<net::Conn> conn, redisReader* reader, const RedisSettings& s)
      : conn_(std::move(conn)),
        reader_(reader),
        read_timeout_(s.read_timeout),
        write_timeout_(s.write_timeout) {}
  Error fail(Error err);
  Error wait(const Context& ctx, short events, std::optional<Clock::time_point> deadline);

  std::unique_ptr<net::Conn> conn_;
  redisReader* reader_;
  const Duration read_timeout_, write_timeout_;
  bool broken_ = false;
  bool received_ = false;
};

class RedisPool {
 public:
  explicit RedisPool(RedisSettings settings) : settings_(std::move(settings)) {}
  ~RedisPool() { Close(); }

  const RedisSettings& settings() const { return settings_; }

  // An idle connection (reused = true) or a new one, waiting for a free slot when the pool
  // is full. `dial_failed` tells a failed connection attempt from a failed wait.
  Result<std::unique_ptr<RedisConn>> Get(const Context& ctx, bool& reused, bool& dial_failed);
  // Returns a connection; broken ones are closed.
  void Put(std::unique_ptr<RedisConn> conn);
  // Opens connections until `count` are idle; failures are ignored.
  void Warm(const Context& ctx, int count);
  // Closes the idle connections; connections in use close when returned. False when the
  // pool was already closed.
  bool Close();

 private:
  const RedisSettings settings_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<RedisConn>> idle_ TAVRO_GUARDED_BY(mu_);
  int open_ TAVRO_GUARDED_BY(mu_) = 0;
  bool closed_ TAVRO_GUARDED_BY(mu_) = false;
};

// The text of an error reply.
Error ReplyError(const redisReply& reply);

}  // namespace tavro::cache
