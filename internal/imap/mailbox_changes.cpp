#include "internal/imap/mailbox_changes.h"

#include <string>

#include "internal/imap/message_changes.h"

namespace tavro::imap {

mailboxtx::ChangeHooks LoggedChangeHooks(const LogEntry& log) {
  return {
      .rollback_failed =
          [log](const Error& e) { log.Warn("transaction rollback failed", {utils::Err(e)}); },
      .file_warning = loggedFileWarn(log),
  };
}

}  // namespace tavro::imap
