// The counter steps against a real database.
#include "internal/mailboxtx/mailboxtx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/mailboxtx/message_reads.h"
#include "pkg/ent/mailbox/test_fixture.h"
#include "pkg/ent/user/user.h"

namespace tavro::mailboxtx {
namespace {

// Runs the counter steps through the client, then reads the tables back with plain SQL, so that
// the stored rows are checked as well as the returned values. The fixture gives one owner two
// mailboxes and sets known usage, UIDVALIDITY and old update times, against which a test sees what
// a step wrote. Most steps go through inTx, which commits on success; the tests of locking and
// concurrency open their transactions themselves, to choose when the row lock ends. The last two
// tests leave the counters and look at how PostgreSQL prepares and plans the message reads.
template <class T>
Error errOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

using Step = std::function<Error(const ent::Tx&)>;

// Each of the three steps on one mailbox, with small non-zero deltas.
std::vector<Step> everyStep(const Context& ctx, const Uuid& id) {
  // The closures copy ctx and id, because they run after this function has returned and references
  // to its parameters would dangle.
  return {
      [=](const ent::Tx& tx) { return errOf(ReserveSlot(ctx, tx, id, 1, 1, 1, 5)); },
      [=](const ent::Tx& tx) { return errOf(ReleaseSlot(ctx, tx, id, 1, 1, 1, 5)); },
      [=](const ent::Tx& tx) { return errOf(BumpModseq(ctx, tx, id)); },
  };
}

// One user with two mailboxes; the client's statements are logged.
class MailboxTxTest : public ent::testing::StoreTest {
 protected:
  // The base set-up must come first: the helpers and db_ used below are not declared here and come
  // from it. Back-dating updated_at lets touched() recognise a later write. The 1000 bytes of
  // usage leave room for the debits of the tests, and 777 is a UIDVALIDITY easy to recognise in a
  // result.
  void SetUp() override {
    StoreTest::SetUp();
    owner_ = user("u@example.org");
    inbox_ = mailbox(owner_, "INBOX")->ID;
    other_ = mailbox(owner_, "Archive")->ID;
    db_->Exec("UPDATE users SET storage_used = 1000, updated_at = '2000-01-01Z'");
    db_->Exec("UPDATE mailboxes SET updated_at = '2000-01-01Z', uid_validity = 777");
  }

  // Runs fn in a transaction of its own, committed when fn succeeds, rolled back otherwise.
  Error inTx(const Step& fn) {
    auto tx = client_->Tx(ctx_);
    if (!tx) return tx.error();
    // The step's own error is what the test gets; the outcome of the rollback is dropped so that
    // it cannot replace it. A failed commit is returned like a failed step, so an empty Error
    // means the writes are committed.
    if (Error e = fn(**tx)) {
      (void)(*tx)->Rollback();
      return e;
    }
    return (*tx)->Commit();
  }
  // uid_next,highest_modseq,messages_count,unseen_count,recent_count,size,first_recent_uid
  std::string counters(const Uuid& id) {
    // All seven counters are compared as one string in this fixed order. concat_ws leaves out
    // NULLs, so a counter that became NULL would show as a shorter list.
    return value(
        "SELECT concat_ws(',', uid_next, highest_modseq, messages_count, unseen_count, "
        "recent_count, size, first_recent_uid) FROM mailboxes WHERE id = '" +
        id.String() + "'");
  }
  // There is no WHERE clause, so this relies on the fixture's owner being the only user row.
  int64_t storageUsed() { return count("SELECT storage_used FROM users"); }
  // True when at least one row of the table was updated after the back-dating of SetUp. It does
  // not tell which row, so the tests look at the counters for that.
  bool touched(const std::string& table) {
    return value("SELECT bool_or(updated_at > '2001-01-01Z') FROM " + table) == "t";
  }
  void clearLog() {
    // The log is shared with the client that writes it, so it is only changed under its mutex.
    std::lock_guard lock(*log_mu_);
    statements_->clear();
  }

