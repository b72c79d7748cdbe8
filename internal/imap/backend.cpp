#include "internal/imap/backend.h"

#include <chrono>

#include "base/error.h"

namespace tavro::imap {

std::shared_ptr<imapserver::MailboxTracker> TrackerRegistry::Acquire(const Uuid& mailbox_id) {
  MutexLock lk(mu_);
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
// How long the shutdown lets the indexing runner go on with what is queued at most.
constexpr auto kIndexShutdownLimit = std::chrono::seconds(10);
}  // namespace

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
      messages_(db_, storage_, indexer_),
      conn_mgr_(std::move(conn_mgr)),
      trackers_(std::move(trackers)),
      base_(WithCancel(Context::Background())),
      op_timeout_(op_timeout) {}

OpContext PostgresBackend::opCtx() const {
  if (op_timeout_ > Duration::zero()) {
    auto [ctx, cancel] = WithTimeout(base_.first, op_timeout_);
    return OpContext(std::move(ctx), std::move(cancel));
  }
  auto [ctx, cancel] = WithCancel(base_.first);
  return OpContext(std::move(ctx), std::move(cancel));
}

Error PostgresBackend::Close(const Context& ctx) {
  // The indexing workers use the search engine: they end first.
  std::vector<Error> errs;
  auto [index_ctx, index_cancel] = WithTimeout(ctx, kIndexShutdownLimit);
  indexer_->Shutdown(index_ctx);
  index_cancel();
  MutexLock lk(mu_);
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
