// The connection manager on an injected clock: admission limits, login throttling and
// blocking with their duration texts, clean-up, idle detection.
#include "internal/imap/conn_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace tavro::imap {
namespace {

using namespace std::chrono_literals;

class ConnManagerTest : public ::testing::Test {
 protected:
  ConnManagerTest() {
    logger_->SetSink([this](std::string_view line) { lines_.emplace_back(line); });
    config::ServerConfig s;
    s.MaxConnections = 1000;
    s.MaxConnectionsPerIP = 50;
    mgr_ = std::make_unique<ConnectionManager>(logger_, s, [this] { return now_; }, false);
  }
  void Advance(std::chrono::nanoseconds d) {
    now_ += std::chrono::duration_cast<MgrClock::duration>(d);
  }
  // One check that is not followed by an attempt.
  std::string CheckText(std::string_view addr = "10.0.0.1:1000", std::string_view name = "bob") {
    Error e = mgr_->CheckLoginRate(addr, name);
    if (!e) mgr_->AbandonLoginAttempt(addr, name);
    return e ? e.Message() : "";
  }
  // n failures at three accounts in turn: enough of them block the address.
  void Fail(int n, std::string_view addr = "10.0.0.1:1000") {
    for (int i = 0; i < n; ++i) (void)mgr_->RecordLoginFailure(addr, "u" + std::to_string(i % 3));
  }
  bool Logged(std::string_view text) const {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  MgrClock::time_point now_ = MgrClock::time_point() + 1000h;
  std::shared_ptr<utils::Logger> logger_ = std::make_shared<utils::Logger>(
      utils::Format::kText, utils::TimeLayout::kDateTime, stderr, utils::Level::kDebug);
  std::vector<std::string> lines_;
  std::unique_ptr<ConnectionManager> mgr_;
};

TEST(ConnManagerText, DurationsAndClientKeys) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{0s, "0s"},
                                         {16s, "16s"},
                                         {4min + 59s, "4m59s"},
                                         {5min, "5m0s"},
                                         {1h, "1h0m0s"},
                                         {24h + 61s, "24h1m1s"},
                                         {15s + 499ms, "15s"},
                                         {15s + 500ms, "16s"}}) {
    EXPECT_EQ(FormatSeconds(c.d), c.want) << c.d.count();
  }
  EXPECT_EQ(extractIP("192.0.2.7:4242"), "192.0.2.7");
  EXPECT_EQ(extractIP("[::ffff:192.0.2.7]:4242"), "192.0.2.7");
  EXPECT_EQ(extractIP("[2001:db8:0:0::1]:993"), "2001:db8::1");
  EXPECT_EQ(extractIP("[fe80::1%eth0]:993"), "fe80::1");
  EXPECT_EQ(extractIP("/run/tavro/lmtp.sock"), "/run/tavro/lmtp.sock");
}

// The delay before a failure is answered grows with the recent failures of the address
// (at any account) and of the account (from any address): none for the first two, then
// 1 s doubling to 8 s; a failure older than the block window no longer counts.
TEST_F(ConnManagerTest, FailuresAreAnsweredAfterAGrowingDelay) {
  auto fail = [&](std::string_view addr, std::string_view account) {
    return std::chrono::duration_cast<std::chrono::seconds>(mgr_->RecordLoginFailure(addr, account))
        .count();
  };
  std::vector<int64_t> by_account, by_address, after;
  for (int i = 0; i < 7; ++i)
    by_account.push_back(fail("10.1.0." + std::to_string(i) + ":1", "bob"));
  EXPECT_EQ(by_account, (std::vector<int64_t>{0, 0, 1, 2, 4, 8, 8}));
  for (int i = 0; i < 5; ++i) by_address.push_back(fail("10.2.0.1:1", "u" + std::to_string(i)));
  EXPECT_EQ(by_address, (std::vector<int64_t>{0, 0, 1, 2, 4}));
  Advance(10min);
  for (int i = 0; i < 3; ++i) after.push_back(fail("10.1.0.9:1", "bob"));
  EXPECT_EQ(after, (std::vector<int64_t>{0, 0, 1}));
}

