// Admission, counting and login throttling of IMAP connections, shared with LMTP AUTH.
//
// One ConnectionManager exists per process. The IMAP listeners ask CanAcceptConnection
// before handing a connection to the engine, register every admitted connection, report
// each transfer that moved data (UpdateActivity) and unregister the connection when it
// closes. IMAP LOGIN and LMTP AUTH share the failure records (through the
// lmtp::LoginRateLimiter contract): failures of both protocols add up, counted per address
// and per login name; a success through either clears that name's failures from that
// address only, so one valid account does not wipe the guesses made at another. A blocked
// address is also refused new IMAP connections.
//
// All state is under one reader-writer lock, the innermost lock of the system: while it is
// held the manager calls nothing but the logger. The clean-up thread (every 5 minutes)
// drops expired blocks and failures older than 30 minutes. The clock is injectable for tests.
//
// After a burst of closes the same thread hands the memory the closed connections freed back
// to the system (malloc_trim): the allocator keeps freed memory in the arenas of the threads
// that used it, and the server sets a high trim threshold so that the buffers of large
// messages are reused, so without it a thousand idle connections that closed left some
// 200 MB resident for good.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "internal/config/config.h"
#include "internal/lmtp/auth.h"
#include "pkg/utils/logger.h"

namespace tavro::imap {

// Wall-clock style time of the manager (steady: only differences matter).
using MgrClock = std::chrono::steady_clock;

// The client key of a remote address text: the IP alone for "host:port" / "[v6]:port"
// (an IPv4-mapped IPv6 address as dotted IPv4, no zone), the whole text when it has no port.
std::string extractIP(std::string_view remote_addr);

// A duration as hours, minutes and seconds rounded to the second ("16s", "4m59s", "5m0s",
// "1h0m0s", "0s").
std::string FormatSeconds(std::chrono::nanoseconds d);

// The time a connection has to log in when server.login_timeout is not set (zero); a
// negative setting means no limit.
inline constexpr std::chrono::minutes kDefaultLoginTimeout{2};
std::chrono::nanoseconds LoginTimeoutOf(const config::ServerConfig& server);

// A registered connection that the manager may end to make room for a new one.
class Evictable {
 public:
  virtual ~Evictable() = default;
  // Ends the connection soon; any thread, also after the connection ended.
  virtual void Evict() = 0;
};

class ConnectionManager : public lmtp::LoginRateLimiter {
 public:
  // Fixed limits of the throttling.
  static constexpr std::chrono::minutes kCleanupPeriod{5};
  static constexpr std::chrono::seconds kRateWindow{60};
  static constexpr int kRateLimitFailures = 5;
  static constexpr std::chrono::seconds kMaxThrottleWait{30};
  static constexpr std::chrono::minutes kBlockWindow{10};
  static constexpr int kBlockFailures = 10;
  // A trim follows this many closes, kTrimDelay after the last of them (the closing
  // connections free their memory just after they unregister) and at most kTrimMaxDelay
  // after the one that reached the count.
  static constexpr int64_t kTrimAfterCloses = 64;
  static constexpr std::chrono::seconds kTrimDelay{1};
  static constexpr std::chrono::seconds kTrimMaxDelay{5};
  static constexpr std::chrono::seconds kInFlightWait{30};
  static constexpr std::chrono::minutes kFailureMaxAge{30};
  static constexpr std::string_view kBlockReason = "too many failed login attempts";

  using NowFunc = std::function<MgrClock::time_point()>;

  // Starts the clean-up thread. `now` replaces the clock (tests); `start_cleanup` false runs
  // no clean-up thread (tests call Cleanup themselves).
  ConnectionManager(std::shared_ptr<utils::Logger> logger, config::ServerConfig server,
                    NowFunc now = nullptr, bool start_cleanup = true);
  ~ConnectionManager() override;
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Refusals: "IP temporarily blocked for %s (reason: %s)", "maximum connections (%d)
  // reached", "maximum connections per IP (%d) reached".
  Error CanAcceptConnection(std::string_view remote_addr) const;
  // Checks both limits again under the lock that records the connection, so two
  // connections racing through admission cannot both pass: "maximum connections reached",
  // "maximum connections per IP (%d) reached".
  // `evict`, when given, is what TakeEvictionVictim hands out for this connection.
  Error RegisterConnection(const std::string& conn_id, std::string_view remote_addr,
                           std::shared_ptr<Evictable> evict = nullptr);
  void UnregisterConnection(const std::string& conn_id);
  // The connection has logged in: it is never evicted, and no longer bound by the login
  // timeout.
  void MarkLoggedIn(const std::string& conn_id);
  bool LoggedIn(const std::string& conn_id) const;
  // When only the total limit refuses remote_addr: takes the oldest connection that has not
  // logged in (and can be evicted) off the books, so that its place is free, and gives it
  // to the caller to evict. Null when another limit refuses, or there is no such connection.
  std::shared_ptr<Evictable> TakeEvictionVictim(std::string_view remote_addr);
  void UpdateActivity(const std::string& conn_id);

