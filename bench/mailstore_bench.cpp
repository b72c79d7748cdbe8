// Mailbox, expunge-record and message records against the test PostgreSQL server: the
// row-locked counter step of a delivery, bulk expunge records, and messages read with their
// flags.
#include <benchmark/benchmark.h>

#include "pkg/ent/expungedmessage/expungedmessage.h"
#include "pkg/ent/flag/flag.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/ent/message/message.h"
#include "tests/support/test_db.h"

namespace tavro::ent {
namespace {

// Members initialise in the order they are declared, and each one needs the one before: the pool
// reads its connection string from db, and the client wraps the pool. Keep that order when adding
// members.
struct Env {
  std::unique_ptr<testing::TestDatabase> db = testing::TestDatabase::Create();
  std::shared_ptr<pg::Pool> pool = pg::Pool::New(*pg::ParseConnString(db->conninfo()));
  Client client = NewClient({Driver(std::make_shared<sql::PgDriver>(pool))});
  std::shared_ptr<Mailbox> box;
  Env() {
    auto ctx = Context::Background();
    if (Error e = client.Schema.Create(ctx)) throw FaultError(e);
    // The ids are made here so that the plain SQL rows and the mailbox can refer to each other
    // without reading anything back: first the tenant, then a user carrying the tenant's id, then
    // the user's mailbox.
    Uuid tenant = Uuid::NewV4(), user = Uuid::NewV4();
    db->Exec(
        "INSERT INTO tenants (id, name, active, storage_quota, storage_used, created_at, "
        "updated_at) VALUES ('" +
        tenant.String() + "', 't', true, 1, 0, now(), now())");
    db->Exec(
        "INSERT INTO users (id, email, username, password_hash, active, storage_quota, "
        "storage_used, created_at, updated_at, tenant_users) VALUES ('" +
        user.String() + "', 'u@x', 'u', 'x', true, 1, 0, now(), now(), '" + tenant.String() + "')");
    box = client.Mailbox().Create().SetName("INBOX").SetPath("INBOX").SetUserID(user).SaveX(ctx);
  }
};

// Built on the first call and shared by the benchmarks, so rows and counters left by one are still
// there for the next.
Env& env() {
  static Env* e = new Env();
  return *e;
}

// One delivery's counter step: lock the mailbox row, bump its counters, commit.
void BM_LockedCounterStep(benchmark::State& state) {
  auto ctx = Context::Background();
  for (auto _ : state) {
    auto tx = env().client.Tx(ctx);
    // The row lock lasts until the commit, so UIDNext can be read here and written back as an
    // absolute value: 5 read under the lock becomes 6. The other counters are relative additions.
    auto m = (*tx)->Mailbox().Query().Where(mailbox::IDEQ(env().box->ID)).ForUpdate().Only(ctx);
    if (!m) state.SkipWithError(m.error().Message().c_str());
    Error e = (*tx)
                  ->Mailbox()
                  .UpdateOneID((*m)->ID)
                  .SetUIDNext((*m)->UIDNext + 1)
                  .AddMessagesCount(1)
                  .AddHighestModseq(1)
                  .AddSize(1000)
                  .Exec(ctx);
    // The commit is attempted only when the update succeeded.
    if (e || (*tx)->Commit()) state.SkipWithError("counter step failed");
  }
}
BENCHMARK(BM_LockedCounterStep);

// Lives outside the benchmark because the library may call the function several times while
// settling the iteration count; UIDs go on from the last run instead of repeating.
int64_t next_uid = 1;

void BM_ExpungeBulk(benchmark::State& state) {
  auto ctx = Context::Background();
  for (auto _ : state) {
    // Filled anew in each iteration because CreateBulk takes the builders by move. Building them
    // is part of the measured time.
    std::vector<ExpungedMessageCreate> builders;
    builders.reserve(state.range(0));
    for (int64_t i = 0; i < state.range(0); ++i) {
      builders.push_back(env()
                             .client.ExpungedMessage()
                             .Create()
                             .SetMailboxID(env().box->ID)
                             .SetUID(next_uid++)
                             .SetModseq(i));
    }
    auto r = env().client.ExpungedMessage().CreateBulk(std::move(builders)).Save(ctx);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExpungeBulk)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_MessagesWithFlags(benchmark::State& state) {
  auto ctx = Context::Background();
  // Repeated calls reuse the rows of the first one. The read below expects exactly n messages, so
  // a second Arg with another size would need its own data.
  static bool filled = false;
  const int64_t n = state.range(0);
  if (!filled) {
    auto seen = env().client.Flag().Create().SetName("\\Seen").SaveX(ctx);
    // Only the length matters: the callback works from the index, giving UIDs 1 to n.
    std::vector<int> items(n);
    env()
        .client.Message()
        .MapCreateBulk(items,
                       [&](MessageCreate& c, int i) {
                         c.SetMailboxID(env().box->ID)
                             .SetUID(i + 1)
                             .SetMessageID("<m>")
                             .SetStorageLocation("b");
                       })
        .SaveX(ctx);
    // One statement links the flag to every message in the table.
    env().db->Exec("INSERT INTO message_flags SELECT id, '" + seen->ID.String() +
                   "' FROM messages");
    filled = true;
  }
  for (auto _ : state) {
    auto all = env().client.Message().Query().WithFlags().All(ctx);
    if (!all || static_cast<int64_t>(all->size()) != n) state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MessagesWithFlags)->Arg(70000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavro::ent
BENCHMARK_MAIN();
