/*
 * Runs contexts against the real clock and real threads, covering how an end spreads through the
 * tree and how it wakes sleepers, condition waits and eventfd readers. The short delays trigger
 * the event under test, while the long ones are limits that should not be reached.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace tavro {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverDone) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelReachesChildrenNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // An hour cannot pass here, so the grandchild's end must come from cancelling its parent.
  auto [grandchild, cancel_gc] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is<CanceledError>());
  EXPECT_EQ(grandchild.Err().Message(), "context canceled");
  cancel_parent();
}

TEST(Context, DeadlinePassesAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  // The sleep is cut from 5 s to the 30 ms deadline.
  EXPECT_TRUE(ctx.Sleep(5s).Is<DeadlineExceededError>());
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().Message(), "context deadline exceeded");
}

TEST(Context, CancellationWakesBlockedWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable_any cv;
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  std::unique_lock lk(mu);
  // The predicate stays false, so only the cancellation can end this wait.
  Error e = ctx.Wait(lk, cv, [] { return false; });
  t.join();
  EXPECT_TRUE(e.Is<CanceledError>());
}

TEST(Context, WakeFdAndOnDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  auto reg = ctx.OnDone([&] { calls++; });
  int fd = ctx.WakeFd();
  ASSERT_GE(fd, 0);
  uint64_t v = 0;
  EXPECT_LT(::read(fd, &v, sizeof v), 0);  // nothing yet
  cancel();
  // A repeated cancel must neither run the callback again nor fail.
  cancel();
  EXPECT_EQ(::read(fd, &v, sizeof v), static_cast<ssize_t>(sizeof v));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tavro
