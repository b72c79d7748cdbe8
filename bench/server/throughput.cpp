// Stored messages per second through the server's two ways in: APPEND over IMAP (4 KB and
// 100 KB, 1 and 16 connections, each with a user of its own) and LMTP deliveries from an
// MTA (4 KB, 1 and 8 connections, 1 and 10 recipients per message).
#include <fmt/format.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "bench/ceiling.h"
#include "bench/server/workloads.h"

namespace tavro::serverbench {

namespace {

// Opens one client per worker with connect(worker), then runs body(worker, client, end) on
// every worker at once for `duration`; returns the seconds from the common start to the end
// of the slowest body, or the first failure to connect.
template <class Connect, class Body>
Result<double> runTogether(int workers, Duration duration, Connect connect, Body body) {
  std::barrier sync(workers + 1);
  Clock::time_point end;
  std::mutex mu;
  Error failure;
  std::vector<std::jthread> threads;
  threads.reserve(size_t(workers));
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      auto client = connect(w);
      if (!client) {
        std::lock_guard g(mu);
        if (!failure) failure = client.error();
      }
      sync.arrive_and_wait();  // every connection made
      sync.arrive_and_wait();  // end is set
      if (client && !failure) body(w, **client, end);
    });
  }
  sync.arrive_and_wait();
  auto start = Clock::now();
  end = start + duration;
  sync.arrive_and_wait();
  threads.clear();
  if (failure) return Fail(failure);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The smaller of the two ceilings a stored message of `bytes` is bound by (the durable
// writes of 4 KB, or of 100 KB for larger messages), with its label.
std::pair<std::string, double> storeCeiling(const Ceilings& c, int concurrency, int bytes) {
  auto [tt, tx] = Ceilings::At(c.tx, concurrency);
  auto [ft, file] = Ceilings::At(bytes > 4096 ? c.file100 : c.file, concurrency);
  if (file > 0 && (tx == 0 || file < tx))
    return {fmt::format("{} KB writes/s, {} threads", bytes > 4096 ? 100 : 4, ft), file};
  return {fmt::format("pool tx/s, {} threads", tt), tx};
}

}  // namespace

void RunAppend(Env& env) {
  auto users = AddUsersFor(env, "a", env.sizes.append_conns);
  // The INBOX exists once a first message came (a user's first APPEND finds it there).
  if (Error e = SeedByLmtp(env, users, 1, 1)) return env.report.Fail("append", e.Message());
  nlohmann::json& out = env.report.json()["append"];
  out = nlohmann::json::array();
  for (int bytes : env.sizes.append_bytes) {
    const std::string message = bench::TextMessage(size_t(bytes));
    for (int conns : env.sizes.append_conns) {
      std::vector<CommandTable> tables(static_cast<size_t>(conns));
      CpuWatch cpu(env.server.pid());
      auto secs = runTogether(
          conns, env.sizes.throughput_duration, [&](int w) { return env.Login(users[size_t(w)]); },
          [&](int w, ImapClient& client, Clock::time_point end) {
            CommandSamples& s = tables[size_t(w)]["APPEND"];
            while (Clock::now() < end) {
              auto t0 = Clock::now();
              auto r = client.Append("INBOX", message);
              if (r && r->ok()) {
                s.micros.push_back(
                    float(std::chrono::duration<double, std::micro>(Clock::now() - t0).count()));
                continue;
              }
              ++s.failed;
              s.first_failure = r ? r->status + " " + r->text : r.error().Message();
              if (!r) return;
            }
            (void)client.Command("LOGOUT");
          });
      std::string section = fmt::format("append {} B, {} conns", bytes, conns);
      if (!secs) {
        env.report.Fail(section, secs.error().Message());
        continue;
      }
      CommandTable all;
      for (auto& t : tables) Merge(all, t);
      CommandSamples& s = all["APPEND"];
      double rate = double(s.micros.size()) / *secs;
      double mbs = rate * bytes / 1e6;
      auto [label, ceiling] = storeCeiling(env.ceilings, conns, bytes);
      env.report.Add({fmt::format("APPEND {} KB, {} conns", bytes / 1024, conns), rate,
                      "messages/s", label, ceiling});
      env.report.Add(
          {fmt::format("APPEND {} KB, {} conns", bytes / 1024, conns), mbs, "MB/s", "", 0});
      if (s.failed > 0) {
        env.report.Fail(section, fmt::format("{} failed, first: {}", s.failed, s.first_failure));
      }
      out.push_back({{"bytes", bytes},
                     {"connections", conns},
                     {"messages_per_s", rate},
                     {"mb_per_s", mbs},
                     {"p50_ms", s.PercentileMs(0.5)},
                     {"p99_ms", s.PercentileMs(0.99)},
                     {"cpu", cpu.Json()}});
    }
  }
}

