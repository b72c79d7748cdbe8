// Stored messages per second through the server's two ways in: APPEND over IMAP (by default
// 4 KB and 100 KB, 1 and 16 connections, each with a user of its own) and LMTP deliveries
// from an MTA (by default 4 KB, 1 and 8 connections, 1 and 10 recipients per message), each
// with what it cost: CPU time of the server and of PostgreSQL, statements, peak memory.
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "bench/ceiling.h"
#include "bench/server/run_together.h"
#include "bench/server/workloads.h"

namespace tavro::serverbench {

namespace {

// The smaller of the two ceilings a stored message of `bytes` is bound by at `concurrency`
// (the counter transactions, or the durable writes of that size), with its label; j
// receives both. With env.probe both are measured now, just before the load they bound,
// so that the ratio holds under what else the machine runs at the moment; otherwise they
// come from the table measured at the start (the writes of the smallest measured size that
// holds the message).
std::pair<std::string, double> storeCeiling(Env& env, int concurrency, int bytes,
                                            nlohmann::json& j) {
  // The probe serves no more threads than it has users; a larger concurrency takes its ceiling
  // from the table.
  if (env.probe != nullptr && concurrency <= env.probe->users()) {
    auto ctx = Context::Background();
    const std::string data = bench::TextMessage(size_t(bytes));
    Duration d = env.sizes.ceiling_duration;
    auto tx = bench::RunFor(concurrency, d,
                            [&](int th, int64_t) { return env.probe->CounterTx(ctx, th); });
    auto file = bench::RunFor(concurrency, d,
                              [&](int th, int64_t n) { return env.probe->FileWrite(th, n, data); });
    if (tx && file) {
      j["ceiling"] = {{"measured", "just before"},
                      {"threads", concurrency},
                      {"tx_per_s", *tx},
                      {"file_bytes", bytes},
                      {"file_writes_per_s", *file}};
      // The lower rate is the bound: 900 writes/s beside 2000 tx/s give 900. On a tie the
      // transactions are named.
      if (*file < *tx) {
        return {fmt::format("{} writes/s, {} thr, beside", SizeLabel(bytes), concurrency), *file};
      }
      return {fmt::format("pool tx/s, {} thr, beside", concurrency), *tx};
    }
    // A probe that fails makes the run fail, but the point still gets a ceiling, from the table
    // below.
    env.report.Fail("ceiling beside", (!tx ? tx.error() : file.error()).Message());
  }
  const Ceilings& c = env.ceilings;
  auto [tt, tx] = Ceilings::At(c.tx, concurrency);
  auto [size, f] = c.FileAt(bytes, concurrency);
  auto [ft, file] = f;
  j["ceiling"] = {{"measured", "at the start"}, {"tx_threads", tt},   {"tx_per_s", tx},
                  {"file_threads", ft},         {"file_bytes", size}, {"file_writes_per_s", file}};
  // A rate of 0 stands for no figure and must not win as the smaller one: file 0 with tx 500 gives
  // 500, and tx 0 with file 300 gives 300. With both 0 the ceiling is 0, which the LMTP part takes
  // as none.
  if (file > 0 && (tx == 0 || file < tx))
    return {fmt::format("{} writes/s, {} threads", SizeLabel(size), ft), file};
  return {fmt::format("pool tx/s, {} threads", tt), tx};
}

}  // namespace

void AppendUntil(ImapClient& client, std::string_view message, Clock::time_point end,
                 CommandSamples& s) {
  // The time is looked at only between messages, so the last one may end after `end`. The rates
  // stay right because RunTogether divides by nothing itself but hands done the seconds up to the
  // end of the slowest body.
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
    // Without a reply the connection is of no further use and this worker stops; after a refusal
    // it goes on with the next message.
    if (!r) return;
  }
}

std::vector<std::string> RecipientsOf(const std::vector<std::string>& users, int connection,
                                      int rcpts) {
  std::vector<std::string> to;
  to.reserve(size_t(rcpts));
  for (int r = 0; r < rcpts; ++r) {
    // Connection c takes the block of rcpts users from c * rcpts on: with 10 recipients,
    // connection 7 gets users 70 to 79. Past the end the index wraps round, so users must not be
    // empty.
    to.push_back(users[size_t(connection * rcpts + r) % users.size()] + "@bench.test");
  }
  return to;
}

