// The LIST pattern test on realistic names and on a hostile pattern with many wildcards.
#include <benchmark/benchmark.h>

#include <string>

#include "imapproto/imapserver/list_writer.h"

namespace {

using tavro::imapserver::MatchList;

void BM_MatchListTypical(benchmark::State& state) {
  const std::string name = "Archive/2026/Projects/tavro/Reviews";
  for (auto _ : state) {
    benchmark::DoNotOptimize(MatchList(name, '/', "", "*"));
    benchmark::DoNotOptimize(MatchList(name, '/', "Archive", "%/Projects/*"));
    benchmark::DoNotOptimize(MatchList(name, '/', "", "INBOX/%"));
  }
}
BENCHMARK(BM_MatchListTypical);

// Name length and wildcard count grow together: the cost grows with their product.
void BM_MatchListHostile(benchmark::State& state) {
  const std::string name(static_cast<size_t>(state.range(0)), 'a');
  std::string pattern;
  for (int i = 0; i < state.range(0) / 10; i++) pattern += "*a%";
  pattern += "b*";  // ends in a wildcard, so the whole table runs
  for (auto _ : state) benchmark::DoNotOptimize(MatchList(name, '/', "", pattern));
}
BENCHMARK(BM_MatchListHostile)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
