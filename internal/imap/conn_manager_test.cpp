// The connection manager on an injected clock: admission limits, login throttling and
// blocking with their duration texts, clean-up, idle detection.
#include "internal/imap/conn_manager.h"

#include <gtest/gtest.h>

#include <atomic>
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
    if (!e) mgr_->AbandonLoginAttempt(addr);
    return e ? e.Message() : "";
  }
  void Fail(int n, std::string_view addr = "10.0.0.1:1000") {
    for (int i = 0; i < n; ++i) mgr_->RecordLoginFailure(addr, "bob");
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

TEST_F(ConnManagerTest, ThrottleAfterFiveFailuresWithinAMinute) {
  Fail(4);
  EXPECT_EQ(CheckText(), "");
  Fail(1);
  EXPECT_EQ(CheckText(), "rate limit exceeded, try again in 16s");
  Advance(6s);
  EXPECT_EQ(CheckText(), "rate limit exceeded, try again in 10s");
  Advance(10s);
  EXPECT_EQ(CheckText(), "");
  Fail(1);  // six on record: the wait is capped at 30 seconds
  EXPECT_EQ(CheckText(), "rate limit exceeded, try again in 30s");
  // Another address is not affected at another name, the same IP on another port is.
  EXPECT_EQ(CheckText("10.0.0.2:1000", "carol"), "");
  EXPECT_EQ(CheckText("10.0.0.1:2000"), "rate limit exceeded, try again in 30s");
  // Failures older than the rate window do not throttle.
  Advance(61s);
  EXPECT_EQ(CheckText(), "");
}

TEST_F(ConnManagerTest, AttemptsInFlightCountAsFailures) {
  // 45 parallel guesses: five are admitted at once, the rest wait for their outcome.
  const std::string addr = "10.0.0.9:1";
  std::atomic<int> admitted = 0;
  std::vector<std::string> refusals(40);
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(mgr_->CheckLoginRate(addr, "bob"));
  {
    std::vector<std::jthread> waiting;
    waiting.reserve(40);
    for (int i = 0; i < 40; ++i) {
      waiting.emplace_back([&, i] {
        Error e = mgr_->CheckLoginRate(addr, "bob");
        if (!e) ++admitted;
        refusals[i] = e.Message();
      });
    }
    std::this_thread::sleep_for(50ms);  // let them queue up (they wait either way)
    // Their failures land: the address is throttled as after five sequential failures.
    for (int i = 0; i < 5; ++i) mgr_->RecordLoginFailure(addr, "bob");
  }
  EXPECT_EQ(admitted, 0);
  for (const auto& r : refusals) EXPECT_EQ(r, "rate limit exceeded, try again in 16s");
  Advance(16s);
  EXPECT_EQ(CheckText(addr), "");

  // Parallel logins that succeed all get in: the sixth waits for a place, then is admitted.
  const std::string other = "10.0.0.10:1";
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(mgr_->CheckLoginRate(other, "bob"));
  std::jthread sixth([&] { EXPECT_FALSE(mgr_->CheckLoginRate(other, "bob")); });
  std::this_thread::sleep_for(50ms);
  mgr_->ResetLoginRate(other, "bob");
  sixth.join();
  // An attempt that ends without an outcome frees its place as well.
  for (int i = 0; i < 4; ++i) mgr_->AbandonLoginAttempt(other);
  EXPECT_FALSE(mgr_->CheckLoginRate(other, "bob"));
}

TEST_F(ConnManagerTest, BlockAfterTenFailuresAndDurationsByCount) {
  Fail(10);
  EXPECT_EQ(CheckText(), "too many failed login attempts, try again in 5m0s");
  EXPECT_TRUE(Logged("IP blocked due to failed login attempts"));
  Error e = mgr_->CanAcceptConnection("10.0.0.1:5555");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(),
            "IP temporarily blocked for 5m0s (reason: too many failed login attempts)");
  Advance(1s);
  EXPECT_EQ(CheckText(), "too many failed login attempts, try again in 4m59s");

  // Each further failure while ten lie within the window blocks anew, longer with the count.
  Fail(4);  // 14 failures: still 5 minutes, counted from now
  EXPECT_EQ(CheckText(), "too many failed login attempts, try again in 5m0s");
  Fail(1);  // 15
  EXPECT_EQ(CheckText(), "too many failed login attempts, try again in 15m0s");
  Fail(5);  // 20
  EXPECT_EQ(CheckText(), "too many failed login attempts, try again in 30m0s");
  Fail(10);  // 30
  EXPECT_EQ(CheckText(), "too many failed login attempts, try again in 1h0m0s");
  Fail(20);  // 50
  EXPECT_EQ(CheckText(), "too many failed login attempts, try again in 2h0m0s");
  Fail(50);  // 100
  EXPECT_EQ(CheckText(), "too many failed login attempts, try again in 24h0m0s");

  // A success at the name they were made at clears failures and block at once.
  mgr_->ResetLoginRate("10.0.0.1:1", "bob");
  EXPECT_EQ(CheckText(), "");
  EXPECT_FALSE(mgr_->CanAcceptConnection("10.0.0.1:5555"));
}

