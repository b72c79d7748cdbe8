// Flag rows and message-flag links, in bulk, inside the caller's transaction.
//
// The flags table holds one row per flag name for the whole system (names compared
// exactly, so keywords differ by letter case); the six system names are marked `system`
// when their row is made. A message carries a flag when message_flags links the two.
// "\Recent" is never stored: it lives in the session.
//
// Every function here runs a fixed number of statements whatever the number of messages
// or names, and only through the given transaction. Rows are found or created with
// INSERT ... ON CONFLICT (name) DO NOTHING followed by a read, so two transactions making
// the same new keyword at once both succeed (the later one waits for the earlier one and
// then finds its row). Names are inserted in byte order, so two such transactions never
// wait on each other in a cycle.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "pkg/ent/client.h"

namespace tavro::imap {

inline constexpr std::string_view kFlagSeen = "\\Seen";
inline constexpr std::string_view kFlagDeleted = "\\Deleted";
inline constexpr std::string_view kFlagRecent = "\\Recent";
// The longest keyword stored, in bytes (names are keys of an index).
inline constexpr size_t kMaxKeywordSize = 1024;

// True for exactly "\Seen", "\Answered", "\Flagged", "\Deleted", "\Draft" and "\Recent".
bool IsSystemFlagName(std::string_view name);

// The names that can be stored: each distinct name once, in first-seen order, "\Recent"
// left out.
std::vector<std::string> StorableFlagNames(const std::vector<std::string>& names);

// True when `names` holds exactly "\Seen".
bool HasSeenFlag(const std::vector<std::string>& names);

// The row identifier of every distinct name, creating the rows that are missing (with the
// system mark of IsSystemFlagName). The names should be storable (no "\Recent").
Result<std::map<std::string, Uuid>> FindOrCreateFlagsTx(const Context& ctx, const ent::Tx& tx,
                                                        const std::vector<std::string>& names);

// resolveFlagIDsTx: one row identifier per name, in the order of the names (duplicates
// give duplicates), rows created when missing.
Result<std::vector<Uuid>> resolveFlagIDsTx(const Context& ctx, const ent::Tx& tx,
                                           const std::vector<std::string>& names);

// attachMessageFlagsTx: the message's links become exactly the storable names of `names`.
Error attachMessageFlagsTx(const Context& ctx, const ent::Tx& tx, const Uuid& message_id,
                           const std::vector<std::string>& names);

// Links every message to every flag (links that exist stay).
Error LinkFlagsTx(const Context& ctx, const ent::Tx& tx, const std::vector<Uuid>& message_ids,
                  const std::vector<Uuid>& flag_ids);

// Removes the links of every message to each of the flags.
Error UnlinkFlagsTx(const Context& ctx, const ent::Tx& tx, const std::vector<Uuid>& message_ids,
                    const std::vector<Uuid>& flag_ids);

// Removes the links of every message to any flag not among `keep`.
Error UnlinkOtherFlagsTx(const Context& ctx, const ent::Tx& tx,
                         const std::vector<Uuid>& message_ids, const std::vector<Uuid>& keep);

// Gives each target message the flag links of its source: pairs[i] = {source, target}.
Error CopyFlagLinksTx(const Context& ctx, const ent::Tx& tx,
                      const std::vector<std::pair<Uuid, Uuid>>& pairs);

// The stored flag names of each message, each message's names in byte order; messages
// without flags have no entry. One statement.
Result<std::map<Uuid, std::vector<std::string>>> ReadMessageFlags(
    const Context& ctx, sql::Driver& driver, const std::vector<Uuid>& message_ids);

// The keywords (names that are not system flags) the mailbox's messages carry, in byte
// order: what FLAGS and PERMANENTFLAGS list besides the system flags. One statement.
Result<std::vector<std::string>> MailboxKeywords(const Context& ctx, const ent::Client& client,
                                                 const Uuid& mailbox_id);

// Whether some of the names is a keyword that no message of the mailbox carries yet. One
// statement, none when the names hold no keyword.
Result<bool> IntroducesKeyword(const Context& ctx, const ent::Client& client,
                               const Uuid& mailbox_id, const std::vector<std::string>& names);

// The system flags and the mailbox's keywords, for a FLAGS response.
Result<std::vector<std::string>> MailboxFlagList(const Context& ctx, const ent::Client& client,
                                                 const Uuid& mailbox_id);

}  // namespace tavro::imap
