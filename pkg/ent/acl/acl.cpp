/*
 * Compiles the ACL definitions from the generator macro and builds the equality predicates over
 * the two hidden link columns.
 */
#include "pkg/ent/acl/acl.h"

#include "pkg/ent/gen/macros.h"

namespace tavro::ent {

ENT_GEN_DEFINITIONS(ACL)

namespace acl {

Predicate UserIDEQ(const Uuid& id) {
  return gen::Compare(Kind::kUuid, std::string(kUserColumn), gen::Cmp::kEQ, ToValue(id));
}
Predicate MailboxIDEQ(const Uuid& id) {
  return gen::Compare(Kind::kUuid, std::string(kMailboxColumn), gen::Cmp::kEQ, ToValue(id));
}

}  // namespace acl
}  // namespace tavro::ent
