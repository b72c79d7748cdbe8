// APPEND: after a quota test on the user row as read (so that an APPEND over quota writes
// no file), the message store writes the file and runs one transaction (the target mailbox
// row, then the user row locked) that checks the quota again against the locked row,
// reserves the UID and creates the record; the flags are linked in the same transaction
// and the commit record tells the sessions of the mailbox (and the new FLAGS list when the
// message gave it a new keyword). A
// failure after the file write removes the file, except after a COMMIT of unknown outcome
// that a look on a fresh connection shows to have stored the record: then the APPEND
// succeeded. APPENDs that arrive for a mailbox while one of its transactions is in flight
// wait and are then stored together in one transaction (MessageStore::StoreInGroup), each
// answered with its own UID or refusal.
//
// The record carries the header-derived columns exactly as delivery sets them
// (search::SetHeaderColumns): envelope and body structure, the whole header, addresses,
// identifiers and the plain body, so an appended message reads, searches, sorts and threads
// like a delivered one. Its date is the Date field's, the internal date when it has none.
//
// The target mailbox and the quota (against the literal's announced size) are checked, from
// one read of the mailbox with its owner's row, before the literal is read. A literal above
// kSpoolAbove bytes is not held in memory: it is written to the message's temporary file
// beside its final place as it arrives, its columns are taken from a read-only view of that
// file, and the store commits (flushes and renames) it. Every way out before that commit
// removes the temporary file.
#include <cerrno>

#include "internal/imap/flags.h"
#include "internal/imap/message_changes.h"
#include "internal/imap/quota.h"
#include "internal/imap/session.h"
#include "internal/mailboxtx/flag_links.h"
#include "internal/mailboxtx/mailboxtx.h"
#include "internal/search/message_metadata.h"
#include "internal/storage/storage.h"
#include "pkg/mail/entity.h"

namespace tavro::imap {
namespace {

using pg::Param;
using utils::Err;
using utils::F;

// The largest literal read into memory.
constexpr int64_t kSpoolAbove = 64 * 1024;

Result<std::string> readLiteral(imapproto::LiteralReader& r) {
  std::string out;
  if (r.Size() > 0) out.reserve(static_cast<size_t>(r.Size()));
  char buf[65536];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return Fail(Wrap(n.error(), "failed to read message"));
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Error overQuotaError() {
  return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO, "OVERQUOTA", "Quota exceeded");
}

// The answer to a message file that could not be written: the storage's outage, which the
// client may try again later (no space left is said as such), not a fault of the server.
Error storeFailure(const Error& err, const LogEntry& log) {
  if (!err.Is<mailboxtx::FileWriteError>()) return err;
  log.Warn("Failed to store appended message", {Err(err)});
  const auto* path = err.As<storage::PathError>();
  const bool full = path != nullptr && (path->errnum() == ENOSPC || path->errnum() == EDQUOT);
  return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO,
                                 imapproto::kResponseCodeUnavailable,
                                 full ? "Message not stored: no space left on the mail storage"
                                      : "Message not stored: the mail storage failed");
}

// Writes the literal to the pending file as it arrives, in chunks of one buffer. A write
// failure is the storage's (a FileWriteError); a read failure the client's.
Error spoolLiteral(imapproto::LiteralReader& r, storage::PendingFile& file) {
  std::vector<char> buf(kSpoolAbove);
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) return Wrap(n.error(), "failed to read message");
    if (*n == 0) return Error();
    if (Error e = file.Write(std::string_view(buf.data(), *n))) {
      return Error::MakeWrapping<mailboxtx::FileWriteError>(e);
    }
  }
}

}  // namespace

