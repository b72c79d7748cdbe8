// The writes of messages already stored, for the commands that change them (MOVE, EXPUNGE,
// STORE) and for what a session heals or claims as it reads (a row's stored structure, the
// \Recent claim): the rows, their flag links, the expunge records and the counters.
//
// The steps (…Tx) run inside the caller's transaction, which RunTx began and in which the
// mailbox rows (ascending id), then the user row, are locked; like the counter steps they
// never begin, commit or roll back, and a failed step leaves the caller to roll back. The
// operations without Tx run their own transaction through RunTx. Every statement is built
// from the schema's declared table and column names, and its size is bounded: a step that
// takes many messages writes them FlagChunk() at a time where one statement per command
// could meet the statement timeout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "internal/mailboxtx/commit_record.h"
#include "internal/mailboxtx/mailboxtx.h"
#include "internal/mailboxtx/unreferenced_files.h"
#include "internal/storage/storage.h"
#include "pkg/ent/client.h"
#include "pkg/sql/builder.h"

namespace tavro::mailboxtx {

// A stored message row as a change names it: what its removal or move takes from the
// counters, and its stored flag names (what its copy or moved row carries).
struct MessageRef {
  Uuid id;
  int64_t uid = 0;
  int64_t size = 0;
  bool seen = false;
  std::vector<std::string> flags;
};

// Writes one expunge record per UID of the mailbox (all with `modseq` and one time) in one
// statement: all or none. Called in the transaction that removes the messages, so that the
// records commit with the removal. Error: "failed to record expunged messages: %w".
Error RecordExpungedTx(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id,
                       std::span<const int64_t> uids, int64_t modseq);

// Where moved rows went.
struct MovedRows {
  Slots slots;                // their UIDs and modification sequences in dest, in order
  int64_t source_modseq = 0;  // the source's modification sequence of their removal
};

// Moves the rows (at least one, ascending UID, all of `source`) to `dest`: reserves their
// slots there, re-points them in one UPDATE (which gives them modseqs of dest, and drops
// their flag changes, which count in source), releases their place in the source and records
// their expunge there. Both mailbox rows must be locked (ascending id) by the caller's plan.
// The record (when given) takes their removal from the source, then their arrival in dest.
// Errors: "failed to reserve dest slot for move: %w", "failed to move message: %w",
// "failed to decrement source mailbox: %w", and those of RecordExpungedTx.
Result<MovedRows> MoveRowsTx(const Context& ctx, const ent::Tx& tx, const Uuid& source,
                             const Uuid& dest, std::span<const MessageRef> rows,
                             CommitRecord* record = nullptr);

// What an expunge removed.
struct ExpungedRows {
  int64_t modseq = 0;               // the release's new modification sequence
  std::vector<MessageRef> removed;  // the rows deleted, in the order given
};

// The statement that deletes the rows of the mailbox (a row removed meanwhile is left out),
// releases their place in the counters (a new modification sequence, the mailbox's next,
// even when none is given) and records their expunge, all in one: the mailbox and its owner
// rows must be locked by the caller's transaction. It goes with the COMMIT
// (TxPlan::commit_step), its failure worded "failed to delete message: %w". ExpungedRowsOf
// reads its answer: the rows removed, in the order given, and the modification sequence;
// "failed to decrement mailbox counters on expunge: %w" when there was no mailbox row.
sql::Statement ExpungeRowsStatement(const Uuid& mailbox_id, std::span<const MessageRef> rows);
Result<ExpungedRows> ExpungedRowsOf(const pg::Rows& gone, std::span<const MessageRef> rows);

// Notes in the record that the messages of these UIDs left the mailbox at `modseq`.
void RecordExpunged(CommitRecord& record, const Uuid& mailbox_id, std::span<const int64_t> uids,
                    int64_t modseq);

// The most messages a change left to go with the COMMIT (TxPlan::commit_step) writes: it runs
// inside the commit lanes, which it should hold about as long as the COMMIT alone.
inline constexpr size_t kCommitStepMessages = 100;

// How a flag change treats the links of each message it changes.
enum class FlagOp {
  kSet,     // exactly the given flags
  kAdd,     // the given flags added
  kRemove,  // the given flags removed
};

// The most messages one statement of a flag change writes (5,000). Settable for tests.
size_t FlagChunk();
void SetFlagChunkForTesting(size_t n);

// Changes the links of the messages (those whose flags the change alters; the caller leaves
// out the others) to the flags as `op` says and gives each the modification sequence
// `modseq` (taken by BumpModseq, which also moves unseen_count), in statements of at most
// FlagChunk() messages. The modseq is written to the messages' rows of flag_changes, not to
// the message rows (modseq_sql.h). Error: "failed to update flags: %w". The caller notes the
// messages' new flags in its commit record (RecordFlagChanges).
Error ChangeFlagsTx(const Context& ctx, const ent::Tx& tx, FlagOp op,
                    std::span<const Uuid> messages, std::span<const Uuid> flag_ids, int64_t modseq);

// BumpModseq and ChangeFlagsTx with the modseq it takes, the counters' step and the change of
// the first FlagChunk() messages in one statement (the links FLAGS drops go first). Gives the
// new modification sequence. Errors: "failed to lock mailbox row: %w" (no row),
// "failed to update flags: %w".
Result<int64_t> BumpAndChangeFlagsTx(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id,
                                     int64_t unseen_delta, FlagOp op,
                                     std::span<const Uuid> messages,
                                     std::span<const Uuid> flag_ids);

// BumpAndChangeFlagsTx's one statement for at most FlagChunk() messages, without FLAGS's
// removal of the other links (UnlinkOtherFlagsTx goes first), for a caller that sends it
// with others; BumpedModseq reads its answer: the new modification sequence, or "failed to
// lock mailbox row: %w" (no row).
sql::Statement BumpAndChangeFlagsStatement(const Uuid& mailbox_id, int64_t unseen_delta, FlagOp op,
                                           std::span<const Uuid> messages,
                                           std::span<const Uuid> flag_ids);
Result<int64_t> BumpedModseq(const pg::Rows& rows);

// Notes in the record that the rows arrived in the mailbox as new messages, taking the UIDs
// and modification sequences of `slots` in their order, with their flags.
void RecordAdded(CommitRecord& record, const Uuid& mailbox_id, const Slots& slots,
                 std::span<const MessageRef> rows);

// Notes in the record that the messages of the mailbox (of uid_validity) now carry these
// flags, every one at the modification sequence `modseq`: one flag change's rows.
void RecordFlagChanges(CommitRecord& record, const Uuid& mailbox_id, int64_t uid_validity,
                       int64_t modseq, std::vector<ChangedFlags> changes);

// What a row stores of its message's structure.
struct StoredStructure {
  std::string envelope;
  std::string body_structure;
  nlohmann::json headers;
  // search::SearchColumnText of those headers for SUBJECT and FROM; nullopt: unset.
  std::optional<std::string> search_subject, search_from;
};

// Writes the structure of the mailbox's message `uid` into its row, in a transaction of
// its own that locks nothing (the columns are the message's own, the same for every
// writer). Error: the transaction's (RunTx).
Error SaveStructure(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id, int64_t uid,
                    const StoredStructure& structure);

// Claims the messages below UID `end` that no session has claimed as recent: raises the
// mailbox's first_recent_uid to `end` under its row lock and gives the value it had (the
// first UID claimed), or nothing when it was at `end` or above already. Two claims of one
// mailbox claim disjoint ranges. Error: "failed to claim recent messages: %w".
Result<std::optional<int64_t>> ClaimRecentBelow(const Context& ctx, const ent::Client& db,
                                                const Uuid& mailbox_id, int64_t end);

}  // namespace tavro::mailboxtx
