// server_bench: the whole tavro-server under load, against the machine's ceiling.
//
// Measures, in one run: the ceiling (the project pool's counter UPDATE + INSERT
// transactions and durable file writes, by default of 4 KB and 100 KB at 1, 8, 16 and 25
// threads: 25 is the size of the server's pool), then starts the real tavro-server against
// a scratch database and runs the mixed IMAP workload, APPEND and LMTP throughput (with the
// statements and the CPU time of PostgreSQL and of the server per stored message), FETCH
// and SORT on a large mailbox and the idle-connection runs. Prints a table and writes the
// same figures as JSON. --smoke runs every measurement at small sizes for a few seconds
// (the test suite runs it so that the benchmark keeps working); --write-figures runs the
// write-path and large-mailbox figures at the sizes of a sizing study (20 KB and 1 MB,
// 1 to 50 connections, 100,000 messages).
//
// Needs PostgreSQL and Redis (scripts/services start; testing::AdminConninfo says which).
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>

#include "bench/ceiling.h"
#include "bench/server/dbstats.h"
#include "bench/server/report.h"
#include "bench/server/scratch_server.h"
#include "bench/server/workloads.h"

#ifndef TAVRO_SERVER_BINARY
#define TAVRO_SERVER_BINARY "tavro-server"
#endif

