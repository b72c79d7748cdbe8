// COPY, MOVE and their UID forms.
//
// COPY locks the destination row (and the user row), then reads the chosen source rows
// FOR SHARE inside its transaction: an EXPUNGE of the source either commits first (the row
// is gone and not copied) or waits for the copy (which then names the file, so the file
// stays). The message store makes the copies by one INSERT ... SELECT (a copy keeps its
// source's internal date, envelope, body structure and search vector) and their flag links
// come by one more.
// MOVE locks both mailbox rows (ascending id) and the user row; the storage API re-points the
// chosen rows in one UPDATE, releases their place in the source and records their expunge.
//
// The messages are named through the client's view before the transaction; a message of the
// view that another session removed meanwhile has no row and is left out.
//
// The storage API notes what it changed in the commit record, which reaches the trackers
// and the kept snapshots right after the commit, in the mailboxes' commit order: for COPY the
// new UIDs of the destination (a destination it filled from empty is kept with the copies'
// flags, so that its first SELECT does not read them all back); for MOVE the removed UIDs of
// the source (this session's own client gets them from the poll that ends the command), then
// the new UIDs of the destination, so that into the selected mailbox itself the removals come
// first.
#include <algorithm>

#include "internal/imap/enable.h"
#include "internal/imap/flags.h"
#include "internal/imap/message_changes.h"
#include "internal/imap/session.h"
#include "internal/imap/uid_snapshots.h"
#include "internal/mailboxtx/flag_links.h"
#include "internal/mailboxtx/message_ops.h"

namespace tavro::imap {
namespace {

using utils::Err;

// The outcome shared by COPY and MOVE transactions.
struct TransferOutcome {
  std::vector<ChosenRow> rows;  // the messages copied or moved, ascending UID
  mailboxtx::Slots slots;       // where they went
  std::vector<Uuid> new_ids;    // COPY: the copies' identifiers, in the order of rows
  int64_t source_modseq = 0;    // MOVE: the release step's modification sequence

  imapproto::CopyData copyData() const {
    imapproto::CopyData d;
    d.UIDValidity = static_cast<uint32_t>(slots.UIDValidity);
    for (size_t i = 0; i < rows.size(); i++) {
      d.SourceUIDs.AddNum(rows[i].uid);
      d.DestUIDs.AddNum(static_cast<uint32_t>(slots.FirstUID + static_cast<int64_t>(i)));
    }
    return d;
  }
};

// The destination of COPY or MOVE among the user's own mailboxes.
Result<std::shared_ptr<ent::Mailbox>> destination(const Context& ctx, const ent::Client& db,
                                                  const Uuid& user_id, const std::string& name) {
  auto mb = findOwnMailbox(ctx, db, user_id, name);
  if (!mb) return Fail(Wrap(mb.error(), "failed to find destination mailbox"));
  if (!*mb) {
    return Fail(imapproto::NewIMAPError(imapproto::StatusResponseType::kNO, "TRYCREATE",
                                        "Mailbox does not exist"));
  }
  return mb;
}

Error copyTx(const Context& ctx, ent::Tx& tx, const mailboxtx::MessageStore& store,
             const Uuid& source, const Uuid& dest, const std::vector<ViewMessage>& chosen,
             mailboxtx::CommitRecord& record, TransferOutcome& out) {
  const ent::Client& c = tx.Client();
  if (chosen.empty()) return Error();
  auto rows = readChosenRowsTx(ctx, c, source, chosen, true);
  if (!rows) return rows.error();
  if (rows->empty()) return Error();

  const std::vector<mailboxtx::MessageRef> sources = messageRefs(*rows);
  auto copied = store.CopyRowsTx(ctx, tx, dest, sources, &record);
  if (!copied) return copied.error();
  std::vector<std::pair<Uuid, Uuid>> pairs;
  pairs.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); i++) pairs.emplace_back(sources[i].id, copied->ids[i]);
  if (Error e = mailboxtx::CopyFlagLinksTx(ctx, tx, pairs)) return Wrap(e, "failed to copy flags");

  out.rows = std::move(*rows);
  out.slots = copied->slots;
  out.new_ids = std::move(copied->ids);
  return Error();
}

Error moveTx(const Context& ctx, ent::Tx& tx, const Uuid& source, const Uuid& dest,
             const std::vector<ViewMessage>& chosen, mailboxtx::CommitRecord& record,
             TransferOutcome& out) {
  const ent::Client& c = tx.Client();
  if (chosen.empty()) return Error();
  auto rows = readChosenRowsTx(ctx, c, source, chosen, false);
  if (!rows) return rows.error();
  if (rows->empty()) return Error();

  auto moved = mailboxtx::MoveRowsTx(ctx, tx, source, dest, messageRefs(*rows), &record);
  if (!moved) return moved.error();
  out.source_modseq = moved->source_modseq;
  out.rows = std::move(*rows);
  out.slots = moved->slots;
  return Error();
}

}  // namespace

Result<std::optional<imapproto::CopyData>> PostgresSession::Copy(const imapproto::NumSet& numbers,
                                                                 const std::string& dest) {
  OpContext op = opCtx();
  auto scope = OpenWriteScope(*this, &numbers);
  if (!scope) return Fail(scope.error());
  auto target = destination(op, *scope->db, scope->user_id, dest);
  if (!target) return Fail(target.error());

  TransferOutcome out;
  mailboxtx::CommitRecord record;
  Error err =
      runMessageTx(op, *this,
                   {.mailboxes = {(*target)->ID}, .user = scope->user_id, .record = &record},
                   {"failed to start copy transaction", "failed to commit copy"},
                   [&](ent::Tx& tx) {
                     out = TransferOutcome();
                     return copyTx(op, tx, backend_->messages(), scope->mailbox->ID, (*target)->ID,
                                   scope->chosen, record, out);
                   })
          .error;
  if (err) return Fail(err);
  if (out.rows.empty()) return std::optional<imapproto::CopyData>();

  backend_->messages().Index(out.new_ids);
  return std::optional<imapproto::CopyData>(out.copyData());
}

Error PostgresSession::Move(imapserver::MoveWriter& w, const imapproto::NumSet& numbers,
                            const std::string& dest) {
  OpContext op = opCtx();
  auto scope = OpenWriteScope(*this, &numbers);
  if (!scope) return scope.error();
  auto target = destination(op, *scope->db, scope->user_id, dest);
  if (!target) return target.error();
  const Uuid dest_id = (*target)->ID;

  TransferOutcome out;
  mailboxtx::CommitRecord record;
  Error err =
      runMessageTx(
          op, *this,
          {.mailboxes = {scope->mailbox->ID, dest_id}, .user = scope->user_id, .record = &record},
          {"failed to start move transaction", "failed to commit move"},
          [&](ent::Tx& tx) {
            out = TransferOutcome();
            return moveTx(op, tx, scope->mailbox->ID, dest_id, scope->chosen, record, out);
          })
          .error;
  if (err) return err;
  if (out.rows.empty()) return w.WriteCopyData(imapproto::CopyData());

  // This client's EXPUNGE or VANISHED responses come with the engine's poll.
  return w.WriteCopyData(out.copyData());
}

}  // namespace tavro::imap
