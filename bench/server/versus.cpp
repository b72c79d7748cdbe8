// The comparison with the peer: each group of figures runs on tavro and on the peer in turn,
// A B B A, over the wire with the same clients, users of the same password hash and the
// same messages; versus_table.cpp keeps the figures and their ratios.
//
// Groups, in the order they run (the mailboxes of a group are seeded on both sides before
// its first run, over the wire on both):
// - examine: EXAMINE of a one-message mailbox (median of the repeats), tavro at the start,
//   the peer once for reference; tavro again at the end, as the database grows;
// - append: APPEND of 20 KB and 1 MB from 1, 10 and 50 clients, each into a mailbox of its
//   own, and of 20 KB from 10 clients into one mailbox: messages/s and the CPU time per
//   message of what serves them (tavro and its PostgreSQL; the peer's process tree);
// - lmtp: LMTP deliveries of 20 KB over 1, 8 and 50 connections, and of 10 recipients a
//   message over 8: deliveries/s and CPU per delivery;
// - small: on a 100-message mailbox, SELECT, STORE of one message, EXPUNGE of one (medians);
// - large: on a 100,000-message mailbox (100 distinct messages by LMTP, then COPY doubling),
//   SELECT, FETCH 1:* (FLAGS), SEARCH UNSEEN, SEARCH TEXT, UID FETCH of 50 bodies, SORT
//   (DATE), SORT (SUBJECT), THREAD REFERENCES;
// - store: STORE 1:* +FLAGS (\Seen), then -FLAGS, on the large mailbox;
// - copy: COPY of 65,536 of its messages into a new mailbox, untimed, then SELECT of it,
//   beside SELECT of a one-message mailbox;
// - idle: the memory per idle connection (PSS of the serving processes);
// - examine again (tavro only): the flag links of other mailboxes grown in SQL to about a
//   third of the target and to the target, EXAMINE after each.
#include "bench/server/versus.h"

#include <fmt/format.h>

#include <fstream>
#include <numeric>
#include <thread>

#include "bench/ceiling.h"
#include "bench/server/run_together.h"
#include "bench/server/workloads.h"

namespace tavro::serverbench {

namespace {

using Values = Result<std::vector<double>>;

double loadNow() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A command that must succeed; its reply.
Result<Reply> must(ImapClient& c, const std::string& command) {
  auto r = c.Command(command);
  if (!r) return Fail(Wrap(r.error(), command));
  if (!r->ok()) return Fail(Errorf("{}: {} {}", command, r->status, r->text));
  return r;
}

// The milliseconds of one command that must succeed.
Result<double> timed(ImapClient& c, const std::string& command) {
  auto t0 = Clock::now();
  auto r = must(c, command);
  if (!r) return Fail(r.error());
  return msSince(t0);
}

// The median milliseconds of `repeats` runs of `command` (each after `before`, untimed).
Result<double> medianOf(ImapClient& c, int repeats, const std::string& command,
                        const std::string& before = "") {
  std::vector<double> ms;
  for (int i = 0; i < repeats; ++i) {
    if (!before.empty()) {
      if (auto r = must(c, before); !r) return Fail(r.error());
    }
    auto t = timed(c, command);
    if (!t) return Fail(t.error());
    ms.push_back(*t);
  }
  return median(ms);
}

int sideOf(const Env& env) { return env.side.peer ? kPeer : kTavro; }

class Versus {
 public:
  Versus(Env& tavro, Env& peer, const VersusSizes& sizes)
      : envs_{&tavro, &peer}, z_(sizes), report_(tavro.report) {}

  void Run(const std::function<bool(const char*)>& wanted);

 private:
  Env& tavro() { return *envs_[kTavro]; }

