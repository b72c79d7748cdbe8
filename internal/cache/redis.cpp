/*
 * Implements the cache on a Redis server. Each operation builds one or more commands and sends
 * them through run or runAll to exec, which borrows a pooled connection, makes the round trip and
 * decides on retries. On the way back error replies become failures, and read, write and integer
 * turn the rest into results with the operation's name in front of the cause. NewRedis fills in
 * the settings and hands out the cache only after a first PING has been answered.
 */
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/cache/cache.h"
#include "internal/cache/redis_conn.h"
#include "pkg/utils/metrics.h"

namespace tavro::cache {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kSlowOperation = milliseconds(100);
constexpr Duration kMinRetryBackoff = milliseconds(8);
constexpr Duration kMaxRetryBackoff = milliseconds(512);

RedisSettings withDefaults(const RedisOptions& o) {
  // Only an exact zero takes the default; a negative duration passes through and keeps its meaning
  // of no timeout.
  auto or_default = [](Duration d, Duration def) { return d == Duration::zero() ? def : d; };
  RedisSettings s;
  s.addr = o.addr;
  s.password = o.password;
  s.db = o.db;
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1: 8
  // processors give 80 connections, an unknown number gives 10.
  s.pool_size = o.pool_size > 0
                    ? o.pool_size
                    : 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  s.min_idle_conns = std::max(0, o.min_idle_conns);
  // 0 gives 3 retries and -1 gives 0, so exec can use the number as it stands.
  s.max_retries = o.max_retries == 0 ? 3 : std::max(0, o.max_retries);
  s.dial_timeout = or_default(o.dial_timeout, seconds(5));
  s.read_timeout = or_default(o.read_timeout, seconds(3));
  s.write_timeout = or_default(o.write_timeout, seconds(3));
  return s;
}

// Every number becomes a double, as a generic JSON decoder gives them.
void numbersToDouble(Value& v) {
  if (v.is_number()) {
    // A double holds whole numbers exactly only up to 2^53, so a larger integer may come back
    // rounded.
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& child : v) numbersToDouble(child);
  }
}

template <class T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Cuts off the fraction: 2.5 s gives "2". Callers must deal with durations below one second
// themselves, which would give "0".
std::string seconds_text(Duration d) { return std::to_string(duration_cast<seconds>(d).count()); }

class redisCache : public Cache {
 public:
  redisCache(RedisSettings settings, std::shared_ptr<utils::Logger> logger)
      : pool_(std::move(settings)), logger_(std::move(logger)) {}

  Result<std::optional<Value>> Get(const Context& ctx, std::string_view key) override {
    // Declared first so that its destructor runs on every return and the time includes decoding.
    SlowLog slow(*logger_, "Slow Redis GET operation", key);
    auto text = read(ctx, key);
    if (!text) return Fail(text.error());
    if (!*text) return std::optional<Value>();
    Value value;
    try {
      value = Value::parse(**text);
    } catch (const Value::exception& e) {
      return Fail(Wrap(Error::New(e.what()), "failed to unmarshal cached value"));
    }
    // Counted only once the text has been decoded, and before the null check: a stored null is a
    // hit although the caller gets no value.
    count("hit");
    if (value.is_null()) return std::optional<Value>();
    numbersToDouble(value);
    return std::optional<Value>(std::move(value));
  }

  Result<std::optional<std::string>> GetBytes(const Context& ctx, std::string_view key) override {
    SlowLog slow(*logger_, "Slow Redis GET operation", key);
    auto bytes = read(ctx, key);
    // read has already counted a miss or a failure, so only a found value is counted here.
    if (bytes && *bytes) count("hit");
    return bytes;
  }

  Error Set(const Context& ctx, std::string_view key, const Value& value, Duration ttl) override {
    SlowLog slow(*logger_, "Slow Redis SET operation", key);
    std::string text;
    try {
      // Writes compact JSON. Invalid UTF-8 in a string is replaced by U+FFFD; with the default
      // handler dump would throw on it.
      text = value.dump(-1, ' ', false, Value::error_handler_t::replace);
    } catch (const Value::exception& e) {
      return Wrap(Error::New(e.what()), "failed to marshal value");
    }
    return write(ctx, key, text, ttl);
  }

