// The Mailbox record type: one mailbox of a user (table mailboxes).
//
//   Mailbox            the record (members from schema/mailbox.def), its edges MailboxEdges
//   MailboxMutation    the change set, with named operations per field and edge
//   MailboxCreate / MailboxCreateBulk / MailboxUpdate / MailboxUpdateOne / MailboxDelete /
//   MailboxDeleteOne   the write builders (named setters over the generic core)
//   MailboxQuery       the query builder, with eager loads (With...) and traversals (Query...)
//   MailboxSelect / MailboxGroupBy   selections of columns and aggregates
//   MailboxClient      Client::Mailbox() / Tx::Mailbox()
//   namespace mailbox  predicates, orderings and the type enumeration
//
// All of it is generated from the .def table (pkg/ent/gen). The operations that lead to
// other record types are templates over their builders and compile where those types'
// headers are included. Records and builders belong to the task that made them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "pkg/ent/client.h"
#include "pkg/ent/gen/forward.h"
#include "pkg/ent/gen/ops.h"
#include "pkg/ent/schema/schema.h"

namespace tavro::ent {

#define ENT_GEN_TYPE Mailbox
#define ENT_DEF_FILE "pkg/ent/schema/mailbox.def"
#define ENT_KEEP_DEF_FILE
#define ENT_GEN_MUTATION_EXTRA                           \
  /* The pending type (Type() names the record type). */ \
  std::optional<std::string> GetType() const { return MailboxFields::Type(); }

struct Mailbox : std::enable_shared_from_this<Mailbox> {
#include "pkg/ent/gen/record.inc"
#include "pkg/ent/gen/record_ops.inc"
};
using MailboxEdges = Mailbox::EdgesType;

#include "pkg/ent/gen/builders.inc"

namespace mailbox {

#include "pkg/ent/gen/package.inc"

// The mailbox types.
inline constexpr std::string_view TypeInbox = "inbox";
inline constexpr std::string_view TypeSent = "sent";
inline constexpr std::string_view TypeDrafts = "drafts";
inline constexpr std::string_view TypeTrash = "trash";
inline constexpr std::string_view TypeSpam = "spam";
inline constexpr std::string_view TypeCustom = "custom";
inline constexpr std::string_view DefaultType = TypeCustom;
// "mailbox: invalid enum value for type field: %q" for any text but the six types.
Error TypeValidator(std::string_view type);

}  // namespace mailbox

#include "pkg/ent/gen/end.inc"

}  // namespace tavro::ent