  Uuid owner_, inbox_, other_;
};

TEST_F(MailboxTxTest, StepsMoveExactlyTheirColumns) {
  struct Case {
    std::string name;
    std::string start;  // SET clause for the mailbox before the step ("" keeps a new one)
    std::function<Result<std::string>(const ent::Tx&, const Uuid&)> step;
    std::string want_result, want_counters;
    int64_t want_storage_delta;
    // want_user_read stands for two checks: that the statement names the users table, and that the
    // user row was written. Both follow from a non-zero size delta, since a step with size 0 sends
    // no SQL for the owner.
    bool want_mailbox_written, want_user_read;
  };
  const Context ctx = ctx_;
  // The outer call fixes the deltas (messages, unseen, recent, size) and returns the step that the
  // loop runs later in its transaction. The result string is UID, modseq, UIDVALIDITY and message
  // count.
  auto reserve = [ctx](int64_t m, int64_t u, int64_t r, int64_t s) {
    return [=](const ent::Tx& tx, const Uuid& id) -> Result<std::string> {
      auto slot = ReserveSlot(ctx, tx, id, m, u, r, s);
      if (!slot) return Fail(slot.error());
      return fmt::format("{},{},{},{}", slot->UID, slot->Modseq, slot->UIDValidity,
                         slot->MessagesCount);
    };
  };
  // Here n is both the number of UIDs and the message delta. From the busy state three slots
  // return 11 and 21 as the first of each range, covering UIDs 11 to 13 and modseqs 21 to 23, and
  // leave uid_next 14 and highest_modseq 23.
  auto reserveMany = [ctx](int64_t n, int64_t u, int64_t r, int64_t s) {
    return [=](const ent::Tx& tx, const Uuid& id) -> Result<std::string> {
      auto slots = ReserveSlots(ctx, tx, id, n, u, r, s);
      if (!slots) return Fail(slots.error());
      return fmt::format("{},{},{},{}", slots->FirstUID, slots->FirstModseq, slots->UIDValidity,
                         slots->MessagesCount);
    };
  };
  auto release = [ctx](int64_t m, int64_t u, int64_t r, int64_t s) {
    return [=](const ent::Tx& tx, const Uuid& id) -> Result<std::string> {
      auto modseq = ReleaseSlot(ctx, tx, id, m, u, r, s);
      if (!modseq) return Fail(modseq.error());
      return std::to_string(*modseq);
    };
  };
  // The inner [=] copies the vector that uids refers to, which is needed because the table passes
  // temporary lists. With first_recent_uid 8, the UIDs {3, 8, 10} take 3 from messages_count but
  // only 2 from recent_count (8 and 10), while {2, 7} take nothing from recent_count.
  auto releaseUIDs = [ctx](const std::vector<int64_t>& uids, int64_t u, int64_t s) {
    return [=](const ent::Tx& tx, const Uuid& id) -> Result<std::string> {
      auto modseq = ReleaseUIDs(ctx, tx, id, uids, u, s);
      if (!modseq) return Fail(modseq.error());
      return std::to_string(*modseq);
    };
  };
  // A negative u stands for messages that gained \Seen: from 3 unseen, -2 leaves 1, and -9 gives
  // -6, which is clamped to 0.
  auto bump = [ctx](int64_t u) {
    return [=](const ent::Tx& tx, const Uuid& id) -> Result<std::string> {
      auto modseq = BumpModseq(ctx, tx, id, u);
      if (!modseq) return Fail(modseq.error());
      return std::to_string(*modseq);
    };
  };
  // The counters are unequal, so a delta applied to the wrong column shows in the result.
  // highest_modseq 20 makes 21 the next one, and first_recent_uid 8 lies below uid_next 11, so
  // there are UIDs on both sides of it.
  const std::string busy =
      "uid_next = 11, highest_modseq = 20, messages_count = 5, unseen_count = 3, "
      "recent_count = 2, size = 500, first_recent_uid = 8";
  const Case cases[] = {
      {"reserve on a new mailbox", "", reserve(1, 1, 1, 100), "1,1,777,1", "2,1,1,1,1,100,1", 100,
       true, true},
      {"reserve with zero deltas", "", reserve(0, 0, 0, 0), "1,1,777,0", "2,1,0,0,0,0,1", 0, true,
       false},
      {"reserve seen, not recent", busy, reserve(1, 0, 0, 40), "11,21,777,6", "12,21,6,3,2,540,8",
       40, true, true},
      {"reserve adds negative deltas unchecked", busy, reserve(-1, -1, 0, -50), "11,21,777,4",
       "12,21,4,2,2,450,8", -50, true, true},
      {"reserve three at once", busy, reserveMany(3, 2, 0, 90), "11,21,777,8", "14,23,8,5,2,590,8",
       90, true, true},
      {"release", busy, release(2, 1, 0, 200), "21", "11,21,3,2,2,300,8", -200, true, true},
      {"release clamps at zero, debits in full", busy, release(9, 9, 9, 900), "21",
       "11,21,0,0,0,0,8", -900, true, true},
      {"release by UIDs takes the unclaimed ones from recent", busy,
       releaseUIDs({3, 8, 10}, 1, 200), "21", "11,21,2,2,0,300,8", -200, true, true},
      {"release by UIDs below first_recent_uid keeps recent", busy, releaseUIDs({2, 7}, 2, 10),
       "21", "11,21,3,1,2,490,8", -10, true, true},
      {"release with zero deltas mends negative counters",
       "messages_count = -3, unseen_count = -1, recent_count = -2, size = -10", release(0, 0, 0, 0),
       "1", "1,1,0,0,0,0,1", 0, true, false},
      {"bump", busy, bump(0), "21", "11,21,5,3,2,500,8", 0, true, false},
      {"bump with messages that gained \\Seen", busy, bump(-2), "21", "11,21,5,1,2,500,8", 0, true,
       false},
      {"bump clamps unseen at zero", busy, bump(-9), "21", "11,21,5,0,2,500,8", 0, true, false},
      {"bump with messages that lost \\Seen", busy, bump(4), "21", "11,21,5,7,2,500,8", 0, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // inTx commits, so the writes of one case would carry into the next without this reset. It has
    // no WHERE clause and so restores both mailboxes, which the check of other_ and touched()
    // depend on.
    db_->Exec(
        "UPDATE mailboxes SET uid_next = 1, highest_modseq = 0, messages_count = 0, "
        "unseen_count = 0, recent_count = 0, size = 0, first_recent_uid = 1, "
        "updated_at = '2000-01-01Z'");
    db_->Exec("UPDATE users SET storage_used = 1000, updated_at = '2000-01-01Z'");
    if (!c.start.empty()) {
      db_->Exec("UPDATE mailboxes SET " + c.start + " WHERE id = '" + inbox_.String() + "'");
    }
    // Without this a user UPDATE logged by an earlier case would make logged() true for a case
    // that must not touch the owner.
    clearLog();
    std::string got;
    Error e = inTx([&](const ent::Tx& tx) -> Error {
      auto r = c.step(tx, inbox_);
      if (!r) return r.error();
      got = *r;
      return Error();
    });
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(got, c.want_result);
    EXPECT_EQ(counters(inbox_), c.want_counters);
    // The owner moves by the full size delta even where the mailbox's size is clamped: releasing
    // 900 from a size of 500 leaves size 0 and usage 1000 - 900 = 100.
    EXPECT_EQ(storageUsed(), 1000 + c.want_storage_delta);
    EXPECT_EQ(touched("mailboxes"), c.want_mailbox_written);
    EXPECT_EQ(logged("\"users\""), c.want_user_read);
    EXPECT_EQ(touched("users"), c.want_user_read);
    EXPECT_EQ(counters(other_), "1,0,0,0,0,0,1");  // only the named mailbox moves
  }
}

TEST_F(MailboxTxTest, ReservingNoSlotsFailsBeforeAnyStatement) {
  clearLog();
  Error e =
      inTx([&](const ent::Tx& tx) { return errOf(ReserveSlots(ctx_, tx, inbox_, 0, 0, 0, 0)); });
  EXPECT_EQ(e.Message(), "invalid slot count 0");
  // Only statements naming the mailboxes are looked for, because inTx still opens and rolls back a
  // transaction around the refused call.
  EXPECT_FALSE(logged("mailboxes"));
}

TEST_F(MailboxTxTest, EveryStepHoldsTheRowLockUntilTheTransactionEnds) {
  const std::vector<Step> steps = everyStep(ctx_, inbox_);
  // NOWAIT makes a held row lock an immediate error instead of a wait, so the test can probe it
  // from the same thread without hanging.
  const std::string try_lock =
      "SELECT id FROM mailboxes WHERE id = '" + inbox_.String() + "' FOR UPDATE NOWAIT";
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    auto tx = client_->Tx(ctx_);
    ASSERT_TRUE(tx);
    Error e = steps[i](**tx);
    ASSERT_FALSE(e) << e.Message();
    // db_ has to be on another connection than tx here, since a transaction does not conflict with
    // its own locks.
    EXPECT_THROW(db_->Exec(try_lock), std::exception);
    ASSERT_FALSE((*tx)->Rollback());
    EXPECT_NO_THROW(db_->Exec(try_lock));
  }
  EXPECT_EQ(counters(inbox_), "1,0,0,0,0,0,1");  // every step was rolled back
}

// The second reservation either waits for the first one's row lock or starts after it has ended.
// Both ways it reads the settled row, so the expected values do not depend on the timing of the
// thread: 2 after a commit, 1 again after a rollback.
TEST_F(MailboxTxTest, SecondReservationSeesTheFirstOutcome) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    db_->Exec("UPDATE mailboxes SET uid_next = 1, highest_modseq = 0");
    auto first = client_->Tx(ctx_);
    ASSERT_TRUE(first);
    ASSERT_EQ(ReserveSlot(ctx_, **first, inbox_, 1, 0, 0, 0).value().UID, 1);
    // A Result needs a value or an error from the start; this one shows up in the failure message
    // if the thread never gets to its reservation.
    Result<Slot> second = Fail(Error::New("not run"));
    std::thread waiter([&] {
      ASSERT_FALSE(inTx([&](const ent::Tx& tx) {
        second = ReserveSlot(ctx_, tx, inbox_, 1, 0, 0, 0);
        return errOf(second);
      }));
    });
    ASSERT_FALSE(commit ? (*first)->Commit() : (*first)->Rollback());
    // second is written by the thread and may be read only after this join.
    waiter.join();
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(second->UID, commit ? 2 : 1);
    EXPECT_EQ(second->Modseq, commit ? 2 : 1);
  }
}