// Who is refused before the password is checked, and who is not.
TEST_F(ConnManagerTest, AccountGuessesAreBoundedWithoutLockingOthersOut) {
  // The owner logged in from home before.
  const std::string home = "192.0.2.1:1";
  ASSERT_EQ(CheckText(home, "bob"), "");
  mgr_->ResetLoginRate(home, "bob");
  // Three guesses at bob from each of 40 addresses: five are checked, the rest refused.
  int checked = 0;
  for (int a = 0; a < 40; ++a) {
    for (int i = 0; i < 3; ++i) {
      const std::string addr = "10.1.0." + std::to_string(a) + ":1";
      if (mgr_->CheckLoginRate(addr, "bob")) continue;
      ++checked;
      (void)mgr_->RecordLoginFailure(addr, "bob");
    }
  }
  EXPECT_EQ(checked, 5);
  struct Case {
    std::string who, addr, account, want;
  };
  const std::vector<Case> cases = {
      {"the owner from home", home, "bob", ""},
      {"the owner from a new address", "198.51.100.1:1", "bob",
       "rate limit exceeded, try again in 1m0s"},
      {"another user behind a guessing address", "10.1.0.0:2", "carol", ""},
      {"a guessing address at another account", "10.1.0.1:1", "carol", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckText(c.addr, c.account), c.want) << c.who;
  // One user's typos from a webmail: the others behind it are never refused, nor the
  // address blocked; the typist's own address, once known, is not refused either.
  const std::string webmail = "203.0.113.5:1";
  mgr_->ResetLoginRate(webmail, "dave");
  for (int i = 0; i < 12; ++i) (void)mgr_->RecordLoginFailure(webmail, "dave");
  EXPECT_EQ(CheckText(webmail, "erin"), "");
  EXPECT_EQ(CheckText(webmail, "dave"), "");
  EXPECT_FALSE(mgr_->CanAcceptConnection(webmail));
  // The guesses leave the window one after the other.
  Advance(60s);
  EXPECT_EQ(CheckText("198.51.100.1:1", "bob"), "");
}

// Guessing from everywhere at once, for ten minutes: an account gets at most five checked
// guesses in any minute from all addresses together.
TEST_F(ConnManagerTest, AtMostFiveCheckedGuessesPerAccountPerMinute) {
  std::vector<MgrClock::time_point> checked;
  for (int second = 0; second < 600; ++second, Advance(1s)) {
    for (int a = 0; a < 50; ++a) {
      const std::string addr = "10.3." + std::to_string(a) + ".1:1";
      if (mgr_->CheckLoginRate(addr, "bob")) continue;
      checked.push_back(now_);
      (void)mgr_->RecordLoginFailure(addr, "bob");
    }
  }
  for (size_t i = 5; i < checked.size(); ++i) {
    EXPECT_GE(checked[i] - checked[i - 5], 60s) << i;
  }
  EXPECT_GE(checked.size(), 45u);  // and the budget is spent, not stuck
}

// Attempts in flight are no failures of their address: parallel logins of different users
// behind one address all get in. At one account from unknown addresses they hold its
// guesses: the sixth waits for the outcome of one, then is judged.
TEST_F(ConnManagerTest, AttemptsInFlight) {
  const std::string addr = "10.0.0.9:1";
  for (int i = 0; i < 20; ++i) ASSERT_EQ(CheckText(addr, "u" + std::to_string(i)), "");
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(mgr_->CheckLoginRate(addr, "u" + std::to_string(i)));
  for (int i = 0; i < 20; ++i) mgr_->ResetLoginRate(addr, "u" + std::to_string(i));

  const std::string guesser = "10.0.0.11:1";
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(mgr_->CheckLoginRate(guesser, "bob"));
  std::atomic<bool> done = false;
  Error sixth;
  std::jthread waiting([&] {
    sixth = mgr_->CheckLoginRate(guesser, "bob");
    done = true;
  });
  std::this_thread::sleep_for(20ms);  // it waits either way; the check below shows it did
  EXPECT_FALSE(done);
  mgr_->AbandonLoginAttempt(guesser, "bob");  // one ends: its place goes to the sixth
  waiting.join();
  EXPECT_FALSE(sixth);
  // Five in flight again, and they fail: the next is refused at once.
  for (int i = 0; i < 5; ++i) (void)mgr_->RecordLoginFailure(guesser, "bob");
  EXPECT_EQ(CheckText("10.0.0.10:1", "bob"), "rate limit exceeded, try again in 1m0s");
}

// An address is blocked for failures at several accounts (spraying), never for one
// account's; the block refuses its logins, right ones included, and its connections.
TEST_F(ConnManagerTest, BlockAfterTenFailuresAtSeveralAccountsAndDurationsByCount) {
  const std::string addr = "10.0.0.1:1000";
  auto spray = [&](int n) {
    for (int i = 0; i < n; ++i) (void)mgr_->RecordLoginFailure(addr, "u" + std::to_string(i % 3));
  };
  for (int i = 0; i < 10; ++i) (void)mgr_->RecordLoginFailure(addr, "bob");
  EXPECT_EQ(CheckText(addr, "carol"), "");
  (void)mgr_->RecordLoginFailure(addr, "carol");
  EXPECT_EQ(CheckText(addr, "carol"), "");  // two accounts: not yet
  spray(1);
  EXPECT_EQ(CheckText(addr, "carol"), "too many failed login attempts, try again in 5m0s");
  EXPECT_TRUE(Logged("IP blocked due to failed login attempts"));
  Error e = mgr_->CanAcceptConnection("10.0.0.1:5555");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(),
            "IP temporarily blocked for 5m0s (reason: too many failed login attempts)");
  Advance(1s);
  EXPECT_EQ(CheckText(addr, "dave"), "too many failed login attempts, try again in 4m59s");
  EXPECT_EQ(CheckText("10.0.0.2:1", "dave"), "");  // another address is not touched

  // Each further failure blocks anew, longer with the count (12 so far).
  struct Step {
    int more;
    std::string want;
  };
  for (const Step& s : std::vector<Step>{{2, "5m0s"},
                                         {1, "15m0s"},
                                         {5, "30m0s"},
                                         {10, "1h0m0s"},
                                         {20, "2h0m0s"},
                                         {50, "24h0m0s"}}) {
    spray(s.more);
    EXPECT_EQ(CheckText(addr, "dave"), "too many failed login attempts, try again in " + s.want);
  }
  // Successes at the accounts it failed at clear their failures; the block goes once the
  // failures left no longer make one.
  mgr_->ResetLoginRate(addr, "bob");
  EXPECT_TRUE(mgr_->CanAcceptConnection(addr));
  mgr_->ResetLoginRate(addr, "u0");
  mgr_->ResetLoginRate(addr, "u1");
  EXPECT_EQ(CheckText(addr, "dave"), "");
  EXPECT_FALSE(mgr_->CanAcceptConnection("10.0.0.1:5555"));
}

