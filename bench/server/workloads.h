// The load driver's measurements against one running ScratchServer. Each adds its rows to
// the report (and its part of the JSON document); a measurement that cannot run records a
// failure and returns.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/tls.h"
#include "bench/ceiling.h"
#include "bench/server/clients.h"
#include "bench/server/dbstats.h"
#include "bench/server/report.h"
#include "bench/server/scratch_server.h"

namespace tavro::serverbench {

// The ceiling figures measured before the server started, per thread count.
struct Ceilings {
  std::map<int, double> tx;                   // counter UPDATE + INSERT transactions per second
  std::map<int, std::map<int, double>> file;  // durable file writes per second, per size
  // The figure for `concurrency` callers: the smallest measured thread count that is at
  // least min(concurrency, the largest one measured).
  static std::pair<int, double> At(const std::map<int, double>& m, int concurrency);
  // The durable writes of the smallest measured size that holds `bytes` (the largest size
  // when none does): {size, {threads, writes/s}}.
  std::pair<int, std::pair<int, double>> FileAt(int bytes, int concurrency) const;
};

// "4 KB", "1 MB": a message or file size for the table.
std::string SizeLabel(int bytes);

struct Sizes {
  std::vector<int> ceiling_threads = {1, 8, 16, 25};
  std::vector<int> ceiling_bytes = {4096, 102400};
  Duration ceiling_duration = std::chrono::seconds(2);
  std::vector<int> mixed_clients = {10, 50, 200};
  Duration mixed_duration = std::chrono::seconds(10);
  Duration throughput_duration = std::chrono::seconds(5);
  // Whether each write measurement gets its ceiling measured just before it (Env::probe).
  bool ceiling_beside = false;
  // How long the database must run no statement before a write measurement ends.
  Duration settle_quiet = std::chrono::milliseconds(1200);
  std::vector<int> append_conns = {1, 16};
  std::vector<int> append_bytes = {4096, 102400};
  // Client counts of APPEND into one mailbox (all clients one user), of the first size.
  std::vector<int> append_one_mailbox_conns;
  std::vector<int> lmtp_conns = {1, 8};
  std::vector<int> lmtp_rcpts = {1, 10};
  int lmtp_bytes = 4096;
  int fetch_messages = 100000;
  int fetch_bodies = 10000;
  int fetch_repeats = 3;
  std::vector<int> idle_conns = {1000, 10000};
  // Connections that stall a FETCH of a large message, or a large APPEND literal.
  std::vector<int> memory_conns = {100, 400};
  int memory_message_bytes = 20 << 20;
  int memory_append_rounds = 5;  // seconds of 64 KB a second for each slow APPEND
  Duration idle_hold = std::chrono::milliseconds(50);  // IDLE in the mixed workload
};

// The server a measurement talks to over the wire: tavro's scratch server, or the peer
// (bench/server/versus.h) to run the same work against.
struct Side {
  std::string name = "tavro";
  bool peer = false;
  std::string imaps, lmtp;  // host:port
  // Users for one measurement, by local part ("<local>@bench.test"): made with SQL on tavro
  // ("<prefix><n>"), the next of its fixed users on the peer.
  std::function<std::vector<std::string>(const std::string& prefix, int n)> users;
  // CPU seconds spent so far by what serves the work: the server and its PostgreSQL for
  // tavro, the peer's process tree.
  std::function<double()> cpu_seconds;
  // The proportional set size in KB of the serving processes (tavro: the server alone).
  std::function<int64_t()> memory_kb;
  // Waits for the work the commands left to background tasks (tavro: the database quiet).
  std::function<void()> settle = [] {};
};

struct Env {
  // tavro's server: its pid, database and files. The addresses and users the work uses
  // are the side's.
  ScratchServer& server;
  std::shared_ptr<const net::TlsConfig> tls;
  Ceilings ceilings;
  Sizes sizes;
  Report& report;
  DbWatch* db = nullptr;  // the database's share of each write measurement, when available
  // Where the ceiling of each write measurement is measured again just before it; null:
  // the table measured at the start bounds them.
  bench::Ceiling* probe = nullptr;
  Duration timeout = std::chrono::seconds(60);
  std::string password = "bench-secret";
  // Whether the server answers FETCH (ProbeFetch); while it does not, failed FETCH commands
  // count as unimplemented rather than as failures.
  bool fetch_available = true;
  Side side;