// One valid account does not wipe the guesses at another: four wrong passwords at bob,
// then a success at carol, over and over, from one address, reach the limits as the guesses
// alone would.
TEST_F(ConnManagerTest, SuccessClearsOnlyItsOwnNamesFailures) {
  const std::string addr = "10.0.0.1:1000";
  int checked = 0;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 4; ++i) {
      if (mgr_->CheckLoginRate(addr, "bob")) continue;
      ++checked;
      mgr_->RecordLoginFailure(addr, "bob");
    }
    if (!mgr_->CheckLoginRate(addr, "carol")) mgr_->ResetLoginRate(addr, "carol");
    Advance(200ms);
  }
  EXPECT_EQ(checked, 5);  // throttled after five, as without carol's logins
  EXPECT_EQ(CheckText(addr), "rate limit exceeded, try again in 14s");
  // Carol's success from another address clears nothing of bob's, nor of this address.
  mgr_->ResetLoginRate("10.0.0.2:1", "bob");
  EXPECT_EQ(CheckText(addr), "rate limit exceeded, try again in 14s");
  // Bob's own success from this address clears his failures there.
  mgr_->ResetLoginRate(addr, "bob");
  EXPECT_EQ(CheckText(addr), "");
}

// Guesses at one name from many addresses, three each: the name's own count refuses them
// once it reaches the limits, with the same texts as for an address, whether an account has
// the name or not; other names and a success elsewhere are not touched.
TEST_F(ConnManagerTest, FailuresAtOneNameCountAcrossAddresses) {
  int checked = 0;
  auto guess = [&](const std::string& addr) {
    if (mgr_->CheckLoginRate(addr, "bob")) return;
    ++checked;
    mgr_->RecordLoginFailure(addr, "bob");
  };
  for (int a = 0; a < 40; ++a) {
    for (int i = 0; i < 3; ++i) guess("10.1.0." + std::to_string(a) + ":1");
  }
  EXPECT_EQ(checked, 5);
  const std::string fresh = "10.2.0.1:1";
  EXPECT_EQ(CheckText(fresh), "rate limit exceeded, try again in 16s");
  EXPECT_EQ(CheckText(fresh, "carol"), "");  // another name from the same address
  // One guess each time the wait has passed, each from a new address: the tenth blocks.
  Advance(16s);
  for (int a = 0; a < 5; ++a, Advance(30s)) guess("10.3.0." + std::to_string(a) + ":1");
  EXPECT_EQ(checked, 10);
  EXPECT_EQ(CheckText(fresh), "too many failed login attempts, try again in 4m30s");
  EXPECT_TRUE(Logged("Login name blocked due to failed login attempts"));
  EXPECT_FALSE(mgr_->CanAcceptConnection(fresh));  // a name's block closes no address
  // A success at the name from an address that made none of the guesses clears none.
  mgr_->ResetLoginRate("10.9.0.1:1", "bob");
  EXPECT_EQ(CheckText(fresh), "too many failed login attempts, try again in 4m30s");
  // The name's failures age out like an address's.
  Advance(31min);
  mgr_->Cleanup();
  EXPECT_EQ(CheckText(fresh), "");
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
  mgr_->MarkLoggedIn("user");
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
