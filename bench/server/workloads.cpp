// Pieces shared by the measurements: logins, provisioning of mail, CPU accounting.
#include "bench/server/workloads.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "bench/ceiling.h"
#include "pkg/pg/pool.h"

namespace tavro::serverbench {

std::pair<int, double> Ceilings::At(const std::map<int, double>& m, int concurrency) {
  if (m.empty()) return {0, 0};
  // The clamp to the largest key keeps lower_bound from reaching the end, so the iterator can be
  // dereferenced. With 1, 8, 16 and 25 measured, 10 callers get the entry for 16, and 200 callers
  // are cut to 25 and get that one.
  int want = std::min(concurrency, m.rbegin()->first);
  auto it = m.lower_bound(want);
  return *it;
}

std::pair<int, std::pair<int, double>> Ceilings::FileAt(int bytes, int concurrency) const {
  if (file.empty()) return {0, {0, 0}};
  auto it = file.lower_bound(bytes);
  // Past the largest size the lookup steps back to the last entry: with 4096 and 102400 measured,
  // 5000 bytes uses 102400, and so does 200000.
  if (it == file.end()) it = std::prev(file.end());
  return {it->first, At(it->second, concurrency)};
}

std::string SizeLabel(int bytes) {
  if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return fmt::format("{} MB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KB", bytes >> 10);
  return fmt::format("{} B", bytes);
}

std::vector<std::string> UserNames(const std::string& prefix, int n) {
  std::vector<std::string> out;
  out.reserve(size_t(n));
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::vector<std::string> AddUsersFor(Env& env, const std::string& prefix,
                                     const std::vector<int>& counts) {
  // Starting at 1 gives an empty list one user. The names come from the side, which need not build
  // them from the prefix, so callers must use the returned ones.
  int n = 1;
  for (int c : counts) n = std::max(n, c);
  return env.side.users(prefix, n);
}

// The closures keep a reference to env and read its members when called, so a db set later is
// picked up, and env must outlive the Side and each copy of it.
Side TavroSide(Env& env) {
  Side s;
  s.imaps = env.server.ImapsAddress();
  s.lmtp = env.server.LmtpAddress();
  s.users = [&env](const std::string& prefix, int n) {
    auto users = UserNames(prefix, n);
    env.server.AddUsers(users, env.password);
    return users;
  };
  s.cpu_seconds = [&env] {
    auto server = ReadProcStats(env.server.pid());
    return (server ? server->cpu_seconds : 0) + (env.db ? env.db->Take().cpu_s : 0);
  };
  s.memory_kb = [&env] { return ProcessTreePssKb(env.server.pid()); };
  s.settle = [&env] {
    if (env.db) env.db->Settle(env.sizes.settle_quiet, std::chrono::seconds(60));
  };
  return s;
}

Result<std::unique_ptr<ImapClient>> Env::Login(const std::string& user) {
  auto c = ImapClient::Connect(side.imaps, tls, timeout);
  if (!c) return Fail(c.error());
  auto r = (*c)->Command("LOGIN " + user + "@bench.test " + password);
  if (!r) return Fail(r.error());
  if (!r->ok()) return Fail(Errorf("LOGIN {}: {} {}", user, r->status, r->text));
  return c;
}

// The workers share one counter of message numbers, and each message goes to every user before its
// worker takes the next. A worker that fails stops and its message is not tried again, while the
// others go on, so after an error the mailboxes may hold part of the mail.
Error SeedByLmtp(Env& env, const std::vector<std::string>& users, int count, int conns) {
  constexpr size_t kBatch = 500;
  std::atomic<int> next{0};
  std::mutex mu;
  Error first;
  std::vector<std::jthread> workers;
  workers.reserve(size_t(conns));
  for (int w = 0; w < conns; ++w) {
    workers.emplace_back([&] {
      auto fail = [&](const Error& e) {
        std::lock_guard g(mu);
        if (!first) first = e;
      };
      auto c = LmtpClient::Connect(env.side.lmtp, env.timeout);
      if (!c) return fail(c.error());
      for (int i; (i = next++) < count;) {
        std::string msg = bench::TextMessage(4096);
        // Both texts must occur in the generated message, as replace throws when find gives npos;
        // 7 and 18 are their lengths. Message 7 gets "seed7@" in its id and "Subject: seed 00007",
        // which keeps the messages distinct.
        msg.replace(msg.find("<bench@"), 7, fmt::format("<seed{}@", i));
        msg.replace(msg.find("Subject: benchmark"), 18, fmt::format("Subject: seed {:05}", i));
        std::string prepared = LmtpClient::Prepare(msg);
        // 1200 users go out in batches of 500, 500 and 200, with the same prepared text.
        for (size_t b = 0; b < users.size(); b += kBatch) {
          std::vector<std::string> to;
          for (size_t u = b; u < std::min(users.size(), b + kBatch); ++u) {
            to.push_back(users[u] + "@bench.test");
          }
          auto r = (*c)->SendPrepared("seed@remote.test", to, prepared);
          if (!r) return fail(r.error());
          for (int code : r->delivered) {
            if (code != 250) return fail(Errorf("seed delivery refused: {}", code));
          }
          // Each code seen so far was 250, so a shorter list means that some recipients got no
          // delivery reply, for example because their RCPT was refused.
          if (r->delivered.size() != to.size()) {
            return fail(
                Errorf("seed delivery: {} of {} recipients accepted (first RCPT {}, DATA {})",
                       r->delivered.size(), to.size(), r->rcpt.empty() ? 0 : r->rcpt[0], r->data));
          }
        }
      }
      (*c)->Quit().ok();
    });
  }
  // Destroying the jthreads joins them. Without this, the return value would be made from first
  // while workers may still write it, since locals are destroyed only after that.
  workers.clear();
  return first;
}

Error GrowByCopy(Env& env, const std::string& user, int64_t target) {
  auto c = env.Login(user);
  if (!c) return c.error();
  auto sel = (*c)->Command("SELECT INBOX");
  if (!sel) return sel.error();
  if (!sel->ok()) return Errorf("SELECT: {}", sel->text);
  int64_t n = (*c)->exists();
  // With n at 0 each COPY would take 0 messages and the loop would never end.
  if (n == 0) return Error::New("nothing to copy: the INBOX is empty");
  while (n < target) {
    // The last round copies just what is lacking. From 100 to 1000 the rounds copy 100, 200, 400
    // and 200; from 100 to 100000 it takes ten commands.
    int64_t k = std::min(n, target - n);
    auto r = (*c)->Command(fmt::format("COPY 1:{} INBOX", k));
    if (!r) return r.error();
    if (!r->ok()) return Errorf("COPY: {} {}", r->status, r->text);
    n += k;
  }
  // n is only counted on this side; NOOP lets the server report its own EXISTS, which must equal
  // the target. An INBOX that began above the target skips the loop and fails this check.
  auto noop = (*c)->Command("NOOP");
  if (!noop) return noop.error();
  if ((*c)->exists() != target) {
    return Errorf("INBOX of {} holds {} messages, wanted {}", user, (*c)->exists(), target);
  }
  // The work is measured; the connection closes with the client whatever LOGOUT answers.
  (void)(*c)->Command("LOGOUT");
  return Error();
}

Result<std::pair<double, double>> SeedLargeMailbox(Env& env, const std::string& user,
                                                   int messages) {
  auto since = [](Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  };
  auto t0 = Clock::now();
  if (Error e = SeedByLmtp(env, {user}, std::min(100, messages), 4)) return Fail(e);
  if (Error e = GrowByCopy(env, user, messages)) return Fail(e);
  // Taken before the vacuum, whose time therefore falls in neither figure: settle_s has its own
  // start below.
  double seed_s = since(t0);
  fmt::print("{}: {} messages in one INBOX in {:.1f}s\n", env.side.name, messages, seed_s);
  if (env.side.peer) return std::pair{seed_s, 0.0};
  // The table just grew by the copies: what autovacuum does to it soon after (statistics,
  // visibility map) is done now, so that the figures measure the server's reads and not a
  // table the planner has not seen yet.
  if (auto cfg = pg::ParseConnString(env.server.conninfo())) {
    auto pool = pg::Pool::New(*cfg);
    for (const char* table : {"\"messages\"", "\"message_flags\""}) {
      if (auto r = pool->Exec(Context::Background(), std::string("VACUUM ANALYZE ") + table); !r) {
        fmt::print("VACUUM ANALYZE {} failed: {}\n", table, r.error().Message());
      }
    }
    pool->Close();
  }
  // What the copies left to background tasks (indexing) finishes before anything is timed,
  // so that the figures do not depend on the order of the commands.
  double settle_s = 0;
  if (env.db) {
    auto t2 = Clock::now();
    env.db->Settle(env.sizes.settle_quiet, std::chrono::minutes(5));
    settle_s = since(t2);
    fmt::print("{}: the database settled in {:.1f}s\n", env.side.name, settle_s);
  }
  return std::pair{seed_s, settle_s};
}

void ProbeFetch(Env& env) {
  env.server.AddUsers({"p0"}, env.password);
  std::string why;
  // Each step runs only when the ones before it succeeded, and c stays in scope for the later
  // branches. A failure at any step, delivery and login included, clears fetch_available.
  if (Error e = SeedByLmtp(env, {"p0"}, 1, 1)) {
    why = e.Message();
  } else if (auto c = env.Login("p0"); !c) {
    why = c.error().Message();
  } else if (auto s = (*c)->Command("SELECT INBOX"); !s || !s->ok()) {
    why = "SELECT failed";
  } else if (auto f = (*c)->Command("FETCH 1 (UID FLAGS)"); !f || !f->ok() || f->fetches != 1) {
    why = f ? f->status + " " + f->text : f.error().Message();
  }
  if (why.empty()) return;
  env.fetch_available = false;
  env.report.Skip("FETCH", "the server answers FETCH 1 (UID FLAGS) with: " + why +
                               "; FETCH figures are left out");
}

// ServerCpu() reads pid_ while the members are still being initialised, so pid_ must stay declared
// before server0_.
CpuWatch::CpuWatch(pid_t server)
    : pid_(server), server0_(ServerCpu()), driver0_(SelfCpuSeconds()), wall0_(Clock::now()) {}

double CpuWatch::ServerCpu() const {
  auto s = ReadProcStats(pid_);
  return s ? s->cpu_seconds : 0;
}

nlohmann::json CpuWatch::Json() const {
  return {{"server_cpu_s", ServerCpu() - server0_},
          {"driver_cpu_s", SelfCpuSeconds() - driver0_},
          {"wall_s", std::chrono::duration<double>(Clock::now() - wall0_).count()}};
}

PointWatch::PointWatch(Env& env) : env_(env) {}

// sampler_ is the last member and so is destroyed first: its jthread asks the loop to stop and
// joins it before peak_rss_kb_ goes away, even when Finish was never called.
PointWatch::~PointWatch() = default;

void PointWatch::Start() {
  cpu_.emplace(env_.server.pid());
  if (env_.db) db0_ = env_.db->Take();
  sampler_ = std::jthread([this, pid = env_.server.pid()](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (auto s = ReadProcStats(pid)) {
        int64_t seen = peak_rss_kb_.load();
        if (s->rss_kb > seen) peak_rss_kb_ = s->rss_kb;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

nlohmann::json PointWatch::Finish(const std::string& figure,
                                  const std::vector<std::pair<std::string, int64_t>>& units) {
  // Without Start there would be no CPU baseline, and joining the empty sampler_ would throw.
  // Started here, the figures cover just the settling.
  if (!cpu_) Start();
  if (env_.db) env_.db->Settle(env_.sizes.settle_quiet, std::chrono::seconds(60));
  sampler_.request_stop();
  sampler_.join();
  // The join makes the peak final before it is read. The wait for the database counts in wall_s
  // too, so that is not the length of the load alone.
  nlohmann::json out = {{"cpu", cpu_->Json()}, {"peak_rss_mb", double(peak_rss_kb_) / 1024}};
  double server_cpu = out["cpu"]["server_cpu_s"].get<double>();
  std::optional<double> pg_cpu;
  std::optional<int64_t> statements, wal;
  if (env_.db) {
    DbWatch::Sample s = env_.db->Take();
    nlohmann::json& db = out["db"];
    if (s.cpu_s > 0) pg_cpu = s.cpu_s - db0_.cpu_s;
    if (s.statements >= 0 && db0_.statements >= 0) {
      statements = s.statements - db0_.statements;
      db["statements"] = *statements;
      // Dropped entries take their counts with them: the figure is then a lower bound.
      db["statements_exact"] = s.evicted == db0_.evicted;
    }
    if (pg_cpu) db["postgres_cpu_s"] = *pg_cpu;
    if (s.wal_bytes >= 0 && db0_.wal_bytes >= 0) {
      wal = s.wal_bytes - db0_.wal_bytes;
      db["wal_bytes"] = *wal;
    }
  }
  // The same totals are divided by each unit's count, and a count of 0 or less is skipped to avoid
  // dividing by zero. 0.5 s of server CPU over 1000 messages is 0.5 ms a message; over 10000
  // deliveries it is 0.05 ms each.
  for (const auto& [unit, n] : units) {
    if (n <= 0) continue;
    nlohmann::json& per = out["per_" + unit];
    per["server_cpu_ms"] = server_cpu * 1000 / double(n);
    env_.report.Add({fmt::format("{}: server CPU per {}", figure, unit),
                     server_cpu * 1000 / double(n), "ms", "", 0});
    if (pg_cpu) {
      per["postgres_cpu_ms"] = *pg_cpu * 1000 / double(n);
      env_.report.Add({fmt::format("{}: PostgreSQL CPU per {}", figure, unit),
                       *pg_cpu * 1000 / double(n), "ms", "", 0});
    }
    if (wal) {
      per["wal_kb"] = double(*wal) / 1024 / double(n);
      env_.report.Add({fmt::format("{}: WAL per {}", figure, unit), double(*wal) / 1024 / double(n),
                       "KB", "", 0});
    }
    if (statements) {
      per["statements"] = double(*statements) / double(n);
      env_.report.Add({fmt::format("{}: statements per {}", figure, unit),
                       double(*statements) / double(n), "statements", "", 0});
    }
  }
  return out;
}

}  // namespace tavro::serverbench
