// The changes of mailboxes themselves: one made with its UIDVALIDITY, one removed with its
// messages (their usage debited, their files removed when no row names them any more), its
// expunge records, rights and METADATA entries, a mailbox renamed with its inferiors, its
// subscription, a user's rights on it, and METADATA entries of the server or of a mailbox.
//
//   Error e = mailboxtx::DeleteMailbox(ctx, db, storage.get(), owner, "Archive/2019", hooks);
//
// Each change is one transaction through RunTx, in its lock order: the mailbox rows it
// changes (ascending id), then the owner's user row; METADATA entries then take
// transaction-scoped advisory locks on their identities, in the byte order of their keys.
// A transaction the database chose as a deadlock victim is run again.
//
// Every change is decided by the mailbox's name as it stands under the change's locks, not
// by what a command read before: a DELETE or RENAME finds and locks its rows by name inside
// its transaction, a subscription changes the row of that name, and a change of rights or
// METADATA checks that the row it locked still has the name the command gave. So of two
// commands racing on one name exactly one succeeds, and the other fails as it would have
// had it come second: NoSuchMailboxError when the name is gone, MailboxExistsError when a
// name it gives is taken (a unique-key conflict with a concurrent change included). The
// callers check the names' form and the rights.
//
// Thread-safe: holds no state.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "internal/mailboxtx/unreferenced_files.h"
#include "internal/storage/storage.h"
#include "pkg/ent/client.h"

namespace tavro::mailboxtx {

// Kind of a change's error: the name names none of the owner's mailboxes (any more). Text
// "no such mailbox".
class NoSuchMailboxError : public ErrorNode {
 public:
  std::string Text() const override { return "no such mailbox"; }
};

// Kind of a change's error: a name the change would give is held by another of the owner's
// mailboxes. Text "mailbox already exists".
class MailboxExistsError : public ErrorNode {
 public:
  std::string Text() const override { return "mailbox already exists"; }
};

// Kind of a rename's error: the new name lies below the old one. Text "cannot rename a
// mailbox into its own hierarchy".
class RenameIntoItselfError : public ErrorNode {
 public:
  std::string Text() const override { return "cannot rename a mailbox into its own hierarchy"; }
};

// A mailbox a command found by name: its row, and the name, which the change checks again
// under the row's lock (a row renamed or removed meanwhile is not the mailbox named).
struct NamedMailbox {
  Uuid id;
  std::string name;
};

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
// row. Its id; errors: MailboxExistsError when the owner has a mailbox of that name (also
// one a concurrent change made), "failed to allocate UIDVALIDITY: %w" (an owner without a row
// included), "failed to check mailbox existence: %w", otherwise "failed to create mailbox: %w".
Result<Uuid> CreateMailbox(const Context& ctx, const ent::Client& db, const NewMailbox& mailbox,
                           const ChangeHooks& hooks = {});

// Removes the mailbox of `owner` named `name` and every row that belongs to it in one
// transaction that finds and locks the mailbox row by its name, then the owner's: under that
// lock no message enters or leaves the mailbox, so storage_used is debited by exactly the
// sizes of the rows removed. Once it committed (a COMMIT whose answer was lost settled first),
// the files of the removed rows that no row names any more are deleted from storage (none
// without storage); when whether it committed cannot be told, every file stays. Errors:
// NoSuchMailboxError, "failed to start delete transaction: %w", "failed to lock mailbox:
// %w", "failed to delete messages: %w", "failed to delete mailbox metadata: %w", "failed to
// delete expunge records: %w", "failed to delete mailbox ACL: %w", "failed to debit user
// storage on delete: %w", "failed to delete mailbox: %w", "failed to commit delete: %w".
Error DeleteMailbox(const Context& ctx, const ent::Client& db, storage::Storage* storage,
                    const Uuid& owner, std::string_view name, const ChangeHooks& hooks = {});

// Renames the owner's mailbox `from` and its inferiors (the mailboxes whose names begin with
// `from` and the delimiter "/"), one prefix replaced by `to` in every name, in one
// transaction that finds and locks those rows by name in ascending id, as every write locks
// mailboxes, and checks the new names under that lock. A new name may be the old name of
// another row of the list ("a/b" to "a" takes "a/b/b" to "a/b"), so the names change in an
// order in which no row ever takes a name still held: the shortest first when the names get
// shorter, else the longest first. Errors, in the order they are checked: NoSuchMailboxError
// (no mailbox `from`), MailboxExistsError (a mailbox `to`, `from` itself included),
// RenameIntoItselfError (`to` below `from`), MailboxExistsError (a new name of an inferior
// held by another mailbox, or a name a concurrent change gave first); "failed to begin rename
// transaction: %w", "failed to lock mailboxes: %w", "failed to check mailbox existence: %w",
// "failed to check new names: %w", "failed to rename mailbox: %w", "failed to commit rename:
// %w".
Error RenameMailbox(const Context& ctx, const ent::Client& db, const Uuid& owner,
                    std::string_view from, std::string_view to, const ChangeHooks& hooks = {});

// Sets the subscription of the owner's mailbox named `name` (its row locked by the update).
// Errors: NoSuchMailboxError, "failed to start subscription change: %w", "failed to change
// subscription: %w", "failed to commit subscription change: %w".
Error SetSubscribed(const Context& ctx, const ent::Client& db, const Uuid& owner,
                    std::string_view name, bool subscribed, const ChangeHooks& hooks = {});

// The rights one user is to hold on a mailbox.
struct RightsChange {
  Uuid user;
  std::string rights;  // as stored; empty removes the pair's rows
};

// Changes one pair's rights: locks the mailbox row (so that the changes of one mailbox's list
// run one after the other and a pair never gets two rows) and checks that it still has its
// name, runs decide on the transaction's client (the rights checks and the reads of the
// current rights, whose errors are returned as they are), then updates the pair's row or
// inserts one, or removes the pair's rows for empty rights. Errors: NoSuchMailboxError,
// "failed to check mailbox name: %w"; of the write: "failed to query ACL: %w" (several rows
// for the pair included), the data layer's.
Error ChangeRights(const Context& ctx, const ent::Client& db, const NamedMailbox& mailbox,
                   const std::function<Result<RightsChange>(const ent::Client& tx)>& decide,
                   const ChangeHooks& hooks = {});

// Where METADATA entries live: the tenant, the mailbox (none for server entries) and the
// user whose private entries they are.
struct MetadataTarget {
  Uuid tenant;
  std::optional<NamedMailbox> mailbox;
  Uuid user;
};

// One entry to store; an absent value removes it.
struct MetadataWrite {
  std::string entry;
  std::optional<std::string> value;
  bool is_private = false;  // the user's own entry; shared ones have no user
};

// Stores the entries all or none, in one transaction that locks the mailbox row (for
// mailbox entries, checking that it still has its name) and then each entry's identity (tenant,
// mailbox, name and, for private entries, user) by an advisory lock, in one order shared by every
// writer: two commands never store two rows for one entry, although the unique index does not tell
// NULL mailboxes or users apart. Each entry's row is updated, inserted or deleted. Errors:
// NoSuchMailboxError, "failed to check mailbox name: %w", "failed to begin metadata transaction:
// %w", "failed to lock metadata entry: %w", "failed to look up metadata entry %q: %w" (several rows
// included), the data layer's, "failed to commit metadata transaction: %w".
Error StoreMetadata(const Context& ctx, const ent::Client& db, const MetadataTarget& target,
                    std::span<const MetadataWrite> entries, const ChangeHooks& hooks = {});

}  // namespace tavro::mailboxtx
