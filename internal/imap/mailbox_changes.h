// How a session logs what the changes of mailboxes, rights and METADATA entries
// (internal/mailboxtx/mailbox_ops.h) warn of.
#pragma once

#include "internal/imap/log_entry.h"
#include "internal/mailboxtx/mailbox_ops.h"

namespace tavro::imap {

// Hooks that write each warning to the session's log: a failed rollback as "transaction
// rollback failed", a file of a removed mailbox with its key.
mailboxtx::ChangeHooks LoggedChangeHooks(const LogEntry& log);

}  // namespace tavro::imap
