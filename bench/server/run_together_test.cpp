// RunTogether when the driver's side fails: the workers are released and the error comes out.
#include "bench/server/run_together.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

namespace tavro::serverbench {
namespace {

TEST(RunTogether, WhatTheDriverThrowsReachesTheCallerOnceTheWorkersAreDone) {
  struct Case {
    std::string name;
    bool start_throws, done_throws;
    int bodies;  // bodies that ran
  };
  // A throw from start comes before the bodies are let go, so 0 of them run; a throw from done
  // comes after both have finished, so 2 have run.
  const Case cases[] = {
      {"start", true, false, 0},
      {"done", false, true, 2},
      {"neither", false, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The workers add to these from threads of their own, so they are atomic; done runs on the
    // calling thread, so a plain bool is enough for it.
    std::atomic<int> connected{0}, bodies{0};
    bool done_called = false;
    auto run = [&] {
      RunTogether(
          2, std::chrono::milliseconds(1),
          [&](int) -> Result<std::unique_ptr<int>> {
            ++connected;
            return std::make_unique<int>(0);
          },
          [&] {
            if (c.start_throws) throw std::runtime_error("start failed");
          },
          [&](int, int&, Clock::time_point) { ++bodies; },
          [&](const Result<double>& secs) {
            EXPECT_TRUE(secs.has_value());
            done_called = true;
            if (c.done_throws) throw std::runtime_error("done failed");
          });
    };
    if (c.start_throws || c.done_throws) {
      EXPECT_THROW(run(), std::runtime_error);
    } else {
      EXPECT_NO_THROW(run());
    }
    // Read only after run() has returned or thrown, when the workers are joined. Both clients
    // connect in each case, since start waits for them.
    EXPECT_EQ(connected.load(), 2);
    EXPECT_EQ(bodies.load(), c.bodies);
    EXPECT_EQ(done_called, !c.start_throws);
  }
}

}  // namespace
}  // namespace tavro::serverbench
