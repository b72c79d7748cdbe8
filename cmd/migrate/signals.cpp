/*
 * Turns SIGINT and SIGTERM into one log line and one call of the cancel function. A background
 * task polls the signal descriptor and a stop descriptor, and hands pending signals to Drain,
 * which callers may also run themselves.
 */
#include "cmd/migrate/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tavro::migratetool {

namespace {

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalWatcher::SignalWatcher(std::shared_ptr<utils::Logger> logger, std::string message,
                             CancelFunc cancel)
    : logger_(std::move(logger)), message_(std::move(message)), cancel_(std::move(cancel)) {
  sigset_t set = shutdownSignals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    throw std::runtime_error("cannot block SIGINT and SIGTERM");
  }
  // Non-blocking, so that the read loop in Drain ends once no signal is pending instead of
  // hanging.
  sfd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (sfd_ < 0 || stop_fd_ < 0) throw std::runtime_error("cannot watch SIGINT and SIGTERM");
  // Started last, since the task uses both descriptors at once.
  task_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

SignalWatcher::~SignalWatcher() {
  task_.request_stop();
  // The stop request alone cannot wake a poll that has no timeout; this eight-byte write to the
  // eventfd does.
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  if (task_.joinable()) task_.join();
  ::close(sfd_);
  ::close(stop_fd_);
}

void SignalWatcher::Drain() {
  // Held through the cancel call, so a caller that waits here returns only after the other thread
  // has finished cancelling.
  MutexLock lk(mu_);
  signalfd_siginfo info;
  while (::read(sfd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (seen_) continue;
    seen_ = true;
    logger_->Info(message_);
    cancel_();
  }
}

void SignalWatcher::run(const std::stop_token& stop) {
  try {
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{sfd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) != 0) Drain();
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): a failure to log must not end the process
  }
}

}  // namespace tavro::migratetool