void DeliverUntil(LmtpClient& client, const std::vector<std::string>& to, std::string_view prepared,
                  Clock::time_point end, CommandSamples& s, int64_t& messages,
                  int64_t& deliveries) {
  const auto rcpts = int64_t(to.size());
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    auto r = client.SendPrepared("mta@remote.test", to, prepared);
    int64_t ok = 0;
    if (r) {
      // Each recipient has a reply code of its own, so a message can be delivered in part.
      for (int code : r->delivered) ok += code == 250;
    }
    // Deliveries count in partly delivered messages too, while messages and latencies need every
    // recipient: with 9 of 10 accepted, deliveries grows by 9, messages not at all and failed by
    // 1.
    deliveries += ok;
    if (r && ok == rcpts) {
      ++messages;
      s.micros.push_back(
          float(std::chrono::duration<double, std::micro>(Clock::now() - t0).count()));
      continue;
    }
    ++s.failed;
    s.first_failure = r ? fmt::format("{} of {} recipients delivered (MAIL {}, DATA {})", ok, rcpts,
                                      r->mail, r->data)
                        : r.error().Message();
    // As in AppendUntil, only a broken exchange ends the loop.
    if (!r) return;
  }
}

void RunAppend(Env& env) {
  auto users = AddUsersFor(env, "a", env.sizes.append_conns);
  // The INBOX exists once a first message came (a user's first APPEND finds it there).
  if (Error e = SeedByLmtp(env, users, 1, 1)) return env.report.Fail("append", e.Message());
  // The reference stays good while other sections are added to the report, since a json object
  // keeps its members in a std::map.
  nlohmann::json& out = env.report.json()["append"];
  out = nlohmann::json::array();
  // One point: `conns` clients, each into a mailbox of its own or all into one.
  auto point = [&](int bytes, int conns, bool one_mailbox) {
    const std::string message = bench::TextMessage(size_t(bytes));
    // One table per worker, so that the bodies record without a lock; done merges them once every
    // body has finished.
    std::vector<CommandTable> tables(static_cast<size_t>(conns));
    std::string name = fmt::format("APPEND {}, {} conns{}", SizeLabel(bytes), conns,
                                   one_mailbox ? ", one mailbox" : "");
    nlohmann::json bound_j;
    // Before the watch and the clients exist, so that the probe's own load is not charged to the
    // point.
    auto [label, ceiling] = storeCeiling(env, conns, bytes, bound_j);
    PointWatch watch(env);
    auto body = [&](int w, ImapClient& client, Clock::time_point end) {
      AppendUntil(client, message, end, tables[size_t(w)]["APPEND"]);
    };
    auto done = [&](const Result<double>& secs) {
      std::string section =
          fmt::format("append {} B, {} conns{}", bytes, conns, one_mailbox ? ", one mailbox" : "");
      // A failed connection leaves this point out of the JSON, but the points after it still run.
      if (!secs) return env.report.Fail(section, secs.error().Message());
      CommandTable all;
      for (auto& t : tables) Merge(all, t);
      CommandSamples& s = all["APPEND"];
      // Successful messages only: 1600 samples of 100000 bytes in 2 s give 800 messages/s and 80
      // MB/s, a MB being a million bytes.
      double rate = double(s.micros.size()) / *secs;
      double mbs = rate * bytes / 1e6;
      nlohmann::json j = {{"bytes", bytes},
                          {"connections", conns},
                          {"messages_per_s", rate},
                          {"one_mailbox", one_mailbox},
                          {"mb_per_s", mbs},
                          {"p50_ms", s.PercentileMs(0.5)},
                          {"p99_ms", s.PercentileMs(0.99)}};
      j.update(bound_j);
      env.report.Add({name, rate, "messages/s", label, ceiling});
      env.report.Add({name, mbs, "MB/s", "", 0});
      env.report.Add({name + ": p50", s.PercentileMs(0.5), "ms", "", 0});
      // Has to come before the next row, which reads peak_rss_mb out of what Finish returns.
      j.update(watch.Finish(name, {{"message", int64_t(s.micros.size())}}));
      env.report.Add({name + ": server peak RSS", j["peak_rss_mb"].get<double>(), "MB", "", 0});
      // The figures above are kept even so; the failure is shown beside them and makes the run
      // fail.
      if (s.failed > 0) {
        env.report.Fail(section, fmt::format("{} failed, first: {}", s.failed, s.first_failure));
      }
      out.push_back(std::move(j));
    };
    // RunTogether blocks until its workers are joined, so the lambdas may refer to the locals of
    // this point. The watch starts once all clients are logged in, which keeps the logins out of
    // the cost.
    RunTogether(
        conns, env.sizes.throughput_duration,
        [&](int w) { return env.Login(users[one_mailbox ? 0 : size_t(w)]); },
        [&] { watch.Start(); }, body, done);
  };
  for (int bytes : env.sizes.append_bytes) {
    for (int conns : env.sizes.append_conns) point(bytes, conns, false);
  }
  // Only the first message size is used here, so append_bytes must not be empty.
  for (int conns : env.sizes.append_one_mailbox_conns) {
    point(env.sizes.append_bytes.front(), conns, true);
  }
}

