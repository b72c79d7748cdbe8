#include "internal/mailboxtx/run_tx.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/ent/user/user.h"
#include "pkg/pg/conn.h"
#include "pkg/pg/param.h"
#include "pkg/sql/driver.h"

namespace tavro::mailboxtx {
namespace {

constexpr int kMaxRetries = 2;

// The server answered the COMMIT with an error of its own, so the transaction did not commit.
// Errors without a SQLSTATE come from the client side (connection lost, context ended) and
// the classes 08 (connection), 57 (operator intervention, e.g. a terminated backend), 58
// (system) and XX (internal) may have ended the session after the commit was made durable.
bool commitRefused(const Error& err) {
  std::string state = pg::SqlState(err);
  if (state.size() != 5) return false;
  std::string cls = state.substr(0, 2);
  return cls != "08" && cls != "57" && cls != "58" && cls != "XX";
}

// The users' rows as locked, into plan.locked_users when it is given.
Error keepLockedUsers(const pg::Rows& rows, const TxPlan& plan) {
  if (plan.locked_users == nullptr) return Error();
  plan.locked_users->clear();
  for (int i = 0; i < rows.RowCount(); i++) {
    auto id = rows.Id(i, 0);
    auto quota = rows.Int(i, 1);
    auto used = rows.Int(i, 2);
    if (!id || !quota || !used) return Error::New("unreadable user row");
    plan.locked_users->push_back(
        LockedUser{.id = *id, .storage_quota = *quota, .storage_used = *used});
  }
  return Error();
}

Error lockRows(const Context& ctx, const ent::Tx& tx, const TxPlan& plan) {
  const bool pg = tx.DialectName() == sql::kPostgres;
  std::vector<Uuid> users = plan.users;
  if (plan.user) users.push_back(*plan.user);
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  if (pg && !plan.mailboxes.empty() && !users.empty()) {
    // Both in one statement: the mailbox rows are locked (by the CTE, which the one-time
    // filter runs before the users are read) before the user rows.
    const std::vector<pg::Param> params{pg::Param::UuidArray(plan.mailboxes),
                                        pg::Param::UuidArray(users)};
    auto rows = tx.config().driver->Exec(ctx,
                                         R"(WITH "m" AS (SELECT "id" FROM "mailboxes"
             WHERE "id" = ANY($1) ORDER BY "id" FOR UPDATE)
         SELECT "id", "storage_quota", "storage_used" FROM "users"
         WHERE "id" = ANY($2) AND (SELECT count(*) FROM "m") >= 0 ORDER BY "id" FOR UPDATE)",
                                         params);
    if (!rows) return rows.error();
    return keepLockedUsers(*rows, plan);
  }
  if (!plan.mailboxes.empty()) {
    auto q = tx.Mailbox().Query().Where(ent::IDIn(plan.mailboxes)).Order(ent::Asc({"id"}));
    if (pg) q.ForUpdate();
    if (auto ids = q.IDs(ctx); !ids) return ids.error();
  }
  if (users.empty()) return Error();
  if (plan.locked_users == nullptr && users.size() == 1) {
    auto q = tx.User().Query().Where(ent::IDEQ(users[0]));
    if (pg) q.ForUpdate();
    if (auto ids = q.IDs(ctx); !ids) return ids.error();
    return Error();
  }
  const std::vector<pg::Param> params{pg::Param::UuidArray(users)};
  auto rows = tx.config().driver->Exec(ctx,
                                       R"(SELECT "id", "storage_quota", "storage_used" FROM "users"
         WHERE "id" = ANY($1) ORDER BY "id" FOR UPDATE)",
                                       params);
  if (!rows) return rows.error();
  return keepLockedUsers(*rows, plan);
}

// A short random pause before a retry, so two transactions that collided once do not start
// again in step.
Error pauseBeforeRetry(const Context& ctx, int attempt) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<int> ms(1, 5 * attempt);
  return ctx.Sleep(std::chrono::milliseconds(ms(rng)));
}

// One attempt. `retry` is set when the failure returned is worth another attempt.
Error attempt(const Context& ctx, const ent::Client& client, const TxPlan& plan,
              const std::function<Error(ent::Tx&)>& body, bool& retry) {
  retry = false;
  auto begun = client.Tx(ctx);
  if (!begun) {
    retry = IsRetryable(begun.error());
    return begun.error();
  }
  ent::Tx& tx = **begun;
  auto rollback = [&](Error cause) {
    if (Error e = tx.Rollback(); e && plan.on_rollback_error) plan.on_rollback_error(e);
    return cause;
  };
  if (Error e = plan.body_locks ? Error() : lockRows(ctx, tx, plan)) {
    retry = IsRetryable(e);
    return rollback(Wrap(e, "failed to lock rows"));
  }
  if (Error e = body(tx)) {
    retry = IsRetryable(e);
    return rollback(e);
  }
  if (Error e = ctx.Err()) return rollback(e);
  auto commit = [&tx] { return tx.Commit(); };
  Error committed;
  if (plan.order != nullptr) {
    committed = plan.order->Run(plan.mailboxes, commit, plan.after_commit);
  } else {
    committed = commit();
    if (!committed && plan.after_commit) plan.after_commit();
  }
  if (Error e = committed) {
    if (!commitRefused(e)) return Error::MakeWrapping<AmbiguousCommitError>(e);
    retry = IsRetryable(e);
    return Wrap(e, "failed to commit transaction");
  }
  return Error();
}

}  // namespace

Error CommitOrder::Run(const std::vector<Uuid>& mailboxes, const std::function<Error()>& commit,
                       const std::function<void()>& after) {
  std::vector<size_t> lanes;
  lanes.reserve(mailboxes.size());
  for (const Uuid& id : mailboxes) lanes.push_back(std::hash<Uuid>{}(id) % kLanes);
  std::sort(lanes.begin(), lanes.end());
  lanes.erase(std::unique(lanes.begin(), lanes.end()), lanes.end());
  std::vector<std::unique_lock<Mutex>> held;
  held.reserve(lanes.size());
  for (size_t lane : lanes) held.emplace_back(lanes_[lane]);
  Error e = commit();
  if (!e && after) after();
  return e;
}

bool IsRetryable(const Error& err) {
  std::string state = pg::SqlState(err);
  return state == "40P01" || state == "40001";
}

Error RunTx(const Context& ctx, const ent::Client& client, const TxPlan& plan,
            const std::function<Error(ent::Tx&)>& body) {
  for (int n = 0;; ++n) {
    bool retry = false;
    Error err = attempt(ctx, client, plan, body, retry);
    if (!err || !retry || n == kMaxRetries || ctx.Err()) return err;
    if (pauseBeforeRetry(ctx, n + 1)) return err;
  }
}

}  // namespace tavro::mailboxtx
