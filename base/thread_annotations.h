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
//
// SharedMutex is a std::shared_mutex known the same way: WriterLock holds it alone for its
// scope (with Unlock, Lock and Native as MutexLock's), ReaderLock shared with other readers;
// TAVRO_REQUIRES_SHARED marks a function that only reads what it guards.
#pragma once

#include <mutex>
#include <shared_mutex>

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
#define TAVRO_REQUIRES_SHARED(...) TAVRO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TAVRO_ACQUIRE(...) TAVRO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TAVRO_ACQUIRE_SHARED(...) TAVRO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TAVRO_RELEASE(...) TAVRO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TAVRO_RELEASE_SHARED(...) TAVRO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TAVRO_TRY_ACQUIRE(...) TAVRO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TAVRO_TRY_ACQUIRE_SHARED(...) \
  TAVRO_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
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

class TAVRO_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() TAVRO_ACQUIRE() { mu_.lock(); }
  void unlock() TAVRO_RELEASE() { mu_.unlock(); }
  bool try_lock() TAVRO_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() TAVRO_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() TAVRO_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() TAVRO_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

class TAVRO_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) TAVRO_ACQUIRE(mu) : lk_(mu) {}
  ~WriterLock() TAVRO_RELEASE() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void Unlock() TAVRO_RELEASE() { lk_.unlock(); }
  void Lock() TAVRO_ACQUIRE() { lk_.lock(); }
  std::unique_lock<SharedMutex>& Native() { return lk_; }

 private:
  std::unique_lock<SharedMutex> lk_;
};

class TAVRO_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) TAVRO_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() TAVRO_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace tavro
