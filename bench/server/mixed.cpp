// The mixed IMAP workload: a population of clients, each with a user of its own, that log
// in, select the INBOX, run a random sequence of the usual commands without think time and
// log out, over and over. Commands per second and latency percentiles per command.
#include <fmt/format.h>

#include <atomic>
#include <random>
#include <thread>

#include "bench/ceiling.h"
#include "bench/server/workloads.h"

namespace tavro::serverbench {

namespace {

// How often each operation comes up, in percent.
struct Mix {
  int fetch_headers = 25, fetch_body = 20, store = 20, append = 10, expunge = 8, idle = 7,
      noop = 10;
};

class MixedClient {
 public:
  MixedClient(Env& env, std::string user, uint32_t seed, Clock::time_point end,
              const std::string& message)
      : env_(env), user_(std::move(user)), rng_(seed), end_(end), message_(message) {}

  void Run() {
    while (Clock::now() < end_) {
      if (!session()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  CommandTable& table() { return table_; }

 private:
  // Runs f (which returns Result<Reply>) and records it under name; false on failure.
  template <class F>
  bool timed(const char* name, F&& f) {
    excluded_ = Duration::zero();
    auto t0 = Clock::now();
    Result<Reply> r = f();
    auto t1 = Clock::now();
    if (t1 > end_) return r.has_value() && r->ok();  // beyond the window: not counted
    if (!r) broken_ = true;
    CommandSamples& s = table_[name];
    if (r && r->ok()) {
      auto took = t1 - t0 - excluded_;
      s.micros.push_back(float(std::chrono::duration<double, std::micro>(took).count()));
      return true;
    }
    std::string why = r ? r->status + " " + r->text : r.error().Message();
    if (r && !env_.fetch_available && std::string_view(name).starts_with("FETCH")) {
      ++s.unimplemented;
    } else {
      ++s.failed;
      if (s.first_failure.empty()) s.first_failure = why;
    }
    return false;
  }

  bool session() {
    broken_ = false;
    auto c = ImapClient::Connect(env_.side.imaps, env_.tls, env_.timeout);
    if (!c) {
      timed("CONNECT", [&]() -> Result<Reply> { return Fail(c.error()); });
      return false;
    }
    ImapClient& cl = **c;
    if (!timed("LOGIN",
               [&] { return cl.Command("LOGIN " + user_ + "@bench.test " + env_.password); }))
      return false;
    if (!timed("SELECT", [&] { return cl.Command("SELECT INBOX"); })) return false;
    int n = 20 + int(rng_() % 41);
    for (int i = 0; i < n && Clock::now() < end_; ++i) {
      if (!step(cl)) return false;
    }
    timed("LOGOUT", [&] { return cl.Command("LOGOUT"); });
    return true;
  }

  int64_t pick(ImapClient& c) { return 1 + int64_t(rng_() % uint64_t(c.exists())); }

  // One operation of the mix; false when the connection is no longer usable.
  bool step(ImapClient& c) {
    int roll = int(rng_() % 100);
    const Mix m;
    if (c.exists() > 0) {
      roll -= m.fetch_headers;
      if (roll < 0) {
        int64_t hi = c.exists(), lo = std::max<int64_t>(1, hi - 19);
        return ok(timed("FETCH headers", [&] {
          return c.Command(
              fmt::format("FETCH {}:{} (UID FLAGS RFC822.SIZE INTERNALDATE "
                          "BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT DATE)])",
                          lo, hi));
        }));
      }
      roll -= m.fetch_body;
      if (roll < 0) {
        return ok(timed("FETCH body",
                        [&] { return c.Command(fmt::format("FETCH {} BODY.PEEK[]", pick(c))); }));
      }
      roll -= m.store;
      if (roll < 0) {
        const char* op = rng_() % 2 ? "+" : "-";
        return ok(timed("STORE", [&] {
          return c.Command(fmt::format("STORE {} {}FLAGS.SILENT (\\Seen)", pick(c), op));
        }));
      }
      roll -= m.expunge;
      if (roll < 0 && c.exists() > 16) {
        if (!ok(timed("STORE", [&] {
              return c.Command(fmt::format("STORE {} +FLAGS.SILENT (\\Deleted)", pick(c)));
            })))
          return false;
        return ok(timed("EXPUNGE", [&] { return c.Command("EXPUNGE"); }));
      }
    } else {
      roll = 0;  // an empty INBOX: APPEND
    }
    if (roll < m.append) {
      return ok(timed("APPEND", [&] { return c.Append("INBOX", message_); }));
    }
    roll -= m.append;
    if (roll < m.idle) {
      // The hold is the client's choice: only the two round trips count.
      return ok(timed("IDLE", [&]() -> Result<Reply> {
        if (Error e = c.IdleStart()) return Fail(e);
        auto t1 = Clock::now();
        std::this_thread::sleep_for(env_.sizes.idle_hold);
        excluded_ = Clock::now() - t1;
        return c.IdleDone();
      }));
    }
    return ok(timed("NOOP", [&] { return c.Command("NOOP"); }));
  }

  // A refused command leaves the connection usable (the refusal is counted already); an
  // I/O failure ends the session.
  bool ok(bool) const { return !broken_; }

  Env& env_;
  std::string user_;
  std::mt19937_64 rng_;
  Clock::time_point end_;
  const std::string& message_;
  CommandTable table_;
  Duration excluded_{};  // time inside a timed command that is not the server's
  bool broken_ = false;
};

}  // namespace

void RunMixed(Env& env) {
  auto users = AddUsersFor(env, "m", env.sizes.mixed_clients);
  nlohmann::json& out = env.report.json()["mixed"];
  out = nlohmann::json::array();
  // Every user starts with 32 messages: 8 delivered, then doubled twice by COPY.
  auto t0 = Clock::now();
  if (Error e = SeedByLmtp(env, users, 8, 8)) return env.report.Fail("mixed", e.Message());
  {
    std::vector<std::jthread> growers;
    std::mutex mu;
    Error first;
    growers.reserve(users.size());
    for (const auto& u : users) {
      growers.emplace_back([&, u] {
        if (Error e = GrowByCopy(env, u, 32)) {
          std::lock_guard g(mu);
          if (!first) first = e;
        }
      });
    }
    growers.clear();
    if (first) return env.report.Fail("mixed", first.Message());
  }
  fmt::print("mixed: {} users seeded in {:.1f}s\n", users.size(),
             std::chrono::duration<double>(Clock::now() - t0).count());

  const std::string message = bench::TextMessage(4096);
  for (int clients : env.sizes.mixed_clients) {
    CpuWatch cpu(env.server.pid());
    auto start = Clock::now();
    auto end = start + env.sizes.mixed_duration;
    std::vector<std::unique_ptr<MixedClient>> population;
    population.reserve(size_t(clients));
    for (int i = 0; i < clients; ++i) {
      population.push_back(
          std::make_unique<MixedClient>(env, users[size_t(i)], uint32_t(i + 1), end, message));
    }
    {
      std::vector<std::jthread> threads;
      threads.reserve(population.size());
      for (auto& c : population) threads.emplace_back([&c] { c->Run(); });
    }
    double secs = std::chrono::duration<double>(env.sizes.mixed_duration).count();
    CommandTable all;
    for (auto& c : population) Merge(all, c->table());
    int64_t done = 0, failed = 0;
    for (auto& [name, s] : all) {
      done += int64_t(s.micros.size());
      failed += s.failed;
    }
    double rate = double(done) / secs;
    // The bound: the commands per second the machine would allow if only the durable work
    // of the commands run cost anything (a transaction per STORE, EXPUNGE and APPEND, a
    // durable file write per APPEND).
    auto [threads, tx] = Ceilings::At(env.ceilings.tx, clients);
    auto [fthreads, file] = env.ceilings.FileAt(4096, clients).second;
    double writes = 0;
    for (const char* w : {"STORE", "EXPUNGE", "APPEND"}) writes += double(all[w].micros.size());
    double durable_s =
        (tx > 0 ? writes / tx : 0) + (file > 0 ? double(all["APPEND"].micros.size()) / file : 0);
    double bound = durable_s > 0 ? double(done) / durable_s : 0;
    env.report.Add({fmt::format("mixed IMAP, {} clients", clients), rate, "commands/s",
                    fmt::format("durable work, {} threads", threads), bound});
    nlohmann::json j = {{"clients", clients},      {"commands_per_s", rate},
                        {"failed", failed},        {"durable_work_bound_per_s", bound},
                        {"commands", ToJson(all)}, {"cpu", cpu.Json()}};
    out.push_back(j);
    for (auto& [name, s] : all) {
      if (s.failed > 0) {
        env.report.Fail(fmt::format("mixed {} clients", clients),
                        fmt::format("{} {} failed, first: {}", s.failed, name, s.first_failure));
      }
    }
    env.report.AddCommands(
        fmt::format("mixed IMAP workload, {} clients, {:.0f} s: {:.0f} commands/s", clients, secs,
                    rate),
        std::move(all));
  }
}

}  // namespace tavro::serverbench
