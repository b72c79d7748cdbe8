/*
 * Collects what a read command needs from the session and hands it to the matching walk, with
 * callbacks for the recent flag and the kept flags.
 */
#include "internal/imap/read_scope.h"

namespace tavro::imap {

// The result points into this scope and captures the session by reference, so both must outlive
// it.
MatchScope ReadScope::Match(const PostgresSession& session) const {
  return MatchScope{
      .db = db,
      .mailbox_id = mailbox->ID,
      .view = &view,
      .is_recent = [&session](imapproto::UID uid) { return session.isRecentUID(uid); },
      .kept = [this](const Context& ctx) { return Kept(ctx); }};
}

Result<std::shared_ptr<const UIDSnapshots::Snapshot>> ReadScope::Kept(const Context& ctx) const {
  // Null is a success here, not an error.
  if (snapshots == nullptr) return nullptr;
  return snapshots->Current(ctx, *db, *mailbox);
}

Result<std::unique_ptr<ReadScope>> OpenReadScope(const Context& /*ctx*/,
                                                 const PostgresSession& session) {
  if (!session.user()) return Fail(PostgresSession::notAuthenticated());
  auto scope = std::make_unique<ReadScope>();
  scope->mailbox = session.selectedMailboxSnapshot();
  if (!scope->mailbox) return Fail(Error::New("no mailbox selected"));
  scope->tracker = session.sessionTrackerSnapshot();
  if (session.backend() == nullptr) return Fail(Error::New("no database"));
  scope->db = &session.backend()->db();
  scope->snapshots = &session.backend()->uidSnapshots();
  // Without a tracker the view stays default-constructed.
  if (scope->tracker) scope->view = MailboxView(*scope->tracker);
  return scope;
}

}  // namespace tavro::imap
