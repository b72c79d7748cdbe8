// A joinable thread with an explicit stack size (connection and IDLE threads).
//
// std::thread cannot choose its stack size; connection threads run deep parsers and get a
// fixed 8 MiB stack whatever the process's default. The body must not throw: every thread
// entry of the engine catches everything itself.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace tavro::imapserver {

inline constexpr size_t kThreadStackSize = 8 << 20;

class Thread {
 public:
  Thread() = default;
  ~Thread();  // joins
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts fn on a new thread with the given stack size.
  static Result<Thread> Start(std::function<void()> fn, size_t stack_size = kThreadStackSize);

  bool joinable() const { return started_; }
  void Join();

 private:
  pthread_t id_{};
  bool started_ = false;
};

}  // namespace tavro::imapserver
