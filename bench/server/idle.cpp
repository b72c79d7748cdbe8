// Idle connections: N sessions, 40 of each user (an account holds a bounded number of
// sessions), each with the INBOX selected and in IDLE. The server's resident memory and
// threads per connection, and for one LMTP delivery to those users the times, from the
// start of its transaction (MAIL FROM), until the server accepted it and until its EXISTS
// reached half and all of the idling sessions.
//
// The driver sets the sessions up from a few threads and waits for the EXISTS responses
// with epoll, so its own threads stay few however many connections there are.
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "bench/ceiling.h"
#include "bench/server/workloads.h"

namespace tavro::serverbench {

namespace {

constexpr int kSetupThreads = 32;
constexpr int kWaitThreads = 8;

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int64_t readNumber(const char* path) {
  std::ifstream in(path);
  int64_t v = 0;
  in >> v;
  return v;
}

// Threads of the whole machine (every task the kernel counts against pid_max).
int64_t machineThreads() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c, tasks;
  in >> a >> b >> c >> tasks;
  size_t slash = tasks.find('/');
  return slash == std::string::npos ? 0 : std::atoll(tasks.c_str() + slash + 1);
}

// Why n idle connections cannot be opened on this machine now, or "".
std::string limitFor(int n) {
  rlimit fds{};
  getrlimit(RLIMIT_NOFILE, &fds);
  if (fds.rlim_cur < rlim_t(n) + 200) {
    return fmt::format("needs {} open files, the limit is {} (raise ulimit -n)", n + 200,
                       fds.rlim_cur);
  }
  // The server runs two threads per idling session (the connection's and the IDLE one).
  int64_t pid_max =
      std::min(readNumber("/proc/sys/kernel/pid_max"), readNumber("/proc/sys/kernel/threads-max"));
  int64_t need = 2 * int64_t(n) + machineThreads() + 4000;
  if (need > pid_max) {
    return fmt::format("needs about {} threads on the machine, the kernel allows {}", need,
                       pid_max);
  }
  return "";
}

struct Session {
  std::unique_ptr<ImapClient> client;
  Clock::time_point seen{};
  bool done = false;
  bool touched = false;  // read something other than the EXISTS
};

// Waits on the sessions [from, to) until each has read an EXISTS beyond `before`.
void waitForExists(std::vector<Session>& sessions, size_t from, size_t to, int64_t before,
                   Clock::time_point deadline, std::atomic<int64_t>& left) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = from; i < to; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, sessions[i].client->fd(), &ev);
  }
  size_t pending = to - from;
  std::vector<epoll_event> ready(256);
  // Reads what the session has; true once it is finished with.
  auto consume = [&](Session& s) {
    do {
      auto line = s.client->ReadLine();
      if (!line) {
        if (line.error().Is<net::TimeoutError>()) return false;
        s.done = true;  // counted as never reached
        break;
      }
      if (s.client->exists() > before) {
        s.seen = Clock::now();
        s.done = true;
      } else {
        s.touched = true;
      }
    } while (!s.done && s.client->HasBuffered());
    if (s.done) {
      epoll_ctl(ep, EPOLL_CTL_DEL, s.client->fd(), nullptr);
      --pending;
      --left;
    }
    return s.done;
  };
  while (pending > 0 && Clock::now() < deadline) {
    int n = epoll_wait(ep, ready.data(), int(ready.size()), 100);
    for (int k = 0; k < n; ++k) {
      Session& s = sessions[ready[size_t(k)].data.u64];
      if (!s.done) consume(s);
    }
    if (n == 0) {
      // A session that read another response first may hold the EXISTS in its TLS layer
      // already, with nothing left on the socket to wake epoll: look with a short timeout.
      for (size_t i = from; i < to; ++i) {
        Session& s = sessions[i];
        if (s.done || !s.touched) continue;
        s.client->SetReadTimeout(std::chrono::milliseconds(1));
        consume(s);
        s.client->SetReadTimeout(std::chrono::seconds(60));
      }
    }
  }
  close(ep);
}

}  // namespace

