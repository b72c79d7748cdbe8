// What the kept flags of a large mailbox cost a STORE of one message: the committed change
// goes into the mailbox's kept snapshot in the commit's order, while the next commit of the
// mailbox waits. The cost must follow the change, not the mailbox (the argument, in
// messages: 1 Mi and the 4 Mi bound).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "internal/imap/uid_snapshots.h"

namespace {

using tavro::Uuid;
using tavro::imap::UIDSnapshots;

void BM_ApplyOneFlagChange(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  UIDSnapshots kept(
      UIDSnapshots::Limits{.min_messages = 1, .max_uids = n, .max_flag_bytes = size_t{1} << 30});
  const Uuid box = Uuid::NewV4();
  UIDSnapshots::Snapshot s{.uid_validity = 1, .uid_next = static_cast<int64_t>(n) + 1};
  std::vector<tavro::imapproto::UID> uids;
  uids.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uids.push_back(static_cast<tavro::imapproto::UID>(i + 1));
    s.list_of.push_back(i % 3 == 0 ? 0 : 1);  // two thirds \Seen
  }
  s.uids = std::make_shared<const std::vector<tavro::imapproto::UID>>(std::move(uids));
  s.lists = {{}, {"\\Seen"}};
  kept.KeepForTesting(box, std::move(s));
  int64_t modseq = 0;
  const std::vector<std::string> flagged{"\\Flagged", "\\Seen"}, seen{"\\Seen"};
  for (auto _ : state) {
    ++modseq;
    const UIDSnapshots::FlagChange change{.uid = static_cast<tavro::imapproto::UID>(n / 2),
                                          .flags = modseq % 2 == 0 ? seen : flagged};
    kept.ApplyFlagChanges(box, 1, modseq, std::span(&change, 1));
  }
  if (kept.AppliedChanges() != modseq) state.SkipWithError("a change was not applied");
}
BENCHMARK(BM_ApplyOneFlagChange)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
