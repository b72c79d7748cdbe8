// The quota test of the store paths and the QUOTA commands of the session.
#include "internal/imap/quota.h"

#include "internal/imap/sql_exec.h"
#include "pkg/ent/client.h"

namespace tavro::imap {

Result<bool> QuotaExceeded(const Context& ctx, const ent::Client& client, const Uuid& user_id,
                           int64_t add_bytes) {
  auto rows = ExecSQL(ctx, client,
                      R"(SELECT "storage_quota", "storage_used" FROM "users" WHERE "id" = $1)",
                      {pg::Param::Id(user_id)});
  if (!rows) return Fail(Wrap(rows.error(), "failed to query user"));
  if (rows->RowCount() == 0) return Fail(Error::New("user not found"));
  auto quota = rows->Int(0, 0);
  if (!quota) return Fail(Wrap(quota.error(), "failed to query user"));
  auto used = rows->Int(0, 1);
  if (!used) return Fail(Wrap(used.error(), "failed to query user"));
  return OverQuota(*quota, *used, add_bytes);
}

}  // namespace tavro::imap
