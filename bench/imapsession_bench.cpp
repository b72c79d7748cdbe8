// The IMAP session core against the test PostgreSQL server, through the real server over
// loopback TLS:
//   BM_LoginSelectLogout/<cost>  a fresh TLS connection, LOGIN, SELECT INBOX, LOGOUT, for a
//                                user whose bcrypt hash has cost 10 or cost 4;
//   BM_Select100k/<recent>       SELECT of a mailbox of 100,000 messages (beside another
//                                user's mailbox of 100,000, so UIDs overlap) on one logged-in
//                                connection, with 0, 100 or all 100,000 messages unclaimed;
//   BM_Examine100k               EXAMINE of that mailbox (the \Recent count only).
// Run the release tree: ./build/release/bench/imapsession_bench
#include <benchmark/benchmark.h>

#include "internal/imap/imap_testing.h"

namespace tavro::imap {
namespace {

using testing::Client;

struct Env {
  std::unique_ptr<testing::ImapTestEnv> env = testing::ImapTestEnv::Create();
  testing::TestUser cost10 = env->CreateUser({.password = "bench-password", .cost = 10});
  testing::TestUser cost4 = env->CreateUser({.password = "bench-password", .cost = 4});
  testing::TestUser big = env->CreateUser({.password = "bench-password", .cost = 4});
  testing::TestUser other = env->CreateUser({.password = "bench-password", .cost = 4});
  std::shared_ptr<ent::Mailbox> big_box;
  std::unique_ptr<testing::TestImapServer> server;

  Env() {
    env->CreateMailbox(cost10, "INBOX");
    env->CreateMailbox(cost4, "INBOX");
    big_box = env->CreateMailbox(big, "Big");
    env->AddMessages(big_box->ID, 100000);
    env->AddMessages(env->CreateMailbox(other, "Big")->ID, 100000);
    env->database().Exec("ANALYZE");
    config::Config cfg = testing::DefaultTestConfig(*env);
    cfg.Server.MaxConnectionsPerIP = 0;
    server = std::make_unique<testing::TestImapServer>(*env, cfg);
  }
  // Marks the last n messages of the big mailbox as not yet claimed.
  void Unclaim(int64_t n) {
    env->database().Exec("UPDATE mailboxes SET first_recent_uid = uid_next - " + std::to_string(n) +
                         " WHERE id = '" + big_box->ID.String() + "'");
  }
};

Env& env() {
  static Env* e = new Env();
  return *e;
}

void expectOK(benchmark::State& state, const std::vector<std::string>& lines,
              std::string_view tag) {
  if (lines.empty() || !lines.back().starts_with(std::string(tag) + " OK")) {
    state.SkipWithError(("unexpected answer: " + (lines.empty() ? "" : lines.back())).c_str());
  }
}

void BM_LoginSelectLogout(benchmark::State& state) {
  Env& e = env();
  const testing::TestUser& u = state.range(0) == 10 ? e.cost10 : e.cost4;
  const std::string login = "LOGIN " + testing::Quote(u.email) + " " + testing::Quote(u.password);
  for (auto _ : state) {
    auto c = e.server->ConnectTLS();
    expectOK(state, c->Cmd("a", login), "a");
    expectOK(state, c->Cmd("b", "SELECT INBOX"), "b");
    expectOK(state, c->Cmd("c", "LOGOUT"), "c");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoginSelectLogout)
    ->Arg(10)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(4);

void BM_Select100k(benchmark::State& state) {
  Env& e = env();
  auto c = e.server->LoginTLS(e.big);
  expectOK(state, c->Cmd("e", "ENABLE CONDSTORE"), "e");  // HIGHESTMODSEQ read too
  for (auto _ : state) {
    state.PauseTiming();
    e.Unclaim(state.range(0));
    state.ResumeTiming();
    expectOK(state, c->Cmd("s", "SELECT Big"), "s");
  }
}
BENCHMARK(BM_Select100k)
    ->Arg(0)
    ->Arg(100)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Examine100k(benchmark::State& state) {
  Env& e = env();
  auto c = e.server->LoginTLS(e.big);
  e.Unclaim(100);
  for (auto _ : state) expectOK(state, c->Cmd("x", "EXAMINE Big"), "x");
}
BENCHMARK(BM_Examine100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavro::imap

BENCHMARK_MAIN();