Result<std::vector<std::unique_ptr<ImapClient>>> OpenIdleSessions(
    Env& env, const std::vector<std::string>& users, int n, std::atomic<int64_t>& exists) {
  std::vector<std::unique_ptr<ImapClient>> sessions(static_cast<size_t>(n));
  std::mutex mu;
  Error failure;
  ParallelFor(n, kSetupThreads, [&](int i) {
    auto fail = [&](const Error& what) {
      std::lock_guard g(mu);
      if (!failure) failure = what;
    };
    auto c = env.Login(users[size_t(i) % users.size()]);
    if (!c) return fail(c.error());
    auto sel = (*c)->Command("SELECT INBOX");
    if (!sel || !sel->ok()) return fail(Error::New("SELECT failed"));
    exists = (*c)->exists();
    if (Error e = (*c)->IdleStart()) return fail(e);
    (*c)->Compact();
    sessions[size_t(i)] = std::move(*c);
  });
  if (failure) {
    CloseIdleSessions(sessions);
    return Fail(failure);
  }
  return sessions;
}

void CloseIdleSessions(std::vector<std::unique_ptr<ImapClient>>& sessions) {
  // DONE and LOGOUT without waiting, then close.
  ParallelFor(int(sessions.size()), kSetupThreads, [&](int i) {
    if (!sessions[size_t(i)]) return;
    sessions[size_t(i)]->Write("DONE\r\nZ LOGOUT\r\n").ok();
    sessions[size_t(i)].reset();
  });
  sessions.clear();
}