  Error SetBytes(const Context& ctx, std::string_view key, std::string_view bytes,
                 Duration ttl) override {
    SlowLog slow(*logger_, "Slow Redis SET operation", key);
    return write(ctx, key, bytes, ttl);
  }

  Error Delete(const Context& ctx, std::string_view key) override {
    // The reply holds the number of keys removed; it is not looked at, which makes a missing key a
    // success.
    return Wrap(errorOf(run(ctx, {"del", std::string(key)})), "redis delete failed");
  }

  // Walks the keyspace with SCAN and deletes each page before asking for the next. A failure
  // midway leaves the earlier pages deleted. Keys written during the walk may be missed, as SCAN
  // promises only those present throughout.
  Error DeletePattern(const Context& ctx, std::string_view pattern) override {
    std::string cursor = "0";
    int64_t deleted = 0;
    do {
      Command scan{"scan", cursor};
      // Without a MATCH the scan returns every key of the selected database.
      if (!pattern.empty()) scan.insert(scan.end(), {"match", std::string(pattern)});
      scan.insert(scan.end(), {"count", "100"});
      auto page = run(ctx, scan);
      if (!page) return Wrap(page.error(), "redis scan failed");
      const redisReply& r = **page;
      // The shape is checked before the elements are used: a cursor text followed by an array of
      // keys.
      if (r.type != REDIS_REPLY_ARRAY || r.elements != 2 ||
          r.element[0]->type != REDIS_REPLY_STRING || r.element[1]->type != REDIS_REPLY_ARRAY) {
        return Wrap(Error::New("redis: unexpected reply to scan"), "redis scan failed");
      }
      // Copied out because r points into page, which ends with this round of the loop.
      cursor.assign(r.element[0]->str, r.element[0]->len);
      const redisReply& keys = *r.element[1];
      // A page may be empty while the scan is still going on, so only a returned cursor of "0"
      // ends the loop.
      if (keys.elements > 0) {
        std::vector<Command> dels;
        dels.reserve(keys.elements);
        for (size_t i = 0; i < keys.elements; ++i) {
          dels.push_back({"del", std::string(keys.element[i]->str, keys.element[i]->len)});
        }
        if (Error err = runAll(ctx, dels)) return Wrap(err, "redis pipeline delete failed");
        // Counts keys as listed; SCAN may return a key twice, so the logged number can exceed the
        // keys removed.
        deleted += static_cast<int64_t>(keys.elements);
      }
    } while (cursor != "0");
    logger_->Debug("Deleted keys matching pattern",
                   {utils::F("pattern", pattern), utils::F("deleted", deleted)});
    return Error();
  }

  Result<bool> Exists(const Context& ctx, std::string_view key) override {
    auto n = integer(ctx, {"exists", std::string(key)}, "redis exists failed");
    if (!n) return Fail(n.error());
    return *n > 0;
  }

  Error Expire(const Context& ctx, std::string_view key, Duration ttl) override {
    // EXPIRE takes whole seconds: 300 ms would be cut to 0 and delete the key at once, so it is
    // raised to 1 s. Zero and negative values pass on, and Redis then removes the key.
    Duration whole = ttl > Duration::zero() && ttl < seconds(1) ? seconds(1) : ttl;
    // EXPIRE answers 0 for a missing key; the number is dropped, so that counts as success.
    return errorOf(
        integer(ctx, {"expire", std::string(key), seconds_text(whole)}, "redis expire failed"));
  }

  Result<int64_t> Incr(const Context& ctx, std::string_view key) override {
    // Unlike the in-process cache, Redis refuses to count on a value that is no integer, and its
    // error reply is returned.
    return integer(ctx, {"incr", std::string(key)}, "redis incr failed");
  }
  Result<int64_t> Decr(const Context& ctx, std::string_view key) override {
    return integer(ctx, {"decr", std::string(key)}, "redis decr failed");
  }

