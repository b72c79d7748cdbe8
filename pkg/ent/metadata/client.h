// The change set, builders and sub-client of METADATA entries.
//
//   auto q = client.Metadata().Query().Where(metadata::TenantIDEQ(t), metadata::EntryEQ(e),
//                                            metadata::MailboxIDIsNil(), metadata::UserIDIsNil());
//   auto cur = q.Only(ctx);             // NotFoundError "metadata" when there is none
//   client.Metadata().UpdateOne(*cur).SetValue("v").Save(ctx);
//
// Each optional edge field (mailbox_id, user_id) has two clear marks: the field mark, set
// by both the field clear (ClearMailboxID) and the edge clear (ClearMailbox), and the edge
// flag, set only by the edge clear. MailboxCleared (what an update writes) sees either;
// EdgeCleared and ClearedEdges see only the edge flag; ClearedFields and FieldCleared only
// the field mark. The field clear drops a pending id, the edge clear keeps it (and an
// update then writes the id). The tenant edge is required: ClearTenant sets its edge flag
// and puts tenant_id among the field marks, which ClearedFields never lists.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "pkg/ent/client.h"
#include "pkg/ent/metadata/metadata.h"

namespace tavro::ent {

class MetadataMutation : public Mutation {
 public:
  MetadataMutation(Config config, Op op, const TypeInfo& info) : Mutation(std::move(config), op, info) {}

  TAVRO_ENT_TYPED_FIELD(Entry, entry, std::string, std::string)
  TAVRO_ENT_TYPED_FIELD(Value, value, std::string, std::optional<std::string>)
  TAVRO_ENT_TYPED_CLEAR(Value, value)
  TAVRO_ENT_TYPED_FIELD(Scope, scope, std::string, std::string)
  TAVRO_ENT_TYPED_FIELD(MailboxID, mailbox_id, Uuid, std::optional<Uuid>)
  TAVRO_ENT_TYPED_CLEAR(MailboxID, mailbox_id)
  TAVRO_ENT_TYPED_FIELD(UserID, user_id, Uuid, std::optional<Uuid>)
  TAVRO_ENT_TYPED_CLEAR(UserID, user_id)
  TAVRO_ENT_TYPED_FIELD(TenantID, tenant_id, Uuid, Uuid)
  TAVRO_ENT_TYPED_FIELD(CreatedAt, created_at, SysTime, SysTime)
  TAVRO_ENT_TYPED_FIELD(UpdatedAt, updated_at, SysTime, SysTime)
  using Mutation::OldValue;

  // Edge clears, tests, ids and resets (the ids are those of the edge fields).
  void ClearMailbox() { clearEdge(kMailbox); }
  void ClearUser() { clearEdge(kUser); }
  void ClearTenant() { clearEdge(kTenant); }
  bool MailboxCleared() const { return Mutation::EdgeCleared(edge(kMailbox)); }
  bool UserCleared() const { return Mutation::EdgeCleared(edge(kUser)); }
  bool TenantCleared() const { return edge_cleared_[kTenant]; }
  std::vector<Uuid> MailboxIDs() const { return EdgeIDs(edge(kMailbox)); }
  std::vector<Uuid> UserIDs() const { return EdgeIDs(edge(kUser)); }
  std::vector<Uuid> TenantIDs() const { return EdgeIDs(edge(kTenant)); }
  void ResetMailbox() { resetEdge(kMailbox); }
  void ResetUser() { resetEdge(kUser); }
  void ResetTenant() { resetEdge(kTenant); }

  // The generic edge operations by name.
  using Mutation::ClearEdge;
  using Mutation::EdgeCleared;
  using Mutation::ResetEdge;
  // "unknown Metadata unique edge %s" for a name other than mailbox, user, tenant.
  Error ClearEdge(std::string_view name);
  // "unknown Metadata edge %s" likewise.
  Error ResetEdge(std::string_view name);
  bool EdgeCleared(std::string_view name) const;
  // The edges whose edge flag is set, in the order mailbox, user, tenant.
  std::vector<std::string> ClearedEdges() const;
  // The field marks of value, mailbox_id and user_id (tenant_id is never listed).
  std::vector<std::string> ClearedFields() const;

