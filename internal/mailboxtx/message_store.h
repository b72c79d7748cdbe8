// The one way a new message is stored, for IMAP APPEND and LMTP delivery alike: its file is
// written once, then one transaction (RunTx: the mailbox rows, then the owners' user rows
// locked) checks each row against its owner's quota as the lock read it, reserves the
// row's UID and moves the counters (ReserveSlot), and creates the rows, all naming the one
// file. A single row of a non-empty message is locked by its reservation instead, whose
// credit returns its owner's usage for the quota check (over it, the transaction is rolled
// back), so that the mailbox row is held only from the UID's allocation to the COMMIT. The rows
// carry the message's search vector, made once before the transaction; when none could be made they
// are queued on the indexing runner after the commit.
//
// A row that would take its owner past the quota is left out and marked; the others are
// stored. When the transaction did not commit the file is removed; a COMMIT whose answer was
// lost is settled by RunTx (one that did commit is a stored message), and when that cannot
// be told the file stays, logged. A failed removal is logged with the file's key. When no
// row is stored the file is removed as well.
//
// The transaction also links each row to its message's flags, and records what it stored
// (CommitRecord: each row's UID, modification sequence and flags, and the mailbox's flag list
// when the flags gave it a new keyword) for the subscribers of the commit order.
//
// StoreInGroup stores messages of one row each (APPEND) so that a busy mailbox is not held to
// one COMMIT, and so one flush, per message: while one of its transactions is in flight, the
// messages that arrive for the same mailbox wait, and the first of them then stores them
// together (bounded by GroupLimits) in one transaction, on its own thread. That thread writes
// the group and nothing else: what a message brings is data (its bytes, columns and flags),
// and each message's call answers itself on its own thread once the group ended.
//
// Thread-safe: the only mutable state is the set of mailboxes with a grouped transaction in
// flight and the messages waiting for them, shared by copies of the store.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "internal/mailboxtx/mailboxtx.h"
#include "internal/mailboxtx/message_ops.h"
#include "internal/mailboxtx/run_tx.h"
#include "internal/search/index_runner.h"
#include "internal/search/message_metadata.h"
#include "internal/storage/storage.h"
#include "pkg/ent/client.h"

namespace tavro::mailboxtx {

// One row of a new message: where it goes, and (after Store) what became of it.
struct Placement {
  Uuid user_id;        // the mailbox's owner, whose quota the row counts against
  Uuid mailbox_id;     // the mailbox the row goes into
  Uuid record_id;      // the new row's identifier
  int64_t unseen = 1;  // the row's unseen delta (a new row is always recent)

  bool stored = false;      // the row was created (and committed, when Store succeeded)
  bool over_quota = false;  // left out: it would take its owner past the quota
  Slot slot;                // the row's UID and the mailbox's numbers, when stored
};

// The message every row names.
struct NewMessage {
  // The message; unread when `file` is set.
  std::string_view bytes;
  // The message already written to a pending file of the store's storage (a large APPEND
  // literal or LMTP body spooled as it arrived): the store commits it as the message's file
  // instead of writing `bytes`.
  storage::PendingFile* file = nullptr;
  const search::MessageMetadata* metadata = nullptr;  // the header-derived columns
  SysTime fallback_date;                              // the date column when the header has none
  std::optional<SysTime> received_at;                 // otherwise the time of the insert
  // The last part of the file's key, after the first row's owner and mailbox.
  Uuid file_id;
  // The stored flag names every row of the message is linked to (no "\Recent").
  std::vector<std::string> flags;

  // The message's size in bytes.
  int64_t Size() const {
    return file != nullptr ? file->Size() : static_cast<int64_t>(bytes.size());
  }
};

// What the store warns of (the caller words it).
enum class StoreWarning {
  kRollbackFailed,  // rolling back a failed attempt failed (no key)
  kFileKept,        // a commit of unknown outcome could not be checked: the file stays
  kRemovalFailed,   // the file of a store that did not commit could not be removed
};

// How the caller's transaction is told and worded.
struct StoreHooks {
  // The commit order whose subscribers are given what the transaction stored; none: nobody
  // is told.
  CommitOrder* order = nullptr;
  // Wrapped around the transaction's errors (empty: unwrapped): one that ended it before its
  // body ran, a failed commit after the body succeeded, a failed reservation of a row's
  // slot, a failed insert of a row.
  std::string_view start_text;
  std::string_view commit_text;
  std::string_view reserve_text;
  std::string_view create_text;
  // A warning with its cause and the file's key (empty for a failed rollback). For a group,
  // each message's call warns of its own file; a failed rollback of the group is the first
  // message's to tell.
  std::function<void(StoreWarning kind, const Error& err, const std::string& key)> warn;
};

// How the store learns, inside its transaction, that new messages' flags give their mailbox a
// keyword that none of its messages carried, and the mailbox's flag list then (what the
// commit record tells the sessions). Set once for the store; without them no flag list is
// recorded.
struct FlagListReader {
  // Whether one of the names is a keyword that no message of the mailbox carries yet.
  std::function<Result<bool>(const Context&, const ent::Client&, const Uuid& mailbox_id,
                             const std::vector<std::string>& names)>
      introduces;
  // The system flags and the mailbox's keywords.
  std::function<Result<std::vector<std::string>>(const Context&, const ent::Client&,
                                                 const Uuid& mailbox_id)>
      list;
};

// Kind of a file that could not be written, text "failed to store message"; the cause is
// the storage's error. Nothing else ran.
class FileWriteError : public ErrorNode {
 public:
  std::string Text() const override { return "failed to store message"; }
};

// A message row to copy: its identifier and what its copy adds to the counters (the UID is
// not used).
using CopySource = MessageRef;

// Where copies went: their slots, and their identifiers in the order of the sources.
struct CopiedRows {
  Slots slots;
  std::vector<Uuid> ids;
};

// How large a group of StoreInGroup may grow: messages waiting beyond either bound wait
// for the next transaction. A message larger than max_bytes is stored alone.
struct GroupLimits {
  size_t max_messages = 32;
  size_t max_bytes = size_t{8} << 20;
};

class MessageStore {
 public:
  MessageStore(ent::Client db, std::shared_ptr<storage::Storage> storage,
               std::shared_ptr<search::IndexRunner> indexer, GroupLimits limits = {},
               FlagListReader flag_lists = {});

