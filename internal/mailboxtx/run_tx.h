// The one way a write runs its transaction: the rows it will touch are locked in one fixed
// order, the whole transaction is run again when the database chose it as the victim of a
// deadlock or a serialization conflict, and it ends with one of five outcomes.
//
//   mailboxtx::TxResult r =
//       mailboxtx::RunTx(ctx, client, {.mailboxes = {source, dest}}, [&](ent::Tx& tx) -> Error {
//         auto moved = MoveRowsTx(ctx, tx, source, dest, rows);
//         return moved ? Error() : moved.error();
//       });
//   if (r.outcome == mailboxtx::TxOutcome::kCommitLost) { /* keep what the rows may name */ }
//
// A COMMIT whose answer was lost is settled by the runner itself: the lock statement (or the
// body's first, TxPlan::body_xid) also reads the transaction's identifier, and a look at that
// transaction's status on a fresh context tells whether it committed.
//
// Lock order, shared by every transaction of the system so that two of them never wait on
// each other in a cycle: the mailbox rows (one SELECT ... ORDER BY id FOR UPDATE, so in
// ascending id order), then the user rows. The counter steps of mailboxtx.h lock the same
// rows again inside the body, which then costs nothing and cannot change the order. Most
// writes have their rows locked first, before the body runs; the store of one new row of a
// non-empty message (an APPEND, a delivery to one recipient) locks nothing first
// (TxPlan::body_locks): its reservation's UPDATE locks the mailbox row and its credit then the
// owner's row, in the same order, so that the mailbox row is held only from the UID's
// allocation to the COMMIT. Several rows (a delivery to several recipients, a grouped APPEND)
// and an empty message are locked first.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/uuid.h"
#include "internal/mailboxtx/commit_record.h"
#include "pkg/ent/client.h"
#include "pkg/sql/builder.h"

namespace tavro::mailboxtx {

// Keeps what follows the commits of transactions on one mailbox (telling the sessions that
// have it open) in the order the commits were made. A transaction on a mailbox holds that
// mailbox's row lock until its COMMIT, so the COMMITs of one mailbox come one at a time;
// holding the mailbox's lane from just before the COMMIT until the telling is done keeps the
// next transaction's telling behind it. A lane is held only by a transaction that holds the
// mailbox's row lock and is about to commit, and never while waiting for the database, so
// lanes cannot take part in a deadlock. Mailboxes share a fixed number of lanes.
//
// The telling is the subscribers': each is given the commit record of every transaction
// that committed through the order (RunTx with TxPlan::record), inside its mailboxes' lanes,
// so in commit order. A subscriber must not wait for the database and should cost what the
// change touches: the next commit of those mailboxes waits for it.
class CommitOrder {
 public:
  using Subscriber = std::function<void(const CommitRecord&)>;

  // Registers a subscriber for good; before the first commit (not thread-safe with Run).
  void Subscribe(Subscriber subscriber) { subscribers_.push_back(std::move(subscriber)); }

  // Takes the lanes of the mailboxes (ascending lane), runs commit and, when it succeeded,
  // gives the subscribers the record (when given and not empty), then runs after (when
  // given); gives commit's result.
  Error Run(const std::vector<Uuid>& mailboxes, const std::function<Error()>& commit,
            const CommitRecord* record, const std::function<void()>& after);

