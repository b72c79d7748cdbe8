#include "internal/imap/mailbox_changes.h"

#include <string>

namespace tavro::imap {

mailboxtx::ChangeHooks LoggedChangeHooks(const LogEntry& log) {
  return {
      .rollback_failed =
          [log](const Error& e) { log.Warn("transaction rollback failed", {utils::Err(e)}); },
      .file_warning =
          [log](mailboxtx::FileWarning kind, const Error& e, const std::string& key) {
            log.Warn(kind == mailboxtx::FileWarning::kCheckFailed
                         ? "Failed to check whether an expunged message body is still used, "
                           "kept it"
                         : "Failed to delete expunged message body from storage",
                     {utils::Err(e), utils::F("location", key)});
          },
  };
}

}  // namespace tavro::imap
