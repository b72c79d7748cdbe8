// The named reads of a mailbox's messages, their flags and expunge records: what SELECT,
// a session's view and its heal, QRESYNC, EXPUNGE and the flag changes read beside the writes
// of message_ops.h.
//
// Each read is one statement built from the schema's declared table and column names, every
// value a bind parameter, and reads an index that starts with the mailbox. On a transaction's
// client it runs inside the transaction. A read returns its rows as the database gave them,
// in the columns its comment lists (the caller reads them by those positions), and the
// statement's error as it is: the caller words its failure. Flag names come ordered in byte
// order (COLLATE "C") whatever the database's collation, and a message read with its flags
// gives at least one row (a null name when it has none), so that a message without flags is
// told from one that is gone. Thread-safe: holds no state.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "pkg/ent/client.h"
#include "pkg/pg/rows.h"
#include "pkg/sql/builder.h"

namespace tavro::mailboxtx {

// The UIDs a read takes: those from `first` to `last` when `range`, else those of `list`.
struct UIDPick {
  bool range = false;
  int64_t first = 0, last = 0;
  std::vector<int64_t> list;
};

// A read or a flag change of more messages than this, by UID range or list, is planned with
// its values (pg::kPlanEachRun): the plan a prepared statement keeps is made for no values
// in particular and with the table sizes of its moment. Made while message_flags or
// flag_changes were nearly empty, it hashes the whole of each table for every batch (a read)
// or walks every link of the flag (an unlink), which once they have grown takes a chunk of a
// bulk STORE past the statement timeout; planned with its values, each batch is planned for
// the tables as they are. The flag reads of the kept state (ReadFlagRows,
// ReadFlagRowsInRange) keep their prepared plans: planned with the values of a large batch,
// PostgreSQL prefers scanning the whole of message_flags to probing its key for each message
// of the batch.
inline constexpr size_t kPlannedBatchAbove = 64;

// The text of a statement on n messages: planned with its values above kPlannedBatchAbove.
std::string BatchStatementText(std::string_view text, size_t n);

// The statement with array parameters made arrays of one element: for each (number, element
// type), "$N::type[]" becomes "ARRAY[$N::type]" and "ANY($N)" becomes "ANY(ARRAY[$N::type])",
// and the parameter is bound as the element itself (Param::Id, Param::Text). The length of an
// array parameter is unknown to a plan made for any values, so the database plans a statement
// on one message (a STORE or EXPUNGE of one) anew for every run, which costs more than running
// it; with the length in the text the plan for any values costs the same and is kept.
std::string OneElementText(std::string_view text,
                           std::initializer_list<std::pair<int, std::string_view>> arrays);

// ---- UIDs and flags of a mailbox ----

// Every UID of the mailbox, ascending.
Result<pg::Rows> ReadMailboxUIDs(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id);

// The statement of ReadMailboxUIDs, to send with others (sql::Driver::ExecAll). With
// `first_without`, each row has a second column: the lowest UID of the mailbox's messages
// that lack that flag (NULL when every one has it), read once in the same statement, so it
// is one of the UIDs read.
sql::Statement MailboxUIDsStatement(const Uuid& mailbox_id,
                                    std::optional<std::string_view> first_without);

// The mailbox's UIDs from `from` up to below `below`, ascending.
Result<pg::Rows> ReadUIDsBetween(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
                                 int64_t from, int64_t below);

// The messages of the given UIDs (or of the range from first to last, with
// ReadFlagRowsInRange) with their flags: uid, flag name, modseq; by UID, then name.
Result<pg::Rows> ReadFlagRows(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
                              std::span<const int64_t> uids);
Result<pg::Rows> ReadFlagRowsInRange(const Context& ctx, const ent::Client& db,
                                     const Uuid& mailbox_id, int64_t first, int64_t last);

// The mailbox's messages below UID `below` whose modseq lies above `above` and at most
// `upto`: uid, modseq; ascending UID.
Result<pg::Rows> ReadChangedUIDs(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
                                 int64_t above, int64_t upto, int64_t below);

// The picked messages of the mailbox with their flags: id, uid, modseq, size,
// storage_location, flag name; by UID, then name. With `share_lock` the message rows are
// locked FOR SHARE until the transaction ends.
Result<pg::Rows> ReadPickedRows(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
                                const UIDPick& pick, bool share_lock);
// ReadPickedRows's statement, to send with others (sql::Driver::ExecAll).
sql::Statement PickedRowsStatement(const Uuid& mailbox_id, const UIDPick& pick, bool share_lock);

// The mailbox's delta since a kept state, in one statement so that its parts are of one
// moment, ordered by kind, then UID, then flag name. Per row: kind, then four integers and
// a flag name:
//   0  the mailbox row's marks: uid_validity, uid_next, highest_modseq, messages_count
//   1  a UID at or above `uid_from`, with one of its flag names
//   2  the UID of an expunge record whose modseq lies above `modseq_above`
//   3  a UID below `uid_from` whose row's modseq lies above `modseq_above` and at most the
//      mailbox row's highest_modseq, with one of its flag names
// (the integers a kind does not name are 0, the name of kinds 0 and 2 null).
Result<pg::Rows> ReadMailboxDelta(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
                                  int64_t uid_from, int64_t modseq_above);

// ---- expunge ----

// The read of the mailbox's messages that carry the flag named `flag` (all of them, or those
// picked when `pick` is given), to run in the caller's transaction: id, uid, size,
// storage_location, whether it carries \Seen; descending UID. None when no message ever had
// the flag.
sql::Statement FlaggedRowsStatement(const Uuid& mailbox_id, std::string_view flag,
                                    const UIDPick* pick);

// The read of whether some message of the mailbox carries the flag named `flag`: one boolean
// row.
sql::Statement AnyFlaggedStatement(const Uuid& mailbox_id, std::string_view flag);

// The UIDs of the mailbox's expunge records whose modseq lies above `above` (and at most
// `upto`, with ReadExpungedBetween), ascending.
Result<pg::Rows> ReadExpungedAbove(const Context& ctx, const ent::Client& db,
                                   const Uuid& mailbox_id, int64_t above);
Result<pg::Rows> ReadExpungedBetween(const Context& ctx, const ent::Client& db,
                                     const Uuid& mailbox_id, int64_t above, int64_t upto);

}  // namespace tavro::mailboxtx
