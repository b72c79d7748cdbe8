// The shared transaction helper against a real database.
#include "internal/mailboxtx/run_tx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/mailboxtx/mailboxtx.h"
#include "internal/mailboxtx/message_ops.h"
#include "pkg/ent/mailbox/test_fixture.h"

namespace tavro::mailboxtx {
namespace {

class RunTxTest : public ent::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    owner_ = user("u@example.org");
    a_ = mailbox(owner_, "INBOX")->ID;
    b_ = mailbox(owner_, "Archive")->ID;
  }
  int64_t modseq(const Uuid& id) {
    return count("SELECT highest_modseq FROM mailboxes WHERE id = '" + id.String() + "'");
  }
  // Runs one statement inside the transaction.
  static Result<pg::Rows> exec(const ent::Tx& tx, const Context& ctx, std::string_view sql) {
    return tx.config().driver->Exec(ctx, sql, {});
  }
  // Makes the running statement fail on the server with the given SQLSTATE.
  static Error raise(const ent::Tx& tx, const Context& ctx, const std::string& state) {
    auto r = exec(tx, ctx,
                  "DO $$ BEGIN RAISE EXCEPTION 'injected' USING ERRCODE = '" + state + "'; END $$");
    return r ? Error::New("statement did not fail") : r.error();
  }

  // Whether another connection finds the rows of `where` ("mailboxes WHERE ...") locked.
  bool isLocked(const std::string& where) {
    try {
      db_->Exec("SELECT id FROM " + where + " FOR UPDATE NOWAIT");
      return false;
    } catch (const std::exception&) {
      return true;
    }
  }

  Uuid owner_, a_, b_;
};

TEST_F(RunTxTest, RetriesOnlyDeadlocksAndSerializationFailuresAtMostTwice) {
  struct Case {
    std::string state;   // SQLSTATE the body fails with
    int failing_runs;    // how many runs fail with it
    int want_runs;       // body runs in all
    bool want_ok;        // RunTx succeeds
    int64_t want_bumps;  // committed modseq bumps
  };
  const Case cases[] = {
      {"40001", 1, 2, true, 1},  {"40P01", 2, 3, true, 1},  {"40P01", 3, 3, false, 0},
      {"40001", 9, 3, false, 0}, {"23505", 1, 1, false, 0}, {"P0001", 1, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " x" + std::to_string(c.failing_runs));
    const int64_t before = modseq(a_);
    int runs = 0;
    Error err = RunTx(ctx_, *client_, {.mailboxes = {a_}}, [&](ent::Tx& tx) -> Error {
                  ++runs;
                  // A write first: a failed run must leave nothing of it.
                  if (auto m = BumpModseq(ctx_, tx, a_); !m) return m.error();
                  if (runs <= c.failing_runs) return Wrap(raise(tx, ctx_, c.state), "body step");
                  return Error();
                }).error;
    EXPECT_EQ(runs, c.want_runs);
    EXPECT_EQ(err.ok(), c.want_ok) << err.Message();
    if (!c.want_ok) {
      // The body's own error comes back unchanged.
      EXPECT_EQ(pg::SqlState(err), c.state);
      EXPECT_TRUE(err.Message().starts_with("body step: ")) << err.Message();
      EXPECT_FALSE(err.Is<AmbiguousCommitError>());
    }
    EXPECT_EQ(modseq(a_) - before, c.want_bumps);
  }
}

TEST_F(RunTxTest, LocksTheMailboxRowsAndThenTheUserRowBeforeTheBody) {
  const Uuid missing = Uuid::NewV4();
  Error err =
      RunTx(ctx_, *client_, {.mailboxes = {b_, missing, a_, b_}, .user = owner_},
            [&](ent::Tx&) -> Error {
              for (const std::string& row : {"mailboxes WHERE id = '" + a_.String() + "'",
                                             "mailboxes WHERE id = '" + b_.String() + "'",
                                             "users WHERE id = '" + owner_.String() + "'"}) {
                EXPECT_TRUE(isLocked(row)) << row;
              }
              return Error();
            })
          .error;
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(isLocked("mailboxes"));
  EXPECT_FALSE(isLocked("users"));
}

