// The removal of message files that no message row names: after the commit that removed rows
// naming them (a copy in another mailbox shares its source's file, so a file goes only when
// no row names it any more), and, once after a start, of what a crash left behind.
//
// RemoveUnreferencedFiles is thread-safe and holds no state. A FileRemover and a
// LeftoverFileReclaimer each own one thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "internal/storage/storage.h"
#include "pkg/ent/client.h"
#include "pkg/utils/logger.h"

namespace tavro::mailboxtx {

// What the removal warns of (the caller words it), with the file's key.
enum class FileWarning {
  kCheckFailed,    // whether rows still name the file could not be read: it stays
  kRemovalFailed,  // no row names the file, and deleting it failed
};

using FileWarn = std::function<void(FileWarning kind, const Error& err, const std::string& key)>;

// Deletes the files of the keys (duplicates allowed) that no message row names: one statement
// finds the named ones (one index probe a key), under a fresh 30-second deadline of its own,
// since the operation that removed the rows may have used up its own. When that statement
// fails every file stays. warn is optional. Returns the keys whose files were deleted.
std::vector<std::string> RemoveUnreferencedFiles(const ent::Client& db, storage::Storage& storage,
                                                 std::span<const std::string> keys,
                                                 const FileWarn& warn);
// The same with the statement under ctx.
std::vector<std::string> RemoveUnreferencedFiles(const Context& ctx, const ent::Client& db,
                                                 storage::Storage& storage,
                                                 std::span<const std::string> keys,
                                                 const FileWarn& warn);

// The removal of the files of a commit's removed rows off the path of the command that removed
// them: a thread of its own takes the keys of one commit after another, in the order they
// came, and calls RemoveUnreferencedFiles for each, so that the answer waits neither for the
// check of the rows nor for the deletion. Enqueue waits for nothing but a lock while fewer
// than queue_limit keys wait; past that, and once Shutdown was called, the caller removes its
// files itself. Shutdown takes nothing more, goes on until nothing waits or ctx ends, and
// joins the thread; a file it leaves is one no row names, which the leftover pass of a later
// start reclaims.
class FileRemover {
 public:
  struct Options {
    size_t queue_limit = 100000;  // keys waiting at most
  };
  // A null storage removes nothing.
  FileRemover(ent::Client db, std::shared_ptr<storage::Storage> storage, Options opts);
  FileRemover(ent::Client db, std::shared_ptr<storage::Storage> storage)
      : FileRemover(std::move(db), std::move(storage), Options{}) {}
  // Shutdown with a deadline that has already passed, when it was not called.
  ~FileRemover();
  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;

  // Removes the files of the keys that no row names, as RemoveUnreferencedFiles does; warn
  // (optional) is told what fails.
  void Enqueue(std::vector<std::string> keys, FileWarn warn);
  // Blocks until nothing waits or is in progress, or ctx ends (then ctx's error).
  Error WaitIdle(const Context& ctx);
  // Returns the number of keys left waiting (their files stay). Later calls return 0 at once.
  size_t Shutdown(const Context& ctx);

 private:
  struct Job {
    std::vector<std::string> keys;
    FileWarn warn;
  };
  void work();

  const ent::Client db_;
  const std::shared_ptr<storage::Storage> storage_;
  const Options opts_;
  const std::pair<Context, CancelFunc> base_;  // ends the check in progress at shutdown

  Mutex mu_;
  std::condition_variable_any cv_;  // job queued, job done, stop asked
  std::deque<Job> queue_ TAVRO_GUARDED_BY(mu_);
  size_t waiting_ TAVRO_GUARDED_BY(mu_) = 0;  // keys in queue_
  bool busy_ TAVRO_GUARDED_BY(mu_) = false;   // the thread has a job in hand
  bool stopping_ TAVRO_GUARDED_BY(mu_) = false;
  bool abandon_ TAVRO_GUARDED_BY(mu_) = false;  // the thread leaves what still waits
  bool shut_down_ TAVRO_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// What a crash leaves in the message folder: the temporary file of a store cut short, and a
// stored file whose transaction never committed. Both are reclaimed only once they are older
// than min_age: a younger temporary file may be the store in progress of this or another
// server sharing the folder (a store keeps writing to it, so its age is the time since its
// last write), and a younger file may be about to be named by the transaction that follows
// its store. No transaction, and no pause within a store, lasts an hour.
struct ReclaimOptions {
  Duration min_age = std::chrono::hours(1);
  size_t batch = 256;                              // files per check of the rows
  Duration pause = std::chrono::milliseconds(50);  // between batches, to stay out of the load's way
  std::function<SysTime()> now = [] { return Now(); };
};

struct ReclaimCounts {
  int64_t temporary = 0;     // temporary files removed
  int64_t unreferenced = 0;  // files no row named, removed
};

// One pass over the whole folder: removes the old temporary files, and the old files that
// no message row names (checked batch by batch through RemoveUnreferencedFiles, so a file
// that a row names always stays, and so does every file of a batch whose check failed).
// Each removal is logged at info ("Removed leftover temporary file", "Removed message file
// that no message names", with the key), failures at warning. Ends early when ctx ends.
ReclaimCounts ReclaimLeftoverFiles(const Context& ctx, const ent::Client& db,
                                   storage::Storage& storage, utils::Logger* logger,
                                   const ReclaimOptions& opts = {});

// Runs ReclaimLeftoverFiles once on a thread of its own, started by the constructor. Stop
// cancels the pass (it ends after the file or the check in progress) and joins the thread;
// the destructor stops it too.
class LeftoverFileReclaimer {
 public:
  LeftoverFileReclaimer(ent::Client db, std::shared_ptr<storage::Storage> storage,
                        std::shared_ptr<utils::Logger> logger, ReclaimOptions opts = {});
  ~LeftoverFileReclaimer() { Stop(); }
  LeftoverFileReclaimer(const LeftoverFileReclaimer&) = delete;
  LeftoverFileReclaimer& operator=(const LeftoverFileReclaimer&) = delete;

  void Stop();

 private:
  const std::pair<Context, CancelFunc> run_;
  std::thread thread_;
};

}  // namespace tavro::mailboxtx
