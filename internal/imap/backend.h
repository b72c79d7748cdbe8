// The state every IMAP session of one server shares, and the registry of mailbox trackers.
//
// PostgresBackend owns the blob storage, the cache and the search engine (closed by Close),
// and holds the data-access client (the entry point's), the connection manager (the
// server's) and the tracker registry. Its base context is cancelled by the server's
// shutdown; every operation context derives from it with database.operation_timeout.
//
// TrackerRegistry maps a mailbox to the one MailboxTracker that the sessions having it
// selected share. Invariant: an entry exists exactly while at least one session holds a
// reference to it (Acquire without a matching Release), and its count is their number.
// Trackers are shared pointers, so a session may keep using its tracker after the entry is
// gone. Lock order: a session's lock, then the registry's lock, then a tracker's lock.
//
// No command tells a tracker or the kept UIDs and flags itself: they subscribe to the
// registry's commit order, which gives them each commit's record (mailboxtx::CommitRecord)
// in commit order. The registry is the backend's own: the backend's subscription lasts as
// long as the backend.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/uuid.h"
#include "imapproto/imapserver/tracker.h"
#include "internal/cache/cache.h"
#include "internal/imap/conn_manager.h"
#include "internal/imap/order_key_cache.h"
#include "internal/imap/uid_snapshots.h"
#include "internal/mailboxtx/message_store.h"
#include "internal/mailboxtx/run_tx.h"
#include "internal/mailboxtx/unreferenced_files.h"
#include "internal/search/engine.h"
#include "internal/search/index_runner.h"
#include "internal/storage/storage.h"
#include "pkg/ent/client.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/utils/logger.h"

namespace tavro::imap {

// An operation context that is cancelled when this object goes away (every way out of the
// operation). Converts to the Context it holds.
class OpContext {
 public:
  OpContext(Context ctx, CancelFunc cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  ~OpContext() {
    if (cancel_) cancel_();
  }
  OpContext(OpContext&& o) noexcept : ctx_(std::move(o.ctx_)), cancel_(std::move(o.cancel_)) {
    o.cancel_ = nullptr;
  }
  OpContext(const OpContext&) = delete;
  OpContext& operator=(const OpContext&) = delete;
  OpContext& operator=(OpContext&&) = delete;

  const Context& ctx() const { return ctx_; }
  operator const Context&() const { return ctx_; }  // NOLINT: used as the context itself

 private:
  Context ctx_;
  CancelFunc cancel_;
};

class TrackerRegistry {
 public:
  // Subscribes to its commit order: every committed record reaches the trackers of the
  // mailboxes it changed (Tell).
  TrackerRegistry();
  TrackerRegistry(const TrackerRegistry&) = delete;
  TrackerRegistry& operator=(const TrackerRegistry&) = delete;

  // The mailbox's shared tracker, made when no session holds it; one more reference either
  // way.
  std::shared_ptr<imapserver::MailboxTracker> Acquire(const Uuid& mailbox_id);
  // One reference fewer; the entry goes with the last. A mailbox without entry: nothing.
  void Release(const Uuid& mailbox_id);
  // The mailbox's tracker while some session has it selected; null otherwise.
  std::shared_ptr<imapserver::MailboxTracker> Lookup(const Uuid& mailbox_id) const;
  // The number of references of the mailbox's entry (0 without one), for tests.
  int64_t Refs(const Uuid& mailbox_id) const;
  // The order in which the changes of every mailbox reach its trackers: every transaction
  // that changes messages or their flags commits through it with its record, which its
  // subscribers (these trackers, the backend's kept UIDs and flags) are given.
  mailboxtx::CommitOrder& Order() { return order_; }
  // Queues what the record changed on the trackers of its mailboxes that some session has
  // selected, mailbox by mailbox in the record's order: the new FLAGS list, then the
  // removals, the flag changes (for every session but the record's origin, whose command
  // answers them, as one whole commit) and the new messages with their modification
  // sequences.
  void Tell(const mailboxtx::CommitRecord& record) const;

 private:
  struct Entry {
    std::shared_ptr<imapserver::MailboxTracker> tracker;
    int64_t refs = 0;
  };
  mutable Mutex mu_;
  std::map<Uuid, Entry> entries_ TAVRO_GUARDED_BY(mu_);
  mailboxtx::CommitOrder order_;
};

class PostgresBackend {
 public:
  PostgresBackend(ent::Client db, std::shared_ptr<storage::Storage> storage,
                  std::shared_ptr<cache::Cache> cache, std::shared_ptr<search::Engine> search,
                  std::shared_ptr<utils::Logger> logger,
                  std::shared_ptr<ConnectionManager> conn_mgr,
                  std::shared_ptr<TrackerRegistry> trackers, Duration op_timeout);
  PostgresBackend(const PostgresBackend&) = delete;
  PostgresBackend& operator=(const PostgresBackend&) = delete;

