/*
 * Expands the generated definitions for Tenant inside the record's own namespace.
 */
#include "pkg/ent/tenant/tenant.h"

#include "pkg/ent/gen/macros.h"

namespace tavro::ent {

ENT_GEN_DEFINITIONS(Tenant)

}  // namespace tavro::ent
