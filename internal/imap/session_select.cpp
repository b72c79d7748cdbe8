#include "internal/imap/session.h"

namespace tavro::imap {

Result<imapproto::SelectData> PostgresSession::Select(const std::string&,
                                                      const imapproto::SelectOptions&) {
  return Fail(Error::New("not implemented"));
}

Error PostgresSession::Unselect() {
  std::unique_lock lk(mu_);
  leaveSelectionLocked();
  return Error();
}

void PostgresSession::leaveSelectionLocked() {
  if (session_tracker_) {
    session_tracker_->Close();
    session_tracker_.reset();
  }
  releaseTrackerLocked();
  selected_mailbox_.reset();
  mailbox_tracker_.reset();
  recent_uids_.reset();
}

std::shared_ptr<imapserver::MailboxTracker> PostgresSession::acquireTrackerLocked(
    const Uuid& mailbox_id, uint32_t num_messages) {
  if (backend_ && backend_->Trackers()) {
    selected_mailbox_id_ = mailbox_id;
    return backend_->Trackers()->Acquire(mailbox_id, num_messages);
  }
  selected_mailbox_id_ = Uuid();
  return imapserver::NewMailboxTracker(num_messages);
}

void PostgresSession::releaseTrackerLocked() {
  if (selected_mailbox_id_.IsNil()) return;
  if (backend_ && backend_->Trackers()) backend_->Trackers()->Release(selected_mailbox_id_);
  selected_mailbox_id_ = Uuid();
}

std::shared_ptr<imapserver::MailboxTracker> PostgresSession::lookupTracker(
    const Uuid& mailbox_id) const {
  if (!backend_ || !backend_->Trackers()) return nullptr;
  return backend_->Trackers()->Lookup(mailbox_id);
}

std::shared_ptr<imapserver::SessionTracker> PostgresSession::sessionTrackerSnapshot() const {
  std::shared_lock lk(mu_);
  return session_tracker_;
}

bool PostgresSession::isRecentUID(int64_t uid) const {
  std::shared_lock lk(mu_);
  return recent_uids_ && recent_uids_->contains(uid);
}

std::vector<std::string> PostgresSession::displayFlags(int64_t uid,
                                                       std::vector<std::string> stored) const {
  std::erase(stored, std::string("\\Recent"));
  if (isRecentUID(uid)) stored.emplace_back("\\Recent");
  return stored;
}

Result<std::vector<std::string>> PostgresSession::flagsForMessage(const Context&,
                                                                  const ent::Message&) const {
  return Fail(Error::New("not implemented"));
}

Result<std::shared_ptr<ent::Mailbox>> PostgresSession::findMailboxByName(const Context&,
                                                                         std::string_view) const {
  return Fail(Error::New("not implemented"));
}

Result<std::pair<std::unordered_set<int64_t>, uint32_t>> PostgresSession::claimRecent(
    const Context&, const ent::Mailbox&, bool) {
  return Fail(Error::New("not implemented"));
}

}  // namespace tavro::imap