  // Runs `run` on the sides in A B B A order; each run gives one value per figure.
  void abba(const std::string& group, const std::vector<Figure>& figures,
            const std::function<Values(Env&)>& run) {
    std::vector<int> order = AbbaOrder(z_.pairs);
    for (size_t i = 0; i < order.size(); ++i) once(group, order[i], figures, run, int(i / 2));
  }
  void once(const std::string& group, int side, const std::vector<Figure>& figures,
            const std::function<Values(Env&)>& run, int pair = 0) {
    Env& env = *envs_[side];
    double load = loadNow();
    fmt::print("versus {}: {} on {} (load {:.2f})\n", group, figures.front().name, env.side.name,
               load);
    Values v = Values(std::vector<double>{});
    try {
      v = run(env);
    } catch (const std::exception& e) {
      v = Fail(Error::New(e.what()));
    }
    if (!v)
      return report_.Fail(fmt::format("versus {} on {}", group, env.side.name),
                          v.error().Message());
    table_.Record(side, pair, load, figures, *v);
  }
  // Prepares both sides for a group; false (and a failure in the report) if either fails.
  bool prepare(const std::string& group, const std::function<Error(Env&)>& f) {
    for (Env* env : envs_) {
      Error e;
      try {
        e = f(*env);
      } catch (const std::exception& ex) {
        e = Error::New(ex.what());
      }
      if (e) {
        report_.Fail(fmt::format("versus {}: seeding {}", group, env->side.name), e.Message());
        return false;
      }
    }
    return true;
  }

  void examine(const std::string& when, bool peer_too);
  void examineGrowth();
  void append();
  void lmtp();
  void small();
  void large();
  void store();
  void copy();
  void idle();

  // A session of the large mailbox's user, which waits long for the whole-mailbox commands.
  Result<std::unique_ptr<ImapClient>> largeSession(Env& env) {
    auto c = env.Login(large_user_[sideOf(env)]);
    if (c) (*c)->SetReadTimeout(std::chrono::minutes(20));
    return c;
  }

  Values appendRun(Env& env, const std::vector<std::string>& users, int bytes, int conns,
                   bool one_mailbox);
  Values lmtpRun(Env& env, const std::vector<std::string>& users, int conns, int rcpts,
                 const std::string& prepared);

