/*
 * Runs a function on a pthread whose ownership follows started_: a move clears it in the source,
 * so a thread is joined once, by its last holder.
 */
#include "imapproto/imapserver/thread.h"

#include <cstring>
#include <memory>
#include <utility>

namespace tavro::imapserver {

namespace {

void* threadMain(void* arg) {
  // Takes over the function Start allocated, freeing it when the body returns.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Thread::~Thread() { Join(); }

Thread::Thread(Thread&& other) noexcept : id_(other.id_), started_(other.started_) {
  other.started_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Waits for the thread held so far; overwriting id_ first would leave it unjoined.
    Join();
    id_ = other.id_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

Result<Thread> Thread::Start(std::function<void()> fn, size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  auto* arg = new std::function<void()>(std::move(fn));
  Thread t;
  int rc = pthread_create(&t.id_, &attr, threadMain, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread was created to take arg, and t, still not started, is destroyed without a join.
    delete arg;
    return Fail(Errorf("imapserver: failed to start thread: {}", std::strerror(rc)));
  }
  t.started_ = true;
  return t;
}

void Thread::Join() {
  if (!started_) return;
  started_ = false;
  pthread_join(id_, nullptr);
}

}  // namespace tavro::imapserver
