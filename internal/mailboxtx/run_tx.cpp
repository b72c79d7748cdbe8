#include "internal/mailboxtx/run_tx.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "internal/mailboxtx/message_reads.h"
#include "internal/mailboxtx/sql_names.h"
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

// How long the look at the status of a transaction whose COMMIT answer was lost may take.
constexpr auto kSettleTimeout = std::chrono::seconds(10);
// The pause between two looks while that transaction is still in progress on the server (its
// backend may not have seen yet that its client is gone).
constexpr auto kSettlePause = std::chrono::milliseconds(20);

// The users' rows as locked (id, quota, usage, then the transaction's identifier), into
// plan.locked_users when it is given.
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

// The statements of the lock step. Every one also reads the transaction's identifier, which
// the row locks make it take anyway.
struct LockSql {
  std::string mailboxes;            // $1 the mailbox ids
  std::string one_mailbox;          // $1 the one mailbox's id (OneElementText)
  std::string users;                // $1 the user ids
  std::string mailboxes_and_users;  // $1 the mailbox ids, $2 the user ids
  std::string xid;                  // nothing to lock
  std::string mailbox_and_owner;    // $1 one mailbox's id: its row, then its owner's
};

const LockSql& lockSql() {
  static const LockSql sql = [] {
    namespace mb = ent::mailbox;
    namespace us = ent::user;
    const std::string locked_mailboxes =
        fmt::format(R"(SELECT "{}" FROM "{}" WHERE "{}" = ANY($1) ORDER BY "{}" FOR UPDATE)",
                    mb::kFieldID, mb::kTable, mb::kFieldID, mb::kFieldID);
    const std::string users = fmt::format(
        R"(SELECT "{0}", "{1}", "{2}", pg_current_xact_id()::text FROM "{3}"
           WHERE "{0}" = ANY(${4}){5} ORDER BY "{0}" FOR UPDATE)",
        us::kFieldID, us::kFieldStorageQuota, us::kFieldStorageUsed, us::kTable, "{}", "{}");
    LockSql sql{
        .mailboxes =
            fmt::format(R"(SELECT pg_current_xact_id()::text, (SELECT count(*) FROM ({}) AS "m"))",
                        locked_mailboxes),
        .users = fmt::format(fmt::runtime(users), 1, ""),
        // The mailbox rows are locked by the CTE, which the one-time filter runs before the
        // users are read, so before the user rows.
        .mailboxes_and_users =
            fmt::format(R"(WITH "m" AS ({}) )", locked_mailboxes) +
            fmt::format(fmt::runtime(users), 2, R"( AND (SELECT count(*) FROM "m") >= 0)"),
        .xid = "SELECT pg_current_xact_id()::text",
        // The owner's lock reads the mailbox's CTE, which therefore runs (and locks) first.
        .mailbox_and_owner = fmt::format(
            R"(WITH "m" AS (SELECT "{0}", "{1}" FROM "{2}" WHERE "{0}" = $1 FOR UPDATE)
               SELECT pg_current_xact_id()::text, (SELECT count(*) FROM (
                 SELECT "{3}" FROM "{4}" WHERE "{3}" = (SELECT "{1}" FROM "m") FOR UPDATE) AS "u"))",
            mb::kFieldID, kMailboxOwner, mb::kTable, us::kFieldID, us::kTable),
    };
    sql.one_mailbox = OneElementText(sql.mailboxes, {{1, "uuid"}});
    return sql;
  }();
  return sql;
}

// Locks the rows of the plan and reads the transaction's identifier into xid (left empty
// under dialects other than PostgreSQL, which lock nothing either).
Error lockRows(const Context& ctx, const ent::Tx& tx, const TxPlan& plan, std::string& xid) {
  xid.clear();
  std::vector<Uuid> users = plan.users;
  if (plan.user) users.push_back(*plan.user);
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  if (tx.DialectName() != sql::kPostgres) {
    if (!plan.mailboxes.empty()) {
      auto q = tx.Mailbox().Query().Where(ent::IDIn(plan.mailboxes)).Order(ent::Asc({"id"}));
      if (auto ids = q.IDs(ctx); !ids) return ids.error();
    }
    if (users.empty()) return Error();
    auto q = tx.User().Query().Where(ent::IDIn(users)).Order(ent::Asc({"id"}));
    auto rows = q.All(ctx);
    if (!rows) return rows.error();
    if (plan.locked_users != nullptr) {
      plan.locked_users->clear();
      for (const auto& u : *rows) {
        plan.locked_users->push_back(LockedUser{
            .id = u->ID, .storage_quota = u->StorageQuota, .storage_used = u->StorageUsed});
      }
    }
    return Error();
  }
  const LockSql& sql = lockSql();
  const auto& driver = tx.config().driver;
  if (!users.empty()) {
    std::vector<pg::Param> params;
    if (!plan.mailboxes.empty()) params.push_back(pg::Param::UuidArray(plan.mailboxes));
    params.push_back(pg::Param::UuidArray(users));
    auto rows =
        driver->Exec(ctx, plan.mailboxes.empty() ? sql.users : sql.mailboxes_and_users, params);
    if (!rows) return rows.error();
    if (Error e = keepLockedUsers(*rows, plan)) return e;
    if (rows->RowCount() > 0) {
      xid = std::string(rows->Text(0, 3));
      return Error();
    }
  } else if (!plan.mailboxes.empty()) {
    const auto lock = LockMailboxesStatement(plan.mailboxes);
    auto rows = driver->Exec(ctx, lock.text, lock.args);
    if (!rows) return rows.error();
    xid = std::string(rows->Text(0, 0));
    return Error();
  }
  // Nothing was locked, or no user row exists: the identifier alone.
  auto rows = driver->Exec(ctx, sql.xid, {});
  if (!rows) return rows.error();
  xid = std::string(rows->Text(0, 0));
  return Error();
}

