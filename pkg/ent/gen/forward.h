// Declarations of the ten record types and their builders, so that each type's header can
// name its neighbours' builders (as default template arguments that the caller's includes
// complete) without including them.
#pragma once

namespace tavro::ent {

#define ENT_GEN_FORWARD(R) \
  struct R;                \
  class R##Mutation;       \
  class R##Create;         \
  class R##Update;         \
  class R##UpdateOne;      \
  class R##Delete;         \
  class R##Query;          \
  class R##Client;
ENT_GEN_FORWARD(ACL)
ENT_GEN_FORWARD(Domain)
ENT_GEN_FORWARD(ExpungedMessage)
ENT_GEN_FORWARD(Flag)
ENT_GEN_FORWARD(Mailbox)
ENT_GEN_FORWARD(Message)
ENT_GEN_FORWARD(MessagePart)
ENT_GEN_FORWARD(Metadata)
ENT_GEN_FORWARD(Tenant)
ENT_GEN_FORWARD(User)
#undef ENT_GEN_FORWARD

template <class R>
struct Builders;

}  // namespace tavro::ent
