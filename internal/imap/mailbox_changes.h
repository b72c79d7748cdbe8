// How a session logs what the changes of mailboxes, rights and METADATA entries
// (internal/mailboxtx/mailbox_ops.h) warn of, and how it answers their refusals.
#pragma once

#include <string_view>

#include "internal/imap/log_entry.h"
#include "internal/mailboxtx/mailbox_ops.h"

namespace tavro::imap {

// Hooks that write each warning to the session's log: a failed rollback as "transaction
// rollback failed", a file of a removed mailbox with its key.
mailboxtx::ChangeHooks LoggedChangeHooks(const LogEntry& log);

// A mailbox change's error as its client reads it: NO [NONEXISTENT] "Mailbox does not exist"
// when the name names no mailbox (any more), NO [ALREADYEXISTS] with `exists_text` when a
// name the change gives is taken; any other error as it is.
Error MailboxChangeAnswer(Error err, std::string_view exists_text = "Mailbox already exists");

}  // namespace tavro::imap
