// The ExpungedMessage record type: the record of one expunged message (table
// expunged_messages), kept for the changes-since reads of a mailbox.
//
// The record and its edges (ExpungedMessageEdges), its change set ExpungedMessageMutation, the
// write builders (ExpungedMessageCreate, ExpungedMessageCreateBulk, ExpungedMessageUpdate,
// ExpungedMessageUpdateOne, ExpungedMessageDelete, ExpungedMessageDeleteOne), the query
// ExpungedMessageQuery with its eager loads and traversals, ExpungedMessageSelect /
// ExpungedMessageGroupBy, the sub-client ExpungedMessageClient and the predicates and orderings of
// package expungedmessage are generated from the .def table (pkg/ent/gen). The mailbox link is the
// field mailbox_id (SetMailboxID sets both).
#pragma once

#include "pkg/ent/mailbox/mailbox.h"

namespace tavro::ent {

#define ENT_GEN_TYPE ExpungedMessage
#define ENT_DEF_FILE "pkg/ent/schema/expunged_message.def"
#define ENT_KEEP_DEF_FILE

struct ExpungedMessage : std::enable_shared_from_this<ExpungedMessage> {
#include "pkg/ent/gen/record.inc"
#include "pkg/ent/gen/record_ops.inc"
};
using ExpungedMessageEdges = ExpungedMessage::EdgesType;

#include "pkg/ent/gen/builders.inc"

namespace expungedmessage {

#include "pkg/ent/gen/package.inc"

}  // namespace expungedmessage

#include "pkg/ent/gen/end.inc"

}  // namespace tavro::ent
