// Key-value cache with expiry and counters, in the process or on a Redis server.
//
// Keys are texts. Values are JSON values (nlohmann::json, declared here only: code that makes
// or reads values includes <nlohmann/json.hpp>); a byte list is held as a JSON binary value.
// A miss is an empty optional and no error, which callers tell apart from a failure. Every
// operation but Close runs under the caller's context.
//
// In the process (NewMemory) values are kept as given and one lock serialises everything;
// an expired entry counts as absent and is removed when met. On Redis (NewRedis) Set stores
// the JSON text of the value, SetBytes the bytes as given; Get decodes the stored text as
// JSON with every number as a double, and a stored null as no value. The Redis cache logs
// through a logger of its own and counts its reads in tavro_cache_requests_total
// (result "hit", "miss" or "error"). Neither form logs a value or the Redis password.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "pkg/utils/logger.h"

namespace tavro::cache {

using Value = nlohmann::json;

class Cache {
 public:
  virtual ~Cache() = default;

  virtual Result<std::optional<Value>> Get(const Context& ctx, std::string_view key) = 0;
  // The bytes under key; in the process only a value stored as bytes counts.
  virtual Result<std::optional<std::string>> GetBytes(const Context& ctx, std::string_view key) = 0;
  // A ttl above zero makes the entry end after it; zero or less keeps it until replaced.
  virtual Error Set(const Context& ctx, std::string_view key, const Value& value, Duration ttl) = 0;
  virtual Error SetBytes(const Context& ctx, std::string_view key, std::string_view bytes,
                         Duration ttl) = 0;
  // A missing key is success.
  virtual Error Delete(const Context& ctx, std::string_view key) = 0;
  // Removes every key matching the glob pattern (all keys for ""); in the process a no-op.
  virtual Error DeletePattern(const Context& ctx, std::string_view pattern) = 0;
  virtual Result<bool> Exists(const Context& ctx, std::string_view key) = 0;
  // Makes a live key end after ttl; zero or less ends it at once. A missing key is success.
  virtual Error Expire(const Context& ctx, std::string_view key, Duration ttl) = 0;
  // Adds 1 (or -1) to the integer under key and returns the sum; the entry keeps its expiry.
  virtual Result<int64_t> Incr(const Context& ctx, std::string_view key) = 0;
  virtual Result<int64_t> Decr(const Context& ctx, std::string_view key) = 0;
  virtual Error Ping(const Context& ctx) = 0;
  // Releases everything; the cache must not be used afterwards.
  virtual Error Close() = 0;
};

// An empty cache in the process. Cannot fail.
std::shared_ptr<Cache> NewMemory();
// The same with the clock that decides expiry replaced (for tests).
std::shared_ptr<Cache> NewMemory(std::function<Clock::time_point()> now);

// The Redis settings. A zero leaves the client's default: pool of 10 connections per CPU,
// no idle connections kept open ahead of use, 3 retries (a negative count disables them),
// dial timeout 5 s, read and write timeouts 3 s (a negative timeout disables it).
struct RedisOptions {
  std::string addr;  // "host:port"
  std::string password;
  int db = 0;
  int pool_size = 0;
  int min_idle_conns = 0;
  int max_retries = 0;
  Duration dial_timeout{0};
  Duration read_timeout{0};
  Duration write_timeout{0};
};

// Connects to Redis and checks it with a PING under a fresh 5-second deadline. Failure:
// "failed to connect to Redis: <cause>". `logger` replaces the cache's own logger (JSON on
// standard output at level info) for tests.
Result<std::shared_ptr<Cache>> NewRedis(const RedisOptions& options,
                                        std::shared_ptr<utils::Logger> logger = nullptr);

}  // namespace tavro::cache