// Gapless numbering follows from uid_next being a column of the locked row: a rollback restores it
// before the next waiter reads it, whereas a database sequence would lose the number. The two
// mailboxes share one owner, so the threads also contend for the user row. Each reservation locks
// its mailbox first and the user second, which keeps them from deadlocking.
TEST_F(MailboxTxTest, ConcurrentReservationsGetDistinctGaplessUIDs) {
  constexpr int kThreads = 8, kPerThread = 12, kSize = 10;
  // What the threads of one mailbox have committed; mu guards the other members while they run,
  // and after the join they are read without it.
  struct Taken {
    std::mutex mu;
    std::vector<int64_t> uids, modseqs;
    int committed = 0;
  };
  Taken inbox, other;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Alternate threads between the two mailboxes of one owner; every fourth
        // reservation is rolled back and gives its UID back.
        const bool on_inbox = t % 2 == 0;
        Taken& taken = on_inbox ? inbox : other;
        auto tx = client_->Tx(ctx_);
        ASSERT_TRUE(tx) << tx.error().Message();
        auto slot = ReserveSlot(ctx_, **tx, on_inbox ? inbox_ : other_, 1, 1, 0, kSize);
        ASSERT_TRUE(slot) << slot.error().Message();
        // With 12 rounds this picks i = 3, 7 and 11, so a thread rolls back 3 reservations and
        // commits 9.
        if (i % 4 == 3) {
          ASSERT_FALSE((*tx)->Rollback());
          continue;
        }
        ASSERT_FALSE((*tx)->Commit());
        // Recorded only after the commit, and under a lock taken later than the commit, so the
        // order of the lists may differ from the order of the UIDs. They are sorted before the
        // comparison for that reason.
        std::lock_guard lock(taken.mu);
        taken.uids.push_back(slot->UID);
        taken.modseqs.push_back(slot->Modseq);
        ++taken.committed;
        // Both counters start empty (uid_next 1, messages_count 0) and move by one together under
        // the lock, so the count after a reservation equals the UID it took.
        EXPECT_EQ(slot->MessagesCount, slot->UID);
      }
    });
  }
  for (auto& th : threads) th.join();

  // 4 threads times 12 rounds times 3/4 is 36. The product has to come before the division, since
  // 3 / 4 on its own is 0 in integers.
  const int per_mailbox = kThreads / 2 * kPerThread * 3 / 4;
  for (auto [taken, id] : {std::pair{&inbox, inbox_}, std::pair{&other, other_}}) {
    ASSERT_EQ(taken->committed, per_mailbox);
    std::vector<int64_t> want(per_mailbox);
    std::iota(want.begin(), want.end(), 1);
    std::sort(taken->uids.begin(), taken->uids.end());
    std::sort(taken->modseqs.begin(), taken->modseqs.end());
    EXPECT_EQ(taken->uids, want);
    EXPECT_EQ(taken->modseqs, want);
    // For 36 commits of 10 bytes this is 37,36,36,36,0,360,1; recent_count stays 0 because the
    // reservations pass a recent delta of 0.
    EXPECT_EQ(counters(id), fmt::format("{},{},{},{},0,{},1", per_mailbox + 1, per_mailbox,
                                        per_mailbox, per_mailbox, per_mailbox * kSize));
  }
  // The credits made through both mailboxes add up on one user row: 1000 + 2 * 36 * 10 = 1720.
  EXPECT_EQ(storageUsed(), 1000 + 2 * per_mailbox * kSize);
}

