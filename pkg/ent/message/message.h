// The Message record type: one stored message in a mailbox (table messages).
//
// The record and its edges (MessageEdges), its change set MessageMutation, the write builders
// (MessageCreate, MessageCreateBulk, MessageUpdate, MessageUpdateOne, MessageDelete,
// MessageDeleteOne), the query MessageQuery with its eager loads and traversals, MessageSelect /
// MessageGroupBy, the sub-client MessageClient and the predicates and orderings of package message
// are generated from the .def table (pkg/ent/gen). Texts of the list and header fields are stored
// as valid UTF-8 (bad bytes become U+FFFD), so headers of any message can be written. The flags and
// parts edges lead to record types of other packages; their operations compile where those headers
// are included.
#pragma once

#include "pkg/ent/mailbox/mailbox.h"

namespace tavro::ent {

#define ENT_GEN_TYPE Message
#define ENT_DEF_FILE "pkg/ent/schema/message.def"
#define ENT_KEEP_DEF_FILE

struct Message : std::enable_shared_from_this<Message> {
#include "pkg/ent/gen/record.inc"
#include "pkg/ent/gen/record_ops.inc"
};
using MessageEdges = Message::EdgesType;

#include "pkg/ent/gen/builders.inc"

namespace message {

#include "pkg/ent/gen/package.inc"

inline constexpr std::string_view kDefaultSearchLanguage = "simple";

}  // namespace message

#include "pkg/ent/gen/end.inc"

}  // namespace tavro::ent
