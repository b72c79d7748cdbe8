/*
 * Checks the Redis-backed cache against a live redis-server, going through the public Cache
 * interface and confirming effects with RawRedis, a second connection that bypasses the cache. The
 * fixture builds a cache, captures its log and gives each test a random key prefix, which TearDown
 * wipes. An Error is true when something failed, so ASSERT_FALSE around a call such as Set means
 * that it succeeded, while a Result is true on success. Counters are compared by their growth,
 * since other tests may add to them.
 */
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/uuid.h"
#include "internal/cache/cache.h"
#include "pkg/utils/metrics.h"

namespace tavro::cache {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kAddr = "127.0.0.1:32379";
// A database of its own: DeletePattern("") empties the whole selected database.
constexpr int kDb = 11;

// A plain blocking connection for checking what the cache did.
class RawRedis {
 public:
  // Throws when the server cannot be reached. The five seconds bound the connection attempt and,
  // through redisSetTimeout, later reads and writes.
  explicit RawRedis(int db) {
    timeval tv{5, 0};
    c_ = redisConnectWithTimeout("127.0.0.1", 32379, tv);
    if (c_ == nullptr || c_->err) throw std::runtime_error("redis-server is not running");
    redisSetTimeout(c_, tv);
    Run({"select", std::to_string(db)});
  }
  ~RawRedis() { redisFree(c_); }

  // Sends a command and returns its reply as text (integers in decimal, nil as "(nil)").
  std::string Run(const std::vector<std::string>& args) {
    Send(args);
    return Next();
  }
  // Only queues the command in hiredis's output buffer; Next flushes it. Lengths are passed along
  // with the pointers so that arguments may hold zero bytes.
  void Send(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    redisAppendCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data());
  }
  // Takes one reply, blocking until it comes. An error reply is returned as its text like any
  // string, and an array gives an empty string; a failed connection or a timeout throws. After
  // MONITOR it is called without Send, once per reported line.
  std::string Next() {
    void* p = nullptr;
    if (redisGetReply(c_, &p) != REDIS_OK) throw std::runtime_error(c_->errstr);
    auto* r = static_cast<redisReply*>(p);
    std::string out;
    if (r->type == REDIS_REPLY_INTEGER) {
      out = std::to_string(r->integer);
    } else if (r->type == REDIS_REPLY_NIL) {
      out = "(nil)";
    } else if (r->str != nullptr) {
      out.assign(r->str, r->len);
    }
    freeReplyObject(r);
    return out;
  }

 private:
  redisContext* c_;
};

double counter(const char* result) {
  return utils::CacheRequestsTotal().Add({{"result", result}}).Value();
}

// cache_ is declared after log_ and log_mu_ and so destroyed before them, which keeps the sink's
// targets alive for as long as the fixture holds the cache.
class RedisCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<utils::Logger>(utils::Format::kJson,
                                              utils::TimeLayout::kRFC3339Millis, stdout);
    logger_->SetSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
    auto cache = NewRedis({.addr = kAddr, .db = kDb}, logger_);
    ASSERT_TRUE(cache) << cache.error().Message();
    cache_ = *cache;
    prefix_ = "cache-test:" + Uuid::NewV4().String() + ":";
  }
  void TearDown() override {
    // cache_ is null when SetUp failed. The prefix keeps the pattern from being empty, which would
    // wipe the database.
    if (cache_) (void)cache_->DeletePattern(ctx_, prefix_ + "*");
  }

  std::string key(std::string_view name) { return prefix_ + std::string(name); }
  std::string log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::shared_ptr<utils::Logger> logger_;
  std::mutex log_mu_;
  std::string log_;
  std::shared_ptr<Cache> cache_;
  std::string prefix_;
  Context ctx_ = Context::Background();
};