void RunLmtp(Env& env) {
  auto users = AddUsersFor(env, "l", env.sizes.lmtp_rcpts);
  nlohmann::json& out = env.report.json()["lmtp"];
  out = nlohmann::json::array();
  const std::string prepared = LmtpClient::Prepare(bench::TextMessage(4096));
  for (int conns : env.sizes.lmtp_conns) {
    for (int rcpts : env.sizes.lmtp_rcpts) {
      std::vector<int64_t> messages(static_cast<size_t>(conns)),
          deliveries(static_cast<size_t>(conns));
      std::vector<CommandSamples> samples(static_cast<size_t>(conns));
      CpuWatch cpu(env.server.pid());
      auto secs = runTogether(
          conns, env.sizes.throughput_duration,
          [&](int) { return LmtpClient::Connect(env.server.LmtpAddress(), env.timeout); },
          [&](int w, LmtpClient& client, Clock::time_point end) {
            std::vector<std::string> to;
            to.reserve(size_t(rcpts));
            for (int r = 0; r < rcpts; ++r) {
              to.push_back(users[size_t((w + r) % int(users.size()))] + "@bench.test");
            }
            CommandSamples& s = samples[size_t(w)];
            while (Clock::now() < end) {
              auto t0 = Clock::now();
              auto r = client.SendPrepared("mta@remote.test", to, prepared);
              int64_t ok = 0;
              if (r) {
                for (int code : r->delivered) ok += code == 250;
              }
              deliveries[size_t(w)] += ok;
              if (r && ok == rcpts) {
                ++messages[size_t(w)];
                s.micros.push_back(
                    float(std::chrono::duration<double, std::micro>(Clock::now() - t0).count()));
                continue;
              }
              ++s.failed;
              s.first_failure = r ? fmt::format("{} of {} recipients delivered (MAIL {}, DATA {})",
                                                ok, rcpts, r->mail, r->data)
                                  : r.error().Message();
              if (!r) return;
            }
            client.Quit().ok();
          });
      std::string section = fmt::format("lmtp {} conns, {} rcpts", conns, rcpts);
      if (!secs) {
        env.report.Fail(section, secs.error().Message());
        continue;
      }
      int64_t m = 0, d = 0;
      CommandSamples all;
      for (int w = 0; w < conns; ++w) {
        m += messages[size_t(w)];
        d += deliveries[size_t(w)];
        all.Merge(samples[size_t(w)]);
      }
      double mrate = double(m) / *secs, drate = double(d) / *secs;
      auto [label, ceiling] = storeCeiling(env.ceilings, conns, 4096);
      std::string name = fmt::format("LMTP 4 KB, {} conns, {} rcpt", conns, rcpts);
      env.report.Add({name, mrate, "messages/s", "", 0});
      env.report.Add({name, drate, "deliveries/s", label, ceiling});
      if (all.failed > 0) {
        env.report.Fail(section,
                        fmt::format("{} failed, first: {}", all.failed, all.first_failure));
      }
      out.push_back({{"connections", conns},
                     {"recipients", rcpts},
                     {"messages_per_s", mrate},
                     {"deliveries_per_s", drate},
                     {"p50_ms", all.PercentileMs(0.5)},
                     {"p99_ms", all.PercentileMs(0.99)},
                     {"cpu", cpu.Json()}});
    }
  }
}

}  // namespace tavro::serverbench