TEST_F(MailboxTxTest, MissingMailboxFailsAtTheLockAndWritesNothing) {
  // A random id matches no row, so the step's UPDATE returns nothing, and that empty result is
  // what becomes the not-found error. The owner is reached only through the mailbox's row, so no
  // user is written either.
  for (const Step& step : everyStep(ctx_, Uuid::NewV4())) {
    Error e = inTx(step);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "failed to lock mailbox row: ent: mailbox not found");
    EXPECT_TRUE(ent::IsNotFound(e));
  }
  EXPECT_FALSE(touched("mailboxes"));
  EXPECT_FALSE(touched("users"));
}

TEST_F(MailboxTxTest, ReservationReportsTheOwnersQuotaAndUsageAfterTheCredit) {
  db_->Exec("UPDATE users SET storage_quota = 5000");
  // The rounds are committed and build on each other: 1000 + 25 = 1025, then a size of 0 that
  // reports 0 for both figures and leaves the usage alone, then 1025 - 5 = 1020.
  for (auto [size, want_quota, want_used] :
       {std::tuple<int64_t, int64_t, int64_t>{25, 5000, 1025}, {0, 0, 0}, {-5, 5000, 1020}}) {
    SCOPED_TRACE(size);
    Slot slot;
    ASSERT_FALSE(inTx([&](const ent::Tx& tx) {
      auto s = ReserveSlot(ctx_, tx, inbox_, 1, 0, 0, size);
      if (s) slot = *s;
      return errOf(s);
    }));
    EXPECT_EQ(slot.OwnerStorageQuota, want_quota);
    EXPECT_EQ(slot.OwnerStorageUsed, want_used);
  }
}

