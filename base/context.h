// Cancellation and deadlines carried through every blocking call.
//
// A Context is a cheap handle to shared state. Background() is never done. WithCancel and
// WithTimeout derive a child that is done when its own cancel function runs, when its
// deadline passes, or when its parent is done, whichever comes first. Blocking waits
// (poll on sockets, libpq, condition variables) wake on cancellation through stop_token()
// or WakeFd().
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace tavro {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// Kind of Err() for a cancelled context: "context canceled".
class CanceledError : public ErrorNode {
 public:
  std::string Text() const override { return "context canceled"; }
};
// Kind of Err() for a context whose deadline passed: "context deadline exceeded".
class DeadlineExceededError : public ErrorNode {
 public:
  std::string Text() const override { return "context deadline exceeded"; }
};

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The root context: never done, no deadline.
  static Context Background();

  bool Done() const;
  // Null while the context is live; a CanceledError or DeadlineExceededError after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (nullopt without one; zero or less once passed).
  std::optional<Duration> Remaining() const;

  // Requested to stop exactly when the context is done.
  std::stop_token stop_token() const;
  // An eventfd that becomes readable when the context is done, for poll(). Owned by the
  // context; valid as long as any copy of this context lives.
  int WakeFd() const;

  using Registration = std::unique_ptr<std::stop_callback<std::function<void()>>>;
  // Runs fn once when the context is done (at once, on this thread, if it already is).
  // Destroying the registration before then cancels it.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Sleeps for d or until the context is done; returns Err() when woken by it.
  Error Sleep(Duration d) const;

  // Waits on cv (with lk held) until pred() holds or the context is done; returns Err()
  // when the context ended the wait before pred() held. The lock analysis does not follow
  // lk into here: a predicate that requires the caller's lock is called with it held.
  template <class Lockable, class Pred>
  Error Wait(std::unique_lock<Lockable>& lk, std::condition_variable_any& cv,
             Pred pred) const TAVRO_NO_THREAD_SAFETY_ANALYSIS {
    auto dl = Deadline();
    bool ok = dl ? cv.wait_until(lk, stop_token(), *dl, pred) : cv.wait(lk, stop_token(), pred);
    if (ok) return Error();
    if (Err()) return Err();
    return pred() ? Error() : Error::Make<DeadlineExceededError>();
  }

  struct State;
  // Shared by WithCancel, WithDeadline and WithTimeout.
  static std::pair<Context, CancelFunc> derive(const Context& parent,
                                               std::optional<Clock::time_point> deadline);

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

}  // namespace tavro
