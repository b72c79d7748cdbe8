#include "pkg/ent/domain/domain.h"

#include <fmt/format.h>

namespace tavro::ent {

std::string Domain::String() const {
  return fmt::format("Domain(id={}, name={}, active={}, is_primary={}, created_at={})", ID.String(),
                     Name, Active, IsPrimary, directory::FormatTime(CreatedAt));
}

TenantQuery Domain::QueryTenant() { return QueryEdgeOf<TenantQuery>(shared_from_this(), "tenant"); }

DomainQuery& DomainQuery::WithTenant(std::function<void(TenantQuery&)> opts) {
  return WithEdge<TenantQuery>("tenant", &Domain::EdgesType::Tenant, std::move(opts));
}

TenantQuery DomainQuery::QueryTenant() const { return QueryEdgeFrom<TenantQuery>(*this, "tenant"); }

TenantQuery DomainClient::QueryTenant(const std::shared_ptr<Domain>& d) const {
  return QueryEdgeOf<TenantQuery>(d, "tenant");
}

TAVRO_DIR_RECORD_DEFINITIONS(Domain)

}  // namespace tavro::ent
