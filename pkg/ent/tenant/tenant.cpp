#include "pkg/ent/tenant/tenant.h"

#include <fmt/format.h>

#include "pkg/ent/domain/domain.h"
#include "pkg/ent/user/user.h"

namespace tavro::ent {

std::string Tenant::String() const {
  return fmt::format(
      "Tenant(id={}, name={}, settings={}, active={}, storage_quota={}, storage_used={}, "
      "created_at={}, updated_at={})",
      ID.String(), Name, directory::FormatMap(Settings), Active, StorageQuota, StorageUsed,
      directory::FormatTime(CreatedAt), directory::FormatTime(UpdatedAt));
}

DomainQuery Tenant::QueryDomains() {
  return QueryEdgeOf<DomainQuery>(shared_from_this(), "domains");
}
UserQuery Tenant::QueryUsers() { return QueryEdgeOf<UserQuery>(shared_from_this(), "users"); }

TenantQuery& TenantQuery::WithDomains(std::function<void(DomainQuery&)> opts) {
  return WithEdge<DomainQuery>("domains", &Tenant::EdgesType::Domains, std::move(opts));
}
TenantQuery& TenantQuery::WithUsers(std::function<void(UserQuery&)> opts) {
  return WithEdge<UserQuery>("users", &Tenant::EdgesType::Users, std::move(opts));
}

DomainQuery TenantQuery::QueryDomains() const {
  return QueryEdgeFrom<DomainQuery>(*this, "domains");
}
UserQuery TenantQuery::QueryUsers() const { return QueryEdgeFrom<UserQuery>(*this, "users"); }

DomainQuery TenantClient::QueryDomains(const std::shared_ptr<Tenant>& t) const {
  return QueryEdgeOf<DomainQuery>(t, "domains");
}
UserQuery TenantClient::QueryUsers(const std::shared_ptr<Tenant>& t) const {
  return QueryEdgeOf<UserQuery>(t, "users");
}

TAVRO_DIR_RECORD_DEFINITIONS(Tenant)

}  // namespace tavro::ent