namespace tavro::serverbench {
namespace {

// The 1, 5 and 15 minute averages as the kernel prints them. An unreadable file gives two blanks,
// not an error.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Raises the open-file limit to the hard limit (the server inherits it).
void raiseFileLimit() {
  rlimit r{};
  // An unprivileged process may raise its soft limit up to the hard one. A failure is ignored
  // here: the idle run reads the limit again and skips the connection counts that do not fit.
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Splits on commas and skips empty parts, so "10,,50," gives {10, 50}. A part that does not begin
// with a number makes std::stoi throw, and main ends the program with code 1.
std::vector<int> parseList(const std::string& text) {
  std::vector<int> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string part =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!part.empty()) out.push_back(std::stoi(part));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Measures the bare rates at each thread count: first transactions, then file writes for each
// message size. The results go to the report and to `out`, which the workloads get through Env.
// The first error ends the measurement but keeps what was already recorded.
void measureCeiling(bench::Ceiling& ceiling, Ceilings& out, Report& report, const Sizes& sizes) {
  const std::vector<int>& threads = sizes.ceiling_threads;
  std::map<int, std::string> messages;
  for (int bytes : sizes.ceiling_bytes) messages[bytes] = bench::TextMessage(size_t(bytes));
  auto ctx = Context::Background();
  nlohmann::json& j = report.json()["ceiling"];
  // With --write-figures, 6 thread counts, each with one transaction run and 2 file sizes at 1.5 s
  // a run, take about 27 s.
  for (int t : threads) {
    auto tx = bench::RunFor(t, sizes.ceiling_duration,
                            [&](int th, int64_t) { return ceiling.CounterTx(ctx, th); });
    if (!tx) return report.Fail("ceiling", tx.error().Message());
    out.tx[t] = *tx;
    report.Add({fmt::format("ceiling: pool tx, {} threads", t), *tx, "tx/s", "", 0});
    j["pool_tx_per_s"][std::to_string(t)] = *tx;
    for (const auto& [bytes, data] : messages) {
      auto file = bench::RunFor(t, sizes.ceiling_duration,
                                [&](int th, int64_t n) { return ceiling.FileWrite(th, n, data); });
      if (!file) return report.Fail("ceiling", file.error().Message());
      out.file[bytes][t] = *file;
      report.Add({fmt::format("ceiling: {} durable writes, {} threads", SizeLabel(bytes), t), *file,
                  "writes/s", "", 0});
      j["file_writes_per_s"][std::to_string(bytes)][std::to_string(t)] = *file;
    }
  }
}

// Parses the options, prepares the process, settles the sizes, measures the ceiling, starts the
// server and runs the chosen loads, then writes the report. Returns 2 when --versus lacks
// something it needs, 1 when the server cannot start, the JSON cannot be written or the report
// holds a failure, and 0 after a run without failures.
int run(int argc, char** argv) {
  CLI::App app{"tavro-server under load, against the machine's ceiling"};
  std::string server_bin = TAVRO_SERVER_BINARY;
  std::string work_dir = std::filesystem::current_path().string();
  std::string json_path;
  bool smoke = false, keep = false, write_figures = false, sizes_beside = false;
  std::string clients, idle, memory, only, append_bytes, append_conns, append_one;
  double seconds = 0;
  int fetch_messages = 0, fetch_bodies = 0;
  app.add_option("--server", server_bin, "tavro-server binary");
  app.add_option("--work-dir", work_dir, "folder for the scratch data (a real disk)");
  app.add_option("--json", json_path, "where to write the JSON report");
  app.add_flag("--smoke", smoke, "every measurement at small sizes, in seconds");
  app.add_flag("--write-figures", write_figures,
               "the write and large-mailbox figures: ceilings at 1-50 threads, LMTP and APPEND "
               "of 20 KB and 1 MB with their statements and database CPU, FETCH and SORT on "
               "100,000 messages (a durable database; scripts/bench starts one)");
  app.add_option("--clients", clients, "mixed workload client counts (10,50,200)");
  app.add_option("--idle", idle, "idle connection counts (1000,10000)");
  app.add_option("--memory", memory, "connection counts of the memory measurement (100,400)");
  app.add_option("--seconds", seconds, "duration of each mixed-workload level (10)");
  app.add_option("--fetch-messages", fetch_messages, "messages of the FETCH mailbox (100000)");
  app.add_option("--fetch-bodies", fetch_bodies, "messages whose bodies are fetched (10000)");
  app.add_flag("--ceiling-beside", sizes_beside,
               "measure each write load's ceiling again just before it (on with --write-figures)");
  app.add_option("--append-bytes", append_bytes, "APPEND message sizes in bytes (4096,102400)");
  app.add_option("--append-conns", append_conns, "APPEND connection counts (1,16)");
  app.add_option("--append-one-mailbox", append_one,
                 "connection counts of APPEND into one mailbox (none; 0 for none)");
  app.add_option("--only", only,
                 "measurements to run: ceiling,mixed,append,lmtp,fetch,idle,memory");
  app.add_flag("--keep", keep, "keep the scratch folder (server log) when done");
  bool versus = false, quick = false;
  std::string peer_imaps, peer_lmtp, peer_pid_file, peer_user_prefix = "testuser", password,
                                                    password_hash, tls_cert, tls_key;
  int peer_users = 1100;
  app.add_flag("--versus", versus,
               "the comparison with the peer: every group on tavro and on the peer, A B B A, "
               "with the ratio and the load average (--only names groups: examine,append,lmtp,"
               "small,large,store,copy,idle)");
  app.add_flag("--quick", quick, "the comparison at smaller sizes and shorter runs");
  app.add_option("--peer-imaps", peer_imaps, "the peer's IMAP TLS address (host:port)");
  app.add_option("--peer-lmtp", peer_lmtp, "the peer's LMTP address (host:port)");
  app.add_option("--peer-pid-file", peer_pid_file,
                 "the pid file of the peer's main process (its CPU time and memory are its "
                 "process tree's)");
  app.add_option("--peer-user-prefix", peer_user_prefix,
                 "the peer's users are <prefix>1 ... <prefix>N (testuser)");
  app.add_option("--peer-users", peer_users, "how many users the peer has (1100)");
  app.add_option("--password", password, "the password of every user, tavro's and the peer's");
  app.add_option("--password-hash", password_hash,
                 "the bcrypt hash of --password tavro's users get (the peer's, so that logins "
                 "cost the same)");
  app.add_option("--tls-cert", tls_cert, "the certificate tavro serves (PEM; the peer's)");
  app.add_option("--tls-key", tls_key, "its key (PEM)");
  // On a bad option, and also for --help, the macro returns from run with CLI11's exit code.
  CLI11_PARSE(app, argc, argv);
  pid_t peer_pid = -1;
  if (versus) {
    std::ifstream pid_in(peer_pid_file);
    // The pid is read inside the condition, so an unreadable file and one that holds no number
    // fail the same check as a missing option. A relative path is still meant from the starting
    // folder, as the change to work_dir comes later.
    if (peer_imaps.empty() || peer_lmtp.empty() || password.empty() || !(pid_in >> peer_pid)) {
      fmt::print(stderr,
                 "server_bench: --versus needs --peer-imaps, --peer-lmtp, --password and a "
                 "readable --peer-pid-file\n");
      return 2;
    }
    // Set before --write-figures gets to choose its own default, so with both flags this list
    // wins. It does not name ceiling, so that measurement is left out unless asked for.
    if (only.empty()) only = "examine,append,lmtp,small,large,store,copy,idle";
  }

  // Without this, writing to a connection the server has closed would kill the driver; with it the
  // write returns an error.
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines show as they come, also in a file
  raiseFileLimit();
  if (json_path.empty()) {
    json_path =
        std::filesystem::path(std::filesystem::read_symlink("/proc/self/exe")).parent_path() /
        "server_bench.json";
  }
  // Both are named from where the driver was started; it then works inside work_dir.
  json_path = std::filesystem::absolute(json_path).string();
  std::filesystem::create_directories(work_dir);
  work_dir = std::filesystem::absolute(work_dir).string();
  std::filesystem::current_path(work_dir);

  // Sizes are settled in layers, and a later layer wins: the defaults, --write-figures, --smoke,
  // then the single options. With both --write-figures and --smoke, the 20 KB and 1 MB ceiling
  // sizes, the LMTP size and ceiling_beside stay from the first, as --smoke does not set them.
  Sizes sizes;
  if (write_figures) {
    // The thread counts include every connection count chosen for APPEND and LMTP below, and the
    // byte sizes every message size, so each of these loads has a ceiling at its own settings.
    sizes.ceiling_threads = {1, 8, 10, 16, 25, 50};
    sizes.ceiling_bytes = {20480, 1 << 20};
    sizes.ceiling_duration = std::chrono::milliseconds(1500);
    sizes.append_conns = {1, 10, 50};
    sizes.append_bytes = {20480, 1 << 20};
    sizes.append_one_mailbox_conns = {10};
    sizes.lmtp_conns = {1, 8, 50};
    sizes.lmtp_rcpts = {1, 10};
    sizes.lmtp_bytes = 20480;
    // The machine is shared: a ceiling measured minutes earlier can be off by a factor.
    sizes.ceiling_beside = true;
    // Work a command hands to a background task that gathers it for a while still counts.
    sizes.settle_quiet = std::chrono::seconds(3);
    if (only.empty()) only = "ceiling,append,lmtp,fetch";
  }
  if (smoke) {
    sizes.mixed_clients = {4};
    sizes.mixed_duration = std::chrono::milliseconds(1500);
    sizes.throughput_duration = std::chrono::milliseconds(400);
    sizes.append_conns = {1, 2};
    sizes.append_bytes = {4096, 102400};
    sizes.append_one_mailbox_conns = {2};
    sizes.lmtp_conns = {1, 2};
    sizes.lmtp_rcpts = {1, 3};
    sizes.fetch_messages = 300;
    sizes.fetch_bodies = 100;
    sizes.fetch_repeats = 1;
    sizes.idle_conns = {20};
    sizes.memory_conns = {3};
    sizes.memory_message_bytes = 1 << 20;
    sizes.memory_append_rounds = 1;
    sizes.ceiling_threads = {1, 2};
    sizes.settle_quiet = std::chrono::milliseconds(200);
    sizes.ceiling_duration = std::chrono::milliseconds(200);
  }
  if (sizes_beside) sizes.ceiling_beside = true;
  if (!clients.empty()) sizes.mixed_clients = parseList(clients);
  if (!idle.empty()) sizes.idle_conns = parseList(idle);
  if (!memory.empty()) sizes.memory_conns = parseList(memory);
  if (!append_bytes.empty()) sizes.append_bytes = parseList(append_bytes);
  if (!append_conns.empty()) sizes.append_conns = parseList(append_conns);
  // An empty option means "not given", so 0 is the way to ask for no runs: "0" parses to {0} and
  // the erase leaves an empty list.
  if (!append_one.empty()) {
    sizes.append_one_mailbox_conns = parseList(append_one);
    std::erase(sizes.append_one_mailbox_conns, 0);
  }
  if (seconds > 0) sizes.mixed_duration = std::chrono::milliseconds(int64_t(seconds * 1000));
  if (fetch_messages > 0) sizes.fetch_messages = fetch_messages;
  if (fetch_bodies > 0) sizes.fetch_bodies = fetch_bodies;
  // Wrapping both the list and the name in commas makes only whole names match: "mix" does not
  // select mixed. Blanks are not trimmed, so "ceiling, append" does not select append. An empty
  // list selects everything.
  auto wanted = [&](const char* name) {
    return only.empty() ||
           ("," + only + ",").find(std::string(",") + name + ",") != std::string::npos;
  };

  Report report;
  nlohmann::json& machine = report.json()["machine"];
  machine["load_average_start"] = loadAverage();
  machine["cpus"] = sysconf(_SC_NPROCESSORS_ONLN);
  fmt::print("load average at start: {}\n", loadAverage());

  Ceilings ceilings;
  std::unique_ptr<bench::Ceiling> ceiling;
  // --ceiling-beside needs the object even when the ceiling measurement itself is not wanted,
  // because the write loads measure with it later.
  if (wanted("ceiling") || sizes.ceiling_beside) {
    try {
      // The Ceiling must serve its widest user: the ceiling runs themselves and the write loads
      // that measure again at their own connection count. For example, --append-conns 100 raises
      // it to at least 100 threads.
      int threads = *std::max_element(sizes.ceiling_threads.begin(), sizes.ceiling_threads.end());
      for (int c : sizes.append_conns) threads = std::max(threads, c);
      for (int c : sizes.lmtp_conns) threads = std::max(threads, c);
      ceiling = std::make_unique<bench::Ceiling>(threads);
    } catch (const std::exception& e) {
      report.Fail("ceiling", e.what());
    }
  }
  if (wanted("ceiling") && ceiling) {
    try {
      measureCeiling(*ceiling, ceilings, report, sizes);
    } catch (const std::exception& e) {
      report.Fail("ceiling", e.what());
    }
    fmt::print("ceiling measured; load average {}\n", loadAverage());
  }

  ServerOptions so;
  so.binary = server_bin;
  so.work_dir = work_dir;
  so.keep = keep;
  so.password_hash = password_hash;
  so.tls_cert = tls_cert;
  so.tls_key = tls_key;
  int max_idle = 0;
  for (int n : sizes.idle_conns) max_idle = std::max(max_idle, n);
  // Leaves 1,000 connections above the largest idle run for the driver's other clients: 10,000
  // idle sessions give 11,000.
  so.max_connections = std::max<int64_t>(1000, max_idle + 1000);
  // Started only now, so that the server takes nothing from the ceiling measured above. When it
  // does not start, run ends without a JSON report.
  auto server = ScratchServer::Start(so);
  if (!server) {
    fmt::print(stderr, "server_bench: {}\n", server.error().Message());
    return 1;
  }
  auto tls = net::TlsConfig::Client();
  if (!tls) {
    fmt::print(stderr, "server_bench: {}\n", tls.error().Message());
    return 1;
  }
  Env env{**server, *tls, ceilings, sizes, report};
  if (sizes.ceiling_beside) env.probe = ceiling.get();
  // Open fills the "database" object only when it succeeds, which is why the two settings are read
  // back only in the first branch.
  auto db = DbWatch::Open((*server)->db().name(), report.json()["database"]);
  if (db) {
    // A borrowed pointer: `db` owns the watch and lives until run returns.
    env.db = db->get();
    fmt::print("database: fsync {}, synchronous_commit {}; statements {}\n",
               report.json()["database"]["fsync"].get<std::string>(),
               report.json()["database"]["synchronous_commit"].get<std::string>(),
               (*db)->counts_statements() ? "counted by pg_stat_statements"
                                          : "not counted (no pg_stat_statements)");
    if (write_figures && !(*db)->durable()) {
      report.Fail("database", "not durable (fsync and synchronous_commit must be on)");
    }
  } else {
    report.Skip("database", "no statements or PostgreSQL CPU: " + db.error().Message());
  }
  env.side = TavroSide(env);
  if (!password.empty()) env.password = password;
  if (versus) {
    VersusSizes vs;
    if (quick) {
      vs.load = std::chrono::seconds(2);
      vs.large = 20000;
      vs.copied = 16384;
      vs.repeats = 5;
      vs.idle = 50;
      vs.links = 200000;
    }
    // The peer's Env is built on the same server handle, ceilings, sizes and report, but gets its
    // own side and is given neither the ceiling probe nor the database watch.
    Env peer{**server, *tls, ceilings, sizes, report};
    peer.password = env.password;
    peer.side = PeerSide(peer_imaps, peer_lmtp, peer_pid, peer_user_prefix, peer_users);
    RunVersus(env, peer, vs, wanted);
  }
  // Must come before the steps: RunFetch returns at once unless fetch_available is set.
  if (!versus && (wanted("mixed") || wanted("fetch"))) ProbeFetch(env);
  struct Step {
    const char* name;
    void (*run)(Env&);
  };
  for (Step s : {Step{"mixed", RunMixed}, Step{"append", RunAppend}, Step{"lmtp", RunLmtp},
                 Step{"fetch", RunFetch}, Step{"idle", RunIdle}, Step{"memory", RunMemory}}) {
    // The comparison shares names such as append, lmtp and idle with these steps, so without this
    // they would run too.
    if (versus) break;
    if (!wanted(s.name)) continue;
    fmt::print("{}: running; load average {}\n", s.name, loadAverage());
    // An exception costs only its own step: it is recorded, and the next step runs if the server
    // is still alive.
    try {
      s.run(env);
    } catch (const std::exception& e) {
      report.Fail(s.name, e.what());
    }
    // With the server gone the remaining steps could only fail, so the loop ends, but the report
    // below is still written.
    if (!(*server)->Alive()) {
      report.Fail(s.name, "tavro-server ended; see " + (*server)->log_path());
      break;
    }
  }
  machine["load_average_end"] = loadAverage();
  fmt::print("{}", report.Text());
  fmt::print("load average: start {}, end {}\n", machine["load_average_start"].get<std::string>(),
             loadAverage());
  std::ofstream json(json_path);
  json << report.json().dump(2) << "\n";
  // The check catches a file that could not be opened as well as a failed write, since both leave
  // the stream in a failed state.
  if (!json.flush()) {
    fmt::print(stderr, "server_bench: cannot write {}\n", json_path);
    return 1;
  }
  fmt::print("JSON report: {}\n", json_path);
  if (keep) fmt::print("server log: {}\n", (*server)->log_path());
  return report.failed() ? 1 : 0;
}

}  // namespace
}  // namespace tavro::serverbench

// Catches what run lets through, such as a bad number in a list or a folder that cannot be made.
// Because it is caught, the stack unwinds and the locals of run, the scratch server among them,
// are destroyed before the exit.
int main(int argc, char** argv) {
  try {
    return tavro::serverbench::run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "server_bench: {}\n", e.what());
    return 1;
  }
}
