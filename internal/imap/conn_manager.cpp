/*
 * Decides which connections may exist and which logins may be tried, from tables of connections,
 * sessions, failures and blocks under one lock, mu_. A connection passes CanAcceptConnection, is
 * booked by RegisterConnection, may be marked logged in, and leaves through UnregisterConnection
 * or TakeEvictionVictim. A login attempt starts in CheckLoginRate and, once admitted, must be
 * ended by exactly one of RecordLoginFailure, ResetLoginRate or AbandonLoginAttempt, or its place
 * stays taken. A background thread expires old records and returns freed memory; its schedule has
 * a separate lock, stop_mu_, which is not held together with mu_.
 */
#include "internal/imap/conn_manager.h"

#include <arpa/inet.h>
#include <malloc.h>

#include <algorithm>
#include <tuple>

#include "base/net.h"

namespace tavro::imap {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string extractIP(std::string_view remote_addr) {
  auto hp = net::SplitHostPort(remote_addr);
  // Text that does not split into host and port becomes the key unchanged, so such a client is
  // still counted and throttled.
  if (!hp) return std::string(remote_addr);
  std::string host = hp->first;
  // inet_pton takes no zone suffix, so the zone must go before parsing; otherwise one client would
  // get a different key for each interface.
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);  // zone
  in6_addr v6{};
  // Parsing and printing again gives different spellings of one IPv6 address the same text, and so
  // the same counters. Dotted IPv4 and host names fail this parse and are returned as split.
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    char buf[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      in_addr v4{};
      // A mapped address carries its IPv4 part in the last 4 of its 16 bytes, already in network
      // order, as inet_ntop expects.
      std::memcpy(&v4, &v6.s6_addr[12], 4);
      if (inet_ntop(AF_INET, &v4, buf, sizeof buf)) return buf;
    }
    if (inet_ntop(AF_INET6, &v6, buf, sizeof buf)) return buf;
  }
  return host;
}

std::string FormatSeconds(nanoseconds d) {
  // Rounded to the nearest second, halves away from zero.
  int64_t ns = d.count();
  // Integer division truncates toward zero, so the half second must carry the sign of the value:
  // -1.5 s becomes -2.0 s and gives -2, while -0.4 s becomes -0.9 s and gives 0.
  int64_t s = (ns >= 0 ? ns + 500'000'000 : ns - 500'000'000) / 1'000'000'000;
  std::string out;
  if (s < 0) {
    out = "-";
    s = -s;
  }
  // For example 3725 s gives h = 1, m = 62 % 60 = 2 and sec = 5, printed as "1h2m5s". Lower units
  // are printed even when zero, so 299.6 s gives "5m0s".
  int64_t h = s / 3600, m = (s / 60) % 60, sec = s % 60;
  if (h > 0)
    return out + std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(sec) + "s";
  if (m > 0) return out + std::to_string(m) + "m" + std::to_string(sec) + "s";
  return out + std::to_string(sec) + "s";
}

nanoseconds LoginTimeoutOf(const config::ServerConfig& server) {
  if (server.LoginTimeout == nanoseconds::zero()) return kDefaultLoginTimeout;
  return server.LoginTimeout;
}

// With MaxSessionsPerUser 500 and MaxConnections 100 the limit goes 500, 200, 50. With
// MaxConnections 1 the half is 0, and the last step raises it to 1 so that an account can log in
// at all.
int64_t SessionsPerUserLimit(const config::ServerConfig& server) {
  int64_t limit =
      server.MaxSessionsPerUser > 0 ? server.MaxSessionsPerUser : kDefaultSessionsPerUser;
  limit = std::min(limit, kMaxSessionsPerUser);
  if (server.MaxConnections > 0) limit = std::min(limit, server.MaxConnections / 2);
  return std::max<int64_t>(limit, 1);
}

ConnectionManager::ConnectionManager(std::shared_ptr<utils::Logger> logger,
                                     config::ServerConfig server, NowFunc now, bool start_cleanup)
    : config_(std::move(server)), logger_(std::move(logger)), now_(std::move(now)) {
  // The thread starts in the body, when every member is built, because the loop uses the locks and
  // tables at once.
  if (start_cleanup) cleanup_ = std::thread([this] { cleanupLoop(); });
}

