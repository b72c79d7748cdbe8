/*
 * Carries committed mailbox changes to the sessions that have those mailboxes selected, and builds
 * and shuts down the services that sessions share. A commit record comes in through the registry's
 * commit order: Tell finds the tracker of each changed mailbox and queues the changes there, while
 * the backend's own subscription applies the same record to its kept UID snapshots. The entry map
 * is touched only under the registry's mutex. Close belongs after the last operation, since it
 * closes the stores that operations use.
 */
#include "internal/imap/backend.h"

#include <algorithm>
#include <chrono>

#include "base/error.h"
#include "internal/imap/flags.h"
#include "internal/imap/message_changes.h"

namespace tavro::imap {

TrackerRegistry::TrackerRegistry() {
  order_.Subscribe([this](const mailboxtx::CommitRecord& record) { Tell(record); });
}

void TrackerRegistry::Tell(const mailboxtx::CommitRecord& record) const {
  const auto* origin = static_cast<const imapserver::SessionTracker*>(record.origin);
  for (const mailboxtx::MailboxChange& change : record.mailboxes) {
    // Lookup gives up the registry's lock before anything is queued, and the shared pointer keeps
    // the tracker alive if the last session releases its entry meanwhile.
    std::shared_ptr<imapserver::MailboxTracker> tracker = Lookup(change.mailbox_id);
    if (!tracker) continue;
    // The new FLAGS before the changes, so that a session hears of a keyword before a
    // FETCH shows it.
    if (change.flag_list) tracker->QueueMailboxFlags(*change.flag_list);
    if (!change.expunged.empty()) {
      tracker->QueueExpungedUIDs(
          std::vector<imapproto::UID>(change.expunged.begin(), change.expunged.end()));
    }
    if (!change.flags.empty()) {
      std::vector<imapserver::TrackerUpdate::Fetch> fetches;
      fetches.reserve(change.flags.size());
      // The record's value is signed and the tracker's unsigned: a negative one becomes 0, where a
      // plain cast would turn -1 into 18446744073709551615.
      const auto modseq = static_cast<uint64_t>(std::max<int64_t>(change.flags_modseq, 0));
      for (const mailboxtx::ChangedFlags& c : change.flags) {
        fetches.push_back({static_cast<imapproto::UID>(c.uid), c.flags, modseq});
      }
      // Every row the commit changed: the other sessions need not read it back.
      tracker->QueueMessageFlags(fetches, origin, modseq);
    }
    if (!change.added.empty()) {
      // Position i in both lists belongs to the same message, so one loop fills them together.
      std::vector<imapproto::UID> uids;
      std::vector<uint64_t> modseqs;
      uids.reserve(change.added.size());
      modseqs.reserve(change.added.size());
      for (const mailboxtx::AddedMessage& m : change.added) {
        uids.push_back(static_cast<imapproto::UID>(m.uid));
        modseqs.push_back(static_cast<uint64_t>(std::max<int64_t>(m.modseq, 0)));
      }
      tracker->QueueNewUIDs(std::move(uids), std::move(modseqs));
    }
  }
}

std::shared_ptr<imapserver::MailboxTracker> TrackerRegistry::Acquire(const Uuid& mailbox_id) {
  MutexLock lk(mu_);
  // A mailbox not yet held gets an empty entry with refs 0 here. Finding, creating and counting
  // under one lock gives two sessions selecting it at once the same tracker: refs is then 2, the
  // first Release leaves 1, and the second reaches 0 and erases the entry.
  Entry& e = entries_[mailbox_id];
  if (!e.tracker) e.tracker = imapserver::NewMailboxTracker();
  ++e.refs;
  return e.tracker;
}

void TrackerRegistry::Release(const Uuid& mailbox_id) {
  MutexLock lk(mu_);
  auto it = entries_.find(mailbox_id);
  if (it == entries_.end()) return;
  if (--it->second.refs <= 0) entries_.erase(it);
}

std::shared_ptr<imapserver::MailboxTracker> TrackerRegistry::Lookup(const Uuid& mailbox_id) const {
  MutexLock lk(mu_);
  auto it = entries_.find(mailbox_id);
  return it == entries_.end() ? nullptr : it->second.tracker;
}

int64_t TrackerRegistry::Refs(const Uuid& mailbox_id) const {
  MutexLock lk(mu_);
  auto it = entries_.find(mailbox_id);
  return it == entries_.end() ? 0 : it->second.refs;
}

namespace {
// How long the shutdown lets the indexing runner, and then the file remover, go on with what
// is queued at most.
constexpr auto kIndexShutdownLimit = std::chrono::seconds(10);
// Each limit runs from the start of its own step, so together they allow up to 20 seconds, or less
// when the caller's context ends first.
constexpr auto kFileShutdownLimit = std::chrono::seconds(10);
}  // namespace

// Members are initialised in the order the class declares them, so indexer_, file_remover_ and
// messages_ can read the members before them. They must not read the parameters, which are already
// moved from.
PostgresBackend::PostgresBackend(ent::Client db, std::shared_ptr<storage::Storage> storage,
                                 std::shared_ptr<cache::Cache> cache,
                                 std::shared_ptr<search::Engine> search,
                                 std::shared_ptr<utils::Logger> logger,
                                 std::shared_ptr<ConnectionManager> conn_mgr,
                                 std::shared_ptr<TrackerRegistry> trackers, Duration op_timeout)
    : db_(std::move(db)),
      storage_(std::move(storage)),
      cache_(std::move(cache)),
      search_(std::move(search)),
      logger_(std::move(logger)),
      indexer_(std::make_shared<search::IndexRunner>(search_, logger_)),
      file_remover_(std::make_unique<mailboxtx::FileRemover>(db_, storage_)),
      messages_(db_, storage_, indexer_, {},
                {.introduces =
                     [](const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
                        const std::vector<std::string>& names) {
                       return IntroducesKeyword(ctx, db, mailbox_id, names);
                     },
                 .list = MailboxFlagList}),
      conn_mgr_(std::move(conn_mgr)),
      trackers_(std::move(trackers)),
      base_(WithCancel(Context::Background())),
      op_timeout_(op_timeout) {
  // The kept flags of large mailboxes take every committed flag change, so that the next
  // reader need not read the changed rows back.
  if (trackers_) {
    // The member is read at each record, so snapshots replaced by ResetUIDSnapshotsForTesting
    // still receive commits.
    trackers_->Order().Subscribe(
        [this](const mailboxtx::CommitRecord& record) { uid_snapshots_->Apply(record); });
  }
}

OpContext PostgresBackend::opCtx() const {
  if (op_timeout_ > Duration::zero()) {
    auto [ctx, cancel] = WithTimeout(base_.first, op_timeout_);
    return OpContext(std::move(ctx), std::move(cancel));
  }
  // Without a time limit the context is still a child of the base one: CancelBase ends it, and the
  // OpContext's destructor cancels it alone.
  auto [ctx, cancel] = WithCancel(base_.first);
  return OpContext(std::move(ctx), std::move(cancel));
}

Error PostgresBackend::Close(const Context& ctx) {
  // The indexing workers use the search engine: they end first.
  std::vector<Error> errs;
  auto [index_ctx, index_cancel] = WithTimeout(ctx, kIndexShutdownLimit);
  indexer_->Shutdown(index_ctx);
  index_cancel();
  // The remover deletes files from the storage: it ends before the storage closes.
  auto [file_ctx, file_cancel] = WithTimeout(ctx, kFileShutdownLimit);
  // Files left over are only logged; they do not make Close fail.
  if (const size_t left = file_remover_->Shutdown(file_ctx); left > 0 && logger_) {
    logger_->Warn("File removal stopped at shutdown, expunged message files left",
                  {utils::F("count", static_cast<int64_t>(left))});
  }
  file_cancel();
  MutexLock lk(mu_);
  // A failed close is recorded and the next one still runs, so one error does not leave the other
  // stores open.
  if (cache_) {
    if (Error e = cache_->Close()) errs.push_back(e);
  }
  if (search_) {
    if (Error e = search_->Close()) errs.push_back(e);
  }
  if (storage_) {
    if (Error e = storage_->Close()) errs.push_back(e);
  }
  if (errs.empty()) return Error();
  std::string text;
  for (const Error& e : errs) {
    if (!text.empty()) text += "\n";
    text += e.Message();
  }
  return Error::New(text);
}

Result<std::shared_ptr<ent::Mailbox>> PostgresBackend::GetMailboxByID(const Context& ctx,
                                                                      const Uuid& id) const {
  return db_.Sub<ent::Mailbox>().Get(ctx, id);
}

}  // namespace tavro::imap