// A reservation with rows inserts them in its own statement at the UID and modification
// sequence it took, and returns the transaction's identifier; on a missing mailbox it fails
// at the lock and inserts nothing.
TEST_F(MailboxTxTest, ReservationWithRowsInsertsThemAtTheSlot) {
  // The table is the test's own, and is dropped first in case an earlier run left one behind.
  db_->Exec("DROP TABLE IF EXISTS reserved_rows");
  db_->Exec("CREATE TABLE reserved_rows (note text, uid bigint, modseq bigint)");
  const std::vector<std::string> notes = {"first"};
  // Parameters start at $8 because the reservation itself uses $1 to $7. "r.*" supplies the note
  // column, the step appends uid and modseq, and rows must equal the number of rows the unnest
  // gives, or the step fails with its count error.
  const InsertAtSlot insert{.table = "reserved_rows",
                            .columns = R"("note")",
                            .values = "r.*",
                            .from = "unnest($8::text[]) AS r",
                            .params = {pg::Param::TextArray(notes)},
                            .rows = 1};
  Slot slot;
  std::string xid;
  ASSERT_FALSE(inTx([&](const ent::Tx& tx) {
    auto s = ReserveSlotAndInsert(ctx_, tx, inbox_, 1, 1, 1, 25, insert);
    if (!s) return s.error();
    slot = *s;
    // The identifier stays the same for the whole transaction, so asking again inside it gives the
    // value that the reservation must have returned.
    auto own = tx.config().driver->Exec(ctx_, "SELECT pg_current_xact_id()::text", {});
    if (!own) return own.error();
    xid = std::string(own->Text(0, 0));
    return Error();
  }));
  EXPECT_EQ(value("SELECT concat_ws(',', note, uid, modseq) FROM reserved_rows"),
            fmt::format("first,{},{}", slot.UID, slot.Modseq));
  EXPECT_EQ(slot.UID, 1);
  EXPECT_EQ(slot.OwnerStorageUsed, 1025);
  EXPECT_EQ(slot.Xid, xid);

  // The INSERT selects from the reserved mailbox row joined with the given rows; without a mailbox
  // the join is empty, and the count below stays at the one row committed before.
  Error e = inTx([&](const ent::Tx& tx) {
    return errOf(ReserveSlotAndInsert(ctx_, tx, Uuid::NewV4(), 1, 1, 1, 25, insert));
  });
  EXPECT_EQ(e.Message(), "failed to lock mailbox row: ent: mailbox not found");
  EXPECT_EQ(count("SELECT count(*) FROM reserved_rows"), 1);
}