  ent::Client Client() const { return ClientOf(*this); }
  Result<std::unique_ptr<ent::Tx>> Tx() const { return TxOf(*this); }

 private:
  enum EdgeSlot { kMailbox, kUser, kTenant };
  static constexpr std::array<std::string_view, 3> kEdgeNames = {"mailbox", "user", "tenant"};
  static int f(std::string_view column) { return typed::FieldIndex(Metadata::Info(), column); }
  static int edge(EdgeSlot e) { return typed::EdgeIndex(Metadata::Info(), kEdgeNames[e]); }
  static int slotOf(std::string_view name);
  void clearEdge(EdgeSlot e);
  void resetEdge(EdgeSlot e);

  std::array<bool, 3> edge_cleared_{};
};

// Setters shared by the Metadata builders; Self is the builder.
template <class Self>
class MetadataSetters {
 public:
  MetadataMutation& Mutation() { return static_cast<MetadataMutation&>(self().mutation()); }
  TAVRO_ENT_SETTER(Self, Entry, std::string)
  TAVRO_ENT_SETTER(Self, Value, std::string)
  TAVRO_ENT_NILLABLE_SETTER(Self, Value, std::string)
  TAVRO_ENT_SETTER(Self, Scope, std::string)
  TAVRO_ENT_NILLABLE_SETTER(Self, Scope, std::string)
  TAVRO_ENT_SETTER(Self, MailboxID, Uuid)
  TAVRO_ENT_NILLABLE_SETTER(Self, MailboxID, Uuid)
  TAVRO_ENT_SETTER(Self, UserID, Uuid)
  TAVRO_ENT_NILLABLE_SETTER(Self, UserID, Uuid)
  TAVRO_ENT_SETTER(Self, TenantID, Uuid)
  TAVRO_ENT_SETTER(Self, UpdatedAt, SysTime)
  // The edge targets, by record.
  template <class M>
  Self& SetMailbox(const std::shared_ptr<M>& m) {
    return SetMailboxID(m->ID);
  }
  template <class U>
  Self& SetUser(const std::shared_ptr<U>& u) {
    return SetUserID(u->ID);
  }
  template <class T>
  Self& SetTenant(const std::shared_ptr<T>& t) {
    return SetTenantID(t->ID);
  }

 protected:
  Self& self() { return static_cast<Self&>(*this); }
};

class MetadataCreate : public CreateT<Metadata, MetadataCreate>,
                       public MetadataSetters<MetadataCreate> {
 public:
  using CreateT<Metadata, MetadataCreate>::CreateT;
  using MetadataSetters<MetadataCreate>::Mutation;
  using MetadataSetters<MetadataCreate>::self;
  TAVRO_ENT_SETTER(MetadataCreate, CreatedAt, SysTime)
  TAVRO_ENT_NILLABLE_SETTER(MetadataCreate, CreatedAt, SysTime)
  TAVRO_ENT_NILLABLE_SETTER(MetadataCreate, UpdatedAt, SysTime)
  MetadataCreate& SetID(const Uuid& id) { return Set("id", id); }
  MetadataCreate& SetNillableID(std::optional<Uuid> id) { return id ? SetID(*id) : *this; }
};

// Setters of both update builders.
template <class Self>
class MetadataUpdateSetters : public MetadataSetters<Self> {
 public:
  using MetadataSetters<Self>::Mutation;
  using MetadataSetters<Self>::self;
  TAVRO_ENT_NILLABLE_SETTER(Self, Entry, std::string)
  TAVRO_ENT_NILLABLE_SETTER(Self, TenantID, Uuid)
  TAVRO_ENT_CLEARER(Self, Value)
  TAVRO_ENT_CLEARER(Self, MailboxID)
  TAVRO_ENT_CLEARER(Self, UserID)
  TAVRO_ENT_CLEARER(Self, Mailbox)
  TAVRO_ENT_CLEARER(Self, User)
  TAVRO_ENT_CLEARER(Self, Tenant)
};

class MetadataUpdate : public UpdateT<Metadata, MetadataUpdate>,
                       public MetadataUpdateSetters<MetadataUpdate> {
 public:
  using UpdateT<Metadata, MetadataUpdate>::UpdateT;
  using MetadataUpdateSetters<MetadataUpdate>::Mutation;
};

class MetadataUpdateOne : public UpdateOneT<Metadata, MetadataUpdateOne>,
                          public MetadataUpdateSetters<MetadataUpdateOne> {
 public:
  using UpdateOneT<Metadata, MetadataUpdateOne>::UpdateOneT;
  using MetadataUpdateSetters<MetadataUpdateOne>::Mutation;
};

class MetadataDelete : public DeleteT<Metadata, MetadataDelete> {
 public:
  using DeleteT<Metadata, MetadataDelete>::DeleteT;
  MetadataMutation& Mutation() { return static_cast<MetadataMutation&>(mutation()); }
};

class MetadataQuery : public QueryT<Metadata, MetadataQuery> {
 public:
  using QueryT<Metadata, MetadataQuery>::QueryT;

