// Domain records (table domains) and their builders over the generic core, generated from
// schema/domain.def (pkg/ent/gen).
//
//   auto d = client.Domain().Query().Where(domain::NameEQ("example.org")).WithTenant().Only(ctx);
//   (*d)->TenantOrErr() ...
//
// A Domain is owned by the shared pointer a builder hands out and carries the configuration
// of the builder that made it, so its edge queries and its Update run on the same driver
// (the same transaction). DomainMutation has one family of named accessors per field and per
// edge; the builders' Mutation() gives it (null for a change set made elsewhere).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "pkg/ent/tenant/tenant.h"

namespace tavro::ent {

#define ENT_GEN_TYPE Domain
#define ENT_DEF_FILE "pkg/ent/schema/domain.def"
#define ENT_KEEP_DEF_FILE

struct Domain : std::enable_shared_from_this<Domain> {
#include "pkg/ent/gen/record.inc"
#include "pkg/ent/gen/record_ops.inc"
};

#include "pkg/ent/gen/builders.inc"

// Predicates over domain rows.
namespace domain {

#include "pkg/ent/gen/package.inc"
using ::tavro::ent::IDIn;

}  // namespace domain

#include "pkg/ent/gen/end.inc"

}  // namespace tavro::ent