 private:
  static constexpr size_t kLanes = 64;
  std::array<Mutex, kLanes> lanes_;  // order the steps after commits; guard no member
  std::vector<Subscriber> subscribers_;
};

// The last statement of a transaction, which goes to the server with its COMMIT in one round
// trip (TxPlan::commit_step).
struct CommitStep {
  sql::Statement statement;
  // What a failure of the statement is wrapped in (it is then the body's failure).
  std::string_view failure;
  // Checks the statement's rows once the COMMIT succeeded, before the record is given: the
  // body has noted what the statement does (in the record and its own results) from what it
  // read under its locks, so that a COMMIT whose lost answer the look settles as committed
  // needs no answer of the step. An error (rows other than the body noted, or unreadable)
  // means the record is wrong: it is not given, and the outcome is kCommitLost.
  std::function<Error(const pg::Rows&)> check;
};

// The last step of a transaction that found nothing to change under the row locks it took (a
// STORE or an EXPUNGE that alters no message): its COMMIT does not wait for the log to reach
// the disk. The locks are all it wrote, and a crash before they reach the disk loses nothing
// a client was told of; a durable COMMIT would cost such a command a flush of the log.
CommitStep NothingWrittenStep();

// A user row as its lock read it.
struct LockedUser {
  Uuid id;
  int64_t storage_quota = 0;
  int64_t storage_used = 0;
};

// What RunTx locks before the body runs, and how it reports a failed roll-back.
struct TxPlan {
  // Mailbox rows, locked FOR UPDATE in ascending id order by one statement. Duplicates and
  // ids without a row are allowed (nothing is locked for them).
  std::vector<Uuid> mailboxes;
  // The user row locked FOR UPDATE after the mailbox rows; none when absent.
  std::optional<Uuid> user;
  // More user rows (the owners of several recipients' mailboxes), locked with `user` by one
  // statement in ascending id order after the mailbox rows. Duplicates are allowed.
  std::vector<Uuid> users;
  // When given, set on every attempt to the locked user rows' quota and usage as the lock
  // read them, ascending by id (rows that do not exist are missing).
  std::vector<LockedUser>* locked_users = nullptr;
  // Called with the error when rolling back a failed attempt fails (the pool discards that
  // connection either way). Optional.
  std::function<void(const Error&)> on_rollback_error;
  // What the body's steps changed: cleared before each attempt (its origin kept), and given
  // to the subscribers of `order` once the transaction committed, inside the lanes of
  // `mailboxes`: right after the COMMIT on the same thread, or, when the COMMIT's answer was
  // lost and the look afterwards found it committed, after that look. Optional.
  CommitRecord* record = nullptr;
  // Runs once the transaction committed, after the record was given, in the same place. It
  // must not wait for the database: what it needs is read by the body. Optional.
  std::function<void()> after_commit;
  CommitOrder* order = nullptr;
  // Nothing is locked before the body: its first statement locks the one mailbox of
  // `mailboxes` and then its owner's row (as ReserveSlot does), so that the rows are held
  // only from there to the COMMIT. `mailboxes` still names the commit order's lanes;
  // `user`, `users` and `locked_users` are not used.
  bool body_locks = false;
  // With body_locks: where the body puts the transaction's identifier, read by its first
  // statement (Slot::Xid), so that no statement of its own reads it. When null, the runner
  // reads it before the body.
  std::string* body_xid = nullptr;
  // Where the body may leave its last statement, to go with the COMMIT in one round trip
  // (emptied before each attempt). It runs inside the lanes of `mailboxes` (CommitOrder), so
  // it must write only rows the transaction holds locked already (its mailboxes' rows, their
  // messages', the user rows it locked): waiting there for another transaction's lock could
  // wait on a lane that transaction needs for its own COMMIT. A failure of the statement
  // rolls the transaction back (kFailed, wrapped in CommitStep::failure). Optional.
  std::optional<CommitStep>* commit_step = nullptr;
};

// The lock step's statement for mailbox rows alone, for a body that takes its locks itself
// (TxPlan::body_locks) and sends its first read with it, in one round trip
// (sql::Driver::ExecAll): the read, a statement of its own, sees what the transactions that
// held the rows committed. Its one row's first column is the transaction's identifier (for
// TxPlan::body_xid).
sql::Statement LockMailboxesStatement(std::span<const Uuid> mailboxes);
// The same for one mailbox row and then its owner's user row (in the lock order), for a body
// whose last step writes both (TxPlan::commit_step).
sql::Statement LockMailboxAndOwnerStatement(const Uuid& mailbox);

// Kind of a COMMIT whose answer was lost: the call failed without the server saying that the
// transaction was rolled back (the connection dropped, the context ended while COMMIT was on
// its way). Text "commit outcome unknown", cause the commit's error. RunTx settles it when it
// can (TxOutcome).
class AmbiguousCommitError : public ErrorNode {
 public:
  std::string Text() const override { return "commit outcome unknown"; }
};

// How a transaction ended.
enum class TxOutcome {
  kNotStarted,  // it could not begin or lock its rows: nothing was written
  kFailed,      // the body failed, or the context ended before the COMMIT: rolled back
  kRefused,     // the COMMIT failed and the transaction is known not to have committed
  kCommitted,   // committed (also a COMMIT whose lost answer the look afterwards settled)
  kCommitLost,  // the COMMIT's answer was lost and whether it committed cannot be told
};

// The outcome with its error: null exactly when committed.
struct TxResult {
  TxOutcome outcome = TxOutcome::kCommitted;
  Error error;

  bool committed() const { return outcome == TxOutcome::kCommitted; }
};

// True for SQLSTATE 40P01 (deadlock detected) and 40001 (serialization failure) anywhere in
// the chain: the database rolled the transaction back and running it again may succeed.
bool IsRetryable(const Error& err);

// Attempts the transaction at most three times (the first run and two retries):
//  1. begins a transaction on `client` under ctx;
//  2. locks plan.mailboxes, then the user rows, reading the transaction's identifier;
//  3. runs body with the transaction;
//  4. commits.
// A retryable failure (IsRetryable) of any step rolls back and starts again at 1, unless ctx
// has ended; so body must be safe to run more than once, and should only record its results
// for the caller (each run overwriting the last). Outcomes and errors:
//  - kNotStarted: the begin's error, or "failed to lock rows: %w";
//  - kFailed: body's own error unchanged (so its kind reaches the caller), or ctx's error when
//    ctx ended before the COMMIT was sent;
//  - kRefused: "failed to commit transaction: %w" when the server refused the COMMIT; an
//    AmbiguousCommitError wrapping the cause when its answer was lost and the transaction's
//    status, read on a fresh context, says it was rolled back;
//  - kCommitted: null; after a lost answer when the status says it committed (after_commit
//    then runs after that look);
//  - kCommitLost: an AmbiguousCommitError wrapping the cause when the status cannot be read.
TxResult RunTx(const Context& ctx, const ent::Client& client, const TxPlan& plan,
               const std::function<Error(ent::Tx&)>& body);

// The failure texts of one write's transaction.
struct TxTexts {
  std::string_view start;   // the transaction could not begin or lock its rows
  std::string_view commit;  // the body succeeded and the commit failed
};

// RunTx with the errors worded for the caller: an error before the body ran (kNotStarted,
// also on a retry after an earlier attempt's body had run) is wrapped with texts.start, one of
// the commit after the body succeeded with texts.commit (a lost answer stays recognisable as
// AmbiguousCommitError); the body's own errors come back as they are.
TxResult RunWordedTx(const Context& ctx, const ent::Client& client, const TxPlan& plan,
                     TxTexts texts, const std::function<Error(ent::Tx&)>& body);

}  // namespace tavro::mailboxtx