  // lmtp::LoginRateLimiter. The limits below hold for the failures from one address and,
  // alike, for the failures at one login name from any address; the name is counted as
  // given, whether an account has it or not, so a refusal tells nothing of the account.
  // Refusals: "too many failed login attempts, try again in %s", "rate limit exceeded, try
  // again in %s". An admitted attempt stays in flight until it
  // is recorded, reset or abandoned, and counts as a failure meanwhile. An attempt that only
  // the attempts in flight would refuse waits (at most kInFlightWait) for them to end and is
  // then judged again: logins in parallel are checked one after the other once they reach
  // the limit, so parallel guesses get no more checks than sequential ones, and parallel
  // logins that succeed (a client opening several connections) all get in.
  Error CheckLoginRate(std::string_view remote_addr, std::string_view username) override;
  void RecordLoginFailure(std::string_view remote_addr, std::string_view username) override;
  void ResetLoginRate(std::string_view remote_addr, std::string_view username) override;
  void AbandonLoginAttempt(std::string_view remote_addr) override;

  // Identifiers of connections without a transfer for more than `threshold` (none for a
  // threshold of zero or less), in no particular order.
  std::vector<std::string> GetIdleConnections(std::chrono::nanoseconds threshold) const;
  void UpdateServerConfig(const config::ServerConfig& server);
  config::ServerConfig serverConfig() const;
  // "total_connections", "unique_ips", "failed_login_ips", "blocked_ips",
  // "max_connections", "max_per_ip".
  std::map<std::string, int64_t> GetStats() const;
  // One clean-up pass (what the clean-up thread runs every 5 minutes).
  void Cleanup();
  // Stops the clean-up thread and forgets every record; the manager stays usable.
  void Close();

 private:
  struct ConnectionInfo {
    std::string id;
    std::string addr;
    std::string ip;
    MgrClock::time_point start_time;
    MgrClock::time_point last_activity;
    bool logged_in = false;
    std::shared_ptr<Evictable> evict;
  };
  // The failures of one address (each with the login name tried) or of one login name
  // (each with the address it came from).
  struct LoginAttempts {
    struct Failure {
      MgrClock::time_point at;
      std::string from;  // the login name for an address, the address for a login name
    };
    int64_t count = 0;
    MgrClock::time_point first_attempt;
    MgrClock::time_point last_attempt;
    std::vector<Failure> attempts;  // oldest first
    // Keeps the failures `keep` accepts and sets the count and times from them; false when
    // none is left.
    template <class Pred>
    bool Retain(Pred keep);
  };
  struct BlockInfo {
    std::string reason;
    MgrClock::time_point blocked_at;
    MgrClock::time_point blocked_until;
    int64_t attempts = 0;
  };

  MgrClock::time_point now() const { return now_ ? now_() : MgrClock::now(); }
  void cleanupLoop();
  // Counts a close and asks the clean-up thread for a trim once enough closed.
  void noteClose();
  void endAttemptLocked(const std::string& ip) TAVRO_REQUIRES(mu_);
  struct Recorded {
    int64_t count;                                  // failures on record
    std::optional<std::chrono::nanoseconds> block;  // set when this failure blocked the key
  };
  // One failure more on `records[key]`; blocks the key in `blocks` when it reaches the block
  // count.
  Recorded recordFailureLocked(std::map<std::string, LoginAttempts>& records,
                               std::map<std::string, BlockInfo>& blocks, const std::string& key,
                               const std::string& from, MgrClock::time_point t) TAVRO_REQUIRES(mu_);
  static std::chrono::nanoseconds blockDuration(int64_t failures);

  config::ServerConfig config_;
  std::shared_ptr<utils::Logger> logger_;
  NowFunc now_;

  mutable SharedMutex mu_;
  std::map<std::string, ConnectionInfo> connections_ TAVRO_GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>> ip_connections_ TAVRO_GUARDED_BY(mu_);
  std::map<std::string, LoginAttempts> failed_login_attempts_ TAVRO_GUARDED_BY(mu_);  // by IP
  std::map<std::string, BlockInfo> blocked_ips_ TAVRO_GUARDED_BY(mu_);
  std::map<std::string, LoginAttempts> failed_name_attempts_ TAVRO_GUARDED_BY(mu_);  // by name
  std::map<std::string, BlockInfo> blocked_names_ TAVRO_GUARDED_BY(mu_);
  // Admitted login attempts not yet ended.
  std::map<std::string, int64_t> in_flight_ TAVRO_GUARDED_BY(mu_);
  std::condition_variable_any attempt_ended_;  // an attempt in flight ended (under mu_)

  Mutex stop_mu_;
  std::condition_variable_any stop_cv_;
  bool stopped_ TAVRO_GUARDED_BY(stop_mu_) = false;
  // Closes since the last trim, when the next one was asked for and when it is due.
  int64_t closes_since_trim_ TAVRO_GUARDED_BY(stop_mu_) = 0;
  std::optional<std::chrono::steady_clock::time_point> trim_asked_ TAVRO_GUARDED_BY(stop_mu_),
      trim_at_ TAVRO_GUARDED_BY(stop_mu_);
  std::thread cleanup_;
};

}  // namespace tavro::imap
