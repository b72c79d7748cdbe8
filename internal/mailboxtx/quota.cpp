/*
 * Reads a user's quota columns, alone or together with one of the user's mailboxes looked up by
 * name, and answers whether more bytes would go over the limit. Both readers keep a failed read
 * apart from a missing user, which is an empty optional and not an error. QuotaExceeded builds on
 * ReadUserQuota and leaves the arithmetic to OverQuota.
 */
#include "internal/mailboxtx/quota.h"

#include <fmt/format.h>

#include <vector>

#include "pkg/ent/client.h"
#include "pkg/ent/mailbox/mailbox.h"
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

Result<std::optional<OwnMailboxQuota>> ReadOwnMailboxAndQuota(const Context& ctx,
                                                              const ent::Client& client,
                                                              const Uuid& user_id,
                                                              const std::string& name) {
  static const std::string kRead = [] {
    namespace u = ent::user;
    namespace b = ent::mailbox;
    // The name is tested in the join condition, not in WHERE, so a user without such a mailbox
    // still yields a row, with a null mailbox id. In WHERE the test would drop that row, and the
    // caller would take the user for missing.
    return fmt::format(
        R"(SELECT b."{}", u."{}", u."{}" FROM "{}" u
           LEFT JOIN "{}" b ON b."user_mailboxes" = u."{}" AND b."{}" = $2
           WHERE u."{}" = $1 LIMIT 1)",
        b::kFieldID, u::kFieldStorageQuota, u::kFieldStorageUsed, u::kTable, b::kTable, u::kFieldID,
        b::kFieldName, u::kFieldID);
  }();
  const std::vector<pg::Param> params{pg::Param::Id(user_id), pg::Param::Text(name)};
  auto rows = client.config().driver->Exec(ctx, kRead, params);
  if (!rows) return Fail(rows.error());
  if (rows->RowCount() == 0) return std::optional<OwnMailboxQuota>();
  OwnMailboxQuota out;
  // A null id means the user exists but has no mailbox of that name; out.mailbox then stays empty
  // while the quota is still filled in.
  if (!rows->IsNull(0, 0)) {
    auto id = rows->Id(0, 0);
    if (!id) return Fail(id.error());
    out.mailbox = *id;
  }
  auto quota = rows->Int(0, 1);
  if (!quota) return Fail(quota.error());
  auto used = rows->Int(0, 2);
  if (!used) return Fail(used.error());
  out.quota = UserQuota{.quota = *quota, .used = *used};
  return std::optional<OwnMailboxQuota>(out);
}

Result<bool> QuotaExceeded(const Context& ctx, const ent::Client& client, const Uuid& user_id,
                           int64_t add_bytes) {
  auto row = ReadUserQuota(ctx, client, user_id);
  if (!row) return Fail(Wrap(row.error(), "failed to query user"));
  // Here a missing user becomes an error, since a plain bool could not tell it from a user within
  // quota.
  if (!*row) return Fail(Error::New("user not found"));
  return OverQuota((*row)->quota, (*row)->used, add_bytes);
}

}  // namespace tavro::mailboxtx
