// The Flag record type: one row per flag or keyword name ("\\Seen", "$Forwarded" ...),
// shared by all tenants and linked to messages through the join table message_flags.
//
// The record, its change set FlagMutation, the builders (FlagCreate, FlagUpdate,
// FlagUpdateOne, FlagDelete, FlagDeleteOne, FlagCreateBulk), the query FlagQuery, the
// sub-client FlagClient and the names and predicates of package flag are generated from
// schema/flag.def (pkg/ent/gen); the builders' Mutation() gives the typed change set.
//
// Links to messages are rows of message_flags; an update removes links (a clear removes
// every link of the matched rows, and then the removed ids add nothing) before it adds
// new ones, and a link that already exists is left in place.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ent/client.h"
#include "pkg/ent/gen/forward.h"
#include "pkg/ent/gen/ops.h"
#include "pkg/ent/schema/schema.h"

namespace tavro::ent {

#define ENT_GEN_TYPE Flag
#define ENT_DEF_FILE "pkg/ent/schema/flag.def"
#define ENT_KEEP_DEF_FILE

struct Flag : std::enable_shared_from_this<Flag> {
#include "pkg/ent/gen/record.inc"
#include "pkg/ent/gen/record_ops.inc"
};

#include "pkg/ent/gen/builders.inc"

namespace flag {

#include "pkg/ent/gen/package.inc"

inline constexpr std::string_view kMessagesTable = "message_flags";
inline constexpr std::string_view kMessagesInverseTable = "messages";
// The key columns of message_flags: message_id, then flag_id.
const std::vector<std::string>& MessagesPrimaryKey();

// The six system flags; a flag created for one of these names is marked system.
bool IsSystemName(std::string_view name);

}  // namespace flag

#include "pkg/ent/gen/end.inc"

}  // namespace tavro::ent