  // Eager loads of the three neighbours, one statement per edge over the distinct links.
  template <class MailboxT = Mailbox, class Q = typename Builders<MailboxT>::Query>
  MetadataQuery& WithMailbox(std::function<void(std::type_identity_t<Q>&)> opts = nullptr) {
    return WithEdge<Q>("mailbox", &Metadata::EdgesType::Mailbox, std::move(opts));
  }
  template <class UserT = User, class Q = typename Builders<UserT>::Query>
  MetadataQuery& WithUser(std::function<void(std::type_identity_t<Q>&)> opts = nullptr) {
    return WithEdge<Q>("user", &Metadata::EdgesType::User, std::move(opts));
  }
  template <class TenantT = Tenant, class Q = typename Builders<TenantT>::Query>
  MetadataQuery& WithTenant(std::function<void(std::type_identity_t<Q>&)> opts = nullptr) {
    return WithEdge<Q>("tenant", &Metadata::EdgesType::Tenant, std::move(opts));
  }
  // Traversals to the neighbours of the selected entries.
  template <class MailboxT = Mailbox, class Q = typename Builders<MailboxT>::Query>
  Q QueryMailbox() const {
    return QueryEdgeFrom<Q>(*this, "mailbox");
  }
  template <class UserT = User, class Q = typename Builders<UserT>::Query>
  Q QueryUser() const {
    return QueryEdgeFrom<Q>(*this, "user");
  }
  template <class TenantT = Tenant, class Q = typename Builders<TenantT>::Query>
  Q QueryTenant() const {
    return QueryEdgeFrom<Q>(*this, "tenant");
  }
};

using MetadataDeleteOne = DeleteOne<MetadataDelete>;
using MetadataCreateBulk = CreateBulk<MetadataCreate>;

template <>
struct Builders<Metadata> {
  using Mutation = MetadataMutation;
  using Query = MetadataQuery;
  using Create = MetadataCreate;
  using Update = MetadataUpdate;
  using UpdateOne = MetadataUpdateOne;
  using Delete = MetadataDelete;
};

class MetadataClient : public SubClient<Metadata> {
 public:
  using SubClient<Metadata>::SubClient;
  template <class MailboxT = Mailbox, class Q = typename Builders<MailboxT>::Query>
  Q QueryMailbox(const std::shared_ptr<Metadata>& m) const {
    return QueryEdgeOf<Q>(m, "mailbox");
  }
  template <class UserT = User, class Q = typename Builders<UserT>::Query>
  Q QueryUser(const std::shared_ptr<Metadata>& m) const {
    return QueryEdgeOf<Q>(m, "user");
  }
  template <class TenantT = Tenant, class Q = typename Builders<TenantT>::Query>
  Q QueryTenant(const std::shared_ptr<Metadata>& m) const {
    return QueryEdgeOf<Q>(m, "tenant");
  }
};

inline MetadataUpdateOne Metadata::Update() {
  return MetadataClient(config).UpdateOne(shared_from_this());
}

}  // namespace tavro::ent
