// SIGINT and SIGTERM handling of the long-running commands (import and sync).
//
// The watcher blocks both signals in the calling thread (make it before any other thread
// starts, so every later thread inherits the mask) and reads them from a signalfd on a
// task of its own. The first signal is logged with the given message and cancels the run;
// every later one is read and ignored. Signals stay blocked after the watcher is
// destroyed, so they never end the process.
#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "pkg/utils/logger.h"

namespace tavro::migratetool {

class SignalWatcher {
 public:
  SignalWatcher(std::shared_ptr<utils::Logger> logger, std::string message, CancelFunc cancel);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Handles any signal already sent to the process and not yet handled, so that a caller
  // that tests for cancellation after Drain sees every signal sent before it.
  void Drain();

 private:
  void run(const std::stop_token& stop);

  std::shared_ptr<utils::Logger> logger_;
  std::string message_;
  CancelFunc cancel_;
  int sfd_ = -1;
  int stop_fd_ = -1;
  Mutex mu_;  // taken while a signal is read and handled
  bool seen_ TAVRO_GUARDED_BY(mu_) = false;
  std::jthread task_;
};

}  // namespace tavro::migratetool
