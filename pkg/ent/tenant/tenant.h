// Tenant records (table tenants) and their builders over the generic core, generated from
// schema/tenant.def (pkg/ent/gen).
//
//   auto t = client.Tenant().Create().SetName("acme").Save(ctx);
//   auto q = client.Tenant().Query().Where(tenant::ActiveEQ(true)).WithDomains();
//   client.Tenant().UpdateOne(*t).AddStorageUsed(512).Save(ctx);
//
// A Tenant is owned by the shared pointer a builder hands out and carries the configuration
// of the builder that made it, so its edge queries and its Update run on the same driver
// (the same transaction). TenantMutation has one family of named accessors per field and per
// edge; the builders' Mutation() gives it (null for a change set made elsewhere).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "pkg/ent/client.h"
#include "pkg/ent/gen/forward.h"
#include "pkg/ent/gen/ops.h"
#include "pkg/ent/schema/schema.h"

namespace tavro::ent {

#define ENT_GEN_TYPE Tenant
#define ENT_DEF_FILE "pkg/ent/schema/tenant.def"
#define ENT_KEEP_DEF_FILE

struct Tenant : std::enable_shared_from_this<Tenant> {
#include "pkg/ent/gen/record.inc"
#include "pkg/ent/gen/record_ops.inc"
};

#include "pkg/ent/gen/builders.inc"

// Predicates over tenant rows.
namespace tenant {

#include "pkg/ent/gen/package.inc"
using ::tavro::ent::IDIn;

}  // namespace tenant

#include "pkg/ent/gen/end.inc"

}  // namespace tavro::ent
