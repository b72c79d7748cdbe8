#include "pkg/ent/user/user.h"

#include <fmt/format.h>

namespace tavro::ent {

std::string User::String() const {
  std::string out = fmt::format(
      "User(id={}, email={}, username={}, password_hash=<sensitive>, full_name={}, active={}, "
      "storage_quota={}, storage_used={}, settings={}, ",
      ID.String(), Email, Username, FullName, Active, StorageQuota, StorageUsed,
      directory::FormatMap(Settings));
  if (LastLogin) out += "last_login=" + directory::FormatTime(*LastLogin);
  out += fmt::format(", created_at={}, updated_at={})", directory::FormatTime(CreatedAt),
                     directory::FormatTime(UpdatedAt));
  return out;
}

TenantQuery User::QueryTenant() { return QueryEdgeOf<TenantQuery>(shared_from_this(), "tenant"); }

UserQuery& UserQuery::WithTenant(std::function<void(TenantQuery&)> opts) {
  return WithEdge<TenantQuery>("tenant", &User::EdgesType::Tenant, std::move(opts));
}

TenantQuery UserQuery::QueryTenant() const { return QueryEdgeFrom<TenantQuery>(*this, "tenant"); }

TenantQuery UserClient::QueryTenant(const std::shared_ptr<User>& u) const {
  return QueryEdgeOf<TenantQuery>(u, "tenant");
}

TAVRO_DIR_RECORD_DEFINITIONS(User)

}  // namespace tavro::ent