TEST_F(ConnManagerTest, BlockExpiresAndCleanupForgetsOldFailures) {
  Fail(10);
  Advance(5min + 1s);
  EXPECT_EQ(CheckText(), "");  // the block has passed; the failures are too old to throttle
  EXPECT_EQ(mgr_->GetStats().at("blocked_ips"), 1);  // until the next clean-up
  mgr_->Cleanup();
  EXPECT_TRUE(Logged("IP unblocked"));
  EXPECT_EQ(mgr_->GetStats().at("blocked_ips"), 0);
  EXPECT_EQ(mgr_->GetStats().at("failed_login_ips"), 1);
  Advance(25min);  // more than 30 minutes after the failures
  mgr_->Cleanup();
  EXPECT_EQ(mgr_->GetStats().at("failed_login_ips"), 0);
}

TEST_F(ConnManagerTest, AdmissionLimits) {
  config::ServerConfig s = mgr_->serverConfig();
  s.MaxConnections = 3;
  s.MaxConnectionsPerIP = 2;
  mgr_->UpdateServerConfig(s);
  ASSERT_FALSE(mgr_->RegisterConnection("a1", "10.0.0.1:1"));
  ASSERT_FALSE(mgr_->RegisterConnection("a2", "10.0.0.1:2"));
  Error e = mgr_->CanAcceptConnection("10.0.0.1:3");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "maximum connections per IP (2) reached");
  ASSERT_FALSE(mgr_->CanAcceptConnection("10.0.0.2:1"));
  ASSERT_FALSE(mgr_->RegisterConnection("b1", "10.0.0.2:1"));
  e = mgr_->CanAcceptConnection("10.0.0.3:1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "maximum connections (3) reached");
  e = mgr_->RegisterConnection("c1", "10.0.0.3:1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "maximum connections reached");

  mgr_->UnregisterConnection("a1");
  mgr_->UnregisterConnection("a1");  // unknown now: nothing
  EXPECT_FALSE(mgr_->CanAcceptConnection("10.0.0.1:3"));
  auto stats = mgr_->GetStats();
  EXPECT_EQ(stats.at("total_connections"), 2);
  EXPECT_EQ(stats.at("unique_ips"), 2);
  EXPECT_EQ(stats.at("max_connections"), 3);
  EXPECT_EQ(stats.at("max_per_ip"), 2);

  // Zero switches each limit off, in admission and registration alike.
  s.MaxConnections = 0;
  s.MaxConnectionsPerIP = 0;
  mgr_->UpdateServerConfig(s);
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(mgr_->CanAcceptConnection("10.0.0.1:9"));
    ASSERT_FALSE(mgr_->RegisterConnection("x" + std::to_string(i), "10.0.0.1:9"));
  }
}

