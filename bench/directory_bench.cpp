// Directory records against the test PostgreSQL server: the login read (user by e-mail with
// its tenant and mailboxes, three statements) and the storage-use increment of one user.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/ent/user/user.h"
#include "tests/support/test_db.h"

namespace tavro::ent {
namespace {

// Seeds 100 users of one tenant with four mailboxes each, so the reads pick one user among 100 and
// that user's 4 mailboxes among 400. The schema has to exist before the first save, and the tenant
// before the users that refer to it.
struct Env {
  std::unique_ptr<testing::TestDatabase> db = testing::TestDatabase::Create();
  std::shared_ptr<pg::Pool> pool = pg::Pool::New(*pg::ParseConnString(db->conninfo()));
  Client client = NewClient({Driver(std::make_shared<sql::PgDriver>(pool))});
  std::shared_ptr<User> user;
  Env() {
    auto ctx = Context::Background();
    if (Error e = client.Schema.Create(ctx)) throw FaultError(e);
    auto t = client.Tenant().Create().SetName("bench").SaveX(ctx);
    for (int i = 0; i < 100; ++i) {
      const std::string name = fmt::format("u{}", i);
      auto u = client.User()
                   .Create()
                   .SetEmail(fmt::format("{}@bench.example", name))
                   .SetUsername(name)
                   .SetPasswordHash("h")
                   .SetTenant(t)
                   .SaveX(ctx);
      for (const std::string box : {"INBOX", "Sent", "Drafts", "Trash"}) {
        client.Mailbox()
            .Create()
            .Set("name", box)
            .Set("path", box)
            .SetEdge("user", u->ID)
            .SaveX(ctx);
      }
      // The kept user is u50, the same one BM_LoginRead asks for by address.
      if (i == 50) user = u;
    }
  }
};

Env& env() {
  static Env* e = new Env();
  return *e;
}

void BM_LoginRead(benchmark::State& state) {
  auto ctx = Context::Background();
  for (auto _ : state) {
    auto u = env()
                 .client.User()
                 .Query()
                 .Where(user::ActiveEQ(true), user::EmailEQ("u50@bench.example"))
                 .WithTenant()
                 .WithMailboxes()
                 .First(ctx);
    if (!u) state.SkipWithError(u.error().Message().c_str());
  }
}
BENCHMARK(BM_LoginRead);

void BM_AddStorageUsed(benchmark::State& state) {
  auto ctx = Context::Background();
  for (auto _ : state) {
    // Every iteration adds 1 to the same row and nothing resets it. PostgreSQL writes a new row
    // version for each update, so the run also carries the cost of the versions left behind.
    if (Error e = env().client.User().UpdateOneID(env().user->ID).AddStorageUsed(1).Exec(ctx)) {
      state.SkipWithError(e.Message().c_str());
    }
  }
}
BENCHMARK(BM_AddStorageUsed);

}  // namespace
}  // namespace tavro::ent
BENCHMARK_MAIN();
