/*
 * Tests the in-process cache against a clock that moves only when a test moves it, so expiry is
 * checked to the tick without sleeping. Each test gets a fresh cache and clock from the fixture.
 * In the checks an Error that converts to false means success, so ASSERT_FALSE around a call
 * demands that it worked.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/cache/cache.h"

namespace tavro::cache {
namespace {

using std::chrono::seconds;

class MemoryCacheTest : public ::testing::Test {
 protected:
  Clock::time_point now_ = Clock::now();
  // The lambda reads now_ at each call, so adding to now_ moves the cache's time at once. It holds
  // this, so the cache must not outlive the fixture.
  std::shared_ptr<Cache> cache_ = NewMemory([this] { return now_; });
  Context ctx_ = Context::Background();

  bool exists(std::string_view key) { return cache_->Exists(ctx_, key).value(); }
};

// Walks one clock forward past the ends of several entries; the order of the steps matters, as
// each check builds on the time reached before it.
TEST_F(MemoryCacheTest, ExpiryHidesEntriesOnceTheTtlHasPassed) {
  ASSERT_FALSE(cache_->Set(ctx_, "forever", "v", Duration::zero()));
  ASSERT_FALSE(cache_->Set(ctx_, "negative", "v", -seconds(5)));
  // The length 8 is given because the text holds a zero byte (3 + 1 + 4), where a plain C string
  // would stop.
  ASSERT_FALSE(cache_->SetBytes(ctx_, "bytes", std::string("raw\0data", 8), seconds(10)));
  ASSERT_FALSE(cache_->Set(ctx_, "text", Value{{"a", 1}}, seconds(10)));

  now_ += seconds(10);  // exactly at the end: still there
  EXPECT_EQ(cache_->GetBytes(ctx_, "bytes").value(), std::string("raw\0data", 8));
  EXPECT_EQ(cache_->Get(ctx_, "text").value(), (Value{{"a", 1}}));

  // One tick is the smallest step past the end.
  now_ += Duration(1);
  EXPECT_FALSE(cache_->Get(ctx_, "text").value().has_value());
  EXPECT_FALSE(cache_->GetBytes(ctx_, "bytes").value().has_value());
  EXPECT_FALSE(exists("bytes"));

  now_ += std::chrono::hours(24 * 365);
  EXPECT_EQ(cache_->Get(ctx_, "forever").value(), Value("v"));
  EXPECT_TRUE(exists("negative"));

  // Replacing an entry replaces its expiry too.
  ASSERT_FALSE(cache_->Set(ctx_, "forever", "w", seconds(1)));
  now_ += seconds(2);
  EXPECT_FALSE(exists("forever"));
}

TEST_F(MemoryCacheTest, Expire) {
  EXPECT_FALSE(cache_->Expire(ctx_, "absent", seconds(5)));
  EXPECT_FALSE(exists("absent"));

  ASSERT_FALSE(cache_->Set(ctx_, "k", 1, Duration::zero()));
  ASSERT_FALSE(cache_->Expire(ctx_, "k", seconds(5)));
  now_ += seconds(6);
  EXPECT_FALSE(exists("k"));
  // Expire must not bring an ended entry back to life.
  EXPECT_FALSE(cache_->Expire(ctx_, "k", seconds(5)));  // expired: nothing happens
  EXPECT_FALSE(exists("k"));

  // Zero and negative take the same path: the entry is gone without the clock moving.
  for (Duration ttl : {Duration::zero(), Duration(-seconds(1))}) {
    ASSERT_FALSE(cache_->Set(ctx_, "k", 1, Duration::zero()));
    ASSERT_FALSE(cache_->Expire(ctx_, "k", ttl));
    EXPECT_FALSE(exists("k")) << ttl.count();
  }
}

// Counting on a value that is no signed integer starts from zero but leaves the entry's expiry in
// place.
TEST_F(MemoryCacheTest, CountersKeepTheirExpiryAndReplaceOtherValues) {
  EXPECT_EQ(cache_->Incr(ctx_, "n").value(), 1);
  EXPECT_EQ(cache_->Decr(ctx_, "n").value(), 0);
  EXPECT_EQ(cache_->Decr(ctx_, "n").value(), -1);

  ASSERT_FALSE(cache_->Set(ctx_, "text", "hello", seconds(10)));
  EXPECT_EQ(cache_->Incr(ctx_, "text").value(), 1);
  EXPECT_EQ(cache_->Get(ctx_, "text").value(), Value(int64_t{1}));
  now_ += seconds(11);  // the counter kept the text's expiry
  EXPECT_FALSE(exists("text"));
  EXPECT_EQ(cache_->Incr(ctx_, "text").value(), 1);  // expired counts as absent, never ends
  now_ += std::chrono::hours(1000);
  // The new counter was made after the old entry had ended, so it has no expiry and outlasts 1000
  // hours.
  EXPECT_EQ(cache_->Incr(ctx_, "text").value(), 2);

  ASSERT_FALSE(cache_->SetBytes(ctx_, "b", "7", Duration::zero()));
  // The bytes "7" are not read as a number, so the result is 1 and not 8.
  EXPECT_EQ(cache_->Incr(ctx_, "b").value(), 1);
}

TEST_F(MemoryCacheTest, KindsOfValues) {
  ASSERT_FALSE(cache_->Set(ctx_, "text", "hello", Duration::zero()));
  EXPECT_FALSE(cache_->GetBytes(ctx_, "text").value().has_value());  // not bytes: none
  EXPECT_FALSE(cache_->Get(ctx_, "missing").value().has_value());

  ASSERT_FALSE(cache_->Delete(ctx_, "text"));
  // The second call meets a missing key, which is success too.
  ASSERT_FALSE(cache_->Delete(ctx_, "text"));
  EXPECT_FALSE(exists("text"));

  ASSERT_FALSE(cache_->Set(ctx_, "a", 1, Duration::zero()));
  EXPECT_FALSE(cache_->DeletePattern(ctx_, "*"));  // removes nothing
  EXPECT_TRUE(exists("a"));
  EXPECT_FALSE(cache_->Ping(ctx_));
  EXPECT_FALSE(cache_->Close());
  // Close empties the map, seen here by asking once more.
  EXPECT_FALSE(exists("a"));
}

}  // namespace
}  // namespace tavro::cache