struct CountingEviction : Evictable {
  void Evict() override { ++calls; }
  int calls = 0;
};

// Full: the oldest connection that has not logged in gives up its place, never one that
// has logged in; not when another limit refuses the newcomer, or while there is room.
TEST_F(ConnManagerTest, FullServerGivesUpTheOldestConnectionNotLoggedIn) {
  config::ServerConfig s = mgr_->serverConfig();
  s.MaxConnections = 3;
  s.MaxConnectionsPerIP = 2;
  mgr_->UpdateServerConfig(s);
  auto e1 = std::make_shared<CountingEviction>(), e2 = std::make_shared<CountingEviction>(),
       e3 = std::make_shared<CountingEviction>();
  ASSERT_FALSE(mgr_->RegisterConnection("user", "10.0.0.1:1", e1));
  Advance(1s);
  EXPECT_EQ(mgr_->TakeEvictionVictim("10.0.0.9:1"), nullptr);  // room left
  ASSERT_FALSE(mgr_->RegisterConnection("silent1", "10.0.0.2:1", e2));
  Advance(1s);
  ASSERT_FALSE(mgr_->RegisterConnection("silent2", "10.0.0.2:2", e3));
  ASSERT_FALSE(mgr_->MarkLoggedIn("user"));
  EXPECT_TRUE(mgr_->LoggedIn("user"));
  EXPECT_FALSE(mgr_->LoggedIn("silent1"));
  // The per-address limit refuses a third from 10.0.0.2: nothing is given up for it.
  EXPECT_EQ(mgr_->TakeEvictionVictim("10.0.0.2:3"), nullptr);

  EXPECT_EQ(mgr_->TakeEvictionVictim("10.0.0.9:1"), e2);
  EXPECT_FALSE(mgr_->CanAcceptConnection("10.0.0.9:1"));
  EXPECT_TRUE(Logged("Connection closed to admit a new one"));
  ASSERT_FALSE(mgr_->RegisterConnection("new", "10.0.0.9:1", nullptr));
  mgr_->UnregisterConnection("silent1");  // its own close: already off the books
  EXPECT_EQ(mgr_->GetStats().at("total_connections"), 3);

  // Left: one logged in, one without a way to evict it, one not logged in.
  EXPECT_EQ(mgr_->TakeEvictionVictim("10.0.0.8:1"), e3);
  ASSERT_FALSE(mgr_->RegisterConnection("newer", "10.0.0.8:1", nullptr));
  EXPECT_EQ(mgr_->TakeEvictionVictim("10.0.0.7:1"), nullptr);
  EXPECT_EQ(e1->calls + e2->calls + e3->calls, 0);  // the caller evicts
}