Result<std::optional<imapproto::AppendData>> PostgresSession::Append(
    const std::string& mailbox, imapproto::LiteralReader& message,
    const imapproto::AppendOptions& options) {
  if (!user_) return Fail(notAuthenticated());
  OpContext op = opCtx();
  if (!backend_) return Fail(Error::New("no backend"));
  const ent::Client& db = backend_->db();

  // The mailbox and the owner's quota in one read.
  auto target = mailboxtx::ReadOwnMailboxAndQuota(op, db, user_->ID, mailbox);
  if (!target) return Fail(Wrap(target.error(), "failed to find mailbox"));
  if (!*target || !(*target)->mailbox) {
    return Fail(imapproto::NewIMAPError(imapproto::StatusResponseType::kNO, "TRYCREATE",
                                        "Mailbox does not exist"));
  }
  const Uuid box = *(*target)->mailbox;
  // The announced size is the size of the message: a literal cut short fails below.
  if (mailboxtx::OverQuota((*target)->quota.quota, (*target)->quota.used, message.Size())) {
    return Fail(overQuotaError());
  }

  mailboxtx::Placement row{.user_id = user_->ID,
                           .mailbox_id = box,
                           .record_id = Uuid::NewV4(),
                           .unseen = HasSeenFlag(options.Flags) ? 0 : 1};
  const Uuid file_id = Uuid::NewV4();
  std::string held;  // a small literal
  std::unique_ptr<storage::PendingFile> spool;
  std::string_view bytes;
  if (message.Size() > kSpoolAbove && backend_->storage()) {
    auto created = backend_->storage()->Create(mailboxtx::MessageStore::FileKey(row, file_id));
    if (!created) {
      return Fail(
          storeFailure(Error::MakeWrapping<mailboxtx::FileWriteError>(created.error()), logger_));
    }
    spool = std::move(*created);
    if (Error e = spoolLiteral(message, *spool)) return Fail(storeFailure(e, logger_));
    auto view = spool->View();
    if (!view) {
      return Fail(
          storeFailure(Error::MakeWrapping<mailboxtx::FileWriteError>(view.error()), logger_));
    }
    bytes = *view;
  } else {
    auto read = readLiteral(message);
    if (!read) return Fail(read.error());
    held = std::move(*read);
    bytes = held;
  }

  const search::MessageMetadata md = search::ExtractMessageMetadata(mail::ParseStructure(bytes));
  // The columns are taken: the spooled file's pages need not stay mapped while it is stored.
  if (spool) spool->Unmap();
  const SysTime internal_date = options.Time.IsZero() ? Now() : options.Time.Instant();
  const mailboxtx::NewMessage stored{.bytes = spool ? std::string_view() : bytes,
                                     .file = spool.get(),
                                     .metadata = &md,
                                     .fallback_date = internal_date,
                                     .received_at = internal_date,
                                     .file_id = file_id,
                                     .flags = StorableFlagNames(options.Flags)};

  mailboxtx::StoreHooks hooks{
      .order = backend_->Trackers() ? &backend_->Trackers()->Order() : nullptr,
      .start_text = "failed to start transaction",
      .commit_text = "failed to commit append",
      .reserve_text = "failed to reserve mailbox slot",
      .create_text = "failed to create message",
      .warn =
          [this](mailboxtx::StoreWarning kind, const Error& e, const std::string& key) {
            switch (kind) {
              case mailboxtx::StoreWarning::kRollbackFailed:
                logger_.Warn("transaction rollback failed", {Err(e)});
                break;
              case mailboxtx::StoreWarning::kFileKept:
                // A stored message must never lose its file.
                logger_.Warn(
                    "Kept appended message body: cannot tell whether the message was stored",
                    {Err(e), F("location", key)});
                break;
              case mailboxtx::StoreWarning::kRemovalFailed:
                logger_.Warn("Failed to delete message body of a failed append from storage",
                             {Err(e), F("location", key)});
                break;
            }
          },
  };
  if (Error e = backend_->messages().StoreInGroup(op, stored, row, hooks)) {
    return Fail(storeFailure(e, logger_));
  }
  if (row.over_quota) return Fail(overQuotaError());
  return std::optional<imapproto::AppendData>(
      imapproto::AppendData{.UID = static_cast<imapproto::UID>(row.slot.UID),
                            .UIDValidity = static_cast<uint32_t>(row.slot.UIDValidity)});
}

}  // namespace tavro::imap
