// The message-changing commands through the real server over loopback TLS, each on a
// mailbox of 100 and of 100,000 messages (the argument): APPEND of a 4 KB message, STORE
// +FLAGS of one message and of 1:* (silent, so the number of FETCH lines written is not
// what is measured), EXPUNGE of one message, COPY and MOVE of 100 messages. A command that
// touches a few messages should cost about the same in both mailboxes: the numbers are mapped
// through the session's view, and the mailbox's UIDs are read only by SELECT.
//
// Needs the test PostgreSQL server (scripts/services start) and a tree with tests enabled
// (the shared fixture of internal/imap provides the database and the server).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "internal/imap/imap_testing.h"

namespace tavro::imap::testing {
namespace {

using Lines = std::vector<std::string>;

struct Box {
  std::string name, side, copies;
  std::unique_ptr<Client> client;  // has `name` selected
  std::unique_ptr<Client> helper;  // has `side` selected
};

struct Env {
  std::unique_ptr<ImapTestEnv> env = ImapTestEnv::Create();
  TestUser user = env->CreateUser();
  std::unique_ptr<TestImapServer> server = std::make_unique<TestImapServer>(*env);
  std::map<int64_t, Box> boxes;

  Env() {
    // The test server logs at debug level, which writes every line of the wire to its log:
    // what is measured is the server at its default level, info.
    server->log().logger()->SetLevel(utils::Level::kInfo);
  }

  Box& box(int64_t size) {
    auto it = boxes.find(size);
    if (it != boxes.end()) return it->second;
    Box b{"Box" + std::to_string(size), "Side" + std::to_string(size),
          "Copies" + std::to_string(size), nullptr, nullptr};
    env->AddMessages(env->CreateMailbox(user, b.name)->ID, size);
    env->CreateMailbox(user, b.side);
    env->CreateMailbox(user, b.copies);
    env->database().Exec("ANALYZE");  // plans as for a table that grew over time
    b.client = server->LoginTLS(user);
    b.client->Cmd("s", "SELECT " + b.name);
    b.helper = server->LoginTLS(user);
    b.helper->Cmd("s", "SELECT " + b.side);
    return boxes.emplace(size, std::move(b)).first->second;
  }
};

Env& env() {
  static Env e;
  return e;
}

// Runs one command and fails the benchmark unless it is answered OK.
bool run(benchmark::State& state, Client& c, const std::string& cmd) {
  Lines got = c.Cmd("t", cmd);
  if (!got.empty() && got.back().starts_with("t OK")) return true;
  state.SkipWithError(("answer to " + cmd + ": " + (got.empty() ? "" : got.back())).c_str());
  return false;
}

void BM_Append4K(benchmark::State& state) {
  Box& b = env().box(state.range(0));
  const std::string msg = "Subject: bench\r\nFrom: a@example.org\r\n\r\n" + std::string(4050, 'x');
  const std::string cmd = "t APPEND " + b.name + " {" + std::to_string(msg.size()) + "+}\r\n";
  for (auto _ : state) {
    b.client->Send(cmd + msg + "\r\n");
    Lines got = b.client->Until("t");
    if (!got.back().starts_with("t OK")) state.SkipWithError(got.back().c_str());
  }
}

void BM_StoreOne(benchmark::State& state) {
  Box& b = env().box(state.range(0));
  bool add = true;
  for (auto _ : state) {
    if (!run(state, *b.client, std::string("STORE 1 ") + (add ? "+" : "-") + "FLAGS (\\Flagged)")) {
      break;
    }
    add = !add;
  }
}

void BM_StoreAll(benchmark::State& state) {
  Box& b = env().box(state.range(0));
  bool add = true;
  for (auto _ : state) {
    if (!run(state, *b.client,
             std::string("STORE 1:* ") + (add ? "+" : "-") + "FLAGS.SILENT (\\Seen)")) {
      break;
    }
    add = !add;
  }
}

void BM_ExpungeOne(benchmark::State& state) {
  Box& b = env().box(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    bool ok = run(state, *b.client, "STORE 1 +FLAGS.SILENT (\\Deleted)");
    state.ResumeTiming();
    if (!ok || !run(state, *b.client, "EXPUNGE")) break;
    state.PauseTiming();
    b.client->Send("t APPEND " + b.name + " {1+}\r\nx\r\n");  // keep the size
    b.client->Until("t");
    state.ResumeTiming();
  }
}

void BM_Copy100(benchmark::State& state) {
  Box& b = env().box(state.range(0));
  for (auto _ : state) {
    if (!run(state, *b.client, "COPY 1:100 " + b.copies)) break;
  }
}

void BM_Move100(benchmark::State& state) {
  Box& b = env().box(state.range(0));
  for (auto _ : state) {
    if (!run(state, *b.client, "MOVE 1:100 " + b.side)) break;
    state.PauseTiming();
    bool ok = run(state, *b.helper, "MOVE 1:* " + b.name);  // back, at the end
    state.ResumeTiming();
    if (!ok) break;
  }
}

#define SIZES Arg(100)->Arg(100000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Append4K)->SIZES;
BENCHMARK(BM_StoreOne)->SIZES;
BENCHMARK(BM_StoreAll)->SIZES;
BENCHMARK(BM_ExpungeOne)->SIZES->Iterations(50);
BENCHMARK(BM_Copy100)->SIZES;
BENCHMARK(BM_Move100)->SIZES;

}  // namespace
}  // namespace tavro::imap::testing

BENCHMARK_MAIN();
