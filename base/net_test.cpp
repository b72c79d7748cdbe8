/*
 * Exercises the socket layer over loopback connections, plus the address helpers. The socket tests
 * listen on port 0 so the system picks a free port, and those that connect pass Addr() to Dial.
 * Helper threads play the peer or trigger a delayed wake-up; they capture locals by reference, so
 * each is joined before its test ends.
 */
#include "base/net.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavro::net {
namespace {

using namespace std::chrono_literals;

TEST(Net, ListenDialEcho) {
  auto l = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  std::thread server([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c);
    char buf[16];
    auto n = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    // An Error converts to true when it holds a failure, so EXPECT_FALSE asserts that the write
    // succeeded.
    EXPECT_FALSE((*c)->Write(std::string_view(buf, *n)));
  });
  auto c = Dial("tcp", (*l)->Addr(), 2s);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE((*c)->Write("ping"));
  char buf[16];
  auto n = (*c)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "ping");
  server.join();
  EXPECT_TRUE((*c)->RemoteAddr().starts_with("127.0.0.1:"));
}

TEST(Net, ReadDeadlineAndShutdownFromAnotherThread) {
  auto l = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto c = Dial("tcp", (*l)->Addr());
  ASSERT_TRUE(c);
  // Accepting after Dial on the same thread works because the kernel completes the handshake into
  // the listen queue.
  auto s = (*l)->Accept();
  ASSERT_TRUE(s);
  char buf[4];
  (*s)->SetReadDeadline(Clock::now() + 20ms);
  auto r = (*s)->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is<TimeoutError>());

  (*s)->SetReadDeadline(std::nullopt);
  // The peer stays open and silent and the deadline is cleared, so only Shutdown can end the next
  // Read.
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    (*s)->Shutdown();
  });
  r = (*s)->Read(buf, sizeof buf);
  closer.join();
  // Either outcome of a woken Read passes: an error or end of input.
  EXPECT_TRUE(!r || *r == 0);
}

TEST(Net, CloseWakesAccept) {
  auto l = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    (*l)->Close();
  });
  auto c = (*l)->Accept();
  closer.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is<ClosedError>());
}

TEST(Net, ListenNetworks) {
  EXPECT_TRUE(Listener::Listen("tcp4", "127.0.0.1:0"));
  EXPECT_FALSE(Listener::Listen("tcp4", "[::1]:0"));
  auto bad = Listener::Listen("udp", "127.0.0.1:0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "listen: unknown network udp");
}

TEST(Net, SplitHostPort) {
  EXPECT_EQ(*SplitHostPort(":32143"), (std::pair<std::string, std::string>{"", "32143"}));
  EXPECT_EQ(*SplitHostPort("[::1]:25"), (std::pair<std::string, std::string>{"::1", "25"}));
  EXPECT_FALSE(SplitHostPort("localhost"));
  EXPECT_EQ(JoinHostPort("::1", "25"), "[::1]:25");
}

}  // namespace
}  // namespace tavro::net