void RunLmtp(Env& env) {
  // Each connection delivers to recipients of its own, as mail for different people comes
  // through different transactions.
  int max_conns = 1, max_rcpts = 1;
  // The largest counts of both lists decide how many users are needed: 8 connections with 10
  // recipients ask for 80. No smaller combination then makes RecipientsOf wrap, so connections do
  // not share a recipient.
  for (int c : env.sizes.lmtp_conns) max_conns = std::max(max_conns, c);
  for (int r : env.sizes.lmtp_rcpts) max_rcpts = std::max(max_rcpts, r);
  auto users = AddUsersFor(env, "l", {max_conns * max_rcpts});
  nlohmann::json& out = env.report.json()["lmtp"];
  out = nlohmann::json::array();
  const int bytes = env.sizes.lmtp_bytes;
  // Prepared once and shared read-only by all connections, which spares the load driver that work
  // for each message.
  const std::string prepared = LmtpClient::Prepare(bench::TextMessage(size_t(bytes)));
  for (int conns : env.sizes.lmtp_conns) {
    for (int rcpts : env.sizes.lmtp_rcpts) {
      // One slot per worker in each vector, written by that worker alone and summed in done.
      std::vector<int64_t> messages(static_cast<size_t>(conns)),
          deliveries(static_cast<size_t>(conns));
      std::vector<CommandSamples> samples(static_cast<size_t>(conns));
      std::string name = fmt::format("LMTP {}, {} conns, {} rcpt", SizeLabel(bytes), conns, rcpts);
      nlohmann::json bound_j;
      auto [label, ceiling] = storeCeiling(env, conns, bytes, bound_j);
      PointWatch watch(env);
      auto body = [&](int w, LmtpClient& client, Clock::time_point end) {
        // The recipients are worked out once per connection, before the timed loop, and stay the
        // same for the whole point.
        DeliverUntil(client, RecipientsOf(users, w, rcpts), prepared, end, samples[size_t(w)],
                     messages[size_t(w)], deliveries[size_t(w)]);
      };
      auto done = [&](const Result<double>& secs) {
        std::string section = fmt::format("lmtp {} conns, {} rcpts", conns, rcpts);
        if (!secs) return env.report.Fail(section, secs.error().Message());
        int64_t m = 0, d = 0;
        CommandSamples all;
        for (int w = 0; w < conns; ++w) {
          m += messages[size_t(w)];
          d += deliveries[size_t(w)];
          all.Merge(samples[size_t(w)]);
        }
        // Both rates share the same seconds: 600 messages to 10 recipients each in 2 s are 300
        // messages/s and 3000 deliveries/s.
        double mrate = double(m) / *secs, drate = double(d) / *secs;
        nlohmann::json j = {{"bytes", bytes},
                            {"connections", conns},
                            {"recipients", rcpts},
                            {"messages_per_s", mrate},
                            {"deliveries_per_s", drate},
                            {"p50_ms", all.PercentileMs(0.5)},
                            {"p99_ms", all.PercentileMs(0.99)}};
        j.update(bound_j);
        // Guards the division when no ceiling was measured. 3000 deliveries/s under a ceiling of
        // 4000 give 0.75.
        if (ceiling > 0) j["deliveries_to_ceiling"] = drate / ceiling;
        env.report.Add({name, mrate, "messages/s", "", 0});
        // The ceiling stands beside the deliveries and not the messages, in line with the ratio
        // above.
        env.report.Add({name, drate, "deliveries/s", label, ceiling});
        env.report.Add({name + ": p50 per message", all.PercentileMs(0.5), "ms", "", 0});
        std::vector<std::pair<std::string, int64_t>> units = {{"delivery", d}};
        // With one recipient a delivery and a message are the same count, so a second unit would
        // only repeat the first.
        if (rcpts > 1) units.emplace_back("message", m);
        j.update(watch.Finish(name, units));
        if (all.failed > 0) {
          env.report.Fail(section,
                          fmt::format("{} failed, first: {}", all.failed, all.first_failure));
        }
        out.push_back(std::move(j));
      };
      RunTogether(
          conns, env.sizes.throughput_duration,
          [&](int) { return LmtpClient::Connect(env.side.lmtp, env.timeout); },
          [&] { watch.Start(); }, body, done);
    }
  }
}

}  // namespace tavro::serverbench
