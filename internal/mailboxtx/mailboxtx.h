// The steps that move a mailbox's counters: UIDs, modification sequences, the message,
// unseen, recent and size counters, and the owner's storage_used.
//
// Every step runs inside the caller's transaction and first locks the mailbox row (the
// reservation and the release by their one UPDATE ... RETURNING, the others FOR UPDATE),
// so concurrent sessions and deliveries, in this process or another, never
// hand out one UID or modification sequence twice. The lock lasts until the caller's
// transaction ends. A step never begins, commits or rolls back: the caller commits after
// writing its message rows and rolls back on any error a step returns (a failed step leaves
// its earlier statements standing inside the transaction).
//
// Lock order within a step: the mailbox row, then the owner's user row (locked by its
// relative update; the owner comes back from the mailbox's own UPDATE). A caller that runs steps on
// two mailboxes in one transaction locks them in the order of its calls. storage_used only ever
// changes by relative updates, so changes made through different mailboxes of one user add up
// exactly. recent_count counts the messages at or above first_recent_uid (those no read-write
// session has claimed): every new message is one, its UID being uid_next, which
// first_recent_uid never passes, so the writes reserve with a recent delta of the number of
// messages, remove through ReleaseUIDs, and a claim (ClaimRecentBelow) recounts it. Nothing is
// cached; the steps keep no state and may be called from any number of tasks, each with its own
// transaction.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "pkg/ent/client.h"
#include "pkg/pg/param.h"

namespace tavro::mailboxtx {

// What a new message must take, read under the mailbox lock.
struct Slot {
  int64_t UID = 0;            // the mailbox's uid_next as locked
  int64_t Modseq = 0;         // its highest_modseq plus 1
  int64_t UIDValidity = 0;    // its uid_validity
  int64_t MessagesCount = 0;  // its messages_count after the reservation (the new EXISTS)
  // The owner's storage_quota and storage_used as the credit's UPDATE returned them (after
  // the credit); both 0 when size_delta was 0 and no user row was touched.
  int64_t OwnerStorageQuota = 0;
  int64_t OwnerStorageUsed = 0;
  // The transaction's identifier, which the reservation's UPDATE made it take (for a COMMIT
  // whose answer is lost).
  std::string Xid;
};

// What `count` new messages take at once: the UIDs FirstUID .. FirstUID + count - 1 and the
// modification sequences FirstModseq .. FirstModseq + count - 1, in the same order.
struct Slots {
  int64_t FirstUID = 0;       // the mailbox's uid_next as locked
  int64_t FirstModseq = 0;    // its highest_modseq plus 1
  int64_t UIDValidity = 0;    // its uid_validity
  int64_t MessagesCount = 0;  // its messages_count after the reservation
  // As in Slot.
  int64_t OwnerStorageQuota = 0;
  int64_t OwnerStorageUsed = 0;
  std::string Xid;
};

// Takes the next UID and modification sequence and adds the (signed, unchecked) deltas to the
// counters in the same statement; credits the owner's storage_used with size_delta. A zero
// size delta touches no user row.
// Errors: "failed to lock mailbox row: %w", "failed to advance mailbox counters: %w",
// "failed to credit user storage: %w".
Result<Slot> ReserveSlot(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id,
                         int64_t message_delta, int64_t unseen_delta, int64_t recent_delta,
                         int64_t size_delta);

// Rows to insert in the reservation's own statement (ReserveSlotAndInsert): `columns` names
// the table's columns but "uid" and "modseq", quoted and separated by commas; `values` is a
// select list over the FROM item `from` (none when empty, for one row) that gives those
// columns for each row, in which the parameters are numbered from $8 (`params` their values,
// in order).
struct InsertAtSlot {
  std::string table;
  std::string columns;
  std::string values;
  std::string from;
  std::vector<pg::Param> params;
  int64_t rows = 0;  // the rows `from` gives
};

// ReserveSlot with a non-zero size delta and the new rows inserted by the same statement, with
// the reserved UID and modification sequence; one round trip for both. The rows are not
// inserted when the mailbox row does not exist.
// Errors: as ReserveSlot; the INSERT's (a constraint's violation as it is);
// "%d of %d rows inserted".
Result<Slot> ReserveSlotAndInsert(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id,
                                  int64_t message_delta, int64_t unseen_delta, int64_t recent_delta,
                                  int64_t size_delta, const InsertAtSlot& insert);

// `count` reservations in one step, with the result of `count` ReserveSlot calls of message
// delta 1 each: uid_next and highest_modseq advance by count, messages_count grows by count,
// and the other deltas (the sums over the messages) are added as ReserveSlot adds them. A
// count below 1 fails with "invalid slot count %d" before anything is read.
// Errors: as ReserveSlot.
Result<Slots> ReserveSlots(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id,
                           int64_t count, int64_t unseen_delta, int64_t recent_delta,
                           int64_t size_delta);

// Subtracts the deltas from the counters (each written as a value clamped at zero, all four
// always), takes a new modification sequence and debits the owner by the full size_delta.
// Returns the new modification sequence.
// Errors: "failed to lock mailbox row: %w", "failed to decrement mailbox counters: %w",
// "failed to debit user storage: %w".
Result<int64_t> ReleaseSlot(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id,
                            int64_t message_delta, int64_t unseen_delta, int64_t recent_delta,
                            int64_t size_delta);

// ReleaseSlot for the removal of the messages with these UIDs: message delta their number,
// recent delta the number of them at or above first_recent_uid as locked (the ones no
// session has claimed), so that recent_count keeps counting the unclaimed messages.
// Errors: as ReleaseSlot.
Result<int64_t> ReleaseUIDs(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id,
                            std::span<const int64_t> uids, int64_t unseen_delta,
                            int64_t size_delta);

// Takes a new modification sequence and returns it; adds the (signed) unseen_delta to
// unseen_count in the same statement, the sum clamped at zero (a flag change's \Seen).
// Errors: "failed to lock mailbox row: %w", "failed to bump highest_modseq: %w".
Result<int64_t> BumpModseq(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id,
                           int64_t unseen_delta = 0);

}  // namespace tavro::mailboxtx
