// Cost of one log line (formatted, written to a discarding sink) and of one metrics page.
#include <benchmark/benchmark.h>

#include "pkg/utils/logger.h"
#include "pkg/utils/metrics.h"

namespace {

using tavro::utils::F;

// The sink only adds up line lengths, so the figure covers building the fields and formatting, not
// output. The logger is set up once, outside the timed loop.
void logLines(benchmark::State& state, tavro::utils::Format format) {
  auto logger = tavro::utils::NewLogger();
  logger->SetLayout(format, tavro::utils::TimeLayout::kRFC3339Millis);
  size_t bytes = 0;
  logger->SetSink([&](std::string_view line) { bytes += line.size(); });
  for (auto _ : state) {
    logger->Info("Command completed",
                 {F("command", "UID FETCH"), F("user", "alice@example.org"),
                  F("remote", "192.0.2.7:51234"), F("duration_ms", 12), F("tag", "A0042 <x>")});
  }
  benchmark::DoNotOptimize(bytes);
}

void BM_LogJson(benchmark::State& state) { logLines(state, tavro::utils::Format::kJson); }
void BM_LogText(benchmark::State& state) { logLines(state, tavro::utils::Format::kText); }

void BM_LogDropped(benchmark::State& state) {
  auto logger = tavro::utils::NewLogger();
  // The field list is built before Debug is entered, so its cost is part of the figure even when
  // the line is dropped.
  for (auto _ : state) logger->Debug("hidden", {F("uid", 7)});
}

void BM_RenderMetrics(benchmark::State& state) {
  // Filled before the timed loop, so only rendering is measured: two cache results, miss for even
  // i and hit for odd, and 20 command labels, CMD0 to CMD19, with observations from 0 to 0.19.
  for (int i = 0; i < 20; i++) {
    tavro::utils::CacheRequestsTotal().Add({{"result", i % 2 ? "hit" : "miss"}}).Increment();
    tavro::utils::CommandDurationSeconds()
        .Add({{"command", "CMD" + std::to_string(i)}}, tavro::utils::DefaultBuckets())
        .Observe(0.01 * i);
  }
  for (auto _ : state) benchmark::DoNotOptimize(tavro::utils::RenderMetrics());
}

BENCHMARK(BM_LogJson);
BENCHMARK(BM_LogText);
BENCHMARK(BM_LogDropped);
BENCHMARK(BM_RenderMetrics);

}  // namespace

BENCHMARK_MAIN();