// A read of the chosen rows of a bulk command keeps no prepared plan: one made while the link
// tables were nearly empty hashed the whole of each for every chunk once they had grown, and
// took a STORE of 100,000 messages past the statement timeout. A read of a few keeps its plan.
TEST_F(MailboxTxTest, OnlyReadsOfAFewChosenRowsKeepAPreparedPlan) {
  // Split, so that this look, prepared too, does not count itself.
  const std::string prepared =
      "SELECT count(*) FROM pg_prepared_statements WHERE strpos(statement, 'flag' || "
      "'_changes') > 0";
  // The large range goes first. Prepared statements belong to the connection and outlive a
  // rollback, so if both rounds were given the same connection, a plan kept by the small range
  // would be counted in the other round.
  for (const auto& [last, want] : {std::pair<int64_t, std::string>{5000, "0"}, {3, "1"}}) {
    SCOPED_TRACE(last);
    auto tx = client_->Tx(ctx_);  // one connection for the reads and the look
    ASSERT_TRUE(tx) << tx.error().Message();
    // PostgreSQL plans the first five executions of a prepared statement for their actual values
    // and may turn to a generic plan from the sixth. The mailbox is empty, so the rounds differ
    // only in the range asked for.
    for (int i = 0; i < 6; ++i) {  // past the runs after which a kept plan turns generic
      auto rows = ReadPickedRows(ctx_, (*tx)->Client(), inbox_,
                                 {.range = true, .first = 1, .last = last}, false);
      ASSERT_TRUE(rows) << rows.error().Message();
    }
    auto n = (*tx)->config().driver->Exec(ctx_, prepared, {});
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(n->Text(0, 0), want);
    ASSERT_FALSE((*tx)->Rollback());
  }
}

