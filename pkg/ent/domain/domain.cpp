#include "pkg/ent/domain/domain.h"

#include <fmt/format.h>

namespace tavro::ent {

std::string Domain::String() const {
  return fmt::format("Domain(id={}, name={}, active={}, is_primary={}, created_at={})", ID.String(),
                     Name, Active, IsPrimary, directory::FormatTime(CreatedAt));
}

std::shared_ptr<Domain> Domain::Unwrap() {
  config.driver = directory::UnwrapDriver(config, "Domain");
  return shared_from_this();
}

TenantQuery Domain::QueryTenant() { return QueryEdgeOf<TenantQuery>(shared_from_this(), "tenant"); }

DomainQuery& DomainQuery::WithTenant(std::function<void(TenantQuery&)> opts) {
  return WithEdge<TenantQuery>("tenant", &Domain::EdgesType::Tenant, std::move(opts));
}

TenantQuery DomainQuery::QueryTenant() const { return QueryEdgeFrom<TenantQuery>(*this, "tenant"); }

TenantQuery DomainClient::QueryTenant(const std::shared_ptr<Domain>& d) const {
  return QueryEdgeOf<TenantQuery>(d, "tenant");
}

namespace {
// Client::Mutate finds the record type once this file is linked (any use of its sub-client).
const bool kRegistered = (SubClient<Domain>::Register(), true);
}  // namespace

DomainClient Client::Domain() const {
  (void)kRegistered;
  return DomainClient(config_);
}

DomainClient Tx::Domain() const { return DomainClient(config_); }

}  // namespace tavro::ent
