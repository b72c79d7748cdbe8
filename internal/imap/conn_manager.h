// Admission, counting and login throttling of IMAP connections, shared with LMTP AUTH.
//
// One ConnectionManager exists per process. The IMAP listeners ask CanAcceptConnection
// before handing a connection to the engine, register every admitted connection, report
// each transfer that moved data (UpdateActivity) and unregister the connection when it
// closes. IMAP LOGIN and LMTP AUTH share the failure records (through the
// lmtp::LoginRateLimiter contract), keyed by address and by account (every login name of one
// account counts as one):
//  - a failure is answered after a delay that grows with the recent failures of its
//    address and of its account;
//  - an account takes at most kNameGuesses checked guesses per kRateWindow from the
//    addresses that have not logged in to it before, all together; an address that has
//    (a "known" address) is never refused for its account's failures;
//  - an address is blocked only for failures at several accounts (spraying); a blocked
//    address is refused every login and new IMAP connections;
//  - a success clears that account's failures from that address only.
// Logged-in sessions are counted per account and limited (SessionsPerUserLimit).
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
#include <utility>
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

// Logged-in sessions one account may hold at once: server.max_sessions_per_user (zero or
// less: kDefaultSessionsPerUser), never more than kMaxSessionsPerUser nor half of
// max_connections (when that is set), and at least one.
inline constexpr int64_t kDefaultSessionsPerUser = 50;
inline constexpr int64_t kMaxSessionsPerUser = 200;
int64_t SessionsPerUserLimit(const config::ServerConfig& server);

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
  // Checked guesses per kRateWindow at one account from the addresses not known for it.
  static constexpr int kNameGuesses = 5;
  static constexpr std::chrono::minutes kBlockWindow{10};
  // An address is blocked at kBlockFailures failures within kBlockWindow that name at least
  // kBlockAccounts accounts.
  static constexpr int kBlockFailures = 10;
  static constexpr int kBlockAccounts = 3;
  // The delay before a failure is answered: none for the first kFreeFailures failures
  // within kBlockWindow of the address and of the account, then 1 s doubling up to
  // kMaxFailureDelay.
  static constexpr int kFreeFailures = 2;
  static constexpr std::chrono::seconds kMaxFailureDelay{8};
  // An address that logged in to an account stays known for it this long (at most
  // kKnownPerAccount addresses per account, the newest).
  static constexpr std::chrono::hours kKnownAge{24 * 30};
  static constexpr size_t kKnownPerAccount = 16;
  // A connection this young is evicted only when every candidate is as young.
  static constexpr std::chrono::seconds kEvictionGrace{10};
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
  // The connection has logged in to `account`: it is never evicted, no longer bound by the
  // login timeout, and holds one of the account's session places until it unregisters.
  // Refused, with nothing changed, when the account holds SessionsPerUserLimit sessions:
  // "too many sessions for this user (limit %d)". A connection not on the books (evicted)
  // is not counted.
  Error MarkLoggedIn(const std::string& conn_id, std::string_view account = {});
  bool LoggedIn(const std::string& conn_id) const;
  // Logged-in sessions (IMAP and LMTP) the account holds.
  int64_t UserSessions(std::string_view account) const;
  // When only the total limit refuses remote_addr: takes a connection that has not logged
  // in (and can be evicted) off the books, so that its place is free, and gives it to the
  // caller to evict. Connections past kEvictionGrace go before younger ones; among those,
  // one of the address holding the most connections not logged in, its oldest. Null when
  // another limit refuses, or there is no such connection.
  std::shared_ptr<Evictable> TakeEvictionVictim(std::string_view remote_addr);
  void UpdateActivity(const std::string& conn_id);

  // lmtp::LoginRateLimiter. A name no account has is counted as an account of its own, so
  // a refusal tells nothing of the account. Refusals: "too many failed login attempts, try
  // again in %s" (the address is blocked), "rate limit exceeded, try again in %s" (the
  // account's guesses from addresses not known for it are spent). An admitted attempt from
  // an address not known for the account holds one of those guesses while in flight (it is
  // no failure of the address); an attempt that only the attempts in flight would refuse
  // waits (at most kInFlightWait) for them to end and is then judged again, so parallel
  // guesses get no more checks than sequential ones, and parallel logins that succeed all
  // get in.
  Error CheckLoginRate(std::string_view remote_addr, std::string_view account) override;
  std::chrono::nanoseconds RecordLoginFailure(std::string_view remote_addr,
                                              std::string_view account) override;
  void ResetLoginRate(std::string_view remote_addr, std::string_view account) override;
  void AbandonLoginAttempt(std::string_view remote_addr, std::string_view account) override;
  // A session place for an LMTP AUTH: counted with the account's IMAP sessions.
  Error AcquireUserSession(std::string_view account) override;
  void ReleaseUserSession(std::string_view account) override;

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
    std::string account;  // set once logged in
  };
  // The failures of one address (each with the login name tried) or of one login name
  // (each with the address it came from).
  struct LoginAttempts {
    struct Failure {
      MgrClock::time_point at;
      std::string from;    // the account for an address, the address for an account
      bool known = false;  // for an account: `from` was known for it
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
  void endAttemptLocked(const std::string& ip, const std::string& account) TAVRO_REQUIRES(mu_);
  bool knownLocked(const std::string& ip, const std::string& account, MgrClock::time_point t) const
      TAVRO_REQUIRES(mu_);
  // Whether the address's failures within kBlockWindow make a block.
  bool blockDueLocked(const std::string& ip, MgrClock::time_point t) const TAVRO_REQUIRES(mu_);
  Error takeSessionLocked(const std::string& account) TAVRO_REQUIRES(mu_);
  void releaseSessionLocked(const std::string& account) TAVRO_REQUIRES(mu_);
  static std::chrono::nanoseconds blockDuration(int64_t failures);

  config::ServerConfig config_;
  std::shared_ptr<utils::Logger> logger_;
  NowFunc now_;

  mutable SharedMutex mu_;
  std::map<std::string, ConnectionInfo> connections_ TAVRO_GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>> ip_connections_ TAVRO_GUARDED_BY(mu_);
  std::map<std::string, LoginAttempts> failed_login_attempts_ TAVRO_GUARDED_BY(mu_);  // by IP
  std::map<std::string, BlockInfo> blocked_ips_ TAVRO_GUARDED_BY(mu_);
  // By account.
  std::map<std::string, LoginAttempts> failed_name_attempts_ TAVRO_GUARDED_BY(mu_);
  // Per account, the addresses that logged in to it and when they last did.
  std::map<std::string, std::map<std::string, MgrClock::time_point>> known_ TAVRO_GUARDED_BY(mu_);
  // Admitted attempts not yet ended from addresses not known for the account, by account
  // and by (address, account).
  std::map<std::string, int64_t> in_flight_ TAVRO_GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, int64_t> in_flight_from_ TAVRO_GUARDED_BY(mu_);
  // Logged-in sessions by account.
  std::map<std::string, int64_t> user_sessions_ TAVRO_GUARDED_BY(mu_);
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
