/*
 * Instantiates the generated Mailbox definitions and checks a type text against the six type
 * constants; the match is exact, so "Inbox" is refused.
 */
#include "pkg/ent/mailbox/mailbox.h"

#include "base/quote.h"
#include "pkg/ent/gen/macros.h"

namespace tavro::ent {

ENT_GEN_DEFINITIONS(Mailbox)

namespace mailbox {

Error TypeValidator(std::string_view type) {
  for (std::string_view t : {TypeInbox, TypeSent, TypeDrafts, TypeTrash, TypeSpam, TypeCustom}) {
    if (type == t) return Error();
  }
  return Errorf("mailbox: invalid enum value for type field: {}", Quote(type));
}

}  // namespace mailbox
}  // namespace tavro::ent
