#include "internal/imap/session.h"

#include <condition_variable>
#include <mutex>

#include "imapproto/imapserver/conn.h"
#include "internal/imap/enable.h"

namespace tavro::imap {

PostgresSession::PostgresSession(PostgresBackend* backend, std::string conn_id, LogEntry logger,
                                 std::optional<std::string> remote_addr)
    : backend_(backend),
      logger_(std::move(logger)),
      conn_id_(std::move(conn_id)),
      remote_addr_(std::move(remote_addr)) {}

PostgresSession::~PostgresSession() = default;

Error PostgresSession::notAuthenticated() { return Error::New("not authenticated"); }

OpContext PostgresSession::opCtx() const {
  if (backend_) return backend_->opCtx();
  auto [ctx, cancel] = WithCancel(Context::Background());
  return OpContext(std::move(ctx), std::move(cancel));
}

ConnectionManager* PostgresSession::rateLimiter() const {
  if (!backend_ || !remote_addr_ || remote_addr_->empty()) return nullptr;
  return backend_->connMgr().get();
}

void PostgresSession::rollbackTx(ent::Tx& tx) const {
  if (Error e = tx.Rollback()) logger_.Warn("transaction rollback failed", {utils::Err(e)});
}

Error PostgresSession::Close() {
  std::unique_lock lk(mu_);
  leaveSelectionLocked();
  EnabledCaps().Remove(conn_id_);
  if (user_) logger_.Debug("Session closed", {utils::F("user", user_->Email)});
  return Error();
}

Error PostgresSession::Login(const std::string&, const std::string&) {
  return Error::New("not implemented");
}

Error PostgresSession::Poll(imapserver::UpdateWriter& w, bool allow_expunge) {
  auto tracker = sessionTrackerSnapshot();
  if (!tracker) return Error();
  return tracker->Poll(w, allow_expunge);
}

Error PostgresSession::Idle(imapserver::UpdateWriter& w, std::stop_token stop) {
  auto tracker = sessionTrackerSnapshot();
  if (tracker) return tracker->Idle(w, stop);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait(lk, stop, [] { return false; });
  return Error();
}

Result<imapproto::NamespaceData> PostgresSession::Namespace() {
  imapproto::NamespaceData data;
  data.Personal = std::vector<imapproto::NamespaceDescriptor>{{"", '/'}};
  return data;
}

void PostgresSession::Enabled(const imapproto::CapSet& caps) {
  const auto& names = caps.Names();
  ProcessEnableCommand(conn_id_, std::vector<std::string>(names.begin(), names.end()));
}

std::shared_ptr<ent::Mailbox> PostgresSession::selectedMailboxSnapshot() const {
  std::shared_lock lk(mu_);
  return selected_mailbox_;
}

std::shared_ptr<imapserver::MailboxTracker> PostgresSession::mailboxTrackerSnapshot() const {
  std::shared_lock lk(mu_);
  return mailbox_tracker_;
}

}  // namespace tavro::imap
