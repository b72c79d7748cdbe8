/*
 * Expands the generated MessagePart definitions and adds a predicate comparing the hidden link
 * column with a message id.
 */
#include "pkg/ent/messagepart/messagepart.h"

#include "pkg/ent/gen/macros.h"

namespace tavro::ent {

ENT_GEN_DEFINITIONS(MessagePart)

namespace messagepart {

Predicate MessageIDEQ(const Uuid& id) {
  return gen::Compare(Kind::kUuid, std::string(kMessageColumn), gen::Cmp::kEQ, ToValue(id));
}

}  // namespace messagepart
}  // namespace tavro::ent
