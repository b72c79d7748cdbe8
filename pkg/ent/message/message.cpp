/*
 * Expands ENT_GEN_DEFINITIONS for Message in one translation unit.
 */
#include "pkg/ent/message/message.h"

#include "pkg/ent/gen/macros.h"

namespace tavro::ent {

ENT_GEN_DEFINITIONS(Message)

}  // namespace tavro::ent
