// User records (table users) and their builders over the generic core, generated from
// schema/user.def (pkg/ent/gen).
//
//   auto u = client.User().Query()
//                .Where(user::EmailEQ(login), user::ActiveEQ(true))
//                .WithTenant()
//                .First(ctx);
//   client.User().UpdateOne(*u).AddStorageUsed(size).Save(ctx);  // one UPDATE
//
// The password hash is never printed.
//
// A User is owned by the shared pointer a builder hands out and carries the configuration
// of the builder that made it, so its edge queries and its Update run on the same driver
// (the same transaction). UserMutation has one family of named accessors per field and per
// edge; the builders' Mutation() gives it (null for a change set made elsewhere).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "pkg/ent/tenant/tenant.h"

namespace tavro::ent {

#define ENT_GEN_TYPE User
#define ENT_DEF_FILE "pkg/ent/schema/user.def"
#define ENT_KEEP_DEF_FILE

struct User : std::enable_shared_from_this<User> {
#include "pkg/ent/gen/record.inc"
#include "pkg/ent/gen/record_ops.inc"
};

#include "pkg/ent/gen/builders.inc"

// Predicates over user rows.
namespace user {

#include "pkg/ent/gen/package.inc"
using ::tavro::ent::IDIn;

}  // namespace user

#include "pkg/ent/gen/end.inc"

}  // namespace tavro::ent
