// APPEND: the message file is written first, then one transaction (the target mailbox row,
// then the user row locked) checks the quota again against the locked row, reserves the
// UID, creates the record and links its flags. A failure after the file write removes the
// file, except after a COMMIT of unknown outcome that a look on a fresh connection shows to
// have stored the record: then the APPEND succeeded.
//
// The record carries the header-derived columns exactly as delivery sets them
// (search::SetHeaderColumns): envelope and body structure, the whole header, addresses,
// identifiers and the plain body, so an appended message reads, searches, sorts and threads
// like a delivered one. Its date is the Date field's, the internal date when it has none.
#include "internal/imap/flags.h"
#include "internal/imap/message_changes.h"
#include "internal/imap/quota.h"
#include "internal/imap/session.h"
#include "internal/imap/sql_exec.h"
#include "internal/mailboxtx/mailboxtx.h"
#include "internal/search/message_metadata.h"
#include "pkg/mail/header.h"

namespace tavro::imap {
namespace {

using pg::Param;
using utils::Err;
using utils::F;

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

// The quota test again, on the user row that the transaction holds locked.
Error checkQuotaTx(const Context& ctx, const ent::Client& tx, const Uuid& user_id, int64_t size) {
  auto rows =
      ExecSQL(ctx, tx, R"(SELECT "storage_quota", "storage_used" FROM "users" WHERE "id" = $1)",
              {Param::Id(user_id)});
  if (!rows) return Wrap(rows.error(), "failed to check quota");
  if (rows->RowCount() == 0) return Error::New("failed to check quota: user not found");
  auto quota = rows->Int(0, 0);
  auto used = rows->Int(0, 1);
  if (!quota || !used) return Error::New("failed to check quota: unreadable user row");
  return OverQuota(*quota, *used, size) ? overQuotaError() : Error();
}

}  // namespace

Result<std::optional<imapproto::AppendData>> PostgresSession::Append(
    const std::string& mailbox, imapproto::LiteralReader& message,
    const imapproto::AppendOptions& options) {
  if (!user_) return Fail(notAuthenticated());
  auto bytes = readLiteral(message);
  if (!bytes) return Fail(bytes.error());
  OpContext op = opCtx();
  if (!backend_) return Fail(Error::New("no backend"));
  const ent::Client& db = backend_->db();
  const auto size = static_cast<int64_t>(bytes->size());

  auto target = findOwnMailbox(op, db, user_->ID, mailbox);
  if (!target) return Fail(Wrap(target.error(), "failed to find mailbox"));
  if (!*target) {
    return Fail(imapproto::NewIMAPError(imapproto::StatusResponseType::kNO, "TRYCREATE",
                                        "Mailbox does not exist"));
  }
  const Uuid box = (*target)->ID;
  auto over = QuotaExceeded(op, db, user_->ID, size);
  if (!over) return Fail(Wrap(over.error(), "failed to check quota"));
  if (*over) return Fail(overQuotaError());

  auto parsed = mail::ParseMessage(*bytes);
  const search::MessageMetadata md =
      search::ExtractMessageMetadata(parsed ? &*parsed : nullptr, *bytes);
  const Uuid message_uuid = Uuid::NewV4();
  const std::string key = storage::MessageKey(user_->ID, box, message_uuid);
  if (Error e = backend_->storage()->Put(key, *bytes)) {
    return Fail(Wrap(e, "failed to store message"));
  }
  const SysTime internal_date = options.Time.IsZero() ? Now() : options.Time.Instant();
  const int64_t unseen = HasSeenFlag(options.Flags) ? 0 : 1;
  const Uuid record_id = Uuid::NewV4();

  mailboxtx::Slot slot;
  std::shared_ptr<ent::Message> record;
  bool new_keyword = false;
  auto tell = [&] {
    if (auto tracker = trackerOf(*this, box)) {
      queueNewKeywords(op, *this, *tracker, box, new_keyword);
      tracker->QueueNewUIDs({static_cast<imapproto::UID>(slot.UID)});
    }
  };
  Error err = runMessageTx(
      op, *this, {.mailboxes = {box}, .user = user_->ID},
      {"failed to start transaction", "failed to commit append"},
      [&](ent::Tx& tx) -> Error {
        if (Error e = checkQuotaTx(op, tx.Client(), user_->ID, size)) return e;
        auto s = mailboxtx::ReserveSlot(op, tx, box, 1, unseen, 0, size);
        if (!s) return Wrap(s.error(), "failed to reserve mailbox slot");
        slot = *s;
        auto create = tx.Message().Create();
        create.SetID(record_id)
            .SetMailboxID(box)
            .SetUID(slot.UID)
            .SetModseq(slot.Modseq)
            .SetSize(size)
            .SetReceivedAt(internal_date)
            .SetStorageLocation(key);
        search::SetHeaderColumns(create, md, internal_date);
        auto rec = create.Save(op);
        if (!rec) return Wrap(rec.error(), "failed to create message");
        record = *rec;
        if (!options.Flags.empty()) {
          auto introduced = IntroducesKeyword(op, tx.Client(), box, options.Flags);
          if (!introduced) return introduced.error();
          new_keyword = *introduced;
          if (Error e = attachMessageFlagsTx(op, tx, record_id, options.Flags)) {
            return Wrap(e, "failed to set flags on appended message");
          }
        }
        return Error();
      },
      tell);
  if (err) {
    bool stored = false;
    if (err.Is<mailboxtx::AmbiguousCommitError>()) {
      std::vector<Uuid> ids{record_id};
      auto found = countExistingMessages(db, ids);
      // When the look fails the file stays: a stored message must never lose its file.
      if (!found) {
        logger_.Warn("Kept appended message body: cannot tell whether the message was stored",
                     {Err(found.error()), F("location", key)});
        return Fail(err);
      }
      stored = *found == 1;
    }
    if (!stored) {
      if (Error e = backend_->storage()->Delete(key)) {
        logger_.Warn("Failed to delete message body of a failed append from storage",
                     {Err(e), F("location", key)});
      }
      return Fail(err);
    }
    tell();  // it did commit, after all
  }

  backend_->indexer()->Enqueue(std::span(&record_id, 1));
  return std::optional<imapproto::AppendData>(
      imapproto::AppendData{.UID = static_cast<imapproto::UID>(slot.UID),
                            .UIDValidity = static_cast<uint32_t>(slot.UIDValidity)});
}

}  // namespace tavro::imap