// Under a churn of connections that never log in, a new connection keeps its place for its
// grace, and then the address holding the most connections not logged in pays first.
TEST_F(ConnManagerTest, EvictionSparesTheYoungAndTakesFromTheBusiestAddress) {
  config::ServerConfig s = mgr_->serverConfig();
  s.MaxConnections = 10;
  mgr_->UpdateServerConfig(s);
  std::map<std::string, std::shared_ptr<CountingEviction>> evictions;
  auto reg = [&](const std::string& id, const std::string& addr) {
    evictions[id] = std::make_shared<CountingEviction>();
    return mgr_->RegisterConnection(id, addr, evictions[id]);
  };
  ASSERT_FALSE(reg("real", "192.0.2.1:1"));
  auto churner = [](int i) { return "10.5.0." + std::to_string(i % 4) + ":" + std::to_string(i); };
  for (int i = 0; i < 9; ++i) ASSERT_FALSE(reg("c" + std::to_string(i), churner(i)));
  // 180 connects in 9 s, each taking the place of another.
  for (int i = 9; i < 189; ++i, Advance(50ms)) {
    auto victim = mgr_->TakeEvictionVictim(churner(i));
    ASSERT_NE(victim, nullptr);
    ASSERT_NE(victim, evictions["real"]) << "at connect " << i;
    ASSERT_FALSE(reg("c" + std::to_string(i), churner(i)));
  }
  // Past every grace: the busiest address goes first, not the oldest connection.
  Advance(20s);
  auto victim = mgr_->TakeEvictionVictim("10.6.0.1:1");
  ASSERT_NE(victim, nullptr);
  EXPECT_NE(victim, evictions["real"]);
  ASSERT_FALSE(reg("new", "10.6.0.1:1"));
  ASSERT_FALSE(mgr_->MarkLoggedIn("real"));
  EXPECT_NE(mgr_->TakeEvictionVictim("10.7.0.1:1"), evictions["real"]);
}