// A plan whose body takes the locks locks nothing before it: the rows are free until the
// body's reservation, which then holds the mailbox and its owner until the end.
TEST_F(RunTxTest, BodyThatLocksFindsTheRowsFreeUntilItsReservation) {
  const std::vector<std::string> rows = {"mailboxes WHERE id = '" + a_.String() + "'",
                                         "users WHERE id = '" + owner_.String() + "'"};
  Error err = RunTx(ctx_, *client_, {.mailboxes = {a_}, .user = owner_, .body_locks = true},
                    [&](ent::Tx& tx) -> Error {
                      for (const std::string& row : rows) {
                        EXPECT_FALSE(isLocked(row)) << row;
                      }
                      auto slot = ReserveSlot(ctx_, tx, a_, 1, 1, 0, 10);
                      if (!slot) return slot.error();
                      for (const std::string& row : rows) {
                        EXPECT_TRUE(isLocked(row)) << row;
                      }
                      return Error();
                    })
                  .error;
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(isLocked("mailboxes"));
}

// Several owners: every user row is locked by the one statement, which also hands the body
// each row's quota and usage (a duplicate named once, a missing row left out).
TEST_F(RunTxTest, LocksEveryOwnerAndReadsTheirQuotaFigures) {
  const Uuid other = user("v@example.org");
  db_->Exec("UPDATE users SET storage_quota = 900, storage_used = 40 WHERE id = '" +
            other.String() + "'");
  std::vector<LockedUser> locked;
  Error err = RunTx(ctx_, *client_,
                    {.users = {other, owner_, Uuid::NewV4(), other}, .locked_users = &locked},
                    [&](ent::Tx&) -> Error {
                      for (const Uuid& u : {owner_, other}) {
                        EXPECT_TRUE(isLocked("users WHERE id = '" + u.String() + "'"));
                      }
                      return Error();
                    })
                  .error;
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(locked.size(), 2u);
  EXPECT_LT(locked[0].id, locked[1].id);
  const LockedUser& v = locked[0].id == other ? locked[0] : locked[1];
  EXPECT_EQ(v.storage_quota, 900);
  EXPECT_EQ(v.storage_used, 40);
}