// Numbers are read back as doubles even when stored as integers, and a stored null is a hit that
// yields no value. Hits add up over the test: five, record and null make three, GetBytes on the
// raw key makes four, and the Get that fails to parse leaves four. The raw value's length is given
// explicitly because its first byte is zero and would end a C string.
TEST_F(RedisCacheTest, ValuesRoundTripAsJson) {
  const double hits = counter("hit"), misses = counter("miss"), errors = counter("error");

  EXPECT_FALSE(cache_->Get(ctx_, key("missing")).value().has_value());
  EXPECT_FALSE(cache_->GetBytes(ctx_, key("missing")).value().has_value());
  EXPECT_EQ(counter("miss"), misses + 2);

  ASSERT_FALSE(cache_->Set(ctx_, key("five"), 5, Duration::zero()));
  Value five = cache_->Get(ctx_, key("five")).value().value();
  EXPECT_TRUE(five.is_number_float());
  EXPECT_EQ(five.get<double>(), 5.0);

  Value record = {{"name", "Zoë <x>"}, {"uids", {1, 2, 3}}, {"ok", true}, {"none", nullptr}};
  ASSERT_FALSE(cache_->Set(ctx_, key("record"), record, Duration::zero()));
  Value back = cache_->Get(ctx_, key("record")).value().value();
  EXPECT_EQ(back["name"], "Zoë <x>");
  EXPECT_TRUE(back["uids"][2].is_number_float());
  EXPECT_EQ(back["uids"], (Value{1.0, 2.0, 3.0}));
  EXPECT_EQ(back["ok"], true);

  ASSERT_FALSE(cache_->Set(ctx_, key("null"), nullptr, Duration::zero()));
  EXPECT_FALSE(cache_->Get(ctx_, key("null")).value().has_value());  // a hit with no value
  EXPECT_EQ(counter("hit"), hits + 3);

  // Bytes that are not JSON: GetBytes returns them, Get fails and counts nothing.
  const std::string raw("\x00\xffnot json", 10);
  ASSERT_FALSE(cache_->SetBytes(ctx_, key("raw"), raw, Duration::zero()));
  EXPECT_EQ(cache_->GetBytes(ctx_, key("raw")).value().value(), raw);
  EXPECT_EQ(counter("hit"), hits + 4);
  auto bad = cache_->Get(ctx_, key("raw"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to unmarshal cached value: "));
  EXPECT_EQ(counter("hit"), hits + 4);
  EXPECT_EQ(counter("error"), errors);
  EXPECT_EQ(RawRedis(kDb).Run({"get", key("five")}), "5");  // stored as JSON text
}

TEST_F(RedisCacheTest, KeysAndCounters) {
  EXPECT_FALSE(cache_->Exists(ctx_, key("k")).value());
  ASSERT_FALSE(cache_->SetBytes(ctx_, key("k"), "v", Duration::zero()));
  EXPECT_TRUE(cache_->Exists(ctx_, key("k")).value());
  ASSERT_FALSE(cache_->Delete(ctx_, key("k")));
  ASSERT_FALSE(cache_->Delete(ctx_, key("k")));
  EXPECT_FALSE(cache_->Exists(ctx_, key("k")).value());

  EXPECT_EQ(cache_->Incr(ctx_, key("n")).value(), 1);
  EXPECT_EQ(cache_->Incr(ctx_, key("n")).value(), 2);
  EXPECT_EQ(cache_->Decr(ctx_, key("n")).value(), 1);
  ASSERT_FALSE(cache_->SetBytes(ctx_, key("text"), "abc", Duration::zero()));
  auto incr = cache_->Incr(ctx_, key("text"));
  ASSERT_FALSE(incr);
  EXPECT_TRUE(incr.error().Message().starts_with("redis incr failed: ERR "))
      << incr.error().Message();
  EXPECT_TRUE(cache_->Decr(ctx_, key("text")).error().Message().starts_with("redis decr failed: "));

  EXPECT_FALSE(cache_->Expire(ctx_, key("absent"), seconds(5)));
  // A zero lifetime removes the key at once here, whereas Set and SetBytes called with zero keep
  // the value.
  ASSERT_FALSE(cache_->Expire(ctx_, key("n"), Duration::zero()));
  EXPECT_FALSE(cache_->Exists(ctx_, key("n")).value());
  EXPECT_FALSE(cache_->Ping(ctx_));

  // Concurrent increments through a small pool are all counted exactly once.
  auto small = NewRedis({.addr = kAddr, .db = kDb, .pool_size = 3}, logger_).value();
  {
    std::vector<std::jthread> threads;
    threads.reserve(8);
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(small->Incr(ctx_, key("shared")));
      });
    }
  }
  // Eight threads of fifty increments make 400, so this one must give 401. The threads outnumber
  // the three connections, so some may have to wait in the pool; leaving the block above joined
  // them all.
  EXPECT_EQ(cache_->Incr(ctx_, key("shared")).value(), 401);
  EXPECT_FALSE(small->Close());
}

