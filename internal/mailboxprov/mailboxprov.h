// On-demand mailboxes: a user's INBOX comes into being the first time it is needed.
//
// The creator is a mailbox sub-client: the data-access client's own (lookup and creation
// each run as a statement of their own) or a transaction's (both run inside it). No lock is
// taken: when two tasks or processes miss the same mailbox at once, the unique index over
// (name, owner) lets exactly one row in, and the other caller finds that row on a second
// lookup, so both get the same mailbox. A created mailbox stays even when the caller's later
// work fails. Nothing here logs.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "pkg/ent/mailbox/mailbox.h"

namespace tavro::mailboxprov {

// The user's mailbox named exactly "INBOX" (type inbox), created when missing with path
// "INBOX", uid_next 1, uid_validity the current Unix time in seconds, subscribed.
// Errors: "query mailbox \"INBOX\": %w" (nothing is created),
// "create mailbox \"INBOX\": %w", "re-query mailbox \"INBOX\" after create conflict: %w".
Result<std::shared_ptr<ent::Mailbox>> EnsureInbox(const Context& ctx,
                                                  const ent::MailboxClient& creator,
                                                  const Uuid& user_id);

}  // namespace tavro::mailboxprov
