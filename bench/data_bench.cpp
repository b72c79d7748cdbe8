// Data-access core against the test PostgreSQL server: single creates, bulk creates,
// reads by id, row-locked increments inside a transaction, IN lists of many ids, and a
// delivery-shaped transaction with and without the connections' prepared statements.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "pkg/ent/client.h"
#include "pkg/ent/testdata/records.h"
#include "tests/support/test_db.h"

namespace tavro::ent::testdata {
namespace {

// Both kinds of pool can sit on one database, since only the connection setting differs; 0 turns
// the statement cache off.
std::shared_ptr<pg::Pool> poolOn(const testing::TestDatabase& db, size_t statement_cache) {
  pg::ConnConfig cfg = *pg::ParseConnString(db.conninfo());
  cfg.statement_cache = statement_cache;
  return pg::Pool::New(cfg);
}

// CPU seconds the database server process behind the pool's connection has used (user and
// system). The benchmarks run one statement at a time, so it is the connection they use.
double serverCpu(pg::Pool& pool) {
  auto pid = pool.Exec(Context::Background(), "SELECT pg_backend_pid()");
  if (!pid) return 0;
  // Reads the process table of this machine, so the figure needs the database server to run on the
  // same Linux host.
  std::ifstream in("/proc/" + std::string(pid->Text(0, 0)) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses and may hold spaces, so splitting starts
  // after the last ')' and the space behind it, at field 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks; at 100 ticks a second, a sum of
    // 250 is 2.5 s.
    if (i >= 14) ticks += std::stol(f);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Members are built top to bottom before the constructor body runs, so the database must stay
// above the pools and each pool above its client. The tables made in the body serve both clients,
// and the owner can be saved only after them.
struct Env {
  std::unique_ptr<testing::TestDatabase> db = testing::TestDatabase::Create();
  std::shared_ptr<pg::Pool> pool = pg::Pool::New(*pg::ParseConnString(db->conninfo()));
  Client client = NewClient({Driver(std::make_shared<sql::PgDriver>(pool))});
  // Every statement planned each time it runs.
  std::shared_ptr<pg::Pool> unprepared_pool = poolOn(*db, 0);
  Client unprepared = NewClient({Driver(std::make_shared<sql::PgDriver>(unprepared_pool))});
  std::shared_ptr<Owner> owner;
  Env() {
    RegisterTestTypes();
    sql::PgDriver drv(pool);
    if (Error e = sql::Migrate(Context::Background(), drv, TestTables())) throw FaultError(e);
    owner =
        client.Sub<Owner>().Create().Set("name", std::string("bench")).SaveX(Context::Background());
  }
};

// Built on the first call and shared by every benchmark here, rows included: gadgets that one
// benchmark leaves behind are still in the table for the next.
Env& env() {
  static Env* e = new Env();
  return *e;
}

// Kept outside the functions because the library may call a benchmark function several times while
// it settles the iteration count; ranks go on rising and no two gadgets made here share one.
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
  // The vector's length sets the number of rows; its elements are all zero.
  std::vector<int> items(state.range(0));
  for (auto _ : state) {
    auto bulk = env().client.Sub<Label>().MapCreateBulk(
        items, [](auto& b, int i) { b.Set("name", "label" + std::to_string(i)); });
    auto r = bulk.Save(ctx);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  // Counts rows, not batches: 3 iterations of 1000 report 3000 items, which makes the rates of the
  // two sizes comparable.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CreateBulk)->Arg(1000)->Arg(10000);

void BM_GetByID(benchmark::State& state) {
  auto ctx = Context::Background();
  // The row is made before the loop, so its insert stays out of the timing.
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
    // The signs differ: row is a result and true on success, while u and Commit() yield errors and
    // are true on failure. Commit comes last, so it is not reached when a step before it failed.
    if (!row || u || (*tx)->Commit()) state.SkipWithError("transaction failed");
  }
}
BENCHMARK(BM_LockedIncrementInTx);

// The shape of one delivery: lock the owner, read, store a record and its link rows, move
// the owner's counter, count, commit. Arg 1 runs on connections that keep their prepared
// statements, arg 0 on connections that plan every statement each time.
void BM_DeliveryShapedTx(benchmark::State& state) {
  auto ctx = Context::Background();
  // Client and pool must be picked by the same argument, or the CPU time would be read from a
  // server process that did not do the work.
  Client& client = state.range(0) ? env().client : env().unprepared;
  pg::Pool& pool = state.range(0) ? *env().pool : *env().unprepared_pool;
  const Uuid owner = env().owner->ID;
  const double cpu_before = serverCpu(pool);
  for (auto _ : state) {
    auto tx = client.Tx(ctx);
    if (!tx) {
      state.SkipWithError(tx.error().Message().c_str());
      break;
    }
    auto locked = (*tx)->Sub<Owner>().Query().Where(IDEQ(owner)).ForUpdate().Only(ctx);
    auto label = (*tx)->Sub<Label>().Create().Set("name", std::string("l")).Save(ctx);
    auto g = (*tx)
                 ->Sub<Gadget>()
                 .Create()
                 .Set("title", std::string("delivered"))
                 .Set("rank", next_rank++)
                 .SetEdge("owner", owner)
                 .AddEdge("labels", {label ? (*label)->ID : Uuid()})
                 .Save(ctx);
    auto u = (*tx)->Sub<Owner>().UpdateOneID(owner).Add("quota", 1).Exec(ctx);
    auto n = (*tx)->Sub<Gadget>().Query().Where(IDEQ(g ? (*g)->ID : Uuid())).Count(ctx);
    if (!locked || !label || !g || u || !n || (*tx)->Commit()) {
      state.SkipWithError("transaction failed");
      break;
    }
  }
  // Mean server CPU per transaction in microseconds: 0.5 s over 1000 iterations gives 500. The
  // source counts in whole ticks, often 10 ms, so short runs give a coarse figure.
  state.counters["server_cpu_us"] = benchmark::Counter((serverCpu(pool) - cpu_before) * 1e6 /
                                                       static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DeliveryShapedTx)->Arg(0)->Arg(1);

void BM_CountInList(benchmark::State& state) {
  auto ctx = Context::Background();
  std::vector<Uuid> ids(state.range(0));
  // Fresh random ids match no stored label, so the count is 0 and the cost is that of carrying and
  // probing the list, not of reading rows.
  for (auto& u : ids) u = Uuid::NewV4();
  for (auto _ : state) {
    auto n = env().client.Sub<Label>().Query().Where(IDIn(ids)).Count(ctx);
    if (!n) state.SkipWithError(n.error().Message().c_str());
  }
}
// 70000 is above the 65535 parameters one PostgreSQL statement can bind, so the larger case fails
// if each id is sent as a parameter of a single statement.
BENCHMARK(BM_CountInList)->Arg(100)->Arg(70000);

}  // namespace
}  // namespace tavro::ent::testdata

BENCHMARK_MAIN();