// MONITOR echoes the commands the server runs, which shows how lifetimes are sent: 2s goes as EX
// 2, 1500ms as PX 1500, and 400 microseconds are raised to PX 1, since Redis refuses zero. Expire
// works in whole seconds, so 300ms becomes 1. The final Delete is a marker that tells the reading
// loop when to stop.
TEST_F(RedisCacheTest, CommandsOnTheWire) {
  RawRedis monitor(kDb);
  ASSERT_EQ(monitor.Run({"monitor"}), "OK");
  ASSERT_FALSE(cache_->Set(ctx_, key("ms"), 1, milliseconds(1500)));
  ASSERT_FALSE(cache_->SetBytes(ctx_, key("s"), "x", seconds(2)));
  ASSERT_FALSE(cache_->SetBytes(ctx_, key("tiny"), "x", std::chrono::microseconds(400)));
  ASSERT_FALSE(cache_->Expire(ctx_, key("s"), milliseconds(300)));
  ASSERT_FALSE(cache_->DeletePattern(ctx_, key("nothing-*")));
  ASSERT_FALSE(cache_->Delete(ctx_, key("end")));

  std::vector<std::string> seen;
  for (;;) {
    std::string line = monitor.Next();
    if (line.find(prefix_) == std::string::npos) continue;  // other clients of the server
    // A monitor line has a time, then database and client in brackets, then the quoted command;
    // cutting after the bracket keeps only the command.
    seen.push_back(line.substr(line.find("] ") + 2));
    if (line.find(key("end")) != std::string::npos) break;
  }
  const std::string q = "\"";
  auto k = [&](const char* name) { return q + key(name) + q; };
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "\"set\" " + k("ms") + " \"1\" \"px\" \"1500\"",
                      "\"set\" " + k("s") + " \"x\" \"ex\" \"2\"",
                      "\"set\" " + k("tiny") + " \"x\" \"px\" \"1\"",
                      "\"expire\" " + k("s") + " \"1\"",
                      "\"scan\" \"0\" \"match\" " + k("nothing-*") + " \"count\" \"100\"",
                      "\"del\" " + k("end"),
                  }));
}

// The 250 keys exceed the 100 that one SCAN asks for, so the cursor has to be followed over
// several pages. EXISTS with three keys returns how many of them exist, hence 0.
TEST_F(RedisCacheTest, DeletePatternRemovesEveryMatchAcrossPages) {
  for (int i = 0; i < 250; ++i) {
    ASSERT_FALSE(cache_->SetBytes(ctx_, key("a:" + std::to_string(i)), "x", Duration::zero()));
  }
  ASSERT_FALSE(cache_->SetBytes(ctx_, key("b"), "x", Duration::zero()));
  ASSERT_FALSE(cache_->DeletePattern(ctx_, key("a:*")));
  RawRedis raw(kDb);
  EXPECT_EQ(raw.Run({"exists", key("a:0"), key("a:100"), key("a:249")}), "0");
  EXPECT_EQ(raw.Run({"exists", key("b")}), "1");

  // The empty pattern empties the selected database, and only it.
  RawRedis other(kDb + 1);
  ASSERT_EQ(other.Run({"set", key("elsewhere"), "x"}), "OK");
  ASSERT_FALSE(cache_->DeletePattern(ctx_, ""));
  EXPECT_EQ(raw.Run({"dbsize"}), "0");
  EXPECT_EQ(other.Run({"del", key("elsewhere")}), "1");
}