ConnectionManager::~ConnectionManager() {
  {
    // The flag changes under stop_mu_ so that the loop cannot test it, miss the notification and
    // then sleep until its next deadline.
    MutexLock lk(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
  // The thread uses this object, so it must have ended before the members go. Without a clean-up
  // thread there is nothing to join.
  if (cleanup_.joinable()) cleanup_.join();
}

// Holds stop_mu_ except while it trims or cleans. Both jobs may fall due in one wake-up, in which
// case the trim runs first.
void ConnectionManager::cleanupLoop() {
  using Steady = std::chrono::steady_clock;
  MutexLock lk(stop_mu_);
  auto next_cleanup = Steady::now() + kCleanupPeriod;
  for (;;) {
    // A trim asked for while waiting moves the wake-up forward.
    auto due = [&]() TAVRO_REQUIRES(stop_mu_) {
      return trim_at_ ? std::min(*trim_at_, next_cleanup) : next_cleanup;
    };
    // The deadline is worked out again after each wake-up, since noteClose may have set or moved
    // trim_at_ meanwhile; a spurious wake-up just waits again.
    for (auto d = due(); !stopped_ && Steady::now() < d; d = due())
      stop_cv_.wait_until(lk.Native(), d);
    if (stopped_) return;
    const auto t = Steady::now();
    if (trim_at_ && t >= *trim_at_) {
      // The request is cleared before the lock is dropped, so closes that arrive during
      // malloc_trim count towards the next trim instead of being wiped afterwards.
      trim_at_.reset();
      trim_asked_.reset();
      closes_since_trim_ = 0;
      lk.Unlock();
      malloc_trim(0);
      lk.Lock();
    }
    if (t < next_cleanup) continue;
    // Set before the pass runs, so a pass that throws is retried a full period later and not in a
    // tight loop.
    next_cleanup = t + kCleanupPeriod;
    // Cleanup takes mu_, and a pass may be long; releasing stop_mu_ first keeps noteClose and the
    // destructor from waiting for it.
    lk.Unlock();
    try {
      Cleanup();
    } catch (...) {  // NOLINT(bugprone-empty-catch): this thread has no one to hand a fault to
      // A fault in one pass must not end the process; the next pass tries again.
    }
    lk.Lock();
  }
}

void ConnectionManager::noteClose() {
  {
    MutexLock lk(stop_mu_);
    // The count runs since the last trim, however slowly the closes come. From the 64th on, each
    // further close gets past this line and may move the trim.
    if (++closes_since_trim_ < kTrimAfterCloses) return;
    // kTrimDelay after the last close of the burst, but no later than kTrimMaxDelay after
    // the close that reached the count, so that steady closing does not put it off.
    const auto t = std::chrono::steady_clock::now();
    if (!trim_asked_) trim_asked_ = t;
    // If the 64th close comes at 0 s, the trim is due at 1 s; a close at 0.5 s moves it to 1.5 s;
    // with closes going on, it stays at 5 s.
    trim_at_ = std::min(t + kTrimDelay, *trim_asked_ + kTrimMaxDelay);
  }
  stop_cv_.notify_all();
}

// The answer is only a snapshot: nothing is reserved, and other connections may register once the
// lock is released.
Error ConnectionManager::CanAcceptConnection(std::string_view remote_addr) const {
  std::string ip = extractIP(remote_addr);
  ReaderLock lk(mu_);
  auto t = now();
  // A block whose time has passed counts as none even while its entry is still in the map, so the
  // result does not depend on when Cleanup last ran.
  if (auto it = blocked_ips_.find(ip); it != blocked_ips_.end() && t < it->second.blocked_until) {
    return Errorf("IP temporarily blocked for {} (reason: {})",
                  FormatSeconds(it->second.blocked_until - t), it->second.reason);
  }
  if (config_.MaxConnections > 0 &&
      static_cast<int64_t>(connections_.size()) >= config_.MaxConnections) {
    return Errorf("maximum connections ({}) reached", config_.MaxConnections);
  }
  if (config_.MaxConnectionsPerIP > 0) {
    auto it = ip_connections_.find(ip);
    if (it != ip_connections_.end() &&
        static_cast<int64_t>(it->second.size()) >= config_.MaxConnectionsPerIP) {
      return Errorf("maximum connections per IP ({}) reached", config_.MaxConnectionsPerIP);
    }
  }
  return Error();
}

// The conn_id must not be registered already: a repeated one would replace the entry in
// connections_ and be listed a second time under its address.
Error ConnectionManager::RegisterConnection(const std::string& conn_id,
                                            std::string_view remote_addr,
                                            std::shared_ptr<Evictable> evict) {
  std::string ip = extractIP(remote_addr);
  WriterLock lk(mu_);
  if (config_.MaxConnections > 0 &&
      static_cast<int64_t>(connections_.size()) >= config_.MaxConnections) {
    return Error::New("maximum connections reached");
  }
  // Creates an empty list for a new address; the push_back below fills it, so that ip_connections_
  // holds only addresses with connections and its size can serve as the number of unique
  // addresses.
  auto& list = ip_connections_[ip];
  if (config_.MaxConnectionsPerIP > 0 &&
      static_cast<int64_t>(list.size()) >= config_.MaxConnectionsPerIP) {
    if (list.empty()) ip_connections_.erase(ip);
    return Errorf("maximum connections per IP ({}) reached", config_.MaxConnectionsPerIP);
  }
  auto t = now();
  connections_[conn_id] =
      ConnectionInfo{conn_id, std::string(remote_addr), ip, t, t, false, std::move(evict)};
  list.push_back(conn_id);
  logger_->Debug("Connection registered",
                 {utils::F("conn_id", conn_id), utils::F("ip", ip),
                  utils::F("total", static_cast<int64_t>(connections_.size()))});
  return Error();
}

void ConnectionManager::UnregisterConnection(const std::string& conn_id) {
  WriterLock lk(mu_);
  auto it = connections_.find(conn_id);
  // An evicted connection is already off the books when it unregisters, so this ends quietly and
  // nothing is subtracted twice.
  if (it == connections_.end()) return;
  // Moved out before the erase, because the address, account and start time are still needed
  // below.
  ConnectionInfo info = std::move(it->second);
  connections_.erase(it);
  if (auto lit = ip_connections_.find(info.ip); lit != ip_connections_.end()) {
    std::erase(lit->second, conn_id);
    if (lit->second.empty()) ip_connections_.erase(lit);
  }
  if (info.logged_in) releaseSessionLocked(info.account);
  // duration_cast truncates, so half a second is added to round: 1.6 s becomes 2.1 s and is logged
  // as 2 s.
  auto dur = duration_cast<seconds>(now() - info.start_time + std::chrono::milliseconds(500));
  logger_->Debug("Connection unregistered",
                 {utils::F("conn_id", conn_id), utils::F("ip", info.ip), utils::F("duration", dur),
                  utils::F("total", static_cast<int64_t>(connections_.size()))});
  // mu_ must be released before noteClose takes stop_mu_, which keeps the two locks from nesting.
  lk.Unlock();
  noteClose();
}

Error ConnectionManager::takeSessionLocked(const std::string& account) {
  // Read from the configuration at each call, so a lowered limit refuses new sessions but leaves
  // those already held alone.
  const int64_t limit = SessionsPerUserLimit(config_);
  int64_t& held = user_sessions_[account];
  if (held >= limit) {
    if (held == 0) user_sessions_.erase(account);
    return Errorf("too many sessions for this user (limit {})", limit);
  }
  ++held;
  return Error();
}

void ConnectionManager::releaseSessionLocked(const std::string& account) {
  auto it = user_sessions_.find(account);
  if (it == user_sessions_.end()) return;
  // An account with no session left loses its entry, so the map does not grow with every account
  // ever seen.
  if (--it->second <= 0) user_sessions_.erase(it);
}

Error ConnectionManager::MarkLoggedIn(const std::string& conn_id, std::string_view account) {
  WriterLock lk(mu_);
  auto it = connections_.find(conn_id);
  // Success here does not mean a place was taken: an unknown connection is not counted, and a
  // second call for the same one cannot take a second place.
  if (it == connections_.end() || it->second.logged_in) return Error();
  const std::string key(account);
  if (Error e = takeSessionLocked(key)) {
    logger_->Warn("Login refused: too many sessions",
                  {utils::F("conn_id", conn_id), utils::F("account", key)});
    return e;
  }
  // Set only once the place is taken, so that UnregisterConnection gives back exactly the places
  // that were granted.
  it->second.logged_in = true;
  it->second.account = key;
  return Error();
}

Error ConnectionManager::AcquireUserSession(std::string_view account) {
  WriterLock lk(mu_);
  return takeSessionLocked(std::string(account));
}

void ConnectionManager::ReleaseUserSession(std::string_view account) {
  WriterLock lk(mu_);
  releaseSessionLocked(std::string(account));
}

int64_t ConnectionManager::UserSessions(std::string_view account) const {
  ReaderLock lk(mu_);
  auto it = user_sessions_.find(std::string(account));
  return it == user_sessions_.end() ? 0 : it->second;
}

bool ConnectionManager::LoggedIn(const std::string& conn_id) const {
  ReaderLock lk(mu_);
  auto it = connections_.find(conn_id);
  return it != connections_.end() && it->second.logged_in;
}

// Repeats the admission checks under the exclusive lock, since freeing a place is of no use when a
// block or the address's own limit would still refuse the newcomer.
std::shared_ptr<Evictable> ConnectionManager::TakeEvictionVictim(std::string_view remote_addr) {
  std::string ip = extractIP(remote_addr);
  WriterLock lk(mu_);
  auto t = now();
  if (auto it = blocked_ips_.find(ip); it != blocked_ips_.end() && t < it->second.blocked_until) {
    return nullptr;
  }
  if (config_.MaxConnections <= 0 ||
      static_cast<int64_t>(connections_.size()) < config_.MaxConnections) {
    return nullptr;
  }
  if (config_.MaxConnectionsPerIP > 0) {
    auto it = ip_connections_.find(ip);
    if (it != ip_connections_.end() &&
        static_cast<int64_t>(it->second.size()) >= config_.MaxConnectionsPerIP) {
      return nullptr;
    }
  }
  // A churn of connections that never log in must not cut a real client mid-handshake:
  // a connection past its grace goes first, and of those one from the address that holds
  // the most connections not logged in, so that the churning addresses pay for it.
  std::map<std::string_view, int64_t> waiting;  // connections not logged in, by address
  for (const auto& [id, c] : connections_) {
    if (!c.logged_in) ++waiting[c.ip];
  }
  // The smallest rank goes first: false sorts before true, so connections past the grace lead; the
  // negated count puts the busiest address ahead; the earliest start breaks ties. With 5 waiting
  // connections at one address and 1 at another, all past the grace, -5 < -1 picks the oldest of
  // the five.
  auto rank = [&](const ConnectionInfo& c) {
    return std::make_tuple(t - c.start_time < kEvictionGrace, -waiting[c.ip], c.start_time);
  };
  auto victim = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const ConnectionInfo& c = it->second;
    // Skipping logged-in connections also means that a victim never holds a session place, so none
    // has to be released below.
    if (c.logged_in || !c.evict) continue;
    if (victim == connections_.end() || rank(c) < rank(victim->second)) victim = it;
  }
  if (victim == connections_.end()) return nullptr;
  // The keys in `waiting` are views into the entries of connections_, so `rank` must not be used
  // from here on.
  ConnectionInfo info = std::move(victim->second);
  connections_.erase(victim);
  if (auto lit = ip_connections_.find(info.ip); lit != ip_connections_.end()) {
    std::erase(lit->second, info.id);
    if (lit->second.empty()) ip_connections_.erase(lit);
  }
  logger_->Info("Connection closed to admit a new one",
                {utils::F("conn_id", info.id), utils::F("ip", info.ip),
                 utils::F("total", static_cast<int64_t>(connections_.size()))});
  // The handle is only handed over, not called, so that Evict runs in the caller after mu_ is
  // released.
  return std::move(info.evict);
}

void ConnectionManager::UpdateActivity(const std::string& conn_id) {
  WriterLock lk(mu_);
  if (auto it = connections_.find(conn_id); it != connections_.end()) {
    it->second.last_activity = now();
  }
}

template <class Pred>
bool ConnectionManager::LoginAttempts::Retain(Pred keep) {
  // Erasing keeps the order of the rest, so the front stays the oldest failure and the back the
  // newest. When none is left the count and times are not updated, and the caller has to drop the
  // record.
  std::erase_if(attempts, [&](const Failure& f) { return !keep(f); });
  if (attempts.empty()) return false;
  count = static_cast<int64_t>(attempts.size());
  first_attempt = attempts.front().at;
  last_attempt = attempts.back().at;
  return true;
}

bool ConnectionManager::knownLocked(const std::string& ip, const std::string& account,
                                    MgrClock::time_point t) const {
  auto it = known_.find(account);
  if (it == known_.end()) return false;
  auto k = it->second.find(ip);
  // The age is tested here, so an expired entry does not count even before Cleanup removes it.
  return k != it->second.end() && t - k->second < kKnownAge;
}

bool ConnectionManager::blockDueLocked(const std::string& ip, MgrClock::time_point t) const {
  auto it = failed_login_attempts_.find(ip);
  if (it == failed_login_attempts_.end()) return false;
  int64_t recent = 0;
  std::vector<std::string_view> accounts;
  for (const auto& f : it->second.attempts) {
    if (t - f.at >= kBlockWindow) continue;
    ++recent;
    if (std::find(accounts.begin(), accounts.end(), f.from) == accounts.end()) {
      accounts.push_back(f.from);
    }
  }
  // Both conditions must hold: 10 recent failures spread over 2 accounts do not block, while the
  // same 10 over 3 accounts do.
  return recent >= kBlockFailures && static_cast<int64_t>(accounts.size()) >= kBlockAccounts;
}

Error ConnectionManager::CheckLoginRate(std::string_view remote_addr, std::string_view account) {
  std::string ip = extractIP(remote_addr);
  const std::string key(account);
  WriterLock lk(mu_);
  auto t = now();
  if (auto it = blocked_ips_.find(ip); it != blocked_ips_.end() && t < it->second.blocked_until) {
    return Errorf("too many failed login attempts, try again in {}",
                  FormatSeconds(it->second.blocked_until - t));
  }
  // An address that logged in to the account before is never refused for its failures:
  // guesses from elsewhere cannot lock the owner out.
  if (knownLocked(ip, key, t)) return Error();
  // The account's guesses from unknown addresses within the window, oldest first.
  auto guesses = [&]() TAVRO_REQUIRES(mu_) {
    std::vector<MgrClock::time_point> out;
    if (auto it = failed_name_attempts_.find(key); it != failed_name_attempts_.end()) {
      for (const auto& f : it->second.attempts) {
        if (!f.known && t - f.at < kRateWindow) out.push_back(f.at);
      }
    }
    return out;
  };
  // Uses the real clock and not now(), because the wait below runs in real time even when the
  // clock is replaced. It is fixed once, so repeated wake-ups do not extend the wait.
  const auto give_up = std::chrono::steady_clock::now() + kInFlightWait;
  while (true) {
    std::vector<MgrClock::time_point> recorded = guesses();
    int64_t pending = 0;
    if (auto f = in_flight_.find(key); f != in_flight_.end()) pending = f->second;
    const int64_t n = static_cast<int64_t>(recorded.size());
    // Recorded guesses and attempts still being checked share the limit: 3 recorded and 1 in
    // flight admit this one, 3 and 2 do not.
    if (n + pending < kNameGuesses) break;
    if (n >= kNameGuesses) {
      // The place of the oldest guess that must leave the window for this one to fit.
      return Errorf("rate limit exceeded, try again in {}",
                    FormatSeconds(recorded[n - kNameGuesses] + kRateWindow - t));
    }
    // Only attempts in flight refuse it: it waits for their outcome.
    if (attempt_ended_.wait_until(lk.Native(), give_up) == std::cv_status::timeout) {
      return Errorf("rate limit exceeded, try again in {}", FormatSeconds(kRateWindow));
    }
    // The time has moved on during the wait, and `guesses` reads t by reference, so failures that
    // have since left the window drop out of the next round.
    t = now();
  }
  // Both counters rise together; endAttemptLocked lowers them together, and needs the second to
  // tell whether this address holds a place.
  ++in_flight_[key];
  ++in_flight_from_[{ip, key}];
  return Error();
}

void ConnectionManager::endAttemptLocked(const std::string& ip, const std::string& account) {
  auto from = in_flight_from_.find({ip, account});
  // Nothing is held when the address was known at the check or the records were cleared since;
  // returning here keeps it from giving away another address's place.
  if (from == in_flight_from_.end()) return;
  if (--from->second <= 0) in_flight_from_.erase(from);
  if (auto it = in_flight_.find(account); it != in_flight_.end() && --it->second <= 0) {
    in_flight_.erase(it);
  }
  // All waiters share one condition variable whatever their account, so waking just one could wake
  // the wrong one. Each judges its own account again.
  attempt_ended_.notify_all();
}

void ConnectionManager::AbandonLoginAttempt(std::string_view remote_addr,
                                            std::string_view account) {
  std::string ip = extractIP(remote_addr);
  WriterLock lk(mu_);
  endAttemptLocked(ip, std::string(account));
}

// The caller passes all failures still on record for the address, not only those in the block
// window. Since a block needs at least 10, the first step covers 10 to 14; 22 failures give 30
// minutes.
nanoseconds ConnectionManager::blockDuration(int64_t n) {
  using std::chrono::hours;
  using std::chrono::minutes;
  if (n < 15) return minutes(5);
  if (n < 20) return minutes(15);
  if (n < 30) return minutes(30);
  if (n < 50) return hours(1);
  if (n < 100) return hours(2);
  return hours(24);
}

nanoseconds ConnectionManager::RecordLoginFailure(std::string_view remote_addr,
                                                  std::string_view account) {
  std::string ip = extractIP(remote_addr);
  const std::string key(account);
  WriterLock lk(mu_);
  // The place is freed and the failure recorded under one hold of the lock, so a waiter woken here
  // sees the failure and cannot slip in between.
  endAttemptLocked(ip, key);
  auto t = now();
  const bool known = knownLocked(ip, key, t);
  // One failure more on `records[k]`; the number of its failures within the block window.
  auto add = [&](std::map<std::string, LoginAttempts>& records, const std::string& k,
                 LoginAttempts::Failure f) {
    auto [it, fresh] = records.try_emplace(k);
    LoginAttempts& a = it->second;
    if (fresh) a.first_attempt = t;
    ++a.count;
    a.last_attempt = t;
    a.attempts.push_back(std::move(f));
    // The new failure is already in the list, so the result is at least 1.
    return std::count_if(a.attempts.begin(), a.attempts.end(),
                         [&](const auto& g) { return t - g.at < kBlockWindow; });
  };
  const int64_t by_ip = add(failed_login_attempts_, ip, {t, key, false});
  // Keeps whether the address was known when it failed: CheckLoginRate leaves such failures out of
  // the guess limit, though they still lengthen the delay.
  const int64_t by_account = add(failed_name_attempts_, key, {t, ip, known});
  const int64_t count = failed_login_attempts_[ip].count;
  logger_->Warn("Login failed",
                {utils::F("ip", ip), utils::F("account", key), utils::F("attempts", count)});
  if (blockDueLocked(ip, t)) {
    nanoseconds d = blockDuration(count);
    // A failure from an attempt admitted before the block replaces it, with a new end counted from
    // t and possibly a longer step.
    blocked_ips_[ip] = BlockInfo{std::string(kBlockReason), t, t + d, count};
    logger_->Error(
        "IP blocked due to failed login attempts",
        {utils::F("ip", ip), utils::F("attempts", count), utils::F("block_duration", d)});
  }
  // The worse of the two counts sets the delay, so changing only the address or only the account
  // does not avoid it.
  const int64_t n = std::max(by_ip, by_account);
  if (n <= kFreeFailures) return nanoseconds::zero();
  // n = 3 gives shift 0 and 1 s, n = 4 gives 2 s, n = 5 gives 4 s, and from n = 6 on it is 8 s.
  // The cap of 16 keeps the shift valid for any number of failures.
  const int64_t shift = std::min<int64_t>(n - kFreeFailures - 1, 16);
  return std::min<nanoseconds>(seconds(int64_t{1} << shift), kMaxFailureDelay);
}

void ConnectionManager::ResetLoginRate(std::string_view remote_addr, std::string_view account) {
  std::string ip = extractIP(remote_addr);
  const std::string key(account);
  WriterLock lk(mu_);
  endAttemptLocked(ip, key);
  auto t = now();
  // Only this account's failures from this address go.
  auto clear = [&](std::map<std::string, LoginAttempts>& records, const std::string& k,
                   const std::string& from) {
    auto it = records.find(k);
    if (it != records.end() &&
        !it->second.Retain([&](const LoginAttempts::Failure& f) { return f.from != from; })) {
      records.erase(it);
    }
  };
  // Each failure is stored twice, under its address and under its account, so it must be removed
  // from both tables.
  clear(failed_login_attempts_, ip, key);
  clear(failed_name_attempts_, key, ip);
  // A block stays while the failures left would still make it.
  if (!blockDueLocked(ip, t)) blocked_ips_.erase(ip);
  auto& known = known_[key];
  known[ip] = t;
  // At most one address was added above, so dropping a single one restores the limit.
  if (known.size() > kKnownPerAccount) {
    auto oldest = std::min_element(known.begin(), known.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    });
    known.erase(oldest);
  }
}

