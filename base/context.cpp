/*
 * Implements a tree of cancellable contexts over shared state. A child holds its parent's state
 * and registers a stop callback on it, so ending a parent ends its descendants while the reverse
 * does not happen. Cancel functions, the timer thread and Done() all end a context through
 * finish(). The timer and the cancel functions hold weak pointers, so neither keeps a context
 * alive.
 */
#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

namespace tavro {

enum class Reason : int { kNone = 0, kCanceled = 1, kDeadline = 2 };

struct Context::State {
  std::stop_source source;
  std::atomic<int> reason{0};
  std::optional<Clock::time_point> deadline;
  // Keeps the parent's state alive while this child watches it.
  std::shared_ptr<State> parent;
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_watch;
  std::mutex mu;
  int wake_fd = -1;
  std::unique_ptr<std::stop_callback<std::function<void()>>> wake_watch;

  bool never_done = false;

  void finish(Reason r) {
    // The first reason wins, because the exchange succeeds only from 0: a cancel after the
    // deadline changes nothing. The reason is stored before the stop request since callbacks run
    // inside request_stop() and read it.
    int expected = 0;
    reason.compare_exchange_strong(expected, static_cast<int>(r));
    source.request_stop();
  }

  ~State() {
    parent_watch.reset();
    // Must precede the close: destroying a stop_callback waits for a call running on another
    // thread, so no write can reach a descriptor number that was closed and reused.
    wake_watch.reset();
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

namespace {

// One process-wide thread that ends contexts whose deadline passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // The detached thread uses the mutex and queue for as long as the process runs, so static
    // destruction must not touch them.
    static DeadlineTimer* t = new DeadlineTimer();  // lives until exit
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard g(mu_);
    queue_.emplace(when, std::move(s));
    // The new entry may be due before the one run() is sleeping for, so the thread has to look
    // again.
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      // finish() runs callbacks of unknown content, and one that derives a context with a deadline
      // would call Add() and block on mu_ if it were still held.
      lk.unlock();
      if (auto s = weak.lock()) s->finish(Reason::kDeadline);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // Ordered by time, so begin() is the next one due; equal deadlines can coexist. An entry whose
  // context is gone stays until its time and is then dropped.
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> queue_;
};

}  // namespace

Context Context::Background() {
  static std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->source = std::stop_source(std::nostopstate);
    s->never_done = true;
    return s;
  }();
  return Context(bg);
}

bool Context::Done() const {
  if (s_->never_done) return false;
  if (s_->source.stop_requested()) return true;
  // The timer thread may run late, so the clock is checked here too. The caller's thread then ends
  // the context and runs its callbacks.
  if (s_->deadline && Clock::now() >= *s_->deadline) {
    s_->finish(Reason::kDeadline);
    return true;
  }
  return false;
}

Error Context::Err() const {
  // Done() comes first because it may be the call that records an expired deadline, which the next
  // line reads.
  if (!Done()) return Error();
  if (s_->reason.load() == static_cast<int>(Reason::kDeadline)) {
    return Error::Make<DeadlineExceededError>();
  }
  return Error::Make<CanceledError>();
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!s_->deadline) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*s_->deadline - Clock::now());
}

std::stop_token Context::stop_token() const { return s_->source.get_token(); }

int Context::WakeFd() const {
  // The eventfd is made on first use; the lock makes concurrent callers share one.
  std::lock_guard g(s_->mu);
  if (s_->wake_fd < 0) {
    s_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int fd = s_->wake_fd;
    if (!s_->never_done) {
      // If the context is already done, the callback runs inside this constructor and the
      // descriptor is returned readable. It captures only the number, since owning the state from
      // here would form a cycle.
      s_->wake_watch = std::make_unique<std::stop_callback<std::function<void()>>>(
          s_->source.get_token(), std::function<void()>([fd] {
            uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
          }));
    }
  }
  return s_->wake_fd;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(stop_token(), std::move(fn));
}

Error Context::Sleep(Duration d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  auto until = Clock::now() + d;
  // Capping at the deadline lets Err() see it as passed on waking, without depending on the timer
  // thread.
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  cv.wait_until(lk, stop_token(), until, [] { return false; });
  return Err();
}

std::pair<Context, CancelFunc> Context::derive(const Context& parent,
                                               std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<State>();
  // A child cannot outlast its parent: the earlier of the two deadlines is kept.
  if (parent.s_->deadline && (!deadline || *parent.s_->deadline < *deadline)) {
    deadline = parent.s_->deadline;
  }
  s->deadline = deadline;
  if (!parent.s_->never_done) {
    s->parent = parent.s_;
    std::weak_ptr<State> weak = s;
    // The raw pointer stays valid because the child holds the parent's state and drops
    // parent_watch before it. The child is captured weakly, as it owns this callback. If the
    // parent is already done, the callback runs at once and the child starts out done.
    State* p = parent.s_.get();
    s->parent_watch = std::make_unique<std::stop_callback<std::function<void()>>>(
        parent.s_->source.get_token(), std::function<void()>([weak, p] {
          if (auto child = weak.lock()) {
            child->finish(p->reason.load() == static_cast<int>(Reason::kDeadline)
                              ? Reason::kDeadline
                              : Reason::kCanceled);
          }
        }));
  }
  if (deadline) DeadlineTimer::Get().Add(*deadline, s);
  std::weak_ptr<State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->finish(Reason::kCanceled);
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Context::derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Context::derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return Context::derive(parent, Clock::now() + timeout);
}

}  // namespace tavro
