/*
 * Write commands take their scope once, then inside a transaction turn its messages into a UID
 * pick, lock the mailbox row and read back the rows that still exist. Those rows are then handed
 * on as UIDs, ids or message references. The locking reads all end in lockAndReadAllTx, which puts
 * the lock statement ahead of the reads in one batch. runMessageTx supplies what surrounds such a
 * body: the commit order and the rollback logging. Decoding goes by column position, so the select
 * lists of the statements and the indexes used here must change together.
 */
#include "internal/imap/message_changes.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>

#include "internal/imap/flags.h"
#include "internal/imap/session.h"
#include "internal/mailboxtx/message_ops.h"
#include "internal/mailboxtx/message_reads.h"
#include "internal/mailboxtx/run_tx.h"
#include "pkg/ent/user/user.h"

namespace tavro::imap {
namespace {

using utils::Err;
using utils::F;

constexpr auto kBackgroundDeadline = std::chrono::seconds(30);

}  // namespace

// The checks run in a fixed order, so a session that is not logged in hears about that before a
// missing mailbox or backend.
Result<WriteScope> OpenWriteScope(const PostgresSession& session,
                                  const imapproto::NumSet* numbers) {
  if (!session.user()) return Fail(PostgresSession::notAuthenticated());
  WriteScope scope;
  scope.mailbox = session.selectedMailboxSnapshot();
  if (!scope.mailbox) return Fail(Error::New("no mailbox selected"));
  if (session.backend() == nullptr) return Fail(Error::New("no backend"));
  // A plain pointer into the backend, which therefore has to outlive the scope.
  scope.db = &session.backend()->db();
  scope.user_id = session.user()->ID;
  scope.self = session.sessionTrackerSnapshot();
  // Without a tracker there is no view to resolve against: chosen stays empty and the call still
  // succeeds.
  if (numbers != nullptr && scope.self) scope.chosen = MailboxView(*scope.self).Resolve(*numbers);
  return scope;
}

mailboxtx::UIDPick uidPick(std::span<const ViewMessage> chosen) {
  std::vector<imapnum::Range> ranges = UIDRanges(chosen);
  // Only exactly one range can be sent as two bounds. UIDs that UIDRanges splits into two or more
  // ranges go out as the full list.
  if (ranges.size() == 1) {
    return {.range = true, .first = ranges[0].Start, .last = ranges[0].Stop, .list = {}};
  }
  return {.range = false, .first = 0, .last = 0, .list = UIDList(chosen)};
}

// Derived from the flags on every call, so it cannot disagree with them.
bool ChosenRow::seen() const { return HasSeenFlag(flags); }

namespace {

// The chosen rows as ReadPickedRows gives them, one per message with its flags.
Result<std::vector<ChosenRow>> chosenRowsOf(const pg::Rows& rows) {
  // The input has one row per message and flag. UID 7 with two flags arrives as two rows and
  // becomes one ChosenRow with two names. Only the last entry is compared, so the rows of one
  // message must be adjacent, or it would appear twice.
  std::vector<ChosenRow> out;
  for (int i = 0; i < rows.RowCount(); i++) {
    auto uid = rows.Int(i, 1);
    if (!uid) return Fail(Wrap(uid.error(), "failed to query messages"));
    if (out.empty() || out.back().uid != static_cast<imapproto::UID>(*uid)) {
      // These columns repeat on each flag row of a message, so they are decoded only when its
      // first row is met.
      auto id = rows.Id(i, 0);
      auto modseq = rows.Int(i, 2);
      auto size = rows.Int(i, 3);
      if (!id || !modseq || !size) {
        return Fail(Wrap(!id       ? id.error()
                         : !modseq ? modseq.error()
                                   : size.error(),
                         "failed to query messages"));
      }
      out.push_back(ChosenRow{.id = *id,
                              .uid = static_cast<imapproto::UID>(*uid),
                              .modseq = *modseq,
                              .size = *size,
                              .storage_location = std::string(rows.Text(i, 4)),
                              .flags = {}});
    }
    // A null name means the message has no flags; its row is kept with an empty list.
    if (!rows.IsNull(i, 5)) out.back().flags.emplace_back(rows.Text(i, 5));
  }
  return out;
}

}  // namespace

Result<std::vector<ChosenRow>> readChosenRowsTx(const Context& ctx, const ent::Client& tx,
                                                const Uuid& mailbox_id,
                                                std::span<const ViewMessage> chosen,
                                                bool share_lock) {
  // Nothing chosen needs no query. lockAndReadChosenRowsTx has no such shortcut, because its lock
  // and its extra reads are still wanted then.
  if (chosen.empty()) return std::vector<ChosenRow>();
  auto rows = mailboxtx::ReadPickedRows(ctx, tx, mailbox_id, uidPick(chosen), share_lock);
  if (!rows) return Fail(Wrap(rows.error(), "failed to query messages"));
  return chosenRowsOf(*rows);
}

Result<std::vector<ChosenRow>> lockAndReadChosenRowsTx(const Context& ctx, const ent::Client& tx,
                                                       const Uuid& mailbox_id,
                                                       std::span<const ViewMessage> chosen,
                                                       std::string& xid,
                                                       std::span<const sql::Statement> also,
                                                       std::vector<pg::Rows>* also_rows) {
  // The chosen rows' statement goes first, so its result is the front one and the result of
  // also[i] is at i + 1.
  std::vector<sql::Statement> reads = {
      mailboxtx::PickedRowsStatement(mailbox_id, uidPick(chosen), false)};
  reads.insert(reads.end(), also.begin(), also.end());
  auto rows = lockAndReadAllTx(ctx, tx, mailbox_id, reads, xid);
  if (!rows) return Fail(Wrap(rows.error(), "failed to query messages"));
  if (also_rows != nullptr) {
    // Only the results after the first are moved out, which leaves the front one intact for the
    // decoding below. On an error also_rows keeps its former content.
    also_rows->assign(std::make_move_iterator(rows->begin() + 1),
                      std::make_move_iterator(rows->end()));
  }
  return chosenRowsOf(rows->front());
}

Result<std::vector<pg::Rows>> lockAndReadAllTx(const Context& ctx, const ent::Client& tx,
                                               const Uuid& mailbox_id,
                                               std::span<const sql::Statement> reads,
                                               std::string& xid, bool lock_owner) {
  // A transaction body may run again, so the identifier of an earlier attempt must not survive
  // into this one.
  xid.clear();
  std::vector<sql::Statement> steps = {
      lock_owner ? mailboxtx::LockMailboxAndOwnerStatement(mailbox_id)
                 : mailboxtx::LockMailboxesStatement(std::span(&mailbox_id, 1))};
  steps.insert(steps.end(), reads.begin(), reads.end());
  auto rows = tx.config().driver->ExecAll(ctx, steps);
  if (!rows) return Fail(rows.error());
  // A mailbox that no longer exists gives no lock row. That is not an error here: xid stays empty
  // and the reads' results are still returned.
  if ((*rows)[0].RowCount() > 0) xid = std::string((*rows)[0].Text(0, 0));
  // With the lock's result dropped, result i belongs to reads[i].
  rows->erase(rows->begin());
  return rows;
}

Result<pg::Rows> lockAndReadTx(const Context& ctx, const ent::Client& tx, const Uuid& mailbox_id,
                               const sql::Statement& read, std::string& xid, bool lock_owner) {
  auto rows = lockAndReadAllTx(ctx, tx, mailbox_id, std::span(&read, 1), xid, lock_owner);
  if (!rows) return Fail(rows.error());
  return std::move(rows->front());
}

// Column 1 holds the mailbox's current value: 41 there gives 42. Nothing is written here, so the
// number stays free for the caller only while the row lock is held.
Result<int64_t> nextModseqOf(const pg::Rows& marks) {
  if (marks.RowCount() == 0) {
    return Fail(Wrap(ent::MakeNotFound("mailbox"), "failed to lock mailbox row"));
  }
  auto modseq = marks.Int(0, 1);
  if (!modseq) return Fail(Wrap(modseq.error(), "failed to lock mailbox row"));
  return *modseq + 1;
}

mailboxtx::TxResult runMessageTx(const Context& ctx, const PostgresSession& session,
                                 const mailboxtx::TxPlan& plan, TxTexts texts,
                                 const std::function<Error(ent::Tx&)>& body) {
  PostgresBackend* backend = session.backend();
  if (!backend) {
    return {mailboxtx::TxOutcome::kNotStarted,
            Wrap(Error::New("no backend"), std::string(texts.start))};
  }
  // The caller's plan is const, so the order and the handler are filled into a copy. A rollback
  // handler the caller has set is kept.
  mailboxtx::TxPlan p = plan;
  if (backend->Trackers()) p.order = &backend->Trackers()->Order();
  if (!p.on_rollback_error) {
    const LogEntry& log = session.logger();
    // The log entry is captured by value, so the handler does not depend on the session's own
    // entry.
    p.on_rollback_error = [log](const Error& e) {
      log.Warn("transaction rollback failed", {Err(e)});
    };
  }
  return mailboxtx::RunWordedTx(ctx, backend->db(), p, texts, body);
}

std::pair<Context, CancelFunc> afterCommitContext() {
  return WithTimeout(Context::Background(), kBackgroundDeadline);
}

mailboxtx::FileWarn loggedFileWarn(const LogEntry& log) {
  return [log](mailboxtx::FileWarning kind, const Error& e, const std::string& key) {
    log.Warn(kind == mailboxtx::FileWarning::kCheckFailed
                 ? "Failed to check whether an expunged message body is still used, kept it"
                 : "Failed to delete expunged message body from storage",
             {Err(e), F("location", key)});
  };
}

// Absence is a successful result holding null, so callers test for the error first and then for
// the null pointer. A mailbox of the same name owned by another user does not match.
Result<std::shared_ptr<ent::Mailbox>> findOwnMailbox(const Context& ctx, const ent::Client& db,
                                                     const Uuid& user_id, const std::string& name) {
  auto mb =
      db.Mailbox()
          .Query()
          .Where(ent::mailbox::NameEQ(name), ent::mailbox::HasUserWith(ent::user::IDEQ(user_id)))
          .First(ctx);
  if (mb) return mb;
  if (ent::IsNotFound(mb.error())) return std::shared_ptr<ent::Mailbox>();
  return Fail(mb.error());
}

std::vector<int64_t> rowUIDs(std::span<const ChosenRow> rows) {
  std::vector<int64_t> out;
  out.reserve(rows.size());
  for (const ChosenRow& r : rows) out.push_back(r.uid);
  return out;
}

// Entry i describes rows[i], as in rowUIDs and rowIDs, so the three results can be used side by
// side.
std::vector<mailboxtx::MessageRef> messageRefs(std::span<const ChosenRow> rows) {
  std::vector<mailboxtx::MessageRef> out;
  out.reserve(rows.size());
  for (const ChosenRow& r : rows) {
    out.push_back({.id = r.id, .uid = r.uid, .size = r.size, .seen = r.seen(), .flags = r.flags});
  }
  return out;
}

std::vector<Uuid> rowIDs(std::span<const ChosenRow> rows) {
  std::vector<Uuid> out;
  out.reserve(rows.size());
  for (const ChosenRow& r : rows) out.push_back(r.id);
  return out;
}

}  // namespace tavro::imap
