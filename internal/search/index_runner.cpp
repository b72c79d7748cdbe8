/*
 * Moves message identifiers from Enqueue through a bounded queue to worker threads, which hand
 * them to the engine in batches. A worker moves identifiers from queue_ to in_progress_ in one
 * locked step, calls the engine unlocked, then locks again to subtract them, so WaitIdle and
 * Shutdown can tell from the two together whether work remains. Workers and waiters share one
 * condition variable, told apart by their predicates.
 */
#include "internal/search/index_runner.h"

#include <algorithm>
#include <exception>

namespace tavro::search {

IndexRunner::IndexRunner(std::shared_ptr<Engine> engine, std::shared_ptr<utils::Logger> logger,
                         IndexRunnerOptions options)
    : engine_(std::move(engine)),
      logger_(std::move(logger)),
      options_(options),
      active_(engine_ && engine_->Indexes()),
      base_(WithCancel(Context::Background())) {
  if (!active_) return;
  const int n = std::max(1, options_.workers);
  workers_.reserve(static_cast<size_t>(n));
  // Threads start in the body, when the mutex, condition variable and queue they use already
  // exist.
  for (int i = 0; i < n; i++) workers_.emplace_back([this] { work(); });
}

IndexRunner::~IndexRunner() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::zero());
  Shutdown(ctx);
  cancel();
}

void IndexRunner::Enqueue(std::span<const Uuid> message_ids) {
  if (!active_ || message_ids.empty()) return;
  size_t dropped = 0;
  bool stopped = false;
  {
    MutexLock lk(mu_);
    stopped = stopping_;
    // The inner min keeps the unsigned subtraction from wrapping. With a limit of 100 and 90
    // queued, 25 new identifiers find room for 10, and 15 are dropped.
    size_t room =
        stopping_ ? 0 : options_.queue_limit - std::min(options_.queue_limit, queue_.size());
    const size_t taken = std::min(room, message_ids.size());
    queue_.insert(queue_.end(), message_ids.begin(), message_ids.begin() + taken);
    dropped = message_ids.size() - taken;
  }
  // Waking a single thread could pick a WaitIdle caller, whose predicate is still false, and leave
  // the workers asleep.
  cv_.notify_all();
  if (dropped > 0 && logger_) {
    logger_->Warn(stopped ? "Search indexing stopped, messages left unindexed"
                          : "Search indexing queue full, messages left unindexed",
                  {utils::F("count", static_cast<int64_t>(dropped))});
  }
}

std::optional<RowVector> IndexRunner::VectorOf(const Context& ctx,
                                               const MessageMetadata& md) const {
  if (!active_) return std::nullopt;
  MessageFields fields{.ID = Uuid(),
                       .Subject = md.Subject,
                       .FromAddress = md.From,
                       .ToAddresses = md.To,
                       .CcAddresses = md.Cc,
                       .BodyPlain = std::nullopt};
  if (!md.BodyPlain.empty()) fields.BodyPlain = md.BodyPlain;
  auto vector = engine_->VectorOf(ctx, fields);
  if (vector) return *vector;
  if (logger_) {
    logger_->Error("Failed to index messages for search",
                   {utils::Err(vector.error()), utils::F("count", int64_t{1})});
  }
  return std::nullopt;
}

Error IndexRunner::WaitIdle(const Context& ctx) {
  MutexLock lk(mu_);
  return ctx.Wait(lk.Native(), cv_,
                  [this]() TAVRO_REQUIRES(mu_) { return queue_.empty() && in_progress_ == 0; });
}

size_t IndexRunner::Shutdown(const Context& ctx) {
  {
    MutexLock lk(mu_);
    if (shut_down_) return 0;
    shut_down_ = true;
    // Set before the wait, so the queue can only shrink while the workers drain it; abandon_
    // follows only after the wait.
    stopping_ = true;
    (void)ctx.Wait(lk.Native(), cv_,
                   [this]() TAVRO_REQUIRES(mu_) { return queue_.empty() && in_progress_ == 0; });
    abandon_ = true;
  }
  cv_.notify_all();
  base_.second();  // ends the statements of the batches still in progress
  // Joined without holding mu_, which a worker needs in order to finish its batch and see
  // abandon_.
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  size_t left = 0;
  {
    MutexLock lk(mu_);
    left = queue_.size() + in_progress_;
    queue_.clear();
    in_progress_ = 0;
  }
  if (left > 0 && logger_) {
    logger_->Warn("Search indexing stopped at shutdown, messages left unindexed",
                  {utils::F("count", static_cast<int64_t>(left))});
  }
  return left;
}

void IndexRunner::work() {
  std::vector<Uuid> batch;
  for (;;) {
    {
      MutexLock lk(mu_);
      cv_.wait(lk.Native(), [this]() TAVRO_REQUIRES(mu_) { return abandon_ || !queue_.empty(); });
      if (abandon_) return;
      // At least one is taken, since a batch size of zero would make the loop spin on a queue that
      // never shrinks. With 450 queued and a batch of 200, turns take 200, 200 and 50.
      const size_t n = std::min(std::max<size_t>(1, options_.batch), queue_.size());
      batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      in_progress_ += n;
    }
    Error err;
    // An exception that left the thread function would end the process, so it becomes an error
    // handled like a failed batch.
    try {
      auto [ctx, cancel] = WithTimeout(base_.first, options_.batch_timeout);
      err = engine_->IndexBatch(ctx, batch);
      cancel();
    } catch (const std::exception& e) {
      err = Errorf("indexing fault: {}", e.what());
    }
    bool abandoned = false;
    {
      MutexLock lk(mu_);
      // Outside shutdown a failed batch is subtracted too and is not queued again.
      abandoned = abandon_;
      // At shutdown a batch cut short is counted among those left.
      if (!(abandoned && err)) in_progress_ -= batch.size();
    }
    cv_.notify_all();
    if (err && !abandoned && logger_) {
      logger_->Error("Failed to index messages for search",
                     {utils::Err(err), utils::F("count", static_cast<int64_t>(batch.size()))});
    }
  }
}

}  // namespace tavro::search
