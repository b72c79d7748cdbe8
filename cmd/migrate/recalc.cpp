#include <vector>

#include "cmd/migrate/commands.h"
#include "cmd/migrate/setup.h"

namespace tavro::migratetool {

using utils::Err;
using utils::F;

namespace {

struct UserRow {
  Uuid id;
  std::string email;
  int64_t storage_used = 0;
};

Result<std::vector<UserRow>> listUsers(const Context& ctx, sql::Driver& drv) {
  auto rows = drv.Exec(ctx, R"(SELECT "id", "email", "storage_used" FROM "users")", {});
  if (!rows) return Fail(rows.error());
  std::vector<UserRow> users;
  users.reserve(rows->RowCount());
  for (int i = 0; i < rows->RowCount(); i++) {
    auto id = rows->Id(i, 0);
    if (!id) return Fail(id.error());
    auto used = rows->Int(i, 2);
    if (!used) return Fail(used.error());
    users.push_back({*id, std::string(rows->Text(i, 1)), *used});
  }
  return users;
}

constexpr std::string_view kSumSQL =
    R"(SELECT SUM("size")::bigint AS "sum" FROM "messages" WHERE "mailbox_messages" IN )"
    R"((SELECT "id" FROM "mailboxes" WHERE "user_mailboxes" IN )"
    R"((SELECT "id" FROM "users" WHERE "id" = $1)))";

// The sum of the user's message sizes (0 without messages), read through exec.
template <class Exec>
Result<int64_t> sumSizes(Exec&& exec, const Uuid& user) {
  std::vector<pg::Param> params = {pg::Param::Id(user)};
  auto rows = exec(kSumSQL, params);
  if (!rows) return Fail(rows.error());
  if (rows->RowCount() == 0 || rows->IsNull(0, 0)) return int64_t{0};
  return rows->Int(0, 0);
}

// One user's sum and write in one transaction (rolled back when the transaction is dropped
// without a commit). The row lock on the user comes first, so
// the sum is read after every delivery that changed the user's count has committed, and a
// later delivery's increment waits until the new value is written.
struct Outcome {
  Error aggregate_error;
  Error update_error;
  int64_t stored = 0;
  int64_t sum = 0;
};

Outcome writeUser(const Context& ctx, sql::Driver& drv, const UserRow& user) {
  Outcome out;
  out.stored = user.storage_used;
  auto tx = drv.BeginTx(ctx);
  if (!tx) {
    out.aggregate_error = tx.error();
    return out;
  }
  std::vector<pg::Param> id = {pg::Param::Id(user.id)};
  auto locked =
      (*tx)->Exec(ctx, R"(SELECT "storage_used" FROM "users" WHERE "id" = $1 FOR UPDATE)", id);
  if (!locked) {
    out.aggregate_error = locked.error();
    return out;
  }
  if (locked->RowCount() == 1) {
    if (auto v = locked->Int(0, 0)) out.stored = *v;
  }
  auto exec = [&](std::string_view sql, std::span<const pg::Param> params) {
    return (*tx)->Exec(ctx, sql, params);
  };
  auto sum = sumSizes(exec, user.id);
  if (!sum) {
    out.aggregate_error = sum.error();
    return out;
  }
  out.sum = *sum;
  std::vector<pg::Param> params = {pg::Param::Int(*sum), pg::Param::Time(Now()),
                                   pg::Param::Id(user.id)};
  auto updated = (*tx)->Exec(
      ctx, R"(UPDATE "users" SET "storage_used" = $1, "updated_at" = $2 WHERE "id" = $3)", params);
  if (!updated) {
    out.update_error = updated.error();
  } else if (updated->Affected() != 1) {
    out.update_error = Error::New("user not found");
  } else {
    out.update_error = (*tx)->Commit();
  }
  return out;
}

}  // namespace

Result<RecalcSummary> RecalcStorage(const Context& ctx, Database& db, utils::Logger& logger,
                                    bool dry_run) {
  auto users = listUsers(ctx, db.driver());
  if (!users) return Fail(users.error());
  logger.Info("Users to process", {F("count", users->size())});
  RecalcSummary summary;
  for (const UserRow& user : *users) {
    Outcome out;
    if (dry_run) {
      out.stored = user.storage_used;
      auto exec = [&](std::string_view sql, std::span<const pg::Param> params) {
        return db.driver().Exec(ctx, sql, params);
      };
      auto sum = sumSizes(exec, user.id);
      if (sum) {
        out.sum = *sum;
      } else {
        out.aggregate_error = sum.error();
      }
    } else {
      out = writeUser(ctx, db.driver(), user);
    }
    if (out.aggregate_error) {
      logger.Error("Failed to aggregate message sizes, skipping user",
                   {Err(out.aggregate_error), F("user", user.email)});
      continue;
    }
    logger.Debug("User storage reconcile",
                 {F("user", user.email), F("storage_used", out.stored), F("computed", out.sum)});
    if (out.update_error) {
      logger.Error("Failed to update StorageUsed, skipping user",
                   {Err(out.update_error), F("user", user.email)});
      continue;
    }
    summary.users_processed++;
    summary.total_bytes += out.sum;
  }
  return summary;
}

}  // namespace tavro::migratetool