// Each transaction names the two mailboxes in its own order and runs its steps in that
// order (no user row lock up front, which alone would serialise them); the helper's fixed
// lock order keeps them from deadlocking, so every one commits and the counters add up.
TEST_F(RunTxTest, TransactionsNamingMailboxesInAnyOrderAllCommit) {
  constexpr int kThreads = 6, kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand rng(t);
      for (int i = 0; i < kRounds; ++i) {
        std::vector<Uuid> order = {a_, b_};
        if (rng() % 2) std::swap(order[0], order[1]);
        Error err = RunTx(ctx_, *client_, {.mailboxes = order}, [&](ent::Tx& tx) -> Error {
                      for (const Uuid& id : order) {
                        auto s = ReserveSlot(ctx_, tx, id, 1, 1, 0, 1);
                        if (!s) return s.error();
                      }
                      return Error();
                    }).error;
        if (err) {
          ADD_FAILURE() << err.Message();
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const int64_t n = kThreads * kRounds;
  EXPECT_EQ(count("SELECT min(uid_next) FROM mailboxes"), n + 1);
  EXPECT_EQ(count("SELECT max(messages_count) FROM mailboxes"), n);
  EXPECT_EQ(count("SELECT storage_used FROM users"), 2 * n);
}

TEST_F(RunTxTest, ContextEndedBeforeCommitRollsBack) {
  auto [ctx, cancel] = WithCancel(ctx_);
  const int64_t before = modseq(a_);
  Error err = RunTx(ctx, *client_, {.mailboxes = {a_}}, [&](ent::Tx& tx) -> Error {
                if (auto m = BumpModseq(ctx, tx, a_); !m) return m.error();
                cancel();
                return Error();
              }).error;
  EXPECT_TRUE(err.Is<CanceledError>()) << err.Message();
  EXPECT_FALSE(err.Is<AmbiguousCommitError>());
  EXPECT_EQ(modseq(a_), before);
}

// A COMMIT whose answer is lost is settled by the transaction's status on a fresh context:
// a connection that died before its COMMIT was rolled back; a COMMIT that went through but
// whose answer never came is a commit, and what follows a commit runs for it (once). The same
// when the body took the locks and read the transaction's identifier in its reservation.
TEST_F(RunTxTest, CommitWithALostAnswerIsSettledByTheTransactionsStatus) {
  struct Case {
    const char* name;
    bool commit_happens;  // the COMMIT reaches the server before the answer is lost
    bool body_locks;      // the body's reservation locks and reads the identifier
    TxOutcome want;       // the settled outcome
    int64_t want_bumps;   // committed modseq bumps
    int want_after;       // runs of the after-commit step
  };
  const Case cases[] = {
      {"connection gone before COMMIT", false, false, TxOutcome::kRefused, 0, 0},
      {"answer lost after COMMIT", true, false, TxOutcome::kCommitted, 1, 1},
      {"body locks, connection gone before COMMIT", false, true, TxOutcome::kRefused, 0, 0},
      {"body locks, answer lost after COMMIT", true, true, TxOutcome::kCommitted, 1, 1},
  };
  CommitOrder order;
  // The records the order's subscriber was given: one per commit, also a settled one.
  std::vector<int64_t> told;
  order.Subscribe([&](const CommitRecord& r) {
    for (const MailboxChange& c : r.mailboxes) told.push_back(c.flags_modseq);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = modseq(a_);
    int runs = 0, after = 0;
    told.clear();
    CommitRecord record;
    std::string xid;
    TxResult r =
        RunTx(ctx_, *client_,
              {.mailboxes = {a_},
               .record = &record,
               .after_commit = [&] { ++after; },
               .order = &order,
               .body_locks = c.body_locks,
               .body_xid = &xid},
              [&](ent::Tx& tx) -> Error {
                ++runs;
                int64_t m = 0;
                if (c.body_locks) {
                  auto slot = ReserveSlot(ctx_, tx, a_, 0, 0, 0, 0);
                  if (!slot) return slot.error();
                  xid = slot->Xid;
                  m = slot->Modseq;
                } else {
                  auto bumped = BumpModseq(ctx_, tx, a_);
                  if (!bumped) return bumped.error();
                  m = *bumped;
                }
                RecordFlagChanges(record, a_, 1, m, {{.uid = 1, .flags = {"\\Seen"}}});
                auto pid = exec(tx, ctx_, "SELECT pg_backend_pid()");
                if (!pid) return pid.error();
                const std::string backend(pid->Text(0, 0));
                const bool happens = c.commit_happens;
                tx.OnCommit([backend, happens](ent::Committer next) -> ent::Committer {
                  return [backend, happens, next = std::move(next)](const Context& cc, ent::Tx& t) {
                    if (happens) {
                      if (Error e = next(cc, t)) return e;
                      return Error::New("connection reset while reading the reply");
                    }
                    db_->Exec("SELECT pg_terminate_backend(" + backend + ", 10000)");
                    return next(cc, t);
                  };
                });
                return Error();
              });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(r.outcome, c.want) << r.error.Message();
    if (c.want == TxOutcome::kCommitted) {
      EXPECT_FALSE(r.error) << r.error.Message();
    } else {
      ASSERT_TRUE(r.error.Is<AmbiguousCommitError>()) << r.error.Message();
      EXPECT_TRUE(r.error.Message().starts_with("commit outcome unknown: ")) << r.error.Message();
    }
    EXPECT_EQ(modseq(a_) - before, c.want_bumps);
    EXPECT_EQ(after, c.want_after);
    EXPECT_EQ(told, c.want_after == 1 ? std::vector<int64_t>{modseq(a_)} : std::vector<int64_t>{});
    // The pool hands out working connections afterwards.
    EXPECT_TRUE(
        RunTx(ctx_, *client_, {.mailboxes = {a_}}, [](ent::Tx&) { return Error(); }).committed());
  }
}

// A last statement sent with the COMMIT: its failure is the body's (rolled back, retried when
// the database chose it as a victim), a COMMIT refused after it writes nothing, a check that
// finds other rows than the body noted keeps the record from the subscribers, and a COMMIT
// whose answer was lost is settled by the body's notes as any other.
TEST_F(RunTxTest, LastStatementGoesWithTheCommit) {
  struct Case {
    const char* name;
    const char* statement;  // the step; $1 the mailbox
    int failing_runs;       // runs whose step fails with a deadlock first
    bool check_differs;     // the check finds another modseq than noted
    bool answer_lost;       // the COMMIT goes through and its answer is lost
    TxOutcome want;
    int want_runs;
    int64_t want_bumps;
    bool want_told;  // the subscriber got the record
  };
  const std::string bump =
      "UPDATE mailboxes SET highest_modseq = highest_modseq + 1 WHERE id = $1 "
      "RETURNING highest_modseq";
  const std::string deferred =
      "WITH b AS (UPDATE mailboxes SET highest_modseq = highest_modseq + 1 WHERE id = $1 "
      "RETURNING highest_modseq), i AS (INSERT INTO t SELECT 1 FROM b) SELECT * FROM b";
  const Case cases[] = {
      {"committed", bump.c_str(), 0, false, false, TxOutcome::kCommitted, 1, 2, true},
      {"fails", "SELECT 1 / (0 * length($1::text))", 0, false, false, TxOutcome::kFailed, 1, 0,
       false},
      {"deadlock once", bump.c_str(), 1, false, false, TxOutcome::kCommitted, 2, 2, true},
      {"refused at COMMIT", deferred.c_str(), 0, false, false, TxOutcome::kRefused, 1, 0, false},
      {"other rows", bump.c_str(), 0, true, false, TxOutcome::kCommitLost, 1, 2, false},
      {"answer lost", bump.c_str(), 0, false, true, TxOutcome::kCommitted, 1, 2, true},
  };
  CommitOrder order;
  int told = 0;
  order.Subscribe([&](const CommitRecord&) { ++told; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = modseq(a_);
    int runs = 0, after = 0;
    told = 0;
    CommitRecord record;
    std::optional<CommitStep> last;
    TxResult r = RunTx(
        ctx_, *client_,
        {.mailboxes = {a_},
         .record = &record,
         .after_commit = [&] { ++after; },
         .order = &order,
         .commit_step = &last},
        [&](ent::Tx& tx) -> Error {
          ++runs;
          for (const char* setup :
               {"CREATE TEMP TABLE t (x int UNIQUE DEFERRABLE INITIALLY DEFERRED) ON COMMIT DROP",
                "INSERT INTO t VALUES (1)"}) {
            if (auto made = exec(tx, ctx_, setup); !made) return made.error();
          }
          // A write of the body's own, which a failure of the step must undo with it.
          auto bumped = BumpModseq(ctx_, tx, a_);
          if (!bumped) return bumped.error();
          const int64_t want = *bumped + (c.check_differs ? 2 : 1);
          RecordFlagChanges(record, a_, 1, want, {{.uid = 1, .flags = {"\\Seen"}}});
          const std::string text = runs <= c.failing_runs
                                       ? "DO $$ BEGIN RAISE EXCEPTION 'victim' USING ERRCODE = "
                                         "'40P01'; END $$"
                                       : c.statement;
          last = CommitStep{.statement = {text, runs <= c.failing_runs
                                                    ? std::vector<pg::Param>{}
                                                    : std::vector<pg::Param>{pg::Param::Id(a_)}},
                            .failure = "last step",
                            .check = [want](const pg::Rows& rows) -> Error {
                              auto m = rows.Int(0, 0);
                              if (!m) return m.error();
                              return *m == want ? Error() : Error::New("not the noted modseq");
                            }};
          if (c.answer_lost) {
            tx.OnCommit([](ent::Committer next) -> ent::Committer {
              return [next = std::move(next)](const Context& cc, ent::Tx& t) {
                if (Error e = next(cc, t)) return e;
                return Error::New("connection reset while reading the reply");
              };
            });
          }
          return Error();
        });
    EXPECT_EQ(r.outcome, c.want) << r.error.Message();
    EXPECT_EQ(runs, c.want_runs);
    EXPECT_EQ(modseq(a_) - before, c.want_bumps);
    EXPECT_EQ(told, c.want_told ? 1 : 0);
    EXPECT_EQ(after, c.want_told ? 1 : 0);
    if (c.want == TxOutcome::kFailed) {
      EXPECT_TRUE(r.error.Message().starts_with("last step: ")) << r.error.Message();
    }
    // The pool hands out working connections afterwards.
    EXPECT_TRUE(
        RunTx(ctx_, *client_, {.mailboxes = {a_}}, [](ent::Tx&) { return Error(); }).committed());
  }
}

// A transaction that found nothing to write ends with its locks released and leaves the
// connection it ran on as durable as before: later writes on it still wait for the flush.
TEST_F(RunTxTest, NothingWrittenEndsThatTransactionAloneWithoutTheFlush) {
  auto cfg = pg::ParseConnString(db_->conninfo());
  ASSERT_TRUE(cfg);
  // One connection, so that the next transaction runs on the one the step ended.
  auto pool = pg::Pool::New(*cfg, {.max_open = 1, .max_idle = 1});
  ent::Client one = ent::NewClient({ent::Driver(std::make_shared<sql::PgDriver>(pool))});
  auto setting = [&](ent::Tx& tx, std::string& out) -> Error {
    auto rows = exec(tx, ctx_, "SELECT current_setting('synchronous_commit')");
    if (!rows) return rows.error();
    out = std::string(rows->Text(0, 0));
    return Error();
  };
  const int64_t before = modseq(a_);
  std::string inside;
  std::optional<CommitStep> last;
  TxResult r = RunTx(ctx_, one, {.mailboxes = {a_}, .commit_step = &last}, [&](ent::Tx& tx) {
    // The connection's own setting, whatever the server's default: durable.
    if (auto set = exec(tx, ctx_, "SET synchronous_commit TO on"); !set) return set.error();
    if (Error e = setting(tx, inside)) return e;
    last = NothingWrittenStep();
    return Error();
  });
  ASSERT_TRUE(r.committed()) << r.error.Message();
  EXPECT_EQ(inside, "on");
  EXPECT_FALSE(isLocked("mailboxes WHERE id = '" + a_.String() + "'"));
  EXPECT_EQ(modseq(a_), before);
  std::string after;
  ASSERT_TRUE(RunTx(ctx_, one, {.mailboxes = {a_}}, [&](ent::Tx& tx) {
                return setting(tx, after);
              }).committed());
  EXPECT_EQ(after, "on");
  pool->Close();
}

// Each failing step has its own outcome.
TEST_F(RunTxTest, OutcomesOfFailuresBeforeTheCommit) {
  TxResult body = RunTx(ctx_, *client_, {.mailboxes = {a_}},
                        [](ent::Tx&) { return Error::New("body refused"); });
  EXPECT_EQ(body.outcome, TxOutcome::kFailed);
  EXPECT_EQ(body.error.Message(), "body refused");
  TxResult refused = RunTx(ctx_, *client_, {.mailboxes = {a_}}, [&](ent::Tx& tx) -> Error {
    // A deferred check fails at COMMIT: the server refuses it.
    auto made = exec(tx, ctx_,
                     "CREATE TEMP TABLE t (x int UNIQUE DEFERRABLE INITIALLY DEFERRED) "
                     "ON COMMIT DROP");
    if (!made) return made.error();
    auto r = exec(tx, ctx_, "INSERT INTO t VALUES (1), (1)");
    return r ? Error() : r.error();
  });
  EXPECT_EQ(refused.outcome, TxOutcome::kRefused) << refused.error.Message();
  EXPECT_TRUE(refused.error.Message().starts_with("failed to commit transaction: "))
      << refused.error.Message();
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  TxResult not_started = RunTx(ended, *client_, {.mailboxes = {a_}}, [](ent::Tx&) {
    ADD_FAILURE() << "body ran";
    return Error();
  });
  EXPECT_EQ(not_started.outcome, TxOutcome::kNotStarted) << not_started.error.Message();
}

}  // namespace
}  // namespace tavro::mailboxtx
