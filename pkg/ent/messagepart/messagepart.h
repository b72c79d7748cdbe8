// The MessagePart record type: one MIME part descriptor of a stored message (table
// message_parts), linked to its message through the hidden column message_parts.
//
// The record, its change set MessagePartMutation, the builders (MessagePartCreate,
// MessagePartUpdate, MessagePartUpdateOne, MessagePartDelete, MessagePartDeleteOne,
// MessagePartCreateBulk), the query MessagePartQuery, the sub-client MessagePartClient and the
// names and predicates of package messagepart are generated from schema/message_part.def
// (pkg/ent/gen); the builders' Mutation() gives the typed change set.
//
// size and lines take increments (AddSize, AddLines: the stored value plus the pending
// sum); the optional fields take clears (NULL). headers is a JSON column: a part created
// without headers stores NULL, one with an empty map stores {}.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ent/client.h"
#include "pkg/ent/gen/forward.h"
#include "pkg/ent/gen/ops.h"
#include "pkg/ent/schema/schema.h"

namespace tavro::ent {

#define ENT_GEN_TYPE MessagePart
#define ENT_DEF_FILE "pkg/ent/schema/message_part.def"
#define ENT_KEEP_DEF_FILE

struct MessagePart : std::enable_shared_from_this<MessagePart> {
#include "pkg/ent/gen/record.inc"
#include "pkg/ent/gen/record_ops.inc"
};

#include "pkg/ent/gen/builders.inc"

namespace messagepart {

#include "pkg/ent/gen/package.inc"

// The header map of a part: header name to the list of its values.
using Headers = std::map<std::string, std::vector<std::string>>;

inline constexpr std::string_view kMessageColumn = "message_parts";
// Parts of the message with that id (the hidden link column).
Predicate MessageIDEQ(const Uuid& id);

}  // namespace messagepart

#include "pkg/ent/gen/end.inc"

}  // namespace tavro::ent
