// The named reads of mailboxes, their rights and METADATA entries, and of the accounts that
// own them: what LIST, STATUS, the ACL and METADATA commands, login and a session's view
// read beside the writes of mailbox_ops.h.
//
// Each read is one statement built from the schema's declared table and column names, every
// value a bind parameter, outside any transaction unless `db` is a transaction's client.
// A read returns its rows as the database gave them, in the columns its comment lists (the
// caller reads them by those positions), and the statement's error as it is: the caller
// words its failure. Thread-safe: holds no state.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "pkg/ent/client.h"
#include "pkg/pg/rows.h"
#include "pkg/sql/builder.h"

namespace tavro::mailboxtx {

// ---- mailboxes ----

// Every mailbox of the owner, in name order; per row: id, name, path, type, uid_next,
// uid_validity, messages_count, unseen_count, size, first_recent_uid, subscribed,
// highest_modseq.
Result<pg::Rows> ReadUserMailboxes(const Context& ctx, const ent::Client& db, const Uuid& owner);

// The owner's mailbox named exactly `name` (none or one row), in the columns of
// ReadUserMailboxes.
Result<pg::Rows> ReadMailboxByName(const Context& ctx, const ent::Client& db, const Uuid& owner,
                                   std::string_view name);

// The aggregates of the messages of each given mailbox, one row per mailbox that has
// messages: mailbox id, the largest modseq of its rows, the rows at or above its
// first_recent_uid, the rows carrying \Deleted and the sum of their sizes.
Result<pg::Rows> ReadMessageAggregates(const Context& ctx, const ent::Client& db,
                                       std::span<const Uuid> mailboxes);

// The mailbox's uid_next and highest_modseq (no row when it is gone). One indexed row.
Result<pg::Rows> ReadMailboxMarks(const Context& ctx, const ent::Client& db,
                                  const Uuid& mailbox_id);
// Its statement, to send with others (after a lock of the row, it reads what the last holder
// of the lock committed).
sql::Statement MailboxMarksStatement(const Uuid& mailbox_id);

// The largest of the mailbox's highest_modseq and its rows' largest modseq (no row when the
// mailbox is gone), one value.
Result<pg::Rows> ReadHighestModseq(const Context& ctx, const ent::Client& db,
                                   const Uuid& mailbox_id);

// ---- rights ----

// The ACL rows of the mailbox: rights, the e-mail address of their user (null when the user
// is gone).
Result<pg::Rows> ReadMailboxACL(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id);

// The mailbox's owner and the rights stored for `user` (null without a row), at most two rows
// (two for one pair would be a fault); no row when the mailbox is gone.
Result<pg::Rows> ReadRightsOf(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
                              const Uuid& user);

// ---- accounts ----

// The ids of the tenant's users whose e-mail address (or, with ReadTenantUserByUsername,
// user name) is exactly `value`: at most two rows, so that several tell themselves apart
// from one.
Result<pg::Rows> ReadTenantUserByEmail(const Context& ctx, const ent::Client& db,
                                       const Uuid& tenant, std::string_view value);
Result<pg::Rows> ReadTenantUserByUsername(const Context& ctx, const ent::Client& db,
                                          const Uuid& tenant, std::string_view value);

// Whether the user, its tenant and the domain of its address (when there is a row for the
// domain) are all active: one boolean row, no row when the user is gone.
Result<pg::Rows> ReadAccountActive(const Context& ctx, const ent::Client& db, const Uuid& user);

// ---- METADATA entries ----

// The identity of an entry's row, or of the rows below it: the tenant, the mailbox (none for
// server entries) and the user of a private entry (none for a shared one). A NULL mailbox or
// user is tested with IS NULL, so that the indexes serve.
struct MetadataKey {
  Uuid tenant;
  std::optional<Uuid> mailbox;
  std::optional<Uuid> user;
  std::string_view entry;
};

// The value of the entry's row: at most two rows (two would be a fault), a null value for an
// entry without one.
Result<pg::Rows> ReadMetadataValue(const Context& ctx, const ent::Client& db,
                                   const MetadataKey& key);

// The rows of the entries whose names begin with the key's entry followed by "/", in entry
// order: entry, value (null without one).
Result<pg::Rows> ReadMetadataBelow(const Context& ctx, const ent::Client& db,
                                   const MetadataKey& key);

}  // namespace tavro::mailboxtx
