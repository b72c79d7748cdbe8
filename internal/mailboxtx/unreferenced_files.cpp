/*
 * Deletes stored message files once the database shows that no message row names them. The
 * remover's thread and the leftover pass both end in the RemoveUnreferencedFiles overload that
 * takes a Context, which asks the rows first and deletes second. FileRemover hands it jobs through
 * a queue guarded by mu_; cv_ wakes the worker for a job or a stop, and waiters when a job is
 * done. The leftover pass walks the storage instead and hands over old files in batches. Either
 * thread is cut short by cancelling its context before the join.
 */
#include "internal/mailboxtx/unreferenced_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <vector>

#include "internal/mailboxtx/message_reads.h"
#include "pkg/ent/message/message.h"
#include "pkg/pg/param.h"

namespace tavro::mailboxtx {
namespace {

// Bounds the statement, not the deletions after it: storage.Delete takes no context.
constexpr auto kCheckDeadline = std::chrono::seconds(30);

}  // namespace

std::vector<std::string> RemoveUnreferencedFiles(const ent::Client& db, storage::Storage& storage,
                                                 std::span<const std::string> keys,
                                                 const FileWarn& warn) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCheckDeadline);
  auto removed = RemoveUnreferencedFiles(ctx, db, storage, keys, warn);
  cancel();
  return removed;
}

std::vector<std::string> RemoveUnreferencedFiles(const Context& ctx, const ent::Client& db,
                                                 storage::Storage& storage,
                                                 std::span<const std::string> keys,
                                                 const FileWarn& warn) {
  std::vector<std::string> removed;
  if (keys.empty()) return removed;
  // Sorting brings duplicates together for std::unique, so {a, n, a} becomes {a, n} and a is
  // deleted once.
  std::vector<std::string> unique(keys.begin(), keys.end());
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  // One index probe per file: a file that every recipient of a delivery shares is named by
  // many rows, and one of them is enough to keep it.
  namespace m = ent::message;
  static const std::string kNamed =
      fmt::format(R"(SELECT k FROM unnest($1::text[]) AS k WHERE EXISTS
                     (SELECT 1 FROM "{}" WHERE "{}" = k))",
                  m::kTable, m::kFieldStorageLocation);
  // One file (an EXPUNGE of one message) goes as a one-element array.
  static const std::string kNamedOne = OneElementText(kNamed, {{1, "text"}});
  // Counted after the duplicates are gone, so {a, a} takes this form too. The parameter's type and
  // the statement's text must switch together.
  const bool one = unique.size() == 1;
  const std::vector<pg::Param> params{one ? pg::Param::Text(unique[0])
                                          : pg::Param::TextArray(unique)};
  auto rows = db.config().driver->Exec(ctx, one ? kNamedOne : kNamed, params);
  if (!rows) {
    // Which files are still named cannot be told: keep them all.
    if (warn) {
      for (const std::string& key : unique) warn(FileWarning::kCheckFailed, rows.error(), key);
    }
    return removed;
  }
  std::set<std::string, std::less<>> named;
  for (int i = 0; i < rows->RowCount(); i++) named.emplace(rows->Text(i, 0));
  // A key missing from the result has no row: with {a, n} asked and n returned, a is deleted. A
  // failed deletion is warned of and the loop goes on.
  for (const std::string& key : unique) {
    if (named.contains(key)) continue;
    if (Error e = storage.Delete(key)) {
      if (warn) warn(FileWarning::kRemovalFailed, e, key);
    } else {
      removed.push_back(key);
    }
  }
  return removed;
}

ReclaimCounts ReclaimLeftoverFiles(const Context& ctx, const ent::Client& db,
                                   storage::Storage& storage, utils::Logger* logger,
                                   const ReclaimOptions& opts) {
  ReclaimCounts counts;
  const FileWarn warn = [logger](FileWarning kind, const Error& err, const std::string& key) {
    if (logger == nullptr) return;
    logger->Warn(kind == FileWarning::kCheckFailed
                     ? "Failed to check whether a leftover message file is named"
                     : "Failed to remove a message file that no message names",
                 {utils::Err(err), utils::F("location", key)});
  };
  std::vector<std::string> batch;
  // Returns whether the walk may go on, which is false once ctx ends during the pause. The batch
  // is emptied even when its check failed, so this pass does not retry those files.
  auto check = [&] {
    for (const std::string& key : RemoveUnreferencedFiles(ctx, db, storage, batch, warn)) {
      ++counts.unreferenced;
      if (logger)
        logger->Info("Removed message file that no message names", {utils::F("location", key)});
    }
    batch.clear();
    return !ctx.Sleep(opts.pause);
  };
  // A batch of 0 counts as 1.
  const size_t batch_size = std::max<size_t>(1, opts.batch);
  Error err = storage.Walk("", [&](const storage::Entry& entry) {
    if (ctx.Done()) return false;
    // What the message store never writes is not ours to remove; a file younger than the
    // bound, or dated ahead of the clock, may still be in use.
    const storage::KeyKind kind = storage::ClassifyKey(entry.key);
    // A file exactly min_age old still stays. One dated two hours ahead has an age of minus two
    // hours, which is below the bound as well.
    if (kind == storage::KeyKind::kOther || opts.now() - entry.modified <= opts.min_age) {
      return true;
    }
    // Temporary files go without a check of the rows, on age alone.
    if (kind == storage::KeyKind::kMessageTemp) {
      if (Error e = storage.Delete(entry.key)) {
        if (logger) {
          logger->Warn("Failed to remove leftover temporary file",
                       {utils::Err(e), utils::F("location", entry.key)});
        }
      } else {
        ++counts.temporary;
        if (logger)
          logger->Info("Removed leftover temporary file", {utils::F("location", entry.key)});
      }
      return true;
    }
    batch.push_back(entry.key);
    // With a batch size of 256, the first 255 files just let the walk continue and the 256th runs
    // the check.
    return batch.size() < batch_size || check();
  });
  // The last batch is usually short of batch_size and has not been checked yet.
  if (!batch.empty() && !ctx.Done()) check();
  if (err && logger) logger->Warn("Failed to walk the message folder", {utils::Err(err)});
  if (logger && (counts.temporary > 0 || counts.unreferenced > 0)) {
    logger->Info(
        "Reclaimed files left by a crash",
        {utils::F("temporary", counts.temporary), utils::F("unreferenced", counts.unreferenced)});
  }
  return counts;
}

