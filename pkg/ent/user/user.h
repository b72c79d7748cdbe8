// User records (table users) and their typed builders over the generic core.
//
//   auto u = client.User().Query()
//                .Where(user::EmailEQ(login), user::ActiveEQ(true))
//                .WithTenant()
//                .First(ctx);
//   client.User().UpdateOne(*u).AddStorageUsed(size).Save(ctx);  // one UPDATE, row-locked
//
// A user belongs to exactly one tenant (the required edge "tenant", kept in the hidden
// column tenant_users, read only when the query loads the tenant). The password hash is
// never printed. UserMutation has the named accessors of every field (SetEmail, Email,
// OldEmail, ResetEmail, AddStorageUsed, AddedStorageUsed, ClearFullName, FullNameCleared
// ...) and of every edge (SetTenantID, TenantID, ClearTenant, AddMailboxIDs, MailboxesIDs,
// RemovedMailboxesIDs, AddACLEntryIDs, AddMetadatumIDs ...).
#pragma once

#include <type_traits>

#include "pkg/ent/tenant/tenant.h"

namespace tavro::ent {

struct Mailbox;
struct ACL;
class MailboxQuery;
class ACLQuery;
class MetadataQuery;
class UserUpdateOne;

struct User : std::enable_shared_from_this<User> {
#define ENT_DEF_FILE "pkg/ent/schema/user.def"
#include "pkg/ent/gen/record.inc"

  // The loaded neighbours: NotLoadedError when the query did not ask for the edge; the
  // tenant NotFoundError ("ent: tenant not found") when asked for and absent.
  Result<std::shared_ptr<ent::Tenant>> TenantOrErr() const { return Edges.Tenant.OrErr("tenant"); }
  Result<std::vector<std::shared_ptr<Mailbox>>> MailboxesOrErr() const {
    return Edges.Mailboxes.OrErr("mailboxes");
  }
  Result<std::vector<std::shared_ptr<ACL>>> ACLEntriesOrErr() const {
    return Edges.ACLEntries.OrErr("acl_entries");
  }
  Result<std::vector<std::shared_ptr<ent::Metadata>>> MetadataOrErr() const {
    return Edges.Metadata.OrErr("metadata");
  }

  // One line: "User(id=..., email=..., password_hash=<sensitive>, ...)"; the last_login
  // item only when there is one.
  std::string String() const;
  // As Tenant::Unwrap.
  std::shared_ptr<User> Unwrap();

  TenantQuery QueryTenant();
  // Neighbours of other packages' record types (usable where their headers are included).
  template <class Q = MailboxQuery>
  Q QueryMailboxes() {
    return QueryEdgeOf<Q>(shared_from_this(), "mailboxes");
  }
  template <class Q = ACLQuery>
  Q QueryACLEntries() {
    return QueryEdgeOf<Q>(shared_from_this(), "acl_entries");
  }
  template <class Q = MetadataQuery>
  Q QueryMetadata() {
    return QueryEdgeOf<Q>(shared_from_this(), "metadata");
  }
  UserUpdateOne Update();
};

inline const TypeInfo& User::Info() { return schema::User(); }

class UserMutation : public Mutation {
 public:
  using Mutation::Mutation;
  TAVRO_DIR_MUTATION_COMMON
#define ENT_FIELD TAVRO_DIR_MUTATION_FIELD
#include "pkg/ent/schema/user.def"
  TAVRO_DIR_MUTATION_EDGE_ONE(Tenant, tenant)
  TAVRO_DIR_MUTATION_EDGE_MANY(Mailboxes, Mailbox, mailboxes)
  TAVRO_DIR_MUTATION_EDGE_MANY(ACLEntries, ACLEntry, acl_entries)
  TAVRO_DIR_MUTATION_EDGE_MANY(Metadata, Metadatum, metadata)
};

class UserQuery : public QueryT<User, UserQuery> {
 public:
  using QueryT<User, UserQuery>::QueryT;
  UserQuery& WithTenant(std::function<void(TenantQuery&)> opts = nullptr);
  TenantQuery QueryTenant() const;
  // Eager loads and traversals of other packages' record types (usable where their
  // headers are included).
  template <class Q = MailboxQuery>
  UserQuery& WithMailboxes(std::function<void(std::type_identity_t<Q>&)> opts = nullptr) {
    return WithEdge<Q>("mailboxes", &User::EdgesType::Mailboxes, std::move(opts));
  }
  template <class Q = ACLQuery>
  UserQuery& WithACLEntries(std::function<void(std::type_identity_t<Q>&)> opts = nullptr) {
    return WithEdge<Q>("acl_entries", &User::EdgesType::ACLEntries, std::move(opts));
  }
  template <class Q = MetadataQuery>
  UserQuery& WithMetadata(std::function<void(std::type_identity_t<Q>&)> opts = nullptr) {
    return WithEdge<Q>("metadata", &User::EdgesType::Metadata, std::move(opts));
  }
  template <class Q = MailboxQuery>
  Q QueryMailboxes() const {
    return QueryEdgeFrom<Q>(*this, "mailboxes");
  }
  template <class Q = ACLQuery>
  Q QueryACLEntries() const {
    return QueryEdgeFrom<Q>(*this, "acl_entries");
  }
  template <class Q = MetadataQuery>
  Q QueryMetadata() const {
    return QueryEdgeFrom<Q>(*this, "metadata");
  }
};

template <class Self, bool kIsUpdate>
class UserSetters {
 public:
#define ENT_FIELD TAVRO_DIR_BUILDER_FIELD
#include "pkg/ent/schema/user.def"
  TAVRO_DIR_BUILDER_EDGE_ONE(Tenant, tenant)
  TAVRO_DIR_BUILDER_EDGE_MANY(Mailboxes, Mailbox, mailboxes)
  TAVRO_DIR_BUILDER_EDGE_MANY(ACLEntries, ACLEntry, acl_entries)
  TAVRO_DIR_BUILDER_EDGE_MANY(Metadata, Metadatum, metadata)
 private:
  Self& self_() { return static_cast<Self&>(*this); }
};

TAVRO_DIR_BUILDERS(User)

class UserClient : public SubClient<User> {
 public:
  using SubClient<User>::SubClient;
  TenantQuery QueryTenant(const std::shared_ptr<User>& u) const;
  template <class Q = MailboxQuery>
  Q QueryMailboxes(const std::shared_ptr<User>& u) const {
    return QueryEdgeOf<Q>(u, "mailboxes");
  }
  template <class Q = ACLQuery>
  Q QueryACLEntries(const std::shared_ptr<User>& u) const {
    return QueryEdgeOf<Q>(u, "acl_entries");
  }
  template <class Q = MetadataQuery>
  Q QueryMetadata(const std::shared_ptr<User>& u) const {
    return QueryEdgeOf<Q>(u, "metadata");
  }
};

inline UserUpdateOne User::Update() { return UserClient(config).UpdateOne(shared_from_this()); }

// Predicates over user rows.
namespace user {
#define ENT_FIELD TAVRO_DIR_PREDICATES
#include "pkg/ent/schema/user.def"
using ::tavro::ent::IDIn;
inline Predicate LastLoginIsNil() { return directory::FieldIsNull("last_login"); }
inline Predicate LastLoginNotNil() { return directory::FieldNotNull("last_login"); }
TAVRO_DIR_HAS_EDGE(User, Tenant, tenant)
TAVRO_DIR_HAS_EDGE(User, Mailboxes, mailboxes)
}  // namespace user

}  // namespace tavro::ent
