// What the read commands (FETCH, SEARCH, SORT, THREAD) of a session work on: the selected
// mailbox, the session's tracker (held for the command, since the view borrows it), the data
// client and the client's view, held unchanged for the command.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "imapproto/imapserver/tracker.h"
#include "internal/imap/mailbox_view.h"
#include "internal/imap/search_criteria.h"
#include "internal/imap/session.h"
#include "internal/imap/uid_snapshots.h"

namespace tavro::imap {

struct ReadScope {
  std::shared_ptr<ent::Mailbox> mailbox;
  std::shared_ptr<imapserver::SessionTracker> tracker;
  const ent::Client* db = nullptr;
  MailboxView view;
  UIDSnapshots* snapshots = nullptr;  // the backend's

  // The selected mailbox's UIDs and flags as kept for a large mailbox, brought forward to
  // now (UIDSnapshots::Current); null when it is not kept: read from the database.
  Result<std::shared_ptr<const UIDSnapshots::Snapshot>> Kept(const Context& ctx) const;

  // The walk over the view, \Recent as the session has it.
  MatchScope Match(const PostgresSession& session) const;
};

// Errors: "not authenticated", "no mailbox selected", "no database" (a session without a
// backend).
Result<std::unique_ptr<ReadScope>> OpenReadScope(const Context& ctx,
                                                 const PostgresSession& session);

}  // namespace tavro::imap