  Error Ping(const Context& ctx) override {
    return Wrap(errorOf(run(ctx, {"ping"})), "redis ping failed");
  }

  Error Close() override {
    // A pool that reports false was closed before, so a second Close returns an error.
    if (!pool_.Close()) {
      return Wrap(Error::New("redis: client is closed"), "failed to close Redis client");
    }
    logger_->Info("Redis cache connection closed");
    return Error();
  }

  // The first PING of NewRedis, and the idle connections it keeps open after it.
  Error Start(const Context& ctx) {
    auto pong = run(ctx, {"ping"});
    if (!pong) return pong.error();
    // Idle connections are opened only after the server has answered the PING.
    pool_.Warm(ctx, pool_.settings().min_idle_conns);
    return Error();
  }

  utils::Logger& logger() { return *logger_; }

 private:
  // Warns on the way out of an operation that took longer than it should.
  class SlowLog {
   public:
    SlowLog(utils::Logger& logger, const char* msg, std::string_view key)
        : logger_(logger), msg_(msg), key_(key), start_(Clock::now()) {}
    ~SlowLog() {
      Duration took = Clock::now() - start_;
      if (took > kSlowOperation) {
        logger_.Warn(msg_, {utils::F("key", key_),
                            utils::F("duration", std::chrono::duration<double>(took).count())});
      }
    }

   private:
    utils::Logger& logger_;
    const char* msg_;
    std::string_view key_;
    Clock::time_point start_;
  };

  void count(const char* result) {
    utils::CacheRequestsTotal().Add({{"result", result}}).Increment();
  }

  // The stored bytes of key, counting misses and failures (hits are the caller's to count,
  // after decoding).
  Result<std::optional<std::string>> read(const Context& ctx, std::string_view key) {
    auto reply = run(ctx, {"get", std::string(key)});
    // NIL means there is no such key; an empty stored text arrives as a string of length 0 and is
    // a found value.
    if (reply && (*reply)->type == REDIS_REPLY_NIL) {
      count("miss");
      return std::optional<std::string>();
    }
    if (reply && (*reply)->type != REDIS_REPLY_STRING) {
      // Turned into a failure here so that the block below counts and wraps both kinds of error in
      // one place.
      reply = Fail(Error::New("redis: unexpected reply to get"));
    }
    if (!reply) {
      count("error");
      return Fail(Wrap(reply.error(), "redis get failed"));
    }
    // The length is passed because the bytes may contain zeros.
    return std::optional<std::string>(std::in_place, (*reply)->str, (*reply)->len);
  }

  Error write(const Context& ctx, std::string_view key, std::string_view data, Duration ttl) {
    Command cmd{"set", std::string(key), std::string(data)};
    if (ttl > Duration::zero()) {
      // Whole seconds go out as EX, others as PX in milliseconds: 2 s gives "ex 2", 1500 ms gives
      // "px 1500". A ttl below 1 ms is raised to 1, since Redis rejects an expiry of 0. Without
      // either option SET also clears an expiry the key had.
      if (ttl % seconds(1) == Duration::zero()) {
        cmd.insert(cmd.end(), {"ex", seconds_text(ttl)});
      } else {
        auto ms = std::max<int64_t>(1, duration_cast<milliseconds>(ttl).count());
        cmd.insert(cmd.end(), {"px", std::to_string(ms)});
      }
    }
    return Wrap(errorOf(run(ctx, cmd)), "redis set failed");
  }

  Result<int64_t> integer(const Context& ctx, Command cmd, const char* context) {
    auto reply = run(ctx, std::move(cmd));
    if (reply && (*reply)->type != REDIS_REPLY_INTEGER) {
      reply = Fail(Error::New("redis: unexpected reply"));
    }
    if (!reply) return Fail(Wrap(reply.error(), context));
    return static_cast<int64_t>((*reply)->integer);
  }