  // The base context, with a deadline of now + op_timeout when that is above zero.
  OpContext opCtx() const;
  // Ends every operation in progress and every later one (the server's shutdown).
  void CancelBase() const { base_.second(); }
  // Stops the indexing runner (what it has not done when ctx ends is left unindexed) and the
  // file remover (what it has not removed stays for the leftover pass), then closes the
  // cache, the search engine and the storage; failures joined.
  Error Close(const Context& ctx);
  // The mailbox with the identifier, through the client's mailbox sub-client.
  Result<std::shared_ptr<ent::Mailbox>> GetMailboxByID(const Context& ctx, const Uuid& id) const;

  const std::shared_ptr<TrackerRegistry>& Trackers() const { return trackers_; }
  // The UIDs of large mailboxes kept between SELECTs, shared by every session.
  UIDSnapshots& uidSnapshots() const { return *uid_snapshots_; }
  // Starts the kept UIDs again under other limits; for tests, before any session reads.
  void ResetUIDSnapshotsForTesting(UIDSnapshots::Limits limits) {
    uid_snapshots_ = std::make_unique<UIDSnapshots>(limits);
  }
  // The SORT and THREAD keys of large mailboxes kept between commands, shared by every
  // session.
  OrderKeyCache& orderKeys() const { return *order_keys_; }
  // Starts the kept keys again under other limits; for tests, before any session sorts.
  void ResetOrderKeysForTesting(OrderKeyCache::Limits limits) {
    order_keys_ = std::make_unique<OrderKeyCache>(limits);
  }
  const ent::Client& db() const { return db_; }
  const std::shared_ptr<storage::Storage>& storage() const { return storage_; }
  const std::shared_ptr<cache::Cache>& cache() const { return cache_; }
  const std::shared_ptr<search::Engine>& search() const { return search_; }
  // The runner that indexes for search the messages this backend's store keeps (APPEND,
  // COPY) when their vector was not written with the row. Delivery does not share it: the
  // LMTP service has a runner of its own (cmd/server/run.cpp gives it the engine that keeps no
  // index).
  const std::shared_ptr<search::IndexRunner>& indexer() const { return indexer_; }
  // Removes the files of expunged messages after their commit, off the command's path.
  mailboxtx::FileRemover& fileRemover() const { return *file_remover_; }
  // The store of messages: new ones (file, rows, counters, quota, indexing) and copies.
  const mailboxtx::MessageStore& messages() const { return messages_; }
  const std::shared_ptr<utils::Logger>& logger() const { return logger_; }
  const std::shared_ptr<ConnectionManager>& connMgr() const { return conn_mgr_; }
  Duration opTimeout() const { return op_timeout_; }
  // How long a session trusts its last look at whether its user, the user's domain and
  // tenant are still active (PostgresSession::CheckAccess): a switched-off account loses its
  // sessions at its first command after at most this span. Zero looks before every command.
  Duration accountCheckInterval() const { return account_check_interval_.load(); }
  void SetAccountCheckInterval(Duration d) { account_check_interval_.store(d); }
  // How often a session in IDLE looks in the database for changes of its mailbox that no
  // tracker brought (another server on the same database, tavro-migrate, a commit told
  // late); server.idle_check_interval, 5 seconds when not above zero.
  Duration idleCheckInterval() const { return idle_check_interval_.load(); }
  void SetIdleCheckInterval(Duration d) {
    idle_check_interval_.store(d > Duration::zero() ? d : kDefaultIdleCheckInterval);
  }
  static constexpr Duration kDefaultIdleCheckInterval = std::chrono::seconds(5);

 private:
  ent::Client db_;
  std::shared_ptr<storage::Storage> storage_;
  std::shared_ptr<cache::Cache> cache_;
  std::shared_ptr<search::Engine> search_;
  std::shared_ptr<utils::Logger> logger_;
  std::shared_ptr<search::IndexRunner> indexer_;
  std::unique_ptr<mailboxtx::FileRemover> file_remover_;
  mailboxtx::MessageStore messages_;
  std::shared_ptr<ConnectionManager> conn_mgr_;
  std::shared_ptr<TrackerRegistry> trackers_;
  std::unique_ptr<UIDSnapshots> uid_snapshots_ = std::make_unique<UIDSnapshots>();
  std::unique_ptr<OrderKeyCache> order_keys_ = std::make_unique<OrderKeyCache>();
  std::pair<Context, CancelFunc> base_;  // the base context and its cancel function
  Duration op_timeout_;
  std::atomic<Duration> account_check_interval_{std::chrono::seconds(1)};
  std::atomic<Duration> idle_check_interval_{kDefaultIdleCheckInterval};
  Mutex mu_;  // serialises Close
};

}  // namespace tavro::imap