// Whether the transaction xid committed, read on a fresh context (the operation's own may be
// the one that ended) and the pool's next connection. While the server still has it in
// progress (its backend has not yet noticed that its connection is gone) the look is
// repeated. An error: it cannot be told.
Result<bool> committedXid(const ent::Client& client, const std::string& xid) {
  if (xid.empty()) return Fail(Error::New("no transaction identifier"));
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSettleTimeout);
  const std::vector<pg::Param> params{pg::Param::Text(xid)};
  for (;;) {
    auto rows = client.config().driver->Exec(ctx, "SELECT pg_xact_status($1::text::xid8)", params);
    if (!rows) {
      cancel();
      return Fail(rows.error());
    }
    const std::string status = rows->RowCount() == 1 && !rows->IsNull(0, 0)
                                   ? std::string(rows->Text(0, 0))
                                   : std::string();
    if (status == "committed") return true;
    if (status == "aborted") return false;
    if (status != "in progress") return Fail(Errorf("transaction status \"{}\"", status));
    if (Error e = ctx.Sleep(kSettlePause)) return Fail(e);
  }
}

// A short random pause before a retry, so two transactions that collided once do not start
// again in step.
Error pauseBeforeRetry(const Context& ctx, int attempt) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<int> ms(1, 5 * attempt);
  return ctx.Sleep(std::chrono::milliseconds(ms(rng)));
}

// One attempt. `retry` is set when the failure returned is worth another attempt; xid is the
// transaction's identifier (for a lost COMMIT answer); `unsettled` is set with a kCommitLost
// that a look at the transaction's status cannot settle.
TxResult attempt(const Context& ctx, const ent::Client& client, const TxPlan& plan,
                 const std::function<Error(ent::Tx&)>& body, bool& retry, std::string& xid,
                 bool& unsettled) {
  retry = false;
  unsettled = false;
  xid.clear();
  if (plan.record != nullptr) plan.record->Clear();
  if (plan.commit_step != nullptr) plan.commit_step->reset();
  auto begun = client.Tx(ctx);
  if (!begun) {
    retry = IsRetryable(begun.error());
    return {TxOutcome::kNotStarted, begun.error()};
  }
  ent::Tx& tx = **begun;
  auto rollback = [&](Error cause) {
    if (Error e = tx.Rollback(); e && plan.on_rollback_error) plan.on_rollback_error(e);
    return cause;
  };
  // A body that takes its own locks still needs the transaction's identifier: it reads it
  // itself into body_xid, or the runner does here.
  const bool xid_from_body = plan.body_locks && plan.body_xid != nullptr;
  if (xid_from_body) {
    plan.body_xid->clear();
  } else {
    static const TxPlan kNoLocks;
    if (Error e = lockRows(ctx, tx, plan.body_locks ? kNoLocks : plan, xid)) {
      retry = IsRetryable(e);
      return {TxOutcome::kNotStarted, rollback(Wrap(e, "failed to lock rows"))};
    }
  }
  if (Error e = body(tx)) {
    retry = IsRetryable(e);
    return {TxOutcome::kFailed, rollback(e)};
  }
  if (xid_from_body) xid = *plan.body_xid;
  if (Error e = ctx.Err()) return {TxOutcome::kFailed, rollback(e)};
  const CommitStep* step =
      plan.commit_step != nullptr && *plan.commit_step ? &**plan.commit_step : nullptr;
  bool step_failed = false;  // the step's statement failed: its COMMIT did not run
  bool step_unread = false;  // committed, and the step's rows are not what the body noted
  auto commit = [&]() -> Error {
    if (step == nullptr) return tx.Commit();
    bool reached_commit = false;
    auto rows = tx.ExecAndCommit(step->statement, reached_commit);
    if (!rows) {
      step_failed = !reached_commit;
      return rows.error();
    }
    Error e = step->check(*rows);
    step_unread = static_cast<bool>(e);
    return e;
  };
  Error committed;
  if (plan.order != nullptr) {
    committed = plan.order->Run(plan.mailboxes, commit, plan.record, plan.after_commit);
  } else {
    committed = commit();
    if (!committed && plan.after_commit) plan.after_commit();
  }
  if (Error e = committed) {
    if (step_failed) {
      retry = IsRetryable(e);
      return {TxOutcome::kFailed, rollback(Wrap(e, std::string(step->failure)))};
    }
    if (step_unread) {
      unsettled = true;
      return {TxOutcome::kCommitLost, Error::MakeWrapping<AmbiguousCommitError>(e)};
    }
    if (!commitRefused(e)) {
      return {TxOutcome::kCommitLost, Error::MakeWrapping<AmbiguousCommitError>(e)};
    }
    retry = IsRetryable(e);
    return {TxOutcome::kRefused, Wrap(e, "failed to commit transaction")};
  }
  return {};
}