// The first message of a mailbox without a flag is found by one probe of the links' key per
// message: statistics taken while the links table was empty do not make the read take the
// whole table once it has grown (as a join it did: 18 ms for a 1-message mailbox beside
// 333,333 links).
TEST_F(MailboxTxTest, FirstWithoutAFlagProbesTheLinksWhateverTheirStatistics) {
  // Gives the mailbox n messages with the UIDs 1 to n, made in the database by one statement, so
  // that 20,000 rows cost a single round trip.
  auto add = [&](const Uuid& box, int n) {
    db_->Exec(
        "INSERT INTO messages (id, uid, message_id, date, size, storage_location, modseq, "
        "has_attachments, attachment_count, search_language, received_at, created_at, "
        "mailbox_messages) SELECT gen_random_uuid(), g, 'm' || g, now(), 1, 'k' || g, 1, false, "
        "0, 'simple', now(), now(), '" +
        box.String() + "' FROM generate_series(1, " + std::to_string(n) + ") g");
  };
  add(inbox_, 1);
  add(other_, 20000);
  db_->Exec(
      "INSERT INTO flags (id, name, system, created_at) VALUES "
      "(gen_random_uuid(), '\\Seen', true, now()), (gen_random_uuid(), '\\Draft', true, now())");
  // Kept as a string because it runs twice: once to make the table grow, and again after the
  // statistics are taken to fill it back up.
  const std::string seen_links =
      "INSERT INTO message_flags SELECT m.id, f.id FROM messages m, flags f "
      "WHERE f.name = '\\Seen' AND m.mailbox_messages = '" +
      other_.String() + "'";
  // The table's statistics counting one link in all of its pages (a bulk -FLAGS, then
  // autovacuum), and the pages full again (a bulk +FLAGS since).
  db_->Exec(seen_links);
  // Added after the 20,000 \Seen links, this link lies at the end of the table. VACUUM can give
  // back only empty pages at the end, so this one row keeps the table at its full length once the
  // others are deleted.
  db_->Exec(
      "INSERT INTO message_flags SELECT m.id, f.id FROM messages m, flags f "
      "WHERE f.name = '\\Draft' AND m.mailbox_messages = '" +
      other_.String() + "' AND m.uid = 1");
  db_->Exec(
      "DELETE FROM message_flags WHERE flag_id = (SELECT id FROM flags WHERE name = '\\Seen')");
  // Records about one live row over all those pages. The planner scales that density by the
  // table's present size, so after the refill below it still expects about one link where there
  // are 20,001. VACUUM cannot run inside a transaction block, so this must stay a statement of its
  // own.
  db_->Exec("VACUUM ANALYZE message_flags");
  db_->Exec(seen_links);
  const sql::Statement st = MailboxUIDsStatement(inbox_, std::string_view("\\Seen"));
  // Plain EXPLAIN plans the statement without running it, which is why it is executed separately
  // further down.
  auto plan = client_->config().driver->Exec(ctx_, "EXPLAIN " + st.text, st.args);
  ASSERT_TRUE(plan) << plan.error().Message();
  std::string text;
  int scans = 0;  // of the links, each by the message at hand
  for (int i = 0; i < plan->RowCount(); ++i) {
    const std::string line(plan->Text(i, 0));
    text += line + "\n";
    if (line.find(" on message_flags") == std::string::npos) continue;
    ++scans;
    // In the text form of a plan a node's condition is printed on the line after it. The scan must
    // be limited there to the message at hand; a scan of the whole table would lack this
    // condition.
    const std::string next = i + 1 < plan->RowCount() ? std::string(plan->Text(i + 1, 0)) : "";
    EXPECT_NE(next.find("message_id = s.id"), std::string::npos) << line;
  }
  // Also guards the loop: with no matching line its check would never have run and the test would
  // prove nothing.
  EXPECT_EQ(scans, 1) << text;
  auto rows = client_->config().driver->Exec(ctx_, st.text, st.args);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->RowCount(), 1);
  EXPECT_EQ(*rows->Int(0, 1), 1) << "its one message has no \\Seen";
  db_->Exec("ANALYZE message_flags");  // the next tests plan with statistics of their own
}

}  // namespace
}  // namespace tavro::mailboxtx
