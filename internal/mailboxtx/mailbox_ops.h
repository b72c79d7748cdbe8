// The changes of mailboxes themselves: one made with its UIDVALIDITY, one removed with its
// messages (their usage debited, their files removed when no row names them any more), its
// expunge records, rights and METADATA entries, a mailbox renamed with its inferiors, its
// subscription, a user's rights on it, and METADATA entries of the server or of a mailbox.
//
//   Error e = mailboxtx::DeleteMailbox(ctx, db, storage.get(), owner, mailbox_id, hooks);
//
// Each change is one transaction through RunTx, in its lock order: the mailbox rows it
// changes (ascending id), then the owner's user row; METADATA entries then take
// transaction-scoped advisory locks on their identities, in the byte order of their keys.
// A transaction the database chose as a deadlock victim is run again. The callers find the
// mailboxes by name and check names and rights (the reads that decide the answer); every
// row is changed here.
//
// Thread-safe: holds no state.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "internal/mailboxtx/unreferenced_files.h"
#include "internal/storage/storage.h"
#include "pkg/ent/client.h"

namespace tavro::mailboxtx {

// What a change tells its caller of besides its result. Both optional.
struct ChangeHooks {
  // Rolling back a failed attempt failed (the pool discards that connection either way).
  std::function<void(const Error&)> rollback_failed;
  // A file of a removed mailbox that stays or could not be removed.
  FileWarn file_warning;
};

// A mailbox to make: uid_next 1, unsubscribed.
struct NewMailbox {
  Uuid owner;
  std::string name;  // also its path
  std::string type;  // one of the mailbox types
};

// Makes the mailbox with a UIDVALIDITY of the clock's seconds, but above every one the owner
// was given before (the owner's row keeps the last), so that a name removed and made again
// within one second never pairs a client's cached UIDs with new messages. Locks the owner's
// row. Its id; errors: "failed to allocate UIDVALIDITY: %w" (an owner without a row
// included), otherwise "failed to create mailbox: %w".
Result<Uuid> CreateMailbox(const Context& ctx, const ent::Client& db, const NewMailbox& mailbox,
                           const ChangeHooks& hooks = {});

// Removes the mailbox of `owner` and every row that belongs to it in one transaction that
// locks the mailbox row, then the owner's: under that lock no message enters or leaves the
// mailbox, so storage_used is debited by exactly the sizes of the rows removed. Once it
// committed (a COMMIT whose answer was lost settled first), the files of the removed rows
// that no row names any more are deleted from storage (none without storage); when whether
// it committed cannot be told, every file stays. Errors: "failed to start delete
// transaction: %w", "failed to delete messages: %w", "failed to delete mailbox metadata:
// %w", "failed to delete expunge records: %w", "failed to delete mailbox ACL: %w", "failed
// to debit user storage on delete: %w", "failed to delete mailbox: %w" (not found
// included), "failed to commit delete: %w".
Error DeleteMailbox(const Context& ctx, const ent::Client& db, storage::Storage* storage,
                    const Uuid& owner, const Uuid& mailbox, const ChangeHooks& hooks = {});

// One mailbox of a rename: its row, its name now and the name it takes (its path too).
struct MailboxRename {
  Uuid id;
  std::string from;
  std::string to;
};

// Renames a mailbox and its inferiors (the list, one prefix replaced by another in every
// name) in one transaction that first locks every row in ascending id, as every write locks
// mailboxes. A new name may be the old name of another row of the list ("a/b" to "a" takes
// "a/b/b" to "a/b"), so the names change in an order in which no row ever takes a name
// still held: the shortest first when the names get shorter, else the longest first.
// Errors: "failed to begin rename transaction: %w", "failed to rename mailbox: %w", "failed
// to commit rename: %w".
Error RenameMailboxes(const Context& ctx, const ent::Client& db, std::vector<MailboxRename> renames,
                      const ChangeHooks& hooks = {});

// Sets the mailbox's subscription, its row locked. Errors: the data layer's (not found for a
// mailbox that is gone), or "failed to start subscription change: %w", "failed to commit
// subscription change: %w".
Error SetSubscribed(const Context& ctx, const ent::Client& db, const Uuid& mailbox, bool subscribed,
                    const ChangeHooks& hooks = {});

// The rights one user is to hold on a mailbox.
struct RightsChange {
  Uuid user;
  std::string rights;  // as stored; empty removes the pair's rows
};

// Changes one pair's rights: locks the mailbox row (so that the changes of one mailbox's list
// run one after the other and a pair never gets two rows), runs decide on the transaction's
// client (the rights checks and the reads of the current rights, whose errors are returned
// as they are), then updates the pair's row or inserts one, or removes the pair's rows for
// empty rights. Errors of the write: "failed to query ACL: %w" (several rows for the pair
// included), the data layer's.
Error ChangeRights(const Context& ctx, const ent::Client& db, const Uuid& mailbox,
                   const std::function<Result<RightsChange>(const ent::Client& tx)>& decide,
                   const ChangeHooks& hooks = {});

// Where METADATA entries live: the tenant, the mailbox (none for server entries) and the
// user whose private entries they are.
struct MetadataTarget {
  Uuid tenant;
  std::optional<Uuid> mailbox;
  Uuid user;
};

// One entry to store; an absent value removes it.
struct MetadataWrite {
  std::string entry;
  std::optional<std::string> value;
  bool is_private = false;  // the user's own entry; shared ones have no user
};

// Stores the entries all or none, in one transaction that locks the mailbox row (for
// mailbox entries) and then each entry's identity (tenant, mailbox, name and, for private
// entries, user) by an advisory lock, in one order shared by every writer: two commands never
// store two rows for one entry, although the unique index does not tell NULL mailboxes or
// users apart. Each entry's row is updated, inserted or deleted. Errors: "failed to begin
// metadata transaction: %w", "failed to lock metadata entry: %w", "failed to look up metadata
// entry %q: %w" (several rows included), the data layer's, "failed to commit metadata
// transaction: %w".
Error StoreMetadata(const Context& ctx, const ent::Client& db, const MetadataTarget& target,
                    std::span<const MetadataWrite> entries, const ChangeHooks& hooks = {});

}  // namespace tavro::mailboxtx
