// EXPUNGE, UID EXPUNGE and the expunge of CLOSE: the \Deleted messages of the selected
// mailbox are chosen and deleted under the mailbox row lock, in one transaction that also
// releases their place in the counters.
//
// The storage API deletes the rows, moves the counters and writes the expunge records in the
// transaction (a message's search vector goes with its row), noting the removed UIDs in the
// commit record, which right after the commit, in the mailbox's commit order, tells every
// tracker, this session's own too: its client learns of them from the poll that ends the
// command, after whatever was already pending for it and numbered from its view at that
// moment (one VANISHED response for a QRESYNC client). After the commit the files no row
// names any more are removed.
#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "internal/imap/enable.h"
#include "internal/imap/flags.h"
#include "internal/imap/message_changes.h"
#include "internal/imap/session.h"
#include "internal/mailboxtx/mailbox_reads.h"
#include "internal/mailboxtx/message_ops.h"
#include "internal/mailboxtx/message_reads.h"

namespace tavro::imap {
namespace {

using utils::Err;

// The outcome of one expunge transaction.
struct ExpungeOutcome {
  bool changed = false;            // a counter step ran (something to commit)
  std::vector<ChosenRow> removed;  // descending UID
  int64_t modseq = 0;              // the release step's new modification sequence
};

// The \Deleted messages of the mailbox (all of them, or those among `chosen` when given),
// descending by UID, each with its \Seen state in `flags`.
// The reads of the transaction, the first of which also takes the locks of the mailbox row
// and then its owner's (the plan locks nothing before the body) and reads the mailbox's marks
// under them, in the same round trip.
struct FirstLocks {
  const Context& ctx;
  const ent::Client& tx;
  const Uuid& mailbox_id;
  std::string& xid;
  std::optional<pg::Rows> marks;  // once locked
  Result<pg::Rows> operator()(const sql::Statement& st) {
    if (marks) return tx.config().driver->Exec(ctx, st.text, st.args);
    const std::array<sql::Statement, 2> reads = {mailboxtx::MailboxMarksStatement(mailbox_id), st};
    auto rows = lockAndReadAllTx(ctx, tx, mailbox_id, reads, xid, /*lock_owner=*/true);
    if (!rows) return Fail(rows.error());
    marks = std::move((*rows)[0]);
    return std::move((*rows)[1]);
  }
};

Result<std::vector<ChosenRow>> deletedMessagesTx(FirstLocks& read,
                                                 const std::vector<ViewMessage>* chosen) {
  std::optional<mailboxtx::UIDPick> pick;
  if (chosen) pick = uidPick(*chosen);
  auto rows =
      read(mailboxtx::FlaggedRowsStatement(read.mailbox_id, kFlagDeleted, pick ? &*pick : nullptr));
  if (!rows) return Fail(Wrap(rows.error(), "failed to query deleted messages"));
  std::vector<ChosenRow> out;
  for (int i = 0; i < rows->RowCount(); i++) {
    auto id = rows->Id(i, 0);
    auto uid = rows->Int(i, 1);
    auto size = rows->Int(i, 2);
    auto seen = rows->Bool(i, 4);
    if (!id || !uid || !size || !seen) {
      return Fail(Error::New("failed to query deleted messages: unreadable row"));
    }
    ChosenRow r{.id = *id,
                .uid = static_cast<imapproto::UID>(*uid),
                .modseq = 0,
                .size = *size,
                .storage_location = std::string(rows->Text(i, 3)),
                .flags = {std::string(kFlagDeleted)}};
    if (*seen) r.flags.emplace_back(kFlagSeen);
    out.push_back(std::move(r));
  }
  return out;
}

// Whether the mailbox has any \Deleted message.
Result<bool> anyDeletedTx(FirstLocks& read) {
  auto rows = read(mailboxtx::AnyFlaggedStatement(read.mailbox_id, kFlagDeleted));
  if (!rows) return Fail(Wrap(rows.error(), "failed to query deleted messages"));
  return rows->Bool(0, 0);
}

// The transaction has locked nothing before (TxPlan::body_locks): its first read takes the
// mailbox row's lock and then its owner's in the same round trip, and sets xid. The release
// of a few rows is left in `last`, to go with the COMMIT (it writes those two rows and the
// mailbox's messages); out and the record note beforehand what it does. A larger release
// runs here, so that the commit lanes are held about as long as a COMMIT. With nothing to
// remove, mailboxtx::NothingWrittenStep goes there.
Error expungeTx(const Context& ctx, ent::Tx& tx, const Uuid& mailbox_id,
                const imapserver::SessionTracker* self, const imapproto::UIDSet* uids,
                mailboxtx::CommitRecord& record, ExpungeOutcome& out, std::string& xid,
                std::optional<mailboxtx::CommitStep>& last) {
  FirstLocks read{.ctx = ctx, .tx = tx.Client(), .mailbox_id = mailbox_id, .xid = xid};
  Result<std::vector<ChosenRow>> doomed = std::vector<ChosenRow>();
  if (uids) {
    // UIDs the client has been told of: those of its view.
    std::vector<ViewMessage> chosen =
        self ? MailboxView(*self).Resolve(*uids) : std::vector<ViewMessage>();
    if (!chosen.empty()) doomed = deletedMessagesTx(read, &chosen);
    if (doomed && doomed->empty()) {
      // A set that keeps none of them still takes a modification sequence, but only when
      // the mailbox has \Deleted messages at all.
      auto any = anyDeletedTx(read);
      if (!any) return any.error();
      if (!*any) {
        last = mailboxtx::NothingWrittenStep();
        return Error();
      }
    }
  } else {
    doomed = deletedMessagesTx(read, nullptr);
    if (doomed && doomed->empty()) {
      last = mailboxtx::NothingWrittenStep();
      return Error();
    }
  }
  if (!doomed) return doomed.error();

  std::vector<mailboxtx::MessageRef> refs = messageRefs(*doomed);
  // What the release removed, for the caller and the record.
  auto removed = [&](std::vector<ChosenRow> rows, int64_t modseq) {
    out.changed = true;
    out.modseq = modseq;
    out.removed = std::move(rows);
    std::vector<int64_t> gone;
    gone.reserve(out.removed.size());
    for (const ChosenRow& r : out.removed) gone.push_back(r.uid);
    mailboxtx::RecordExpunged(record, mailbox_id, gone, modseq);
  };
  if (refs.size() > mailboxtx::kCommitStepMessages) {
    const sql::Statement release = mailboxtx::ExpungeRowsStatement(mailbox_id, refs);
    auto rows = tx.config().driver->Exec(ctx, release);
    if (!rows) return Wrap(rows.error(), "failed to delete message");
    auto expunged = mailboxtx::ExpungedRowsOf(*rows, refs);
    if (!expunged) return expunged.error();
    // The rows another transaction removed meanwhile are not this one's to announce.
    std::set<Uuid> deleted;
    for (const mailboxtx::MessageRef& r : expunged->removed) deleted.insert(r.id);
    std::erase_if(*doomed, [&](const ChosenRow& r) { return !deleted.contains(r.id); });
    removed(std::move(*doomed), expunged->modseq);
    return Error();
  }
  // Under the locks the rows read stay as they are until the COMMIT: the release removes them
  // all and takes the modseq after the marks, which out and the record note beforehand.
  auto next = nextModseqOf(*read.marks);
  if (!next) return next.error();
  last = mailboxtx::CommitStep{
      .statement = mailboxtx::ExpungeRowsStatement(mailbox_id, refs),
      .failure = "failed to delete message",
      .check = [refs, want = *next](const pg::Rows& rows) -> Error {
        auto expunged = mailboxtx::ExpungedRowsOf(rows, refs);
        if (!expunged) return expunged.error();
        if (expunged->modseq != want || expunged->removed.size() != refs.size()) {
          return Errorf("expunge removed {} of {} rows at modseq {}, not {}",
                        expunged->removed.size(), refs.size(), expunged->modseq, want);
        }
        return Error();
      }};
  removed(std::move(*doomed), *next);
  return Error();
}

}  // namespace

Error PostgresSession::Expunge(imapserver::ExpungeWriter& /*w*/, const imapproto::UIDSet* uids) {
  OpContext op = opCtx();
  auto scope = OpenWriteScope(*this, nullptr);
  if (!scope) return scope.error();

  ExpungeOutcome out;
  mailboxtx::CommitRecord record;
  std::string xid;
  std::optional<mailboxtx::CommitStep> last;
  // The owner's row, which the release debits, is locked after the mailbox row by the first
  // read, in the lock order.
  Error err = runMessageTx(op, *this,
                           {.mailboxes = {scope->mailbox->ID},
                            .record = &record,
                            .body_locks = true,
                            .body_xid = &xid,
                            .commit_step = &last},
                           {"failed to start expunge transaction", "failed to commit expunge"},
                           [&](ent::Tx& tx) {
                             out = ExpungeOutcome();
                             return expungeTx(op, tx, scope->mailbox->ID, scope->self.get(), uids,
                                              record, out, xid, last);
                           })
                  .error;
  // Not committed, or not known to be: the rows, which name the files, may all still be there.
  if (err) return err;
  if (!out.changed || out.removed.empty()) return Error();

  // A file is removed only when no row names it any more.
  std::vector<std::string> keys;
  keys.reserve(out.removed.size());
  for (const ChosenRow& r : out.removed) keys.push_back(r.storage_location);
  backend_->fileRemover().Enqueue(std::move(keys), loggedFileWarn(logger_));
  return Error();  // the engine's poll after the command writes them
}

}  // namespace tavro::imap
