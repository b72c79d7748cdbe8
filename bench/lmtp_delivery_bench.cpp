// Deliveries per second through the delivery service (lookups, INBOX, durable file write,
// one locked transaction, background indexing with the no-op engine) for 4 KB and 100 KB
// messages from 1 and 8 threads, each thread delivering to a recipient of its own; and, in
// the same run, the machine's ceiling for the same durable work: a counter UPDATE plus a
// message INSERT per transaction through the project's pool, and durable 4 KB file writes
// through the message storage. Compare items_per_second of BM_Deliver with the two ceilings.
//
// Needs the test PostgreSQL server (scripts/services start). Message files go to a scratch
// folder under the current directory, so that writes reach a real disk.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/ceiling.h"
#include "internal/lmtp/delivery_service.h"
#include "internal/search/engine.h"

namespace tavro::lmtp {
namespace {

constexpr int kMaxThreads = 8;

// The ceiling's database, pool and folder, with the delivery service over them.
struct Env {
  bench::Ceiling ceiling{kMaxThreads};
  std::shared_ptr<utils::Logger> logger = std::make_shared<utils::Logger>(
      utils::Format::kJson, utils::TimeLayout::kRFC3339Seconds, stdout, utils::Level::kError);
  std::unique_ptr<PostgresDelivery> service = std::make_unique<PostgresDelivery>(
      ceiling.client(), ceiling.storage(), search::NewNoopEngine(), logger);
};

// Destroyed at exit: the scratch folder and the database go with it.
Env& env() {
  static Env e;
  return e;
}

// Argument: message size in bytes.
void BM_Deliver(benchmark::State& state) {
  const std::string data = bench::TextMessage(size_t(state.range(0)));
  const std::string to = "u" + std::to_string(state.thread_index()) + "@example.org";
  auto ctx = Context::Background();
  for (auto _ : state) {
    DeliveryResult r = env().service->Deliver(ctx, DeliveryRequest{"a@remote.example", to, data});
    if (r.code != 250) {
      state.SkipWithError(r.error.Message().c_str());
      break;
    }
  }
  env().service->Wait();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Deliver)->Arg(4096)->Arg(102400)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// The durable database work of one delivery without the service: a relative counter UPDATE
// of the mailbox row and one message INSERT, committed.
void BM_CeilingCounterTx(benchmark::State& state) {
  auto ctx = Context::Background();
  for (auto _ : state) {
    if (Error e = env().ceiling.CounterTx(ctx, state.thread_index())) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CeilingCounterTx)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// Durable 4 KB file writes (temporary file, fsync, rename, directory fsync).
void BM_CeilingFileWrite(benchmark::State& state) {
  int64_t n = 0;
  for (auto _ : state) {
    if (Error e = env().ceiling.FileWrite(state.thread_index(), n++)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CeilingFileWrite)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace tavro::lmtp

BENCHMARK_MAIN();
