/*
 * Keeps cache entries in a hash map behind one mutex, with expiry worked out on access. Reads,
 * Expire and the counters look a key up through live(), which drops an entry whose time has
 * passed, so they share one idea of what is present. Set overwrites without looking. Nothing
 * sweeps the map in the background: an expired entry stays in memory until its key is used again
 * or the cache is closed.
 */
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/thread_annotations.h"
#include "internal/cache/cache.h"

namespace tavro::cache {
namespace {

// A default entry holds a null value and no expiry, which is what add() starts a new counter from.
struct cacheEntry {
  Value value;
  std::optional<Clock::time_point> expiresAt;  // none: never ends
};

class memoryCache : public Cache {
 public:
  explicit memoryCache(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

  Result<std::optional<Value>> Get(const Context&, std::string_view key) override {
    MutexLock lock(mu_);
    cacheEntry* entry = live(key);
    if (entry == nullptr) return std::optional<Value>();
    // Copies the value while the lock is held; the pointer from live() must not be used after it
    // is released.
    return std::optional<Value>(entry->value);
  }

  Result<std::optional<std::string>> GetBytes(const Context&, std::string_view key) override {
    MutexLock lock(mu_);
    cacheEntry* entry = live(key);
    if (entry == nullptr || !entry->value.is_binary()) return std::optional<std::string>();
    const auto& bytes = entry->value.get_binary();
    return std::optional<std::string>(std::in_place, bytes.begin(), bytes.end());
  }

  Error Set(const Context&, std::string_view key, const Value& value, Duration ttl) override {
    MutexLock lock(mu_);
    cacheEntry entry{value, std::nullopt};
    // The end is fixed when the entry is stored; reading it later does not extend it.
    if (ttl > Duration::zero()) entry.expiresAt = now_() + ttl;
    data_.insert_or_assign(std::string(key), std::move(entry));
    return Error();
  }

  Error SetBytes(const Context& ctx, std::string_view key, std::string_view bytes,
                 Duration ttl) override {
    // Takes no lock here, because Set takes it.
    return Set(ctx, key, Value::binary(Value::binary_t::container_type(bytes.begin(), bytes.end())),
               ttl);
  }

  Error Delete(const Context&, std::string_view key) override {
    MutexLock lock(mu_);
    data_.erase(std::string(key));
    return Error();
  }

  Error DeletePattern(const Context&, std::string_view) override { return Error(); }

  Result<bool> Exists(const Context&, std::string_view key) override {
    MutexLock lock(mu_);
    // Even this check needs the lock for writing, since live() may erase the entry.
    return live(key) != nullptr;
  }

  Error Expire(const Context&, std::string_view key, Duration ttl) override {
    MutexLock lock(mu_);
    cacheEntry* entry = live(key);
    if (entry == nullptr) return Error();
    if (ttl <= Duration::zero()) {
      data_.erase(std::string(key));  // ends at once
    } else {
      entry->expiresAt = now_() + ttl;
    }
    return Error();
  }

  Result<int64_t> Incr(const Context&, std::string_view key) override { return add(key, 1); }
  Result<int64_t> Decr(const Context&, std::string_view key) override { return add(key, -1); }

  Error Ping(const Context&) override { return Error(); }

  Error Close() override {
    MutexLock lock(mu_);
    data_.clear();
    return Error();
  }

 private:
  // The entry under key when it has not expired; an expired one is removed.
  cacheEntry* live(std::string_view key) TAVRO_REQUIRES(mu_) {
    // The map is keyed by std::string without a lookup by view, so the key is copied.
    auto it = data_.find(std::string(key));
    if (it == data_.end()) return nullptr;
    // The comparison is strict: an entry stored at time 0 with a ttl of 10 s is still found at
    // exactly 10 s and gone one tick later.
    if (it->second.expiresAt && now_() > *it->second.expiresAt) {
      data_.erase(it);
      return nullptr;
    }
    return &it->second;
  }

  // The read, the sum and the store happen under one lock, so concurrent counts are not lost.
  int64_t add(std::string_view key, int64_t delta) {
    MutexLock lock(mu_);
    cacheEntry* entry = live(key);
    if (entry == nullptr) {
      entry = &data_.insert_or_assign(std::string(key), cacheEntry{}).first->second;
    }
    // Only a signed integer counts; anything else starts again from zero. The sum wraps
    // around like the 64-bit counter it is.
    int64_t current = entry->value.is_number_integer() && !entry->value.is_number_unsigned()
                          ? entry->value.get<int64_t>()
                          : 0;
    // The sum is made in unsigned arithmetic because signed overflow is undefined: the largest
    // int64_t plus 1 gives the smallest.
    int64_t sum =
        static_cast<int64_t>(static_cast<uint64_t>(current) + static_cast<uint64_t>(delta));
    // Only the value is replaced, so expiresAt stays as it was.
    entry->value = sum;
    return sum;
  }

  const std::function<Clock::time_point()> now_;
  Mutex mu_;
  std::unordered_map<std::string, cacheEntry> data_ TAVRO_GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<Cache> NewMemory() {
  return NewMemory([] { return Clock::now(); });
}

// now is called with the cache's lock held, so it must not call back into the cache.
std::shared_ptr<Cache> NewMemory(std::function<Clock::time_point()> now) {
  return std::make_shared<memoryCache>(std::move(now));
}

}  // namespace tavro::cache