std::vector<std::string> ConnectionManager::GetIdleConnections(nanoseconds threshold) const {
  std::vector<std::string> out;
  // Without this a zero threshold would report nearly every connection as idle.
  if (threshold <= nanoseconds::zero()) return out;
  ReaderLock lk(mu_);
  auto t = now();
  for (const auto& [id, info] : connections_) {
    if (t - info.last_activity > threshold) out.push_back(id);
  }
  return out;
}

void ConnectionManager::UpdateServerConfig(const config::ServerConfig& server) {
  WriterLock lk(mu_);
  // Affects later checks only; connections and sessions already over a lowered limit are kept.
  config_ = server;
}

config::ServerConfig ConnectionManager::serverConfig() const {
  ReaderLock lk(mu_);
  // Returns a copy, so the caller can read it after the lock is gone.
  return config_;
}

std::map<std::string, int64_t> ConnectionManager::GetStats() const {
  ReaderLock lk(mu_);
  // The failure and block figures are table sizes, so they include expired entries until the next
  // Cleanup.
  return {
      {"total_connections", static_cast<int64_t>(connections_.size())},
      {"unique_ips", static_cast<int64_t>(ip_connections_.size())},
      {"failed_login_ips", static_cast<int64_t>(failed_login_attempts_.size())},
      {"blocked_ips", static_cast<int64_t>(blocked_ips_.size())},
      {"max_connections", config_.MaxConnections},
      {"max_per_ip", config_.MaxConnectionsPerIP},
  };
}