  Result<std::unique_ptr<ImapClient>> Login(const std::string& user);
};

// tavro's server as a Side: its addresses, users made with SQL, its CPU time with that of
// PostgreSQL (env.db) and the database's settling.
Side TavroSide(Env& env);

// Users each measurement provisions for itself ("<prefix><n>").
std::vector<std::string> UserNames(const std::string& prefix, int n);
// Provisions as many users as the largest of `counts` asks for and returns their names.
std::vector<std::string> AddUsersFor(Env& env, const std::string& prefix,
                                     const std::vector<int>& counts);

// Asks the server for one FETCH and records in env whether it answers; a refusal is noted
// in the report as a measurement left out.
void ProbeFetch(Env& env);

// The sizes of the comparison with the peer (versus.cpp).
struct VersusSizes {
  int pairs = 2;                            // of runs, A B B A
  Duration load = std::chrono::seconds(4);  // each APPEND and LMTP run
  std::vector<int> conns = {1, 10, 50};     // APPEND clients
  std::vector<int> lmtp_conns = {1, 8, 50};
  int large = 100000;  // messages of the large mailbox
  int copied = 65536;  // messages COPY brings into a new mailbox before its SELECT
  // Of each command on a small mailbox (the median counts), enough that the median is a busy
  // server's cost: PostgreSQL plans a prepared statement with its values for its first five
  // runs on a connection (half a millisecond more for a write), and the server of a benchmark
  // is new. STORE alternates +FLAGS and -FLAGS, two statements.
  int repeats = 100;
  int idle = 200;           // idle connections
  int64_t links = 1000000;  // flag links the database grows to under the EXAMINE
};

// The peer as a Side: its addresses, its process tree from `pid` on, and its users
// "<user_prefix>1" ... "<user_prefix><users>", handed out in turn.
Side PeerSide(const std::string& imaps, const std::string& lmtp, pid_t pid,
              const std::string& user_prefix, int users);
// Runs the groups of the comparison that `wanted` names on tavro and on the peer, A B B A,
// and prints its table; the figures go to the report's JSON under "versus".
void RunVersus(Env& tavro, Env& peer, const VersusSizes& sizes,
               const std::function<bool(const char*)>& wanted);

void RunMixed(Env& env);
void RunAppend(Env& env);
void RunLmtp(Env& env);
void RunFetch(Env& env);
void RunIdle(Env& env);
void RunMemory(Env& env);

// The clients' loop of an APPEND load: appends `message` to the INBOX until `end`, each
// success's latency into s; stops at the first I/O failure.
void AppendUntil(ImapClient& client, std::string_view message, Clock::time_point end,
                 CommandSamples& s);
// The recipients of LMTP connection `connection` with `rcpts` per message: users of its own
// while there are enough.
std::vector<std::string> RecipientsOf(const std::vector<std::string>& users, int connection,
                                      int rcpts);
// The MTA's loop of an LMTP load: delivers `prepared` (LmtpClient::Prepare) to `to` until
// `end`, counting messages every recipient took and deliveries; latencies into s.
void DeliverUntil(LmtpClient& client, const std::vector<std::string>& to, std::string_view prepared,
                  Clock::time_point end, CommandSamples& s, int64_t& messages, int64_t& deliveries);

// n sessions of `users` (in turn), each logged in with the INBOX selected and in IDLE; the
// INBOX's EXISTS as they saw it goes to `exists`. All or none: a failure closes those open.
Result<std::vector<std::unique_ptr<ImapClient>>> OpenIdleSessions(
    Env& env, const std::vector<std::string>& users, int n, std::atomic<int64_t>& exists);
// Ends idling sessions: DONE and LOGOUT without waiting for the answers, then close.
void CloseIdleSessions(std::vector<std::unique_ptr<ImapClient>>& sessions);

// Runs fn(i) for i in [0, n) on `threads` threads.
template <class F>
void ParallelFor(int n, int threads, F fn) {
  std::atomic<int> next{0};
  std::vector<std::jthread> ts;
  ts.reserve(size_t(std::min(n, threads)));
  for (int t = 0; t < std::min(n, threads); ++t) {
    ts.emplace_back([&] {
      for (int i; (i = next++) < n;) fn(i);
    });
  }
}

// Delivers `count` distinct 4 KB messages to every one of `users` over `conns` LMTP
// connections (recipients in batches of at most 500).
Error SeedByLmtp(Env& env, const std::vector<std::string>& users, int count, int conns);
// Doubles user's INBOX with COPY 1:n INBOX until it holds `target` messages.
Error GrowByCopy(Env& env, const std::string& user, int64_t target);

// user's INBOX grown to `messages` (100 distinct ones by LMTP, then COPY) and, on tavro, the
// database made ready as autovacuum leaves it (VACUUM ANALYZE, quiet): {seed s, settle s}.
Result<std::pair<double, double>> SeedLargeMailbox(Env& env, const std::string& user, int messages);

// The server's counters before and after a measurement: its CPU time beside the driver's
// (the driver must cost less than the server it measures).
class CpuWatch {
 public:
  explicit CpuWatch(pid_t server);
  // {"server_cpu_s", "driver_cpu_s", "wall_s"} since construction.
  nlohmann::json Json() const;
  double ServerCpu() const;

 private:
  pid_t pid_;
  double server0_, driver0_;
  Clock::time_point wall0_;
};

// Everything counted around one write measurement: the server's and the driver's CPU time,
// the server's peak resident memory (sampled every 20 ms) and, with env.db, the statements
// the WAL written and PostgreSQL's CPU time. Finish waits for the database to settle first, so that
// the work the commands left to background tasks is counted with them.
class PointWatch {
 public:
  explicit PointWatch(Env& env);
  ~PointWatch();
  PointWatch(const PointWatch&) = delete;
  PointWatch& operator=(const PointWatch&) = delete;

  // Starts counting (the clients are connected).
  void Start();
  // Stops counting and returns {"cpu", "peak_rss_mb", "db", "per_<unit>"}: the totals and,
  // for each of `units` ({"message", n}, {"delivery", n}), the statements, the WAL KB and the
  // CPU milliseconds of PostgreSQL and of the server per unit, which are also added to the
  // report as rows under `figure`.
  nlohmann::json Finish(const std::string& figure,
                        const std::vector<std::pair<std::string, int64_t>>& units);

 private:
  Env& env_;
  std::optional<CpuWatch> cpu_;
  DbWatch::Sample db0_;
  std::atomic<int64_t> peak_rss_kb_{0};
  std::jthread sampler_;
};

}  // namespace tavro::serverbench
