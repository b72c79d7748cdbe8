// The ACL record type: the rights string of one user on one mailbox (table ac_ls).
//
// The record, its change set ACLMutation, the builders (ACLCreate, ACLUpdate,
// ACLUpdateOne, ACLDelete, ACLDeleteOne, ACLCreateBulk), the query ACLQuery, the
// sub-client ACLClient and the names and predicates of package acl are generated from
// schema/acl.def (pkg/ent/gen); the builders' Mutation() gives the typed change set.
//
// Both edges are required many-to-one edges kept in hidden link columns (user_acl_entries,
// mailbox_acl_entries): a record holds them only when a create wrote them, or a query
// loaded an edge or asked WithFKs. A create without one fails with "ent: missing required
// edge \"ACL.user\"" (then mailbox); an update that clears one without giving it a new
// target is refused with "ent: clearing a required unique edge \"ACL.user\"" (a clear
// followed by a new target is accepted and writes the new target).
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

#define ENT_GEN_TYPE ACL
#define ENT_DEF_FILE "pkg/ent/schema/acl.def"
#define ENT_KEEP_DEF_FILE

struct ACL : std::enable_shared_from_this<ACL> {
#include "pkg/ent/gen/record.inc"
#include "pkg/ent/gen/record_ops.inc"
};

#include "pkg/ent/gen/builders.inc"

namespace acl {

#include "pkg/ent/gen/package.inc"

inline constexpr std::string_view kUserColumn = "user_acl_entries";
inline constexpr std::string_view kMailboxColumn = "mailbox_acl_entries";
// Entries of the user / on the mailbox with that id (the hidden link columns).
Predicate UserIDEQ(const Uuid& id);
Predicate MailboxIDEQ(const Uuid& id);

}  // namespace acl

#include "pkg/ent/gen/end.inc"

}  // namespace tavro::ent
