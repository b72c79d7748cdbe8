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

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "pkg/ent/client.h"
#include "pkg/sql/builder.h"

namespace tavro::mailboxtx {

// The longest keyword stored, in bytes (names are keys of an index).
inline constexpr size_t kMaxKeywordSize = 1024;

// The row identifier of every distinct name, creating the rows that are missing (with the
// system mark of ent::flag::IsSystemName). The names should be storable (no "\Recent"). A
// name longer than kMaxKeywordSize fails with a NO [LIMIT] answer before anything is read.
Result<std::map<std::string, Uuid>> FindOrCreateFlagsTx(const Context& ctx, const ent::Tx& tx,
                                                        const std::vector<std::string>& names);

// The read of the flag rows with these names (no row is made), for a caller that sends it
// with others; FlagRowsOf gives its answer as the row identifier of each name found.
sql::Statement FlagRowsStatement(const std::vector<std::string>& names);
Result<std::map<std::string, Uuid>> FlagRowsOf(const pg::Rows& rows);

// One row identifier per name, in the order of the names (duplicates give duplicates), rows
// created when missing.
Result<std::vector<Uuid>> ResolveFlagIDsTx(const Context& ctx, const ent::Tx& tx,
                                           const std::vector<std::string>& names);

// Links every message to every flag (links that exist stay).
Error LinkFlagsTx(const Context& ctx, const ent::Tx& tx, std::span<const Uuid> message_ids,
                  std::span<const Uuid> flag_ids);

// Removes the links of every message to each of the flags.
Error UnlinkFlagsTx(const Context& ctx, const ent::Tx& tx, std::span<const Uuid> message_ids,
                    std::span<const Uuid> flag_ids);

// The statements of LinkFlagsTx and UnlinkFlagsTx, the messages in $1 and the flags in $2, for
// a caller that runs one in a WITH of its own statement, so that the change of the links and
// what goes with it cost one round trip. An empty list of flags changes nothing.
const std::string& LinkFlagsSql();
const std::string& UnlinkFlagsSql();

// Removes the links of every message to any flag not among `keep`.
Error UnlinkOtherFlagsTx(const Context& ctx, const ent::Tx& tx, std::span<const Uuid> message_ids,
                         std::span<const Uuid> keep);

// Gives each target message the flag links of its source: pairs[i] = {source, target}.
Error CopyFlagLinksTx(const Context& ctx, const ent::Tx& tx,
                      const std::vector<std::pair<Uuid, Uuid>>& pairs);

}  // namespace tavro::mailboxtx
