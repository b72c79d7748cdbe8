// On-demand INBOX creation against a real database.
#include "internal/mailboxprov/mailboxprov.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "pkg/ent/mailbox/test_fixture.h"

namespace tavro::mailboxprov {
namespace {

// Counts rows with plain SQL instead of the client under test, so a duplicate mailbox would show
// even if a lookup returned just one.
class EnsureInboxTest : public ent::testing::StoreTest {
 protected:
  int64_t mailboxes(const Uuid& owner) {
    return count("SELECT count(*) FROM mailboxes WHERE user_mailboxes = '" + owner.String() + "'");
  }
};

TEST_F(EnsureInboxTest, CreatesTheInboxOnceThenFindsIt) {
  const Uuid owner = user("a@example.org");
  // The two clock readings bracket the call, since UIDValidity is taken from the current second
  // and cannot be predicted exactly.
  const int64_t before = UnixSeconds(Now());
  auto inbox = EnsureInbox(ctx_, client_->Mailbox(), owner);
  const int64_t after = UnixSeconds(Now());
  ASSERT_TRUE(inbox) << inbox.error().Message();
  const ent::Mailbox& m = **inbox;
  EXPECT_EQ(m.Name, "INBOX");
  EXPECT_EQ(m.Path, "INBOX");
  EXPECT_EQ(m.Type, "inbox");
  EXPECT_EQ(m.UIDNext, 1);
  EXPECT_GE(m.UIDValidity, before);
  EXPECT_LE(m.UIDValidity, after);
  EXPECT_TRUE(m.Subscribed);
  // ensureMailbox sets none of these columns except the owner, so the values are what the row gets
  // without its help. The query has no WHERE and relies on this being the sole mailbox.
  EXPECT_EQ(value("SELECT concat_ws(',', user_mailboxes, delimiter, highest_modseq, "
                  "messages_count, first_recent_uid) FROM mailboxes"),
            owner.String() + ",/,0,0,1");

  auto again = EnsureInbox(ctx_, client_->Mailbox(), owner);
  ASSERT_TRUE(again) << again.error().Message();
  // The ID is the telling check: a second row made within the same second could carry an equal
  // UIDValidity.
  EXPECT_EQ((*again)->ID, m.ID);
  EXPECT_EQ((*again)->UIDValidity, m.UIDValidity);
  EXPECT_EQ(mailboxes(owner), 1);
}

TEST_F(EnsureInboxTest, MatchesOnlyTheExactNameOfTheSameOwner) {
  const Uuid owner = user("a@example.org"), neighbour = user("b@example.org");
  // Two near misses: the right owner with another case, and the right name with another owner.
  auto lower = mailbox(owner, "inbox");
  auto theirs = mailbox(neighbour, "INBOX");
  auto inbox = EnsureInbox(ctx_, client_->Mailbox(), owner);
  ASSERT_TRUE(inbox) << inbox.error().Message();
  EXPECT_NE((*inbox)->ID, lower->ID);
  EXPECT_NE((*inbox)->ID, theirs->ID);
  EXPECT_EQ((*inbox)->Name, "INBOX");
  // The lower-case mailbox and the new INBOX; the neighbour's is not counted.
  EXPECT_EQ(mailboxes(owner), 2);
}

TEST_F(EnsureInboxTest, FailuresCarryTheirStepAndCause) {
  // Cancelled before the call, so the first lookup already fails. The user is still created
  // through ctx_, which stays live.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  const Uuid owner = user("a@example.org");
  auto r = EnsureInbox(cancelled, client_->Mailbox(), owner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "query mailbox \"INBOX\": context canceled");
  EXPECT_TRUE(r.error().Is<CanceledError>());
  EXPECT_EQ(mailboxes(owner), 0);

  // A user that does not exist: the owner's foreign key refuses the row, and the second
  // lookup finds nothing either.
  r = EnsureInbox(ctx_, client_->Mailbox(), Uuid::NewV4());
  ASSERT_FALSE(r);
  // rfind from position 0 compared with 0 is a prefix test; the cause's own text is left open.
  EXPECT_EQ(r.error().Message().rfind("re-query mailbox \"INBOX\" after create conflict: ", 0), 0u)
      << r.error().Message();
  EXPECT_TRUE(ent::IsNotFound(r.error()));
}

// The first creator's row is not yet committed when the second looks and inserts: the
// second waits on the unique index, fails on it once the first commits, and finds the row.
TEST_F(EnsureInboxTest, LoserOfTheCreationRaceGetsTheWinnersMailbox) {
  const Uuid owner = user("a@example.org");
  // Stays open until the second creator is seen waiting, which keeps the first row uncommitted.
  auto tx = client_->Tx(ctx_);
  ASSERT_TRUE(tx);
  auto first = EnsureInbox(ctx_, (*tx)->Mailbox(), owner);
  ASSERT_TRUE(first) << first.error().Message();

  // Starts as an error so that a thread that never assigned it could not pass for success. It is
  // read after join.
  Result<std::shared_ptr<ent::Mailbox>> second = Fail(Error::New("not run"));
  std::atomic<bool> done = false;
  std::thread loser([&] {
    second = EnsureInbox(ctx_, client_->Mailbox(), owner);
    done = true;
  });
  // Limited to this test's database, so lock waits in others are not counted.
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = '" +
      db_->name() + "'";
  bool blocked = false;
  while (!done && !(blocked = count(waiting) > 0)) std::this_thread::yield();
  // Commit releases the waiting insert. The result is asserted after join, because leaving the
  // test with a joinable thread would terminate the process.
  const Error committed = (*tx)->Commit();
  loser.join();
  ASSERT_FALSE(committed) << committed.Message();
  EXPECT_TRUE(blocked) << "the second creator never waited for the first";

  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*second)->ID, (*first)->ID);
  EXPECT_EQ(mailboxes(owner), 1);
}

TEST_F(EnsureInboxTest, ManySimultaneousCallersShareOneInbox) {
  constexpr int kCallers = 8;
  const Uuid owner = user("a@example.org");
  // Sized up front so that each thread writes its own element without a lock or a reallocation.
  std::vector<Uuid> ids(kCallers);
  std::vector<std::thread> callers;
  callers.reserve(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      auto inbox = EnsureInbox(ctx_, client_->Mailbox(), owner);
      ASSERT_TRUE(inbox) << inbox.error().Message();
      ids[i] = (*inbox)->ID;
    });
  }
  for (auto& c : callers) c.join();
  for (const Uuid& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(mailboxes(owner), 1);
}

}  // namespace
}  // namespace tavro::mailboxprov
