// The Metadata record type: one METADATA entry (table metadata) of a tenant, attached to
// one mailbox or to the server (no mailbox), and to one user when it is private.
//
// The record, its change set MetadataMutation, the builders (MetadataCreate, MetadataUpdate,
// MetadataUpdateOne, MetadataDelete, MetadataDeleteOne, MetadataCreateBulk), the query
// MetadataQuery, the sub-client MetadataClient and the names and predicates of package metadata are
// generated from schema/metadata.def (pkg/ent/gen); the builders' Mutation() gives the typed change
// set.
//
// mailbox_id, user_id and tenant_id are at the same time fields of the row and the links
// of the edges mailbox, user and tenant. Each optional edge field (mailbox_id, user_id)
// has two clear marks: the field mark, set by both the field clear (ClearMailboxID) and
// the edge clear (ClearMailbox), and the edge flag, set only by the edge clear.
// MailboxCleared (what an update writes) sees either; EdgeCleared and ClearedEdges see only
// the edge flag; ClearedFields and FieldCleared only the field mark. The field clear drops
// a pending id, the edge clear keeps it (and an update then writes the id). The tenant edge
// is required: ClearTenant sets its edge flag and puts tenant_id among the field marks,
// which ClearedFields never lists. The record's field Value holds the entry's value; the
// values of extra selected columns are read with GetValue.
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

#define ENT_GEN_TYPE Metadata
#define ENT_DEF_FILE "pkg/ent/schema/metadata.def"
#define ENT_KEEP_DEF_FILE
#define ENT_GEN_NO_VALUE_METHOD
#define ENT_GEN_MUTATION_EXTRA            \
  using ::tavro::ent::Mutation::OldValue; \
  using MetadataFields<MetadataMutation>::OldValue;

struct Metadata : std::enable_shared_from_this<Metadata> {
#include "pkg/ent/gen/record.inc"
#include "pkg/ent/gen/record_ops.inc"
};

#include "pkg/ent/gen/builders.inc"

namespace metadata {

#include "pkg/ent/gen/package.inc"

// The scope of an entry: a text that passes ScopeValidator only as one of these two.
inline constexpr std::string_view kScopePrivate = "private";
inline constexpr std::string_view kScopeShared = "shared";
inline constexpr std::string_view kDefaultScope = kScopePrivate;
// "metadata: invalid enum value for scope field: %q" for anything but the two scopes
// (exact, case-sensitive).
Error ScopeValidator(std::string_view scope);

}  // namespace metadata

#include "pkg/ent/gen/end.inc"

}  // namespace tavro::ent
