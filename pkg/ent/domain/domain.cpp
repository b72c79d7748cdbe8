/*
 * Expands the shared definitions macro for Domain in the layer's namespace.
 */
#include "pkg/ent/domain/domain.h"

#include "pkg/ent/gen/macros.h"

namespace tavro::ent {

ENT_GEN_DEFINITIONS(Domain)

}  // namespace tavro::ent