  // Stores the message as the rows (at least one; the first row's owner and mailbox name
  // the file). Null when the transaction committed (rows over quota are only marked);
  // otherwise a FileWriteError or the transaction's error as RunTx gives it (an
  // AmbiguousCommitError when the COMMIT's answer was lost and it did not commit or that
  // cannot be told), and no row is stored.
  Error Store(const Context& ctx, const NewMessage& msg, std::span<Placement> rows,
              const StoreHooks& hooks) const;

  // Stores the message as the one row, with the answers of Store: the same outcome, over
  // quota marked, the same errors. When no StoreInGroup transaction is in flight for the
  // row's mailbox it is stored at once, alone; otherwise it waits for that transaction to end
  // and is then stored together with the other messages that waited (their file written
  // each by its own call, beforehand): one transaction locks the mailbox and then its
  // owners, checks each message against its owner's quota in the order they came (one over
  // it is only marked), reserves their UIDs as one range in that order, creates the rows in
  // one statement, links their flags and commits, and its one record tells the subscribers
  // of every message in UID order. The group's transaction runs under a context of its own
  // that ends with the latest deadline of its messages: one client leaving ends no other's
  // store. When that transaction fails, each message is stored alone, so a failure that
  // belongs to one message fails only that one; a COMMIT whose answer was lost is settled as
  // in Store, for every message of the group alike. A message whose ctx ends while it waits
  // to be taken into a group leaves with that error (wrapped with start_text), its file
  // removed; once in a group it is answered by that group (stored, when the group
  // committed).
  Error StoreInGroup(const Context& ctx, const NewMessage& msg, Placement& row,
                     const StoreHooks& hooks) const;

  // Copies the rows into the mailbox `dest` inside the caller's transaction (which holds the
  // mailbox and user rows locked): reserves their slots (in the order of the sources) and
  // inserts the copies in one statement. A copy names its source's file and keeps its
  // header columns, dates and search vector; the record (when given) takes the copies with
  // their sources' flags. Errors: "failed to reserve dest slot for copy: %w", "failed to
  // create message copy: %w".
  Result<CopiedRows> CopyRowsTx(const Context& ctx, const ent::Tx& tx, const Uuid& dest,
                                std::span<const CopySource> sources,
                                CommitRecord* record = nullptr) const;
  // Queues committed rows for indexing.
  void Index(std::span<const Uuid> ids) const {
    if (indexer_) indexer_->Enqueue(ids);
  }

  // The file key of a message whose first row goes to the mailbox of the user.
  static std::string FileKey(const Placement& first, const Uuid& file_id);

  // The messages of StoreInGroup waiting for the mailbox's transaction in flight; for tests.
  size_t WaitingForTesting(const Uuid& mailbox_id) const;

 private:
  struct Waiter;
  struct Groups;

  // Store after the file was written, with the search vector made for it.
  Error storeWritten(const Context& ctx, const NewMessage& msg, std::span<Placement> rows,
                     const StoreHooks& hooks, const std::optional<search::RowVector>& vector) const;
  // Stores the waiters of one mailbox (at least two) in one transaction under the first one's
  // context and answers each.
  void storeGroup(std::span<Waiter* const> group) const;
  // Ends the turn of the mailbox's transaction in flight: the next group of its waiters, if
  // any, is handed to the first of them.
  void handOff(const Uuid& mailbox) const;
  // Writes the message's file under key (commits its pending file); a failure is a
  // FileWriteError.
  Error writeFile(const std::string& key, const NewMessage& msg) const;
  // writeFile, and the search vector made into `vector` when an index is kept. The vector is
  // the database's round trip and the file's write its flushes: the file is written on a
  // thread of its own meanwhile, and both are done when this returns.
  Error writeFileAndVector(const Context& ctx, const std::string& key, const NewMessage& msg,
                           std::optional<search::RowVector>& vector) const;
  // Removes the file of a store that did not commit; a failure is logged with the key.
  void removeFile(const std::string& key, const StoreHooks& hooks) const;

  const ent::Client db_;
  const std::shared_ptr<storage::Storage> storage_;
  const std::shared_ptr<search::IndexRunner> indexer_;
  const std::shared_ptr<Groups> groups_;
  const FlagListReader flag_lists_;
};

}  // namespace tavro::mailboxtx
