/*
 * Translates between the mailbox transactions and a session: typed refusals become IMAP NO
 * answers, and warnings become lines in the session's log.
 */
#include "internal/imap/mailbox_changes.h"

#include <string>

#include "imapproto/status_error.h"
#include "internal/imap/message_changes.h"

namespace tavro::imap {

mailboxtx::ChangeHooks LoggedChangeHooks(const LogEntry& log) {
  // The rollback hook captures its own copy of the entry, so it does not depend on the lifetime of
  // `log`.
  return {
      .rollback_failed =
          [log](const Error& e) { log.Warn("transaction rollback failed", {utils::Err(e)}); },
      .file_warning = loggedFileWarn(log),
  };
}

Error MailboxChangeAnswer(Error err, std::string_view exists_text) {
  using imapproto::StatusResponseType;
  if (err.Is<mailboxtx::NoSuchMailboxError>()) {
    return imapproto::NewIMAPError(StatusResponseType::kNO, imapproto::kResponseCodeNonExistent,
                                   "Mailbox does not exist");
  }
  if (err.Is<mailboxtx::MailboxExistsError>()) {
    return imapproto::NewIMAPError(StatusResponseType::kNO, imapproto::kResponseCodeAlreadyExists,
                                   std::string(exists_text));
  }
  // Success, an empty Error, also leaves here, so callers can pass a result through
  // unconditionally.
  return err;
}

}  // namespace tavro::imap
