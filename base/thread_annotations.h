// Lock annotations checked by clang's -Wthread-safety, and the mutex types that carry them.
//
// A member written `int open_ TAVRO_GUARDED_BY(mu_);` may only be read or written while
// mu_ is held; a function marked TAVRO_REQUIRES(mu_) may only be called with it held, one
// marked TAVRO_EXCLUDES(mu_) only without. Under g++ the macros expand to nothing and the
// types behave exactly as std::mutex and its locks.
//
// Mutex is a std::mutex the analysis knows as a capability. MutexLock holds one for its
// scope and may be released and taken again inside it (Unlock, Lock); Native() hands its
// std::unique_lock to a condition variable wait, which the analysis sees as holding the
// lock throughout. A predicate that reads guarded members is a lambda marked
// TAVRO_REQUIRES(mu_), since the analysis checks a lambda's body as a function of its own.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TAVRO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVRO_THREAD_ANNOTATION(x)
#endif

#define TAVRO_CAPABILITY(x) TAVRO_THREAD_ANNOTATION(capability(x))
#define TAVRO_SCOPED_CAPABILITY TAVRO_THREAD_ANNOTATION(scoped_lockable)
#define TAVRO_GUARDED_BY(x) TAVRO_THREAD_ANNOTATION(guarded_by(x))
#define TAVRO_PT_GUARDED_BY(x) TAVRO_THREAD_ANNOTATION(pt_guarded_by(x))
#define TAVRO_ACQUIRED_BEFORE(...) TAVRO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TAVRO_ACQUIRED_AFTER(...) TAVRO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TAVRO_REQUIRES(...) TAVRO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TAVRO_ACQUIRE(...) TAVRO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TAVRO_RELEASE(...) TAVRO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TAVRO_TRY_ACQUIRE(...) TAVRO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TAVRO_EXCLUDES(...) TAVRO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TAVRO_ASSERT_CAPABILITY(x) TAVRO_THREAD_ANNOTATION(assert_capability(x))
#define TAVRO_RETURN_CAPABILITY(x) TAVRO_THREAD_ANNOTATION(lock_returned(x))
#define TAVRO_NO_THREAD_SAFETY_ANALYSIS TAVRO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tavro {

class TAVRO_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The names std::unique_lock and std::condition_variable_any call.
  void lock() TAVRO_ACQUIRE() { mu_.lock(); }
  void unlock() TAVRO_RELEASE() { mu_.unlock(); }
  bool try_lock() TAVRO_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

class TAVRO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TAVRO_ACQUIRE(mu) : lk_(mu) {}
  ~MutexLock() TAVRO_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() TAVRO_RELEASE() { lk_.unlock(); }
  void Lock() TAVRO_ACQUIRE() { lk_.lock(); }
  // For condition variable waits, which release and retake the lock inside.
  std::unique_lock<Mutex>& Native() { return lk_; }

 private:
  std::unique_lock<Mutex> lk_;
};

}  // namespace tavro
