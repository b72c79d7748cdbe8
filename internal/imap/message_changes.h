// What the commands that change messages (APPEND, EXPUNGE, STORE, COPY, MOVE) share: the
// scope a command on the selected mailbox works on, the chosen rows read inside the
// command's transaction, the transaction runner with the commands' failure texts, the
// fan-out of removals to the trackers and the removal of files no row names any more.
//
// Order of a command: its transaction locks every mailbox row it touches (ascending id),
// then the user row, reads the view and the chosen rows under those locks and writes, the
// storage API's steps noting what they changed in the transaction's commit record; right
// after the commit, still in the mailboxes' commit order, the record reaches the trackers
// and the kept flags (the subscribers of the commit order, so that two commands on one
// mailbox reach every session in the order they committed); then the command answers, and
// files and records outside the database are dealt with.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "imapproto/imapserver/expunge_writer.h"
#include "imapproto/imapserver/tracker.h"
#include "internal/imap/log_entry.h"
#include "internal/imap/mailbox_view.h"
#include "internal/mailboxtx/message_ops.h"
#include "internal/mailboxtx/message_reads.h"
#include "internal/mailboxtx/run_tx.h"
#include "internal/search/engine.h"
#include "internal/storage/storage.h"
#include "pkg/ent/client.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/pg/param.h"

namespace tavro::imap {

class PostgresSession;

// One chosen message as read inside the command's transaction.
struct ChosenRow {
  Uuid id;
  imapproto::UID uid = 0;
  int64_t modseq = 0;
  int64_t size = 0;
  std::string storage_location;
  std::vector<std::string> flags;  // stored names, in byte order

  bool seen() const;
};

// What STORE, EXPUNGE, COPY and MOVE work on, taken once when the command starts (a
// session's selection does not change while one of its commands runs): the selected
// mailbox, this session's tracker of it (null when it has none), the logged-in user, the data
// client, and the messages of the client's view that the command names. The write commands'
// counterpart of ReadScope.
struct WriteScope {
  std::shared_ptr<ent::Mailbox> mailbox;
  std::shared_ptr<imapserver::SessionTracker> self;
  Uuid user_id;
  const ent::Client* db = nullptr;
  std::vector<ViewMessage> chosen;  // ascending; empty without a set
};

// numbers: the command's message set, resolved through the view (null: EXPUNGE, which
// chooses by flag). Errors: "not authenticated", "no mailbox selected", "no backend".
Result<WriteScope> OpenWriteScope(const PostgresSession& session, const imapproto::NumSet* numbers);

// The UIDs of `chosen` as a read takes them: one contiguous run of the view (1:*, 5:9) as
// its range, any other choice as its list.
mailboxtx::UIDPick uidPick(std::span<const ViewMessage> chosen);

// The rows of the mailbox's messages among `chosen` (by UID) that still exist, ascending by
// UID, with their flags, in one statement; share_lock adds FOR SHARE on the message rows
// (COPY, which does not lock its source mailbox). Error: "failed to query messages: %w".
Result<std::vector<ChosenRow>> readChosenRowsTx(const Context& ctx, const ent::Client& tx,
                                                const Uuid& mailbox_id,
                                                std::span<const ViewMessage> chosen,
                                                bool share_lock);

// The first step of a transaction that takes its own locks (TxPlan::body_locks): the mailbox
// row locked and then the chosen rows read as readChosenRowsTx reads them (without FOR SHARE),
// and after them the reads of `also`, whose rows go to also_rows, all in one round trip; xid
// set to the transaction's identifier (for TxPlan::body_xid). Error: "failed to query
// messages: %w".
Result<std::vector<ChosenRow>> lockAndReadChosenRowsTx(const Context& ctx, const ent::Client& tx,
                                                       const Uuid& mailbox_id,
                                                       std::span<const ViewMessage> chosen,
                                                       std::string& xid,
                                                       std::span<const sql::Statement> also = {},
                                                       std::vector<pg::Rows>* also_rows = nullptr);
// The same for any first reads: the mailbox row locked (and then its owner's row, with
// lock_owner), then `reads`, in one round trip; their rows.
Result<std::vector<pg::Rows>> lockAndReadAllTx(const Context& ctx, const ent::Client& tx,
                                               const Uuid& mailbox_id,
                                               std::span<const sql::Statement> reads,
                                               std::string& xid, bool lock_owner = false);
Result<pg::Rows> lockAndReadTx(const Context& ctx, const ent::Client& tx, const Uuid& mailbox_id,
                               const sql::Statement& read, std::string& xid,
                               bool lock_owner = false);

// The modification sequence the mailbox's next change takes, from its marks
// (mailboxtx::MailboxMarksStatement) read under its row lock: what a change sent with the
// COMMIT will take (TxPlan::commit_step). "failed to lock mailbox row: %w" when there was no
// row.
Result<int64_t> nextModseqOf(const pg::Rows& marks);

using mailboxtx::TxTexts;

// Runs the body through mailboxtx::RunTx (locks, retries, the settling of a lost COMMIT
// answer) with the session's rollback logging, in the commit order of the plan's mailboxes
// (the tracker registry's CommitOrder): once the transaction committed, the plan's record
// (which the body's steps fill) reaches the order's subscribers. Errors before the body ran
// are wrapped with texts.start, errors of the commit with texts.commit (a lost answer stays
// recognisable as AmbiguousCommitError); the body's own errors are returned as they are. The
// body may run more than once.
mailboxtx::TxResult runMessageTx(const Context& ctx, const PostgresSession& session,
                                 const mailboxtx::TxPlan& plan, TxTexts texts,
                                 const std::function<Error(ent::Tx&)>& body);

// Logs what the removal of files warns of: "Failed to check whether an expunged message body
// is still used, kept it" when it cannot tell whether a row names the file, "Failed to delete
// expunged message body from storage" when the deletion failed.
mailboxtx::FileWarn loggedFileWarn(const LogEntry& log);

// A context for work after a command's commit that must not end with the command (checks
// after an ambiguous commit, file removal): 30 seconds from the background context.
std::pair<Context, CancelFunc> afterCommitContext();

// The first of the user's own mailboxes whose name equals `name` exactly; null when there is
// none. The lookup's own failure is returned as it is.
Result<std::shared_ptr<ent::Mailbox>> findOwnMailbox(const Context& ctx, const ent::Client& db,
                                                     const Uuid& user_id, const std::string& name);

// UIDs of chosen rows (ascending input gives ascending output).
std::vector<int64_t> rowUIDs(std::span<const ChosenRow> rows);
// Chosen rows as the storage API's changes name them (with their flags).
std::vector<mailboxtx::MessageRef> messageRefs(std::span<const ChosenRow> rows);
// The identifiers of chosen rows.
std::vector<Uuid> rowIDs(std::span<const ChosenRow> rows);

}  // namespace tavro::imap
