// Data-access core against the test PostgreSQL server: single creates, bulk creates,
// reads by id, row-locked increments inside a transaction, and IN lists of many ids.
#include <benchmark/benchmark.h>

#include "pkg/ent/client.h"
#include "pkg/ent/testdata/records.h"
#include "tests/support/test_db.h"

namespace tavro::ent::testdata {
namespace {

struct Env {
  std::unique_ptr<testing::TestDatabase> db = testing::TestDatabase::Create();
  std::shared_ptr<pg::Pool> pool = pg::Pool::New(*pg::ParseConnString(db->conninfo()));
  Client client = NewClient({Driver(std::make_shared<sql::PgDriver>(pool))});
  std::shared_ptr<Owner> owner;
  Env() {
    RegisterTestTypes();
    sql::PgDriver drv(pool);
    if (Error e = sql::Migrate(Context::Background(), drv, TestTables())) throw FaultError(e);
    owner =
        client.Sub<Owner>().Create().Set("name", std::string("bench")).SaveX(Context::Background());
  }
};

Env& env() {
  static Env* e = new Env();
  return *e;
}

int64_t next_rank = 1;

void BM_CreateOne(benchmark::State& state) {
  auto ctx = Context::Background();
  for (auto _ : state) {
    auto g = env()
                 .client.Sub<Gadget>()
                 .Create()
                 .Set("title", std::string("t"))
                 .Set("rank", next_rank++)
                 .SetEdge("owner", env().owner->ID)
                 .Save(ctx);
    if (!g) state.SkipWithError(g.error().Message().c_str());
  }
}
BENCHMARK(BM_CreateOne);

void BM_CreateBulk(benchmark::State& state) {
  auto ctx = Context::Background();
  std::vector<int> items(state.range(0));
  for (auto _ : state) {
    auto bulk = env().client.Sub<Label>().MapCreateBulk(
        items, [](auto& b, int i) { b.Set("name", "label" + std::to_string(i)); });
    auto r = bulk.Save(ctx);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CreateBulk)->Arg(1000)->Arg(10000);

void BM_GetByID(benchmark::State& state) {
  auto ctx = Context::Background();
  auto g = env()
               .client.Sub<Gadget>()
               .Create()
               .Set("title", std::string("get"))
               .Set("rank", next_rank++)
               .SetEdge("owner", env().owner->ID)
               .SaveX(ctx);
  for (auto _ : state) {
    auto r = env().client.Sub<Gadget>().Get(ctx, g->ID);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_GetByID);

void BM_LockedIncrementInTx(benchmark::State& state) {
  auto ctx = Context::Background();
  auto g = env()
               .client.Sub<Gadget>()
               .Create()
               .Set("title", std::string("ctr"))
               .Set("rank", next_rank++)
               .SetEdge("owner", env().owner->ID)
               .SaveX(ctx);
  for (auto _ : state) {
    auto tx = env().client.Tx(ctx);
    auto row = (*tx)->Sub<Gadget>().Query().Where(IDEQ(g->ID)).ForUpdate().Only(ctx);
    auto u = (*tx)->Sub<Gadget>().UpdateOneID(g->ID).Add("count", 1).Exec(ctx);
    if (!row || u || (*tx)->Commit()) state.SkipWithError("transaction failed");
  }
}
BENCHMARK(BM_LockedIncrementInTx);

void BM_CountInList(benchmark::State& state) {
  auto ctx = Context::Background();
  std::vector<Uuid> ids(state.range(0));
  for (auto& u : ids) u = Uuid::NewV4();
  for (auto _ : state) {
    auto n = env().client.Sub<Label>().Query().Where(IDIn(ids)).Count(ctx);
    if (!n) state.SkipWithError(n.error().Message().c_str());
  }
}
BENCHMARK(BM_CountInList)->Arg(100)->Arg(70000);

}  // namespace
}  // namespace tavro::ent::testdata

BENCHMARK_MAIN();
