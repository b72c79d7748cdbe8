// RunTogether: the clients of one load point of server_bench, each on a thread of its own,
// started and stopped together.
#pragma once

#include <barrier>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavro::serverbench {

// Opens one client per worker with connect(worker), then runs body(worker, client, end) on
// every worker at once for `duration`. start() runs once every client is connected; when
// every body is done, done(seconds) gets the seconds from the common start to the end of
// the slowest body (or the first failure to connect) while the clients are still open, so
// that closing them is not counted. What start or done throws reaches the caller once the
// workers are done.
template <class Connect, class Start, class Body, class Done>
void RunTogether(int workers, Duration duration, Connect connect, Start start, Body body,
                 Done done) {
  std::barrier sync(workers + 1);
  Clock::time_point end;
  bool go = false;  // end is set: the bodies run
  std::mutex mu;
  Error failure;
  std::vector<std::jthread> threads;
  threads.reserve(size_t(workers));
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      auto client = connect(w);
      if (!client) {
        std::lock_guard g(mu);
        if (!failure) failure = client.error();
      }
      sync.arrive_and_wait();  // every connection made
      sync.arrive_and_wait();  // end is set
      if (go && client && !failure) body(w, **client, end);
      sync.arrive_and_wait();  // every body done
      sync.arrive_and_wait();  // counted
    });
  }
  try {
    sync.arrive_and_wait();
    start();
    const auto begun = Clock::now();
    end = begun + duration;
    go = true;
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    Result<double> secs = std::chrono::duration<double>(Clock::now() - begun).count();
    if (failure) secs = Fail(failure);
    done(secs);
    sync.arrive_and_wait();
  } catch (...) {
    // This thread leaves the steps it did not reach, so that the workers pass them without
    // it: otherwise they wait there for ever, and so does the unwinding, which joins them.
    sync.arrive_and_drop();
    throw;
  }
  threads.clear();
}

}  // namespace tavro::serverbench
