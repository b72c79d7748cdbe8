// Tenant records (table tenants) and their typed builders over the generic core.
//
//   auto t = client.Tenant().Create().SetName("acme").Save(ctx);
//   auto q = client.Tenant().Query().Where(tenant::ActiveEQ(true)).WithDomains();
//   client.Tenant().UpdateOne(*t).AddStorageUsed(512).Save(ctx);
//
// A Tenant is a plain value owned by whoever received it; it carries the configuration of
// the builder that made it, so its edge queries and its Update run on the same driver (the
// same transaction); builders hand records out as shared_ptr, which the shortcuts
// (Query..., Update, Unwrap) need. The change set TenantMutation has one family of named accessors
// per field (SetName, Name, OldName, ResetName, AddStorageUsed ...) and per edge (AddDomainIDs,
// DomainsIDs, ClearDomains ...). DomainQuery and UserQuery results need pkg/ent/domain/domain.h and
// pkg/ent/user/user.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "pkg/ent/client.h"
#include "pkg/ent/schema/schema.h"
#include "pkg/ent/tenant/directory.h"

namespace tavro::ent {

struct Domain;
struct User;
struct Metadata;
class DomainQuery;
class UserQuery;
class MetadataQuery;
class TenantUpdateOne;

struct Tenant : std::enable_shared_from_this<Tenant> {
#define ENT_DEF_FILE "pkg/ent/schema/tenant.def"
#include "pkg/ent/gen/record.inc"

  // The loaded neighbours; NotLoadedError when the query did not ask for the edge.
  Result<std::vector<std::shared_ptr<Domain>>> DomainsOrErr() const {
    return Edges.Domains.OrErr("domains");
  }
  Result<std::vector<std::shared_ptr<User>>> UsersOrErr() const {
    return Edges.Users.OrErr("users");
  }
  Result<std::vector<std::shared_ptr<Metadata>>> MetadataOrErr() const {
    return Edges.Metadata.OrErr("metadata");
  }

  // One line: "Tenant(id=..., name=..., settings=map[...], active=..., ...)".
  std::string String() const;
  // Moves the record out of its (finished) transaction onto the driver the transaction
  // was opened on; a fault when the record was not read in a transaction.
  std::shared_ptr<Tenant> Unwrap();

  // Queries along an edge from this record, and an update of its row.
  DomainQuery QueryDomains();
  UserQuery QueryUsers();
  template <class Q = MetadataQuery>
  Q QueryMetadata() {
    return QueryEdgeOf<Q>(shared_from_this(), "metadata");
  }
  TenantUpdateOne Update();
};

inline const TypeInfo& Tenant::Info() { return schema::Tenant(); }

class TenantMutation : public Mutation {
 public:
  using Mutation::Mutation;
  TAVRO_DIR_MUTATION_COMMON
#define ENT_FIELD TAVRO_DIR_MUTATION_FIELD
#include "pkg/ent/schema/tenant.def"
  TAVRO_DIR_MUTATION_EDGE_MANY(Domains, Domain, domains)
  TAVRO_DIR_MUTATION_EDGE_MANY(Users, User, users)
  TAVRO_DIR_MUTATION_EDGE_MANY(Metadata, Metadatum, metadata)
};

class TenantQuery : public QueryT<Tenant, TenantQuery> {
 public:
  using QueryT<Tenant, TenantQuery>::QueryT;
  // Eager loads: the neighbours of every record read, one statement per edge.
  TenantQuery& WithDomains(std::function<void(DomainQuery&)> opts = nullptr);
  TenantQuery& WithUsers(std::function<void(UserQuery&)> opts = nullptr);
  // The neighbours of whatever this query selects (read in one statement when run).
  DomainQuery QueryDomains() const;
  UserQuery QueryUsers() const;
  // The metadata edge (usable where the metadata header is included).
  template <class Q = MetadataQuery>
  TenantQuery& WithMetadata(std::function<void(std::type_identity_t<Q>&)> opts = nullptr) {
    return WithEdge<Q>("metadata", &Tenant::EdgesType::Metadata, std::move(opts));
  }
  template <class Q = MetadataQuery>
  Q QueryMetadata() const {
    return QueryEdgeFrom<Q>(*this, "metadata");
  }
};

template <class Self, bool kIsUpdate>
class TenantSetters {
 public:
#define ENT_FIELD TAVRO_DIR_BUILDER_FIELD
#include "pkg/ent/schema/tenant.def"
  TAVRO_DIR_BUILDER_EDGE_MANY(Domains, Domain, domains)
  TAVRO_DIR_BUILDER_EDGE_MANY(Users, User, users)
  TAVRO_DIR_BUILDER_EDGE_MANY(Metadata, Metadatum, metadata)
 private:
  Self& self_() { return static_cast<Self&>(*this); }
};

TAVRO_DIR_BUILDERS(Tenant)

class TenantClient : public SubClient<Tenant> {
 public:
  using SubClient<Tenant>::SubClient;
  // Queries along an edge from a record (its id is read when the query runs).
  DomainQuery QueryDomains(const std::shared_ptr<Tenant>& t) const;
  UserQuery QueryUsers(const std::shared_ptr<Tenant>& t) const;
  template <class Q = MetadataQuery>
  Q QueryMetadata(const std::shared_ptr<Tenant>& t) const {
    return QueryEdgeOf<Q>(t, "metadata");
  }
};

inline TenantUpdateOne Tenant::Update() {
  return TenantClient(config).UpdateOne(shared_from_this());
}

// Predicates over tenant rows.
namespace tenant {
#define ENT_FIELD TAVRO_DIR_PREDICATES
#include "pkg/ent/schema/tenant.def"
using ::tavro::ent::IDIn;
TAVRO_DIR_HAS_EDGE(Tenant, Domains, domains)
TAVRO_DIR_HAS_EDGE(Tenant, Users, users)
}  // namespace tenant

}  // namespace tavro::ent
