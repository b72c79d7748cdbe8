// The search indexing of new messages, off the path of the command or delivery that stored
// them: a fixed number of worker threads take message identifiers from one bounded queue, in
// batches, and hand each batch to the engine (which reads the batch's texts and builds its
// vectors without taking a lock, then writes them to the rows that have none and that no
// writer holds: a batch never holds up, or waits for, a command's transaction).
//
// The process composition owns one runner and stops it at shutdown: Shutdown lets the
// workers go on with what is queued until its deadline, then ends the batch in progress,
// joins the workers and logs how many identifiers were left unindexed. Nothing a command
// answers depends on the index, so a full queue drops what does not fit (logged) instead of
// holding up the client. For an engine that keeps no index nothing is queued and no thread
// runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/uuid.h"
#include "internal/search/engine.h"
#include "internal/search/message_metadata.h"
#include "pkg/utils/logger.h"

namespace tavro::search {

struct IndexRunnerOptions {
  int workers = 2;              // threads, each with at most one batch in progress
  size_t queue_limit = 100000;  // identifiers waiting at most
  size_t batch = 200;           // identifiers per engine call at most
  std::chrono::seconds batch_timeout = std::chrono::seconds(30);
};

class IndexRunner {
 public:
  IndexRunner(std::shared_ptr<Engine> engine, std::shared_ptr<utils::Logger> logger,
              IndexRunnerOptions options = {});
  // Shutdown with a deadline that has already passed, when it was not called.
  ~IndexRunner();
  IndexRunner(const IndexRunner&) = delete;
  IndexRunner& operator=(const IndexRunner&) = delete;

  // Queues the messages for indexing; never blocks. Those the queue cannot take (it is full
  // or the runner stopped) are dropped, logged with their count.
  void Enqueue(std::span<const Uuid> message_ids);
  // Whether the engine keeps an index (else Enqueue does nothing).
  bool Active() const { return active_; }
  // The search vector the rows of a new message carry in their INSERT (Engine::VectorOf of
  // its header columns and body text); nullopt when the runner is not active or the vector
  // could not be made (logged), and the rows are then to be queued once committed.
  std::optional<RowVector> VectorOf(const Context& ctx, const MessageMetadata& md) const;
  // Blocks until nothing is queued or in progress, or ctx ends (then ctx's error).
  Error WaitIdle(const Context& ctx);
  // Takes nothing more, lets the workers go on until nothing is left or ctx ends, then ends
  // the batches in progress and joins the workers. Returns the number of identifiers left
  // unindexed (logged when not zero). Later calls return 0 at once.
  size_t Shutdown(const Context& ctx);

 private:
  void work();

  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<utils::Logger> logger_;
  const IndexRunnerOptions options_;
  const bool active_;                          // the engine keeps an index: workers run
  const std::pair<Context, CancelFunc> base_;  // ends the batches in progress at shutdown

  Mutex mu_;
  std::condition_variable_any cv_;  // work queued, batch ended, stop asked
  std::deque<Uuid> queue_ TAVRO_GUARDED_BY(mu_);
  size_t in_progress_ TAVRO_GUARDED_BY(mu_) = 0;  // identifiers taken by workers, not yet done
  bool stopping_ TAVRO_GUARDED_BY(mu_) = false;   // no more Enqueue
  bool abandon_ TAVRO_GUARDED_BY(mu_) = false;    // workers leave what is still queued
  bool shut_down_ TAVRO_GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;
};

}  // namespace tavro::search
