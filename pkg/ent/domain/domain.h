// Domain records (table domains) and their typed builders over the generic core.
//
//   auto d = client.Domain().Query().Where(domain::NameEQ("example.org")).WithTenant().Only(ctx);
//   (*d)->TenantOrErr() ...
//
// A domain belongs to exactly one tenant (the required edge "tenant", kept in the hidden
// column tenant_domains, read only when the query loads the tenant). DomainMutation has the
// named accessors of every field (SetName, Name, OldName, ResetName ...) and of the tenant
// edge (SetTenantID, TenantID, TenantIDs, ClearTenant, TenantCleared, ResetTenant).
#pragma once

#include "pkg/ent/tenant/tenant.h"

namespace tavro::ent {

class DomainUpdateOne;

struct Domain : std::enable_shared_from_this<Domain> {
#define ENT_DEF_FILE "pkg/ent/schema/domain.def"
#include "pkg/ent/gen/record.inc"

  // The loaded tenant: NotLoadedError when the query did not ask for it, NotFoundError
  // ("ent: tenant not found") when it was asked for and there is none.
  Result<std::shared_ptr<ent::Tenant>> TenantOrErr() const { return Edges.Tenant.OrErr("tenant"); }

  // One line: "Domain(id=..., name=..., active=..., is_primary=..., created_at=...)".
  std::string String() const;
  // As Tenant::Unwrap.
  std::shared_ptr<Domain> Unwrap();

  TenantQuery QueryTenant();
  DomainUpdateOne Update();
};

inline const TypeInfo& Domain::Info() { return schema::Domain(); }

class DomainMutation : public Mutation {
 public:
  using Mutation::Mutation;
  TAVRO_DIR_MUTATION_COMMON
#define ENT_FIELD TAVRO_DIR_MUTATION_FIELD
#include "pkg/ent/schema/domain.def"
  TAVRO_DIR_MUTATION_EDGE_ONE(Tenant, tenant)
};

class DomainQuery : public QueryT<Domain, DomainQuery> {
 public:
  using QueryT<Domain, DomainQuery>::QueryT;
  DomainQuery& WithTenant(std::function<void(TenantQuery&)> opts = nullptr);
  TenantQuery QueryTenant() const;
};

template <class Self, bool kIsUpdate>
class DomainSetters {
 public:
#define ENT_FIELD TAVRO_DIR_BUILDER_FIELD
#include "pkg/ent/schema/domain.def"
  TAVRO_DIR_BUILDER_EDGE_ONE(Tenant, tenant)
 private:
  Self& self_() { return static_cast<Self&>(*this); }
};

TAVRO_DIR_BUILDERS(Domain)

class DomainClient : public SubClient<Domain> {
 public:
  using SubClient<Domain>::SubClient;
  TenantQuery QueryTenant(const std::shared_ptr<Domain>& d) const;
};

inline DomainUpdateOne Domain::Update() {
  return DomainClient(config).UpdateOne(shared_from_this());
}

// Predicates over domain rows.
namespace domain {
#define ENT_FIELD TAVRO_DIR_PREDICATES
#include "pkg/ent/schema/domain.def"
using ::tavro::ent::IDIn;
TAVRO_DIR_HAS_EDGE(Domain, Tenant, tenant)
}  // namespace domain

}  // namespace tavro::ent
