// The change set, builders and sub-client of access-right entries.
//
//   client.ACL().Create().SetRights("lrs").SetUserID(u).SetMailboxID(m).Save(ctx);
//   auto rows = client.ACL().Query().Where(acl::MailboxIDEQ(m)).WithUser().All(ctx);
//
// Both edges are required: a create without one fails with "ent: missing required edge
// \"ACL.user\"" (then mailbox); an update that clears one without giving it a new target
// is refused with "ent: clearing a required unique edge \"ACL.user\"" (a clear followed by
// a new target is accepted and writes the new target).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "pkg/ent/acl/acl.h"
#include "pkg/ent/client.h"

namespace tavro::ent {

class ACLMutation : public Mutation {
 public:
  ACLMutation(Config config, Op op, const TypeInfo& info) : Mutation(std::move(config), op, info) {}

  TAVRO_ENT_TYPED_FIELD(Rights, rights, std::string, std::string)
  TAVRO_ENT_TYPED_FIELD(CreatedAt, created_at, SysTime, SysTime)
  TAVRO_ENT_TYPED_FIELD(UpdatedAt, updated_at, SysTime, SysTime)

  void SetUserID(const Uuid& id) { SetEdge(edge("user"), id); }
  std::optional<Uuid> UserID() const { return typed::EdgeID(*this, edge("user")); }
  std::vector<Uuid> UserIDs() const { return EdgeIDs(edge("user")); }
  void ClearUser() { ClearEdge(edge("user")); }
  bool UserCleared() const { return EdgeCleared(edge("user")); }
  void ResetUser() { ResetEdge(edge("user")); }

  void SetMailboxID(const Uuid& id) { SetEdge(edge("mailbox"), id); }
  std::optional<Uuid> MailboxID() const { return typed::EdgeID(*this, edge("mailbox")); }
  std::vector<Uuid> MailboxIDs() const { return EdgeIDs(edge("mailbox")); }
  void ClearMailbox() { ClearEdge(edge("mailbox")); }
  bool MailboxCleared() const { return EdgeCleared(edge("mailbox")); }
  void ResetMailbox() { ResetEdge(edge("mailbox")); }

  TAVRO_ENT_EDGES_BY_NAME

  ent::Client Client() const { return ClientOf(*this); }
  Result<std::unique_ptr<ent::Tx>> Tx() const { return TxOf(*this); }

 private:
  static int f(std::string_view column) { return typed::FieldIndex(ACL::Info(), column); }
  static int edge(std::string_view name) { return typed::EdgeIndex(ACL::Info(), name); }
};

template <class Self>
class ACLSetters {
 public:
  ACLMutation& Mutation() { return static_cast<ACLMutation&>(self().mutation()); }
  TAVRO_ENT_SETTER(Self, Rights, std::string)
  TAVRO_ENT_SETTER(Self, UpdatedAt, SysTime)
  TAVRO_ENT_SETTER(Self, UserID, Uuid)
  TAVRO_ENT_SETTER(Self, MailboxID, Uuid)
  template <class U>
  Self& SetUser(const std::shared_ptr<U>& u) {
    return SetUserID(u->ID);
  }
  template <class M>
  Self& SetMailbox(const std::shared_ptr<M>& m) {
    return SetMailboxID(m->ID);
  }

 protected:
  Self& self() { return static_cast<Self&>(*this); }
};

class ACLCreate : public CreateT<ACL, ACLCreate>, public ACLSetters<ACLCreate> {
 public:
  using CreateT<ACL, ACLCreate>::CreateT;
  using ACLSetters<ACLCreate>::Mutation;
  using ACLSetters<ACLCreate>::self;
  TAVRO_ENT_SETTER(ACLCreate, CreatedAt, SysTime)
  TAVRO_ENT_NILLABLE_SETTER(ACLCreate, CreatedAt, SysTime)
  TAVRO_ENT_NILLABLE_SETTER(ACLCreate, UpdatedAt, SysTime)
  ACLCreate& SetID(const Uuid& id) { return Set("id", id); }
  ACLCreate& SetNillableID(std::optional<Uuid> id) { return id ? SetID(*id) : *this; }
};

template <class Self>
class ACLUpdateSetters : public ACLSetters<Self> {
 public:
  using ACLSetters<Self>::Mutation;
  using ACLSetters<Self>::self;
  TAVRO_ENT_NILLABLE_SETTER(Self, Rights, std::string)
  TAVRO_ENT_CLEARER(Self, User)
  TAVRO_ENT_CLEARER(Self, Mailbox)
};

class ACLUpdate : public UpdateT<ACL, ACLUpdate>, public ACLUpdateSetters<ACLUpdate> {
 public:
  using UpdateT<ACL, ACLUpdate>::UpdateT;
  using ACLUpdateSetters<ACLUpdate>::Mutation;
};

class ACLUpdateOne : public UpdateOneT<ACL, ACLUpdateOne>, public ACLUpdateSetters<ACLUpdateOne> {
 public:
  using UpdateOneT<ACL, ACLUpdateOne>::UpdateOneT;
  using ACLUpdateSetters<ACLUpdateOne>::Mutation;
};

class ACLDelete : public DeleteT<ACL, ACLDelete> {
 public:
  using DeleteT<ACL, ACLDelete>::DeleteT;
  ACLMutation& Mutation() { return static_cast<ACLMutation&>(mutation()); }
};

class ACLQuery : public QueryT<ACL, ACLQuery> {
 public:
  using QueryT<ACL, ACLQuery>::QueryT;
  // Eager loads: one statement per edge over the distinct link ids; entries of one user
  // share one User record.
  template <class UserT = User, class Q = typename Builders<UserT>::Query>
  ACLQuery& WithUser(std::function<void(std::type_identity_t<Q>&)> opts = nullptr) {
    return WithEdge<Q>("user", &ACL::EdgesType::User, std::move(opts));
  }
  template <class MailboxT = Mailbox, class Q = typename Builders<MailboxT>::Query>
  ACLQuery& WithMailbox(std::function<void(std::type_identity_t<Q>&)> opts = nullptr) {
    return WithEdge<Q>("mailbox", &ACL::EdgesType::Mailbox, std::move(opts));
  }
  template <class UserT = User, class Q = typename Builders<UserT>::Query>
  Q QueryUser() const {
    return QueryEdgeFrom<Q>(*this, "user");
  }
  template <class MailboxT = Mailbox, class Q = typename Builders<MailboxT>::Query>
  Q QueryMailbox() const {
    return QueryEdgeFrom<Q>(*this, "mailbox");
  }
};

using ACLDeleteOne = DeleteOne<ACLDelete>;
using ACLCreateBulk = CreateBulk<ACLCreate>;

template <>
struct Builders<ACL> {
  using Mutation = ACLMutation;
  using Query = ACLQuery;
  using Create = ACLCreate;
  using Update = ACLUpdate;
  using UpdateOne = ACLUpdateOne;
  using Delete = ACLDelete;
};

class ACLClient : public SubClient<ACL> {
 public:
  using SubClient<ACL>::SubClient;
  template <class UserT = User, class Q = typename Builders<UserT>::Query>
  Q QueryUser(const std::shared_ptr<ACL>& a) const {
    return QueryEdgeOf<Q>(a, "user");
  }
  template <class MailboxT = Mailbox, class Q = typename Builders<MailboxT>::Query>
  Q QueryMailbox(const std::shared_ptr<ACL>& a) const {
    return QueryEdgeOf<Q>(a, "mailbox");
  }
};

inline ACLUpdateOne ACL::Update() { return ACLClient(config).UpdateOne(shared_from_this()); }

}  // namespace tavro::ent