  // One command; an error reply becomes a failure.
  Result<Reply> run(const Context& ctx, Command cmd) {
    // The span refers to the local cmd, which lives until exec has returned.
    auto replies = exec(ctx, std::span<const Command>(&cmd, 1));
    if (!replies) return Fail(replies.error());
    Reply reply = std::move(replies->front());
    if (reply->type == REDIS_REPLY_ERROR) return Fail(ReplyError(*reply));
    return reply;
  }

  // Several commands in one pipeline; the first error reply becomes the failure.
  Error runAll(const Context& ctx, const std::vector<Command>& cmds) {
    auto replies = exec(ctx, cmds);
    if (!replies) return replies.error();
    for (const Reply& r : *replies) {
      if (r->type == REDIS_REPLY_ERROR) return ReplyError(*r);
    }
    return Error();
  }

  // Runs a pipeline on a pooled connection. A failed connection attempt, or a connection
  // that failed while it sat idle in the pool (the server closed it) before any reply
  // arrived, is retried with a growing pause; nothing else is, so a command is never run
  // twice by a retry after the server answered.
  Result<std::vector<Reply>> exec(const Context& ctx, std::span<const Command> cmds) {
    // A context that has already ended stops the command before a connection is taken.
    if (Error err = ctx.Err()) return Fail(err);
    const int retries = pool_.settings().max_retries;
    Error last;
    // The first try is not a retry, so 3 retries make up to 4 attempts.
    for (int attempt = 0; attempt <= retries; ++attempt) {
      if (attempt > 0) {
        // The pause doubles from 8 ms: 8, 16, 32 and so on. The shift stops at 6, where 8 * 64
        // reaches the 512 ms limit, so a large retry count cannot overflow it.
        Duration pause =
            std::min(kMaxRetryBackoff, kMinRetryBackoff * (1 << std::min(attempt - 1, 6)));
        if (Error err = ctx.Sleep(pause)) return Fail(err);
      }
      bool reused = false, dial_failed = false;
      auto conn = pool_.Get(ctx, reused, dial_failed);
      if (!conn) {
        last = conn.error();
        // Only a failed dial is worth another try; other failures to get a connection, or an ended
        // context, are final.
        if (dial_failed && !ctx.Err()) continue;
        return Fail(last);
      }
      auto replies = (*conn)->RoundTrip(ctx, cmds);
      // Worked out before Put, which takes the connection away. All four conditions are needed: on
      // a new connection, or after some reply bytes, the server may have run the commands.
      bool stale =
          reused && !(*conn)->received() && !replies && replies.error().Is<ConnectionError>();
      // The connection goes back on success and failure alike, before the returns below, so none
      // of them can leak it.
      pool_.Put(std::move(*conn));
      if (replies) return replies;
      last = replies.error();
      if (!stale || ctx.Err()) return Fail(last);
    }
    return Fail(last);
  }

  RedisPool pool_;
  const std::shared_ptr<utils::Logger> logger_;
};

}  // namespace

Result<std::shared_ptr<Cache>> NewRedis(const RedisOptions& options,
                                        std::shared_ptr<utils::Logger> logger) {
  RedisSettings settings = withDefaults(options);
  if (!logger) logger = utils::ProcessLogger();
  auto cache = std::make_shared<redisCache>(settings, std::move(logger));
  // The limit covers the whole start, retries and their pauses included, whatever the dial timeout
  // and retry count are.
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(5));
  Error err = cache->Start(ctx);
  cancel();
  // On failure the only reference to the cache is dropped here, and its pool goes with it.
  if (err) return Fail(Wrap(err, "failed to connect to Redis"));
  cache->logger().Info("Redis cache initialized",
                       {utils::F("addr", settings.addr), utils::F("db", settings.db)});
  return std::shared_ptr<Cache>(std::move(cache));
}

}  // namespace tavro::cache