FileRemover::FileRemover(ent::Client db, std::shared_ptr<storage::Storage> storage, Options opts)
    : db_(std::move(db)),
      storage_(std::move(storage)),
      opts_(opts),
      base_(WithCancel(Context::Background())) {
  // Without storage no thread starts; Enqueue then returns early, so the queue stays empty and
  // WaitIdle has nothing to wait for.
  if (storage_) thread_ = std::thread([this] { work(); });
}

FileRemover::~FileRemover() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::zero());
  Shutdown(ctx);
  cancel();
}

void FileRemover::Enqueue(std::vector<std::string> keys, FileWarn warn) {
  if (!storage_ || keys.empty()) return;
  MutexLock lk(mu_);
  // The limit counts keys, duplicates included, not jobs: with a limit of 1, a first job of two
  // keys gives 0 + 2 > 1 and runs inline.
  if (stopping_ || waiting_ + keys.size() > opts_.queue_limit) {
    lk.Unlock();
    // Nothing can wait for the thread: the caller's own thread does the work, as it would
    // without one.
    RemoveUnreferencedFiles(db_, *storage_, keys, warn);
    return;
  }
  // Must come before the move below, which takes the keys away.
  waiting_ += keys.size();
  queue_.push_back(Job{std::move(keys), std::move(warn)});
  lk.Unlock();
  // The worker and the idle waiters share cv_; waking just one could pick a waiter and leave the
  // worker asleep.
  cv_.notify_all();
}

Error FileRemover::WaitIdle(const Context& ctx) {
  MutexLock lk(mu_);
  return ctx.Wait(lk.Native(), cv_,
                  [this]() TAVRO_REQUIRES(mu_) { return queue_.empty() && !busy_; });
}

size_t FileRemover::Shutdown(const Context& ctx) {
  {
    MutexLock lk(mu_);
    if (shut_down_) return 0;
    shut_down_ = true;
    stopping_ = true;
    (void)ctx.Wait(lk.Native(), cv_,
                   [this]() TAVRO_REQUIRES(mu_) { return queue_.empty() && !busy_; });
    // Set after the wait, so that the worker keeps draining the queue until then.
    abandon_ = true;
  }
  cv_.notify_all();
  base_.second();  // ends the check in progress: its files stay
  // Joined with mu_ released, because the worker needs it to clear busy_ and to see abandon_.
  if (thread_.joinable()) thread_.join();
  MutexLock lk(mu_);
  // Leaves out the job in hand: with three jobs of two keys and one of them taken, this is 4.
  const size_t left = waiting_;
  queue_.clear();
  waiting_ = 0;
  return left;
}

void FileRemover::work() {
  for (;;) {
    Job job;
    {
      MutexLock lk(mu_);
      cv_.wait(lk.Native(), [this]() TAVRO_REQUIRES(mu_) { return abandon_ || !queue_.empty(); });
      // Tested before the queue is touched, so a stop wins over waiting jobs.
      if (abandon_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      waiting_ -= job.keys.size();
      // Set under the same lock as the pop; otherwise a waiter could see an empty queue and take
      // the remover for idle.
      busy_ = true;
    }
    // An exception leaving the thread's function would end the process.
    try {
      // Derived from base_, so Shutdown can end the statement before its deadline.
      auto [ctx, cancel] = WithTimeout(base_.first, kCheckDeadline);
      RemoveUnreferencedFiles(ctx, db_, *storage_, job.keys, job.warn);
      cancel();
    } catch (const std::exception& e) {
      // The files stay; the leftover pass of a later start finds them.
      if (job.warn) {
        const Error err = Errorf("file removal fault: {}", e.what());
        for (const std::string& key : job.keys) job.warn(FileWarning::kCheckFailed, err, key);
      }
    }
    {
      MutexLock lk(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }
}

LeftoverFileReclaimer::LeftoverFileReclaimer(ent::Client db,
                                             std::shared_ptr<storage::Storage> storage,
                                             std::shared_ptr<utils::Logger> logger,
                                             ReclaimOptions opts)
    : run_(WithCancel(Context::Background())) {
  // The thread holds its own copies, since the constructor's parameters are gone once it returns.
  thread_ = std::thread([ctx = run_.first, db = std::move(db), storage = std::move(storage),
                         logger = std::move(logger), opts = std::move(opts)] {
    try {
      ReclaimLeftoverFiles(ctx, db, *storage, logger.get(), opts);
    } catch (const std::exception& e) {
      if (logger) logger->Error("Reclaiming leftover files failed", {utils::F("error", e.what())});
    }
  });
}

void LeftoverFileReclaimer::Stop() {
  run_.second();
  // The first call leaves the thread no longer joinable, so the destructor may call Stop again.
  if (thread_.joinable()) thread_.join();
}

}  // namespace tavro::mailboxtx