// A cancelled context makes the call fail and counts as an error, but the cache stays usable, as
// the Ping with a live context shows. Close is not repeatable: the second call reports an error.
TEST_F(RedisCacheTest, CancelledContextAndClose) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  const double errors = counter("error");
  auto got = cache_->Get(cancelled, key("k"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "redis get failed: context canceled");
  EXPECT_EQ(counter("error"), errors + 1);
  EXPECT_EQ(cache_->Set(cancelled, key("k"), 1, Duration::zero()).Message(),
            "redis set failed: context canceled");
  EXPECT_FALSE(cache_->Ping(ctx_));  // the cache is still fine

  auto other = NewRedis({.addr = kAddr, .db = kDb}, logger_).value();
  ASSERT_FALSE(other->Close());
  EXPECT_EQ(other->Close().Message(), "failed to close Redis client: redis: client is closed");
  EXPECT_TRUE(other->Ping(ctx_).Message().starts_with("redis ping failed: "));
  EXPECT_NE(log().find(R"("addr":"127.0.0.1:32379","db":11,"level":"info",)"
                       R"("msg":"Redis cache initialized")"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find(R"("msg":"Redis cache connection closed")"), std::string::npos);
}

// The pool still holds a connection that the server has closed, so the cache must notice and use
// another. A result of 1 shows that the increment ran once; a command repeated after it had taken
// effect would give 2.
TEST_F(RedisCacheTest, ConnectionClosedByTheServerIsReplacedWithoutRunningTwice) {
  ASSERT_FALSE(cache_->Ping(ctx_));  // one idle connection in the pool
  RawRedis admin(kDb);
  std::string me = admin.Run({"client", "id"});
  std::string list = admin.Run({"client", "list"});
  // Kill every other connection to this test database: the cache's idle one among them.
  for (size_t pos = 0; (pos = list.find("id=", pos)) != std::string::npos; ++pos) {
    // From "id=12 addr=..." this takes 12. The admin connection is on the same database, so it has
    // to be skipped by its own id.
    std::string id = list.substr(pos + 3, list.find(' ', pos) - pos - 3);
    size_t eol = list.find('\n', pos);
    std::string line = list.substr(pos, eol - pos);
    if (id != me && line.find(" db=" + std::to_string(kDb) + " ") != std::string::npos) {
      admin.Run({"client", "kill", "id", id});
    }
  }
  EXPECT_EQ(cache_->Incr(ctx_, key("once")).value(), 1);
  EXPECT_EQ(admin.Run({"get", key("once")}), "1");
}

// An empty want accepts whatever follows the prefix, as the wording for a refused connection or a
// rejected password is not pinned. For database 999 the server's own error must follow. Nothing
// may be logged: the returned error is the only report.
TEST(RedisConnect, FailuresAreReportedAndKeepThePasswordOut) {
  struct Case {
    RedisOptions options;
    const char* want;  // start of the error text after the common prefix
  };
  const Case cases[] = {
      {{.addr = "127.0.0.1:1", .max_retries = -1}, ""},
      {{.addr = kAddr, .password = "hunter2-secret"}, ""},
      {{.addr = kAddr, .db = 999}, "ERR "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.addr + " db " + std::to_string(c.options.db));
    std::string logged;
    auto logger = std::make_shared<utils::Logger>(utils::Format::kJson,
                                                  utils::TimeLayout::kRFC3339Millis, stdout);
    logger->SetSink([&](std::string_view line) { logged += line; });
    auto cache = NewRedis(c.options, logger);
    ASSERT_FALSE(cache);
    const std::string text = cache.error().Message();
    EXPECT_TRUE(text.starts_with(std::string("failed to connect to Redis: ") + c.want)) << text;
    EXPECT_EQ(text.find("hunter2-secret"), std::string::npos) << text;
    EXPECT_EQ(logged, "");
  }
}

}  // namespace
}  // namespace tavro::cache
