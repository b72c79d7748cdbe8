/*
 * Expands the shared definitions macro for ExpungedMessage in the layer's namespace.
 */
#include "pkg/ent/expungedmessage/expungedmessage.h"

#include "pkg/ent/gen/macros.h"

namespace tavro::ent {

ENT_GEN_DEFINITIONS(ExpungedMessage)

}  // namespace tavro::ent
