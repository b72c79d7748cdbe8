#include <vector>

#include "cmd/migrate/commands.h"
#include "cmd/migrate/setup.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/ent/message/message.h"
#include "pkg/ent/user/user.h"

namespace tavro::migratetool {

using utils::Err;
using utils::F;

namespace {

// The sum of `size` over the messages of every mailbox the user owns (0 without any),
// read through `client` (a transaction's client or the database's).
template <class C>
Result<int64_t> sumSizes(const Context& ctx, const C& client, const Uuid& user) {
  return client.Message()
      .Query()
      .Where(ent::message::HasMailboxWith(ent::mailbox::HasUserWith(ent::user::IDEQ(user))))
      .Aggregate(ent::Sum("size"))
      .Int(ctx);
}

struct Outcome {
  Error aggregate_error;  // the sum could not be read
  Error update_error;     // the user could not be locked or written
  int64_t stored = 0;
  int64_t sum = 0;
};

// One user's sum and write in one transaction, rolled back unless it commits. The row
// lock on the user comes first, so the sum is read after every delivery that changed the
// user's count has committed, and a later delivery's increment waits until the new value
// is written.
template <class Debug>
Outcome writeUser(const Context& ctx, Database& db, const ent::User& user, Debug debug) {
  Outcome out;
  auto tx = db.client().Tx(ctx);
  if (!tx) {
    out.update_error = tx.error();
    return out;
  }
  auto locked = (*tx)->User().Query().Where(ent::IDEQ(user.ID)).ForUpdate().Only(ctx);
  if (!locked) {
    out.update_error = locked.error();
    (*tx)->Rollback().ok();
    return out;
  }
  out.stored = (*locked)->StorageUsed;
  auto sum = sumSizes(ctx, **tx, user.ID);
  if (!sum) {
    out.aggregate_error = sum.error();
    (*tx)->Rollback().ok();
    return out;
  }
  out.sum = *sum;
  debug(out);
  auto saved = (*tx)->User().UpdateOneID(user.ID).SetStorageUsed(*sum).Save(ctx);
  out.update_error = saved ? (*tx)->Commit() : saved.error();
  if (out.update_error) (*tx)->Rollback().ok();
  return out;
}

}  // namespace

Result<RecalcSummary> RecalcStorage(const Context& ctx, Database& db, utils::Logger& logger,
                                    bool dry_run) {
  auto users = db.client().User().Query().All(ctx);
  if (!users) return Fail(users.error());
  logger.Info("Users to process", {F("count", users->size())});
  RecalcSummary summary;
  for (const auto& user : *users) {
    auto debug = [&](const Outcome& o) {
      logger.Debug("User storage reconcile",
                   {F("user", user->Email), F("storage_used", o.stored), F("computed", o.sum)});
    };
    Outcome out;
    if (dry_run) {
      out.stored = user->StorageUsed;
      auto sum = sumSizes(ctx, db.client(), user->ID);
      if (sum) {
        out.sum = *sum;
        debug(out);
      } else {
        out.aggregate_error = sum.error();
      }
    } else {
      out = writeUser(ctx, db, *user, debug);
    }
    if (out.aggregate_error) {
      logger.Error("Failed to aggregate message sizes, skipping user",
                   {Err(out.aggregate_error), F("user", user->Email)});
      continue;
    }
    if (out.update_error) {
      logger.Error("Failed to update StorageUsed, skipping user",
                   {Err(out.update_error), F("user", user->Email)});
      continue;
    }
    summary.users_processed++;
    summary.total_bytes += out.sum;
  }
  return summary;
}

}  // namespace tavro::migratetool