// One account holds at most its limit of sessions (IMAP and LMTP together); the login past
// it is refused and stays a connection not logged in, which a newcomer may take the place
// of, so a server full of one account's connections still lets another user in.
TEST_F(ConnManagerTest, SessionsPerUser) {
  struct Limit {
    int64_t setting, max_connections, want;
  };
  for (const Limit& l : std::vector<Limit>{
           {0, 1000, 50}, {20, 1000, 20}, {5000, 1000, 200}, {0, 6, 3}, {0, 1, 1}, {7, 0, 7}}) {
    config::ServerConfig c;
    c.MaxSessionsPerUser = l.setting;
    c.MaxConnections = l.max_connections;
    EXPECT_EQ(SessionsPerUserLimit(c), l.want) << l.setting << " " << l.max_connections;
  }
  config::ServerConfig s = mgr_->serverConfig();
  s.MaxConnections = 8;
  mgr_->UpdateServerConfig(s);
  std::vector<std::shared_ptr<CountingEviction>> evictions;
  for (int i = 0; i < 8; ++i) {
    evictions.push_back(std::make_shared<CountingEviction>());
    ASSERT_FALSE(mgr_->RegisterConnection("c" + std::to_string(i),
                                          "10.0." + std::to_string(i) + ".1:1", evictions[i]));
  }
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(mgr_->MarkLoggedIn("c" + std::to_string(i), "carol"));
  for (int i = 4; i < 8; ++i) {
    Error e = mgr_->MarkLoggedIn("c" + std::to_string(i), "carol");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "too many sessions for this user (limit 4)");
    EXPECT_FALSE(mgr_->LoggedIn("c" + std::to_string(i)));
  }
  EXPECT_EQ(mgr_->UserSessions("carol"), 4);
  EXPECT_TRUE(mgr_->AcquireUserSession("carol"));  // LMTP counts with IMAP
  // Full: dave's connection takes the place of one of carol's refused ones, and logs in.
  auto victim = mgr_->TakeEvictionVictim("10.9.0.1:1");
  ASSERT_NE(victim, nullptr);
  EXPECT_NE(std::find(evictions.begin() + 4, evictions.end(), victim), evictions.end());
  ASSERT_FALSE(mgr_->RegisterConnection("dave1", "10.9.0.1:1"));
  ASSERT_FALSE(mgr_->MarkLoggedIn("dave1", "dave"));
  // A session that ends gives its place back.
  mgr_->UnregisterConnection("c0");
  EXPECT_EQ(mgr_->UserSessions("carol"), 3);
  EXPECT_FALSE(mgr_->AcquireUserSession("carol"));
  EXPECT_TRUE(mgr_->MarkLoggedIn("c7", "carol"));
  mgr_->ReleaseUserSession("carol");
  EXPECT_FALSE(mgr_->MarkLoggedIn("c7", "carol"));
  EXPECT_EQ(mgr_->UserSessions("carol"), 4);
}

TEST_F(ConnManagerTest, RacingPairCannotBothPassThePerAddressLimit) {
  config::ServerConfig s = mgr_->serverConfig();
  s.MaxConnectionsPerIP = 1;
  mgr_->UpdateServerConfig(s);
  // Both are admitted before either registers (two listeners at the same moment).
  ASSERT_FALSE(mgr_->CanAcceptConnection("10.0.0.1:1"));
  ASSERT_FALSE(mgr_->CanAcceptConnection("10.0.0.1:2"));
  std::vector<Error> results(2);
  std::thread t1([&] { results[0] = mgr_->RegisterConnection("p1", "10.0.0.1:1"); });
  std::thread t2([&] { results[1] = mgr_->RegisterConnection("p2", "10.0.0.1:2"); });
  t1.join();
  t2.join();
  ASSERT_NE(!results[0], !results[1]) << "exactly one registration must fail";
  const Error& refused = results[0] ? results[0] : results[1];
  EXPECT_EQ(refused.Message(), "maximum connections per IP (1) reached");
  EXPECT_EQ(mgr_->GetStats().at("total_connections"), 1);
}

TEST_F(ConnManagerTest, IdleConnectionsAndClose) {
  ASSERT_FALSE(mgr_->RegisterConnection("quiet", "10.0.0.1:1"));
  ASSERT_FALSE(mgr_->RegisterConnection("busy", "10.0.0.2:1"));
  Advance(10min);
  mgr_->UpdateActivity("busy");
  mgr_->UpdateActivity("unknown");
  Advance(1s);
  EXPECT_TRUE(mgr_->GetIdleConnections(0s).empty());
  EXPECT_EQ(mgr_->GetIdleConnections(5min), std::vector<std::string>{"quiet"});
  Advance(1s);
  mgr_->UnregisterConnection("quiet");
  EXPECT_TRUE(Logged("Connection unregistered"));
  EXPECT_TRUE(Logged("duration=10m2s"));

  Fail(3);
  mgr_->Close();
  EXPECT_TRUE(Logged("Connection manager shutting down"));
  auto stats = mgr_->GetStats();
  EXPECT_EQ(stats.at("total_connections"), 0);
  EXPECT_EQ(stats.at("failed_login_ips"), 0);
  mgr_->UnregisterConnection("busy");  // opened before Close: nothing to do
  EXPECT_FALSE(mgr_->RegisterConnection("after", "10.0.0.1:1"));  // still usable
}

}  // namespace
}  // namespace tavro::imap
