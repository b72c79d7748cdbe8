#include "internal/mailboxtx/quota.h"

#include <fmt/format.h>

#include <vector>

#include "pkg/ent/client.h"
#include "pkg/ent/user/user.h"
#include "pkg/pg/param.h"

namespace tavro::mailboxtx {

Result<std::optional<UserQuota>> ReadUserQuota(const Context& ctx, const ent::Client& client,
                                               const Uuid& user_id) {
  static const std::string kRead = [] {
    namespace u = ent::user;
    return fmt::format(R"(SELECT "{}", "{}" FROM "{}" WHERE "{}" = $1)", u::kFieldStorageQuota,
                       u::kFieldStorageUsed, u::kTable, u::kFieldID);
  }();
  const std::vector<pg::Param> params{pg::Param::Id(user_id)};
  auto rows = client.config().driver->Exec(ctx, kRead, params);
  if (!rows) return Fail(rows.error());
  if (rows->RowCount() == 0) return std::optional<UserQuota>();
  auto quota = rows->Int(0, 0);
  if (!quota) return Fail(quota.error());
  auto used = rows->Int(0, 1);
  if (!used) return Fail(used.error());
  return std::optional<UserQuota>(UserQuota{.quota = *quota, .used = *used});
}

Result<bool> QuotaExceeded(const Context& ctx, const ent::Client& client, const Uuid& user_id,
                           int64_t add_bytes) {
  auto row = ReadUserQuota(ctx, client, user_id);
  if (!row) return Fail(Wrap(row.error(), "failed to query user"));
  if (!*row) return Fail(Error::New("user not found"));
  return OverQuota((*row)->quota, (*row)->used, add_bytes);
}

}  // namespace tavro::mailboxtx