// Removes only what has lost its effect on admission, so a late or skipped pass costs memory but
// does not prolong a block.
void ConnectionManager::Cleanup() {
  WriterLock lk(mu_);
  auto t = now();
  for (auto it = blocked_ips_.begin(); it != blocked_ips_.end();) {
    if (it->second.blocked_until < t) {
      logger_->Info("IP unblocked", {utils::F("ip", it->first)});
      it = blocked_ips_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = known_.begin(); it != known_.end();) {
    std::erase_if(it->second, [&](const auto& k) { return t - k.second >= kKnownAge; });
    it = it->second.empty() ? known_.erase(it) : std::next(it);
  }
  for (auto* records : {&failed_login_attempts_, &failed_name_attempts_}) {
    for (auto it = records->begin(); it != records->end();) {
      // 30 minutes is longer than both the 10 minute block window and the 60 s rate window, so
      // dropping these failures changes no such decision; it only lowers the total that
      // blockDuration gets.
      bool left = it->second.Retain(
          [&](const LoginAttempts::Failure& f) { return t - f.at < kFailureMaxAge; });
      it = left ? std::next(it) : records->erase(it);
    }
  }
  logger_->Debug(
      "Cleanup completed",
      {utils::F("connections", static_cast<int64_t>(connections_.size())),
       utils::F("blocked_ips", static_cast<int64_t>(blocked_ips_.size())),
       utils::F("failed_login_ips", static_cast<int64_t>(failed_login_attempts_.size()))});
}

// The clean-up thread is told to stop but is joined only in the destructor. Connections, attempts
// and sessions that end after this find no entry, and their release does nothing.
void ConnectionManager::Close() {
  {
    MutexLock lk(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
  WriterLock lk(mu_);
  logger_->Info("Connection manager shutting down");
  connections_.clear();
  ip_connections_.clear();
  failed_login_attempts_.clear();
  blocked_ips_.clear();
  failed_name_attempts_.clear();
  known_.clear();
  in_flight_.clear();
  in_flight_from_.clear();
  user_sessions_.clear();
}

}  // namespace tavro::imap
