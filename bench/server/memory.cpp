// Memory per connection under clients that make the server hold data: N sessions that ask
// for `FETCH 1 BODY.PEEK[]` of a large message and read nothing of the answer, then N
// sessions that announce an APPEND literal of 100 MB and send 64 KB of it a second. The
// server's resident memory (VmRSS of /proc/<pid>/status) is read with the N sessions logged
// in and idle, and again once they stall; the difference over N is the figure per
// connection. The stalled sessions are closed before the next run. Each session is another
// user's, all of them holding the message in their INBOX.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "bench/server/workloads.h"

namespace tavro::serverbench {

namespace {

constexpr int kMemorySetupThreads = 16;
constexpr int64_t kAppendLiteral = 104857600;
constexpr size_t kAppendChunk = 64 * 1024;

// The server's resident memory once it stopped moving (two reads 300 ms apart within 1 %, or
// after 10 s).
Result<int64_t> settledRSS(Env& env) {
  auto last = ReadProcStats(env.server.pid());
  if (!last) return Fail(last.error());
  for (int i = 0; i < 33; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto now = ReadProcStats(env.server.pid());
    if (!now) return Fail(now.error());
    const int64_t diff = std::abs(now->rss_kb - last->rss_kb);
    last = now;
    if (diff * 100 <= last->rss_kb) break;
  }
  return last->rss_kb;
}

// A logged-in session of each of the first n users with INBOX selected.
Result<std::vector<std::unique_ptr<ImapClient>>> openSessions(Env& env,
                                                              const std::vector<std::string>& users,
                                                              int n) {
  std::vector<std::unique_ptr<ImapClient>> out(static_cast<size_t>(n));
  std::mutex mu;
  std::string failure;
  ParallelFor(n, kMemorySetupThreads, [&](int i) {
    auto c = env.Login(users[size_t(i)]);
    auto sel = c ? (*c)->Command("SELECT INBOX") : Result<Reply>(Fail(c.error()));
    std::lock_guard g(mu);
    if (!sel || !sel->ok()) {
      if (failure.empty()) failure = sel ? "SELECT failed: " + sel->text : sel.error().Message();
      return;
    }
    out[size_t(i)] = std::move(*c);
  });
  if (!failure.empty()) return Fail(Error::New(failure));
  return out;
}

}  // namespace

void RunMemory(Env& env) {
  // One session per user, as a server that bounds the sessions of a user needs; the large
  // message reaches every INBOX in one delivery, so it is one file.
  const std::vector<std::string> users = AddUsersFor(env, "mem", env.sizes.memory_conns);
  nlohmann::json& out = env.report.json()["memory"];
  out = nlohmann::json::array();
  const int bytes = env.sizes.memory_message_bytes;
  {
    auto lmtp = LmtpClient::Connect(env.server.LmtpAddress(), env.timeout);
    if (!lmtp) return env.report.Fail("memory", lmtp.error().Message());
    const std::string prepared = LmtpClient::Prepare(bench::TextMessage(size_t(bytes)));
    for (size_t i = 0; i < users.size(); i += 500) {
      std::vector<std::string> rcpts;
      for (size_t j = i; j < std::min(users.size(), i + 500); ++j) {
        rcpts.push_back(users[j] + "@bench.test");
      }
      auto r = (*lmtp)->SendPrepared("mta@remote.test", rcpts, prepared);
      if (!r ||
          std::count(r->delivered.begin(), r->delivered.end(), 250) != int64_t(rcpts.size())) {
        return env.report.Fail("memory", "the delivery of the large message failed");
      }
    }
    (void)(*lmtp)->Quit();
  }
  for (int n : env.sizes.memory_conns) {
    const std::string section = fmt::format("memory {}", n);
    nlohmann::json row{{"connections", n}, {"message_bytes", bytes}};

    // Stalled readers: the command is sent, the answer never read.
    {
      auto sessions = openSessions(env, users, n);
      if (!sessions) return env.report.Fail(section, sessions.error().Message());
      auto base = settledRSS(env);
      if (!base) return env.report.Fail(section, base.error().Message());
      for (auto& s : *sessions) {
        if (Error e = s->Write("f1 FETCH 1 BODY.PEEK[]\r\n")) {
          return env.report.Fail(section, e.Message());
        }
      }
      auto held = settledRSS(env);
      if (!held) return env.report.Fail(section, held.error().Message());
      const double per = double(*held - *base) / n;
      row["stalled_fetch_rss_kb_per_conn"] = per;
      env.report.Add(
          {fmt::format("{} stalled FETCH {} BODY[]: server RSS/conn", n, SizeLabel(bytes)), per,
           "KB", "", 0});
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the closed sessions end

    // Slow literals: each sends 64 KB a second of a 100 MB APPEND.
    {
      auto sessions = openSessions(env, users, n);
      if (!sessions) return env.report.Fail(section, sessions.error().Message());
      auto base = settledRSS(env);
      if (!base) return env.report.Fail(section, base.error().Message());
      for (auto& s : *sessions) {
        if (Error e = s->Write(fmt::format("a1 APPEND INBOX {{{}}}\r\n", kAppendLiteral))) {
          return env.report.Fail(section, e.Message());
        }
      }
      for (auto& s : *sessions) {
        auto line = s->ReadLine();
        if (!line || !line->starts_with("+")) {
          return env.report.Fail(section, "APPEND got no continuation request");
        }
      }
      const std::string chunk(kAppendChunk, 'x');
      for (int round = 0; round < env.sizes.memory_append_rounds; ++round) {
        auto next = Clock::now() + std::chrono::seconds(1);
        for (auto& s : *sessions) {
          if (Error e = s->Write(chunk)) return env.report.Fail(section, e.Message());
        }
        std::this_thread::sleep_until(next);
      }
      auto held = settledRSS(env);
      if (!held) return env.report.Fail(section, held.error().Message());
      const double per = double(*held - *base) / n;
      row["slow_append_rss_kb_per_conn"] = per;
      row["slow_append_sent_kb_per_conn"] = env.sizes.memory_append_rounds * 64;
      env.report.Add({fmt::format("{} slow APPEND ({} KB sent each): server RSS/conn", n,
                                  env.sizes.memory_append_rounds * 64),
                      per, "KB", "", 0});
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    out.push_back(row);
  }
}

}  // namespace tavro::serverbench