// Settles a COMMIT whose answer was lost by the transaction's status; when it committed, the
// record and the after-commit step follow now, in the mailboxes' commit order as far as it still
// can be.
TxResult settle(const ent::Client& client, const TxPlan& plan, const std::string& xid,
                TxResult lost) {
  auto committed = committedXid(client, xid);
  if (!committed) return lost;
  if (!*committed) return {TxOutcome::kRefused, lost.error};
  if (plan.order != nullptr) {
    (void)plan.order->Run(plan.mailboxes, [] { return Error(); }, plan.record, plan.after_commit);
  } else if (plan.after_commit) {
    plan.after_commit();
  }
  return {};
}

}  // namespace

Error CommitOrder::Run(const std::vector<Uuid>& mailboxes, const std::function<Error()>& commit,
                       const CommitRecord* record, const std::function<void()>& after) {
  std::vector<size_t> lanes;
  lanes.reserve(mailboxes.size());
  for (const Uuid& id : mailboxes) lanes.push_back(std::hash<Uuid>{}(id) % kLanes);
  std::sort(lanes.begin(), lanes.end());
  lanes.erase(std::unique(lanes.begin(), lanes.end()), lanes.end());
  std::vector<std::unique_lock<Mutex>> held;
  held.reserve(lanes.size());
  for (size_t lane : lanes) held.emplace_back(lanes_[lane]);
  Error e = commit();
  if (e) return e;
  if (record != nullptr && !record->Empty()) {
    for (const Subscriber& s : subscribers_) s(*record);
  }
  if (after) after();
  return e;
}

sql::Statement LockMailboxesStatement(std::span<const Uuid> mailboxes) {
  if (mailboxes.size() == 1)
    return sql::Statement{lockSql().one_mailbox, {pg::Param::Id(mailboxes[0])}};
  return sql::Statement{lockSql().mailboxes, {pg::Param::UuidArray(mailboxes)}};
}

sql::Statement LockMailboxAndOwnerStatement(const Uuid& mailbox) {
  return sql::Statement{lockSql().mailbox_and_owner, {pg::Param::Id(mailbox)}};
}

CommitStep NothingWrittenStep() {
  return CommitStep{.statement = {"SET LOCAL synchronous_commit TO off", {}},
                    .failure = "failed to end the transaction",
                    .check = [](const pg::Rows&) { return Error(); }};
}

bool IsRetryable(const Error& err) {
  std::string state = pg::SqlState(err);
  return state == "40P01" || state == "40001";
}

TxResult RunTx(const Context& ctx, const ent::Client& client, const TxPlan& plan,
               const std::function<Error(ent::Tx&)>& body) {
  for (int n = 0;; ++n) {
    bool retry = false;
    bool unsettled = false;  // lost for good: nothing to settle
    std::string xid;
    TxResult r = attempt(ctx, client, plan, body, retry, xid, unsettled);
    if (r.outcome == TxOutcome::kCommitLost && !unsettled) {
      return settle(client, plan, xid, std::move(r));
    }
    if (r.committed() || !retry || n == kMaxRetries || ctx.Err()) return r;
    if (pauseBeforeRetry(ctx, n + 1)) return r;
  }
}

TxResult RunWordedTx(const Context& ctx, const ent::Client& client, const TxPlan& plan,
                     TxTexts texts, const std::function<Error(ent::Tx&)>& body) {
  bool body_ok = false;
  TxResult r = RunTx(ctx, client, plan, [&](ent::Tx& tx) -> Error {
    Error e = body(tx);
    body_ok = !e;
    return e;
  });
  if (r.committed()) return r;
  if (r.outcome == TxOutcome::kNotStarted) {
    r.error = Wrap(r.error, std::string(texts.start));
  } else if (body_ok) {
    r.error = Wrap(r.error, std::string(texts.commit));
  }
  return r;
}

}  // namespace tavro::mailboxtx