void RunIdle(Env& env) {
  // One account holds a bounded number of sessions: the idling sessions are spread over
  // users, kSessionsPerUser each, and the one delivery goes to all of them.
  constexpr int kSessionsPerUser = 40;
  int max_n = 1;
  for (int n : env.sizes.idle_conns) max_n = std::max(max_n, n);
  std::vector<std::string> users(size_t((max_n + kSessionsPerUser - 1) / kSessionsPerUser));
  for (size_t u = 0; u < users.size(); ++u) users[u] = fmt::format("i{}", u);
  env.server.AddUsers(users, env.password);
  nlohmann::json& out = env.report.json()["idle"];
  out = nlohmann::json::array();
  const std::string prepared = LmtpClient::Prepare(bench::TextMessage(4096));
  // The INBOX exists before the first session selects it.
  if (Error e = SeedByLmtp(env, users, 1, 1)) return env.report.Fail("idle", e.Message());
  for (int n : env.sizes.idle_conns) {
    const size_t used = size_t((n + kSessionsPerUser - 1) / kSessionsPerUser);
    std::vector<std::string> rcpts(used);
    for (size_t u = 0; u < used; ++u) rcpts[u] = users[u] + "@bench.test";
    std::string section = fmt::format("idle {}", n);
    if (std::string why = limitFor(n); !why.empty()) {
      env.report.Skip(section, why);
      continue;
    }
    auto base = ReadProcStats(env.server.pid());
    if (!base) return env.report.Fail(section, base.error().Message());

    std::atomic<int64_t> before{-1};
    auto t0 = Clock::now();
    auto opened = OpenIdleSessions(env, {users.begin(), users.begin() + long(used)}, n, before);
    double setup_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!opened) {
      env.report.Fail(section, opened.error().Message());
      continue;
    }
    std::vector<Session> sessions(static_cast<size_t>(n));
    for (size_t i = 0; i < sessions.size(); ++i) sessions[i].client = std::move((*opened)[i]);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto held = ReadProcStats(env.server.pid());
    if (!held) return env.report.Fail(section, held.error().Message());
    double driver_rss_mb = 0;
    if (auto self = ReadProcStats(getpid())) driver_rss_mb = double(self->rss_kb) / 1024;

    // One delivery; every session waits for its EXISTS.
    auto lmtp = LmtpClient::Connect(env.side.lmtp, env.timeout);
    if (!lmtp) return env.report.Fail(section, lmtp.error().Message());
    std::atomic<int64_t> left{n};
    auto sent = Clock::now();
    auto r = (*lmtp)->SendPrepared("mta@remote.test", rcpts, prepared);
    auto acked = Clock::now();
    if (!r || r->delivered.size() != used ||
        std::any_of(r->delivered.begin(), r->delivered.end(), [](int c) { return c != 250; })) {
      return env.report.Fail(section, "the delivery to the idling users failed");
    }
    (*lmtp)->Quit().ok();
    {
      std::vector<std::jthread> waiters;
      size_t per = (size_t(n) + kWaitThreads - 1) / kWaitThreads;
      for (size_t from = 0; from < size_t(n); from += per) {
        waiters.emplace_back([&, from] {
          waitForExists(sessions, from, std::min(size_t(n), from + per), before.load(),
                        acked + std::chrono::seconds(120), left);
        });
      }
    }
    std::vector<double> reach;
    for (auto& s : sessions) {
      if (s.seen != Clock::time_point{}) reach.push_back(ms(s.seen - sent));
    }
    std::sort(reach.begin(), reach.end());
    int64_t missed = n - int64_t(reach.size());

    for (size_t i = 0; i < sessions.size(); ++i) (*opened)[i] = std::move(sessions[i].client);
    sessions.clear();
    CloseIdleSessions(*opened);
    // The server's threads go before the next run.
    auto settle = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < settle) {
      auto now = ReadProcStats(env.server.pid());
      if (!now || now->threads <= base->threads + 8) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // What the server keeps once they are gone: its RSS 3 s after their threads ended,
    // against its RSS before they came.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto after = ReadProcStats(env.server.pid());
    const int64_t kept_kb = after ? after->rss_kb : held->rss_kb;
    double rss_per = double(held->rss_kb - base->rss_kb) / n;
    double threads_per = double(held->threads - base->threads) / n;
    double last = reach.empty() ? 0 : reach.back();
    double p50 = reach.empty() ? 0 : reach[reach.size() / 2];
    std::string name = fmt::format("{} idle conns", n);
    env.report.Add({name + ": server RSS/conn", rss_per, "KB", "", 0});
    env.report.Add({name + ": server RSS kept after close", double(kept_kb - base->rss_kb) / 1024,
                    "MB", "", 0});
    env.report.Add({name + ": server threads", double(held->threads), "threads", "", 0});
    env.report.Add({name + ": delivery accepted", ms(acked - sent), "ms", "", 0});
    env.report.Add({name + ": EXISTS in half", p50, "ms", "", 0});
    env.report.Add({name + ": EXISTS in all", last, "ms", "", 0});
    env.report.Add({name + ": setup", double(n) / setup_s, "sessions/s", "", 0});
    if (missed > 0) {
      env.report.Fail(section, fmt::format("{} of {} sessions saw no EXISTS", missed, n));
    }
    out.push_back({{"connections", n},
                   {"server_rss_kb_before", base->rss_kb},
                   {"server_rss_kb", held->rss_kb},
                   {"server_rss_kb_per_connection", rss_per},
                   {"server_rss_kb_after_close", kept_kb},
                   {"server_threads_before", base->threads},
                   {"server_threads", held->threads},
                   {"server_threads_per_connection", threads_per},
                   {"driver_rss_mb", driver_rss_mb},
                   {"setup_s", setup_s},
                   {"delivery_ack_ms", ms(acked - sent)},
                   {"first_exists_ms", reach.empty() ? 0 : reach.front()},
                   {"median_exists_ms", p50},
                   {"last_exists_ms", last},
                   {"missed", missed}});
  }
}

}  // namespace tavro::serverbench