  std::array<Env*, 2> envs_;
  VersusSizes z_;
  Report& report_;
  VersusTable table_;
  // Per side: the user of the one-message mailbox, of the large one.
  std::array<std::string, 2> one_user_, large_user_;
  bool large_ready_ = false;
  int copies_ = 0;
};

void Versus::Run(const std::function<bool(const char*)>& wanted) {
  // A peer just started, or one whose login service restarts (as under memory pressure),
  // takes no login for a while: up to two minutes.
  Env& peer = *envs_[kPeer];
  const std::string first = peer.side.users("", 1)[0];
  auto ready = peer.Login(first);
  for (int i = 0; !ready && i < 240; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ready = peer.Login(first);
  }
  if (!ready) return report_.Fail("versus", "the peer takes no login: " + ready.error().Message());
  struct Step {
    const char* name;
    void (Versus::*run)();
  };
  if (wanted("examine")) examine("at the start", true);
  for (Step s :
       {Step{"append", &Versus::append}, Step{"lmtp", &Versus::lmtp}, Step{"small", &Versus::small},
        Step{"large", &Versus::large}, Step{"store", &Versus::store}, Step{"copy", &Versus::copy},
        Step{"idle", &Versus::idle}}) {
    if (!wanted(s.name)) continue;
    fmt::print("versus {}: load average {:.2f}\n", s.name, loadNow());
    (this->*s.run)();
    if (!tavro().server.Alive()) {
      report_.Fail("versus " + std::string(s.name),
                   "tavro-server ended; see " + tavro().server.log_path());
      break;
    }
  }
  if (wanted("examine")) {
    // The growth runs SQL of its own: a failure there leaves the figures taken before it.
    try {
      examineGrowth();
    } catch (const std::exception& e) {
      report_.Fail("versus examine: growing the flag links", e.what());
    }
  }
  fmt::print("{}", table_.Text());
  report_.json()["versus"] = {{"sizes",
                               {{"pairs", z_.pairs},
                                {"load_s", std::chrono::duration<double>(z_.load).count()},
                                {"large", z_.large},
                                {"copied", z_.copied},
                                {"repeats", z_.repeats},
                                {"idle", z_.idle},
                                {"links", z_.links}}},
                              {"rows", table_.Json()}};
}

// ---- EXAMINE of one message as the database grows ----

void Versus::examine(const std::string& when, bool peer_too) {
  if (one_user_[kTavro].empty() && !prepare("examine", [&](Env& env) {
        auto users = env.side.users("ve", 1);
        one_user_[sideOf(env)] = users[0];
        return SeedByLmtp(env, users, 1, 1);
      })) {
    return;
  }
  int64_t links = -1;
  if (auto n = tavro().server.db().QueryValue("SELECT count(*) FROM \"message_flags\"");
      !n.empty()) {
    links = std::atoll(n.c_str());
  }
  std::vector<Figure> f = {
      {fmt::format("EXAMINE of 1 msg, {} flag links ({})", links, when), "ms", Kind::kTime}};
  auto run = [&](Env& env) -> Values {
    auto c = env.Login(one_user_[sideOf(env)]);
    if (!c) return Fail(c.error());
    auto ms = medianOf(**c, z_.repeats, "EXAMINE INBOX");
    if (!ms) return Fail(ms.error());
    return std::vector<double>{*ms};
  };
  once("examine", kTavro, f, run);
  if (peer_too) {
    f[0].name = "EXAMINE of 1 msg (the peer, for reference)";
    once("examine", kPeer, f, run);
  }
}

void Versus::examineGrowth() {
  if (one_user_[kTavro].empty()) return;
  examine("at the end", false);
  const testing::TestDatabase& db = tavro().server.db();
  const std::string box = db.QueryValue(
      "SELECT m.\"id\" FROM \"mailboxes\" m JOIN \"users\" u ON u.\"id\" = m.\"user_mailboxes\" "
      "WHERE u.\"email\" = '" +
      one_user_[kTavro] + "@bench.test' AND m.\"name\" = 'INBOX'");
  // The system flags, one after the other, on the messages of every other mailbox, each
  // statement bounded so that the links stop near the target.
  const char* flags[] = {"\\Answered", "\\Flagged", "\\Draft", "\\Seen", "\\Deleted"};
  for (const char* f : flags) {
    db.Exec(
        fmt::format("INSERT INTO \"flags\" (\"id\", \"name\", \"system\", \"created_at\") VALUES "
                    "(gen_random_uuid(), '{}', true, now()) ON CONFLICT (\"name\") DO NOTHING",
                    f));
  }
  for (int64_t target : {z_.links / 3, z_.links}) {
    auto t0 = Clock::now();
    for (const char* f : flags) {
      int64_t have = std::atoll(db.QueryValue("SELECT count(*) FROM \"message_flags\"").c_str());
      if (have >= target) break;
      // Planned for the links as they are now: with the statistics of a nearly empty table
      // the anti-join walks every link for every message.
      db.Exec("ANALYZE \"message_flags\"");
      db.Exec(fmt::format(
          "INSERT INTO \"message_flags\" (\"message_id\", \"flag_id\") SELECT m.\"id\", f.\"id\" "
          "FROM \"messages\" m, \"flags\" f WHERE f.\"name\" = '{}' AND m.\"mailbox_messages\" <> "
          "'{}' AND NOT EXISTS (SELECT 1 FROM \"message_flags\" l WHERE l.\"message_id\" = "
          "m.\"id\" "
          "AND l.\"flag_id\" = f.\"id\") LIMIT {} ON CONFLICT DO NOTHING",
          f, box, target - have));
    }
    fmt::print("versus examine: flag links grown towards {} in {:.1f}s\n", target,
               msSince(t0) / 1000);
    examine(fmt::format("grown towards {}", target), false);
  }
}

// ---- APPEND and LMTP ----

Values Versus::appendRun(Env& env, const std::vector<std::string>& users, int bytes, int conns,
                         bool one_mailbox) {
  const std::string message = bench::TextMessage(size_t(bytes));
  std::vector<CommandTable> tables(static_cast<size_t>(conns));
  double cpu0 = 0;
  Result<double> secs = 0.0;
  RunTogether(
      conns, z_.load, [&](int w) { return env.Login(users[one_mailbox ? 0 : size_t(w)]); },
      [&] { cpu0 = env.side.cpu_seconds(); },
      [&](int w, ImapClient& c, Clock::time_point end) {
        AppendUntil(c, message, end, tables[size_t(w)]["APPEND"]);
      },
      [&](const Result<double>& s) { secs = s; });
  if (!secs) return Fail(secs.error());
  env.side.settle();
  double cpu = env.side.cpu_seconds() - cpu0;
  CommandTable all;
  for (auto& t : tables) Merge(all, t);
  const CommandSamples& s = all["APPEND"];
  if (s.failed > 0) return Fail(Errorf("{} APPENDs failed, first: {}", s.failed, s.first_failure));
  auto n = double(s.micros.size());
  if (n == 0) return Fail(Error::New("no APPEND finished"));
  return std::vector<double>{n / *secs, cpu * 1000 / n};
}

void Versus::append() {
  int most = *std::max_element(z_.conns.begin(), z_.conns.end());
  std::array<std::vector<std::string>, 2> users;
  if (!prepare("append", [&](Env& env) {
        auto& u = users[sideOf(env)];
        u = env.side.users("va", most);
        // Every INBOX exists before its first APPEND.
        return SeedByLmtp(env, u, 1, 1);
      })) {
    return;
  }
  auto point = [&](int bytes, int conns, bool one_mailbox) {
    std::string name = fmt::format("APPEND {}, {} clients{}", SizeLabel(bytes), conns,
                                   one_mailbox ? ", one mailbox" : "");
    abba("append", {{name, "msg/s", Kind::kRate}, {name + ": CPU/message", "ms", Kind::kTime}},
         [&](Env& env) { return appendRun(env, users[sideOf(env)], bytes, conns, one_mailbox); });
  };
  for (int bytes : {20 << 10, 1 << 20}) {
    for (int conns : z_.conns) point(bytes, conns, false);
  }
  point(20 << 10, 10, true);
}

Values Versus::lmtpRun(Env& env, const std::vector<std::string>& users, int conns, int rcpts,
                       const std::string& prepared) {
  std::vector<int64_t> messages(static_cast<size_t>(conns)), deliveries(static_cast<size_t>(conns));
  std::vector<CommandSamples> samples(static_cast<size_t>(conns));
  double cpu0 = 0;
  Result<double> secs = 0.0;
  RunTogether(
      conns, z_.load, [&](int) { return LmtpClient::Connect(env.side.lmtp, env.timeout); },
      [&] { cpu0 = env.side.cpu_seconds(); },
      [&](int w, LmtpClient& c, Clock::time_point end) {
        DeliverUntil(c, RecipientsOf(users, w, rcpts), prepared, end, samples[size_t(w)],
                     messages[size_t(w)], deliveries[size_t(w)]);
      },
      [&](const Result<double>& s) { secs = s; });
  if (!secs) return Fail(secs.error());
  env.side.settle();
  double cpu = env.side.cpu_seconds() - cpu0;
  CommandSamples all;
  for (const auto& s : samples) all.Merge(s);
  if (all.failed > 0) {
    return Fail(Errorf("{} deliveries failed, first: {}", all.failed, all.first_failure));
  }
  auto d = double(std::accumulate(deliveries.begin(), deliveries.end(), int64_t{0}));
  if (d == 0) return Fail(Error::New("no delivery finished"));
  return std::vector<double>{d / *secs, cpu * 1000 / d};
}

void Versus::lmtp() {
  struct Point {
    int conns, rcpts;
  };
  std::vector<Point> points;
  points.reserve(z_.lmtp_conns.size() + 1);
  for (int c : z_.lmtp_conns) points.push_back({c, 1});
  points.push_back({8, 10});
  int most = 0;
  for (const Point& p : points) most = std::max(most, p.conns * p.rcpts);
  std::array<std::vector<std::string>, 2> users;
  if (!prepare("lmtp", [&](Env& env) {
        users[sideOf(env)] = env.side.users("vl", most);
        return Error();
      })) {
    return;
  }
  const std::string prepared = LmtpClient::Prepare(bench::TextMessage(20 << 10));
  for (const Point& p : points) {
    std::string name = fmt::format("LMTP 20 KB, {} conns, {} rcpt", p.conns, p.rcpts);
    abba("lmtp", {{name, "dlv/s", Kind::kRate}, {name + ": CPU/delivery", "ms", Kind::kTime}},
         [&](Env& env) { return lmtpRun(env, users[sideOf(env)], p.conns, p.rcpts, prepared); });
  }
}

// ---- mailboxes of 100 and of 100,000 messages ----

void Versus::small() {
  std::array<std::string, 2> user;
  if (!prepare("small", [&](Env& env) {
        auto u = env.side.users("vs", 1);
        user[sideOf(env)] = u[0];
        return SeedByLmtp(env, u, 100, 4);
      })) {
    return;
  }
  abba("small",
       {{"100 msgs: SELECT", "ms", Kind::kTime},
        {"100 msgs: STORE of 1", "ms", Kind::kTime},
        {"100 msgs: EXPUNGE of 1", "ms", Kind::kTime}},
       [&](Env& env) -> Values {
         auto c = env.Login(user[sideOf(env)]);
         if (!c) return Fail(c.error());
         ImapClient& cl = **c;
         auto select = medianOf(cl, z_.repeats, "SELECT INBOX");
         if (!select) return Fail(select.error());
         std::vector<double> store;
         for (int i = 0; i < z_.repeats; ++i) {
           auto t = timed(cl, fmt::format("STORE 50 {}FLAGS (\\Flagged)", i % 2 ? "-" : "+"));
           if (!t) return Fail(t.error());
           store.push_back(*t);
         }
         // Each EXPUNGE removes message 1, marked untimed; a copy of the next keeps 100.
         std::vector<double> expunge;
         for (int i = 0; i < z_.repeats; ++i) {
           if (auto r = must(cl, "STORE 1 +FLAGS.SILENT (\\Deleted)"); !r) return Fail(r.error());
           auto t = timed(cl, "EXPUNGE");
           if (!t) return Fail(t.error());
           expunge.push_back(*t);
           if (auto r = must(cl, "COPY 1 INBOX"); !r) return Fail(r.error());
         }
         if (auto r = must(cl, "NOOP"); !r || cl.exists() != 100) {
           return Fail(Errorf("the 100-message mailbox holds {}", cl.exists()));
         }
         return std::vector<double>{*select, median(store), median(expunge)};
       });
}

void Versus::large() {
  if (!prepare("large", [&](Env& env) {
        auto u = env.side.users("vf", 1);
        large_user_[sideOf(env)] = u[0];
        auto seeded = SeedLargeMailbox(env, u[0], z_.large);
        return seeded ? Error() : seeded.error();
      })) {
    return;
  }
  large_ready_ = true;
  const int n = z_.large;
  struct Read {
    std::string figure, command;
    int64_t answers;  // FETCH or SORT responses it must give; -1: not counted
  };
  const std::vector<Read> reads = {
      {"FETCH 1:* (FLAGS)", "FETCH 1:* (FLAGS)", n},
      {"SEARCH UNSEEN", "SEARCH UNSEEN", -1},
      {"SEARCH TEXT", "SEARCH TEXT \"seed 00042\"", -1},
      {"UID FETCH of 50 bodies", fmt::format("UID FETCH {}:{} BODY.PEEK[]", n - 49, n), 50},
      {"SORT (DATE)", "SORT (DATE) US-ASCII ALL", n},
      {"SORT (SUBJECT)", "SORT (SUBJECT) US-ASCII ALL", n},
      {"THREAD REFERENCES", "THREAD REFERENCES US-ASCII ALL", -1},
  };
  const std::string size = fmt::format("{}k msgs: ", n / 1000);
  std::vector<Figure> figures = {{size + "SELECT", "ms", Kind::kTime}};
  for (const Read& r : reads) figures.push_back({size + r.figure, "ms", Kind::kTime});
  abba("large", figures, [&](Env& env) -> Values {
    auto c = largeSession(env);
    if (!c) return Fail(c.error());
    ImapClient& cl = **c;
    auto select = timed(cl, "SELECT INBOX");
    if (!select) return Fail(select.error());
    if (cl.exists() != n) return Fail(Errorf("the large mailbox holds {}", cl.exists()));
    std::vector<double> out = {*select};
    for (const Read& r : reads) {
      auto t0 = Clock::now();
      auto reply = must(cl, r.command);
      if (!reply) return Fail(reply.error());
      out.push_back(msSince(t0));
      int64_t answers =
          r.command.find("SORT") != std::string::npos ? reply->sorted : reply->fetches;
      if (r.answers >= 0 && answers != r.answers) {
        return Fail(Errorf("{} answered {} of {}", r.command, answers, r.answers));
      }
    }
    return out;
  });
}

void Versus::store() {
  if (!large_ready_) return report_.Skip("versus store", "needs the large mailbox (large)");
  const std::string size = fmt::format("{}k msgs: ", z_.large / 1000);
  abba("store",
       {{size + "STORE 1:* +FLAGS (\\Seen)", "ms", Kind::kTime},
        {size + "STORE 1:* -FLAGS (\\Seen)", "ms", Kind::kTime}},
       [&](Env& env) -> Values {
         auto c = largeSession(env);
         if (!c) return Fail(c.error());
         ImapClient& cl = **c;
         if (auto r = must(cl, "SELECT INBOX"); !r) return Fail(r.error());
         std::vector<double> out;
         for (const char* sign : {"+", "-"}) {
           auto t0 = Clock::now();
           auto r = must(cl, fmt::format("STORE 1:* {}FLAGS (\\Seen)", sign));
           if (!r) return Fail(r.error());
           out.push_back(msSince(t0));
         }
         return out;
       });
}

void Versus::copy() {
  if (!large_ready_) return report_.Skip("versus copy", "needs the large mailbox (large)");
  const int n = std::min(z_.copied, z_.large);
  if (!prepare("copy", [&](Env& env) -> Error {
        auto c = largeSession(env);
        if (!c) return c.error();
        if (auto r = must(**c, "CREATE One"); !r) return r.error();
        auto r = (*c)->Append("One", bench::TextMessage(4096));
        if (!r) return r.error();
        return r->ok() ? Error() : Errorf("APPEND One: {} {}", r->status, r->text);
      })) {
    return;
  }
  const std::string name = fmt::format("SELECT of {} msgs right after COPY", n);
  abba("copy",
       {{name, "ms", Kind::kTime},
        {"SELECT of 1 msg beside it", "ms", Kind::kTime},
        {name + " / SELECT of 1", "x", Kind::kTime}},
       [&](Env& env) -> Values {
         auto c = largeSession(env);
         if (!c) return Fail(c.error());
         ImapClient& cl = **c;
         std::string box = fmt::format("Copied{}", ++copies_);
         for (const std::string& cmd :
              {"CREATE " + box, std::string("SELECT INBOX"), fmt::format("COPY 1:{} {}", n, box)}) {
           if (auto r = must(cl, cmd); !r) return Fail(r.error());
         }
         auto big = timed(cl, "SELECT " + box);
         if (!big) return Fail(big.error());
         if (cl.exists() != n) return Fail(Errorf("{} holds {} messages", box, cl.exists()));
         auto one = medianOf(cl, z_.repeats, "SELECT One");
         if (!one) return Fail(one.error());
         return std::vector<double>{*big, *one, *big / std::max(*one, 1e-3)};
       });
}

// ---- idle connections ----

void Versus::idle() {
  constexpr int kSessionsPerUser = 40;  // an account holds a bounded number of sessions
  std::array<std::vector<std::string>, 2> users;
  if (!prepare("idle", [&](Env& env) {
        auto& u = users[sideOf(env)];
        u = env.side.users("vi", (z_.idle + kSessionsPerUser - 1) / kSessionsPerUser);
        return SeedByLmtp(env, u, 1, 1);
      })) {
    return;
  }
  abba("idle", {{fmt::format("{} idle conns: memory/conn", z_.idle), "KB", Kind::kTime}},
       [&](Env& env) -> Values {
         int64_t before = env.side.memory_kb();
         std::atomic<int64_t> exists{0};
         auto sessions = OpenIdleSessions(env, users[sideOf(env)], z_.idle, exists);
         if (!sessions) return Fail(sessions.error());
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
         int64_t held = env.side.memory_kb();
         CloseIdleSessions(*sessions);
         // The peer's processes of those sessions end, tavro's threads go.
         std::this_thread::sleep_for(std::chrono::seconds(2));
         return std::vector<double>{double(held - before) / z_.idle};
       });
}

}  // namespace

Side PeerSide(const std::string& imaps, const std::string& lmtp, pid_t pid,
              const std::string& user_prefix, int users) {
  Side s;
  s.name = "peer";
  s.peer = true;
  s.imaps = imaps;
  s.lmtp = lmtp;
  s.users = [user_prefix, users, next = std::make_shared<int>(1)](const std::string&, int n) {
    if (*next + n - 1 > users) {
      throw std::runtime_error(fmt::format("the peer has {} users, {} more wanted", users, n));
    }
    std::vector<std::string> out;
    out.reserve(size_t(n));
    for (int i = 0; i < n; ++i) out.push_back(user_prefix + std::to_string((*next)++));
    return out;
  };
  s.cpu_seconds = [pid] { return ProcessTreeCpu(pid); };
  s.memory_kb = [pid] { return ProcessTreePssKb(pid); };
  return s;
}

void RunVersus(Env& tavro, Env& peer, const VersusSizes& sizes,
               const std::function<bool(const char*)>& wanted) {
  Versus(tavro, peer, sizes).Run(wanted);
}

}  // namespace tavro::serverbench
