/*
 * Invokes the ENT_GEN_DEFINITIONS macro for User within the tavro::ent namespace.
 */
#include "pkg/ent/user/user.h"

#include "pkg/ent/gen/macros.h"

namespace tavro::ent {

ENT_GEN_DEFINITIONS(User)

}  // namespace tavro::ent
