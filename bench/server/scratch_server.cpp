/*
 * Runs a server process on loopback with a database and folder of its own, fills in its users by
 * SQL and reads the CPU and memory use of processes from /proc. Start goes step by step through
 * database, folder, process and listening ports; a failure on the way destroys the half-built
 * object, and the destructor copes with whatever was reached. The process's state is carried by
 * pid_: positive while there is a child to wait for, -1 before the start and once it is reaped.
 * The measuring functions share nothing with the class and work on any pid.
 */
#include "bench/server/scratch_server.h"

#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/net.h"
#include "base/tls.h"

extern char** environ;

namespace tavro::serverbench {

namespace {

// A port that was free a moment ago (the server binds it right after).
Result<int> freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", strerror(errno)));
  // The zeroed sin_port asks the kernel to choose a port; getsockname reads the choice back, in
  // network byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return Fail(Errorf("bind: {}", strerror(errno)));
  }
  close(fd);
  return ntohs(a.sin_port);
}

Error writeFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return Errorf("open {}: {}", path, strerror(errno));
  // A short write counts as a failure too; the rest is not tried again.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok ? Error() : Errorf("write {} failed", path);
}

std::string bcryptHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // 4 is the lowest cost bcrypt takes. The cost is stored in the hash, so checking a password at
  // login is as cheap as making the hash here. The null source with length 0 has the library draw
  // the random bytes itself.
  if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt) == nullptr) {
    throw std::runtime_error("crypt_gensalt_rn failed");
  }
  crypt_data data{};
  const char* h = crypt_rn(password.c_str(), salt, &data, sizeof data);
  // A real hash does not begin with '*', but the library's failure strings do, so both forms of
  // failure are caught.
  if (h == nullptr || h[0] == '*') throw std::runtime_error("crypt_rn failed");
  return h;
}

}  // namespace

// Fails only when the status file cannot be opened. A figure that is not found afterwards, as when
// the process ends between the two reads, stays 0.
Result<ProcStats> ReadProcStats(pid_t pid) {
  ProcStats s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return Fail(Errorf("no process {}", pid));
  std::string line;
  while (std::getline(status, line)) {
    // atoll skips the blanks after the label and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.starts_with("VmRSS:")) s.rss_kb = std::atoll(line.c_str() + 6);
    if (line.starts_with("Threads:")) s.threads = std::atoll(line.c_str() + 8);
  }
  // One line, read through the stream: a process that ends while it is read fails the read
  // (ESRCH), which the stream only records, where reading the buffer directly would throw.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // Fields after the command name in parentheses: the parent is the 4th, utime and stime
  // the 14th and 15th, the reaped children's cutime and cstime the 16th and 17th.
  size_t close_paren = text.rfind(')');
  if (close_paren != std::string::npos) {
    std::istringstream in(text.substr(close_paren + 2));
    std::string field;
    double ticks = 0, reaped = 0;
    // The text starts two characters after the parenthesis, at the 3rd field (the state), so i is
    // the field's number as counted in the whole line.
    for (int i = 3; i <= 17 && in >> field; ++i) {
      if (i == 4) s.ppid = static_cast<pid_t>(std::atol(field.c_str()));
      if (i == 14 || i == 15) ticks += std::atof(field.c_str());
      if (i == 16 || i == 17) reaped += std::atof(field.c_str());
    }
    // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 s.
    auto hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    s.cpu_seconds = ticks / hz;
    s.reaped_cpu_seconds = reaped / hz;
  }
  return s;
}

double SelfCpuSeconds() {
  rusage u{};
  // Covers all threads of this process but none of its children.
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

namespace {

// Every live process's parent, from one pass over /proc.
std::vector<std::pair<pid_t, pid_t>> processParents() {
  // Pairs of pid and parent pid. Processes come and go during the pass, so this is no exact
  // snapshot; without /proc the list is empty and a tree built from it is the root alone.
  std::vector<std::pair<pid_t, pid_t>> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are numbers to the last character are processes; "self" parses as 0 and is
    // passed over.
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text;
    std::getline(stat, text);
    size_t close_paren = text.rfind(')');
    // A process that ended since readdir gives an empty text and is left out. The offset 4 steps
    // over the parenthesis, a blank, the one-letter state and another blank: in ") S 1" the parent
    // starts there.
    if (close_paren == std::string::npos || close_paren + 4 >= text.size()) continue;
    out.emplace_back(pid_t(pid), pid_t(std::atol(text.c_str() + close_paren + 4)));
  }
  closedir(proc);
  return out;
}

// `root` and its live descendants but `skip` and its own.
std::vector<pid_t> processTree(pid_t root, pid_t skip) {
  auto parents = processParents();
  // The vector is both the result and the queue of a breadth-first walk: it grows while i runs
  // over it, so it is read by index, as a push may move its elements. What skip started is left
  // out because skip is never queued: with 11 a child of 10 and 12 a child of 11, root 10 and skip
  // 11 give {10}.
  std::vector<pid_t> tree = {root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (auto [pid, ppid] : parents) {
      if (ppid == tree[i] && pid != skip) tree.push_back(pid);
    }
  }
  return tree;
}

}  // namespace

double ProcessTreeCpu(pid_t root, pid_t skip) {
  double total = 0;
  for (pid_t pid : processTree(root, skip)) {
    // A process that ended since the listing adds nothing here. A live child is not counted twice,
    // since its time enters the parent's reaped figure only after it was waited for.
    if (auto s = ReadProcStats(pid)) total += s->cpu_seconds + s->reaped_cpu_seconds;
  }
  return total;
}

int64_t ProcessTreePssKb(pid_t root) {
  int64_t total = 0;
  // No process has pid -1, so nothing is skipped. A process whose file cannot be read adds 0.
  for (pid_t pid : processTree(root, -1)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("Pss:")) {
        total += std::atoll(line.c_str() + 4);
        break;
      }
    }
  }
  return total;
}

Result<std::unique_ptr<ScratchServer>> ScratchServer::Start(const ServerOptions& opts) {
  // The constructor is private, so make_unique cannot reach it. From here on each early return
  // runs the destructor on what exists so far.
  std::unique_ptr<ScratchServer> s(new ScratchServer());
  s->keep_ = opts.keep;
  s->password_hash_ = opts.password_hash;
  try {
    // Create reports failure by throwing; it is turned into an Error here, as callers of Start
    // expect a Result.
    s->db_ = testing::TestDatabase::Create();
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  }
  std::string tmpl = opts.work_dir + "/server-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl then holds the real name. Until dir_ is set from it
  // the destructor has no folder to remove.
  if (mkdtemp(tmpl.data()) == nullptr) return Fail(Errorf("mkdtemp {}", strerror(errno)));
  // The server is started with this folder as its working directory, so a relative path handed to
  // it would be looked up from the wrong place.
  s->dir_ = std::filesystem::absolute(tmpl).string();
  s->storage_ = s->dir_ + "/mail";
  s->log_ = s->dir_ + "/server.log";
  std::filesystem::create_directories(s->storage_);
  if (Error e = s->spawn(opts)) return Fail(e);
  if (Error e = s->waitListening()) return Fail(e);
  return s;
}

Error ScratchServer::spawn(const ServerOptions& opts) {
  std::string cert = opts.tls_cert, key = opts.tls_key, cfg = dir_ + "/config.yaml";
  // The two files go together: when either is missing, the other is ignored and a new pair is
  // made.
  if (cert.empty() || key.empty()) {
    auto pem = net::GenerateSelfSigned("localhost");
    if (!pem) return pem.error();
    cert = dir_ + "/cert.pem";
    key = dir_ + "/key.pem";
    if (Error e = writeFile(cert, pem->cert_pem, 0644)) return e;
    if (Error e = writeFile(key, pem->key_pem, 0600)) return e;
  }
  if (Error e = writeFile(cfg, "logging:\n  level: " + opts.log_level + "\n", 0644)) return e;
  for (int* p : {&imap_port_, &imaps_port_, &lmtp_port_}) {
    auto port = freePort();
    if (!port) return port.error();
    *p = *port;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // Settings inherited from the caller's shell are dropped, so that only those set below and the
    // configuration file steer the server.
    if (!std::string_view(*e).starts_with("TAVRO_")) env.emplace_back(*e);
  }
  auto set = [&env](const std::string& k, const std::string& v) { env.push_back(k + "=" + v); };
  set("TAVRO_DATABASE_HOST", db_->host());
  set("TAVRO_DATABASE_PORT", std::to_string(db_->port()));
  set("TAVRO_DATABASE_NAME", db_->name());
  set("TAVRO_DATABASE_USER", "postgres");
  set("TAVRO_DATABASE_SSLMODE", "disable");
  set("TAVRO_REDIS_ADDR", testing::RedisAddr());
  set("TAVRO_STORAGE_PATH", storage_);
  set("TAVRO_SERVER_ADDRESS", "127.0.0.1:" + std::to_string(imap_port_));
  set("TAVRO_SERVER_TLS_ADDRESS", "127.0.0.1:" + std::to_string(imaps_port_));
  set("TAVRO_SERVER_TLS_CERT", cert);
  set("TAVRO_SERVER_TLS_KEY", key);
  set("TAVRO_SERVER_MAX_CONNECTIONS", std::to_string(opts.max_connections));
  set("TAVRO_SERVER_MAX_CONNECTIONS_PER_IP", "0");
  set("TAVRO_FEATURES_IDLE", "true");
  set("TAVRO_LMTP_ENABLED", "true");
  set("TAVRO_LMTP_NETWORK", "tcp");
  set("TAVRO_LMTP_ADDRESS", "127.0.0.1:" + std::to_string(lmtp_port_));
  // These pointers lead into the strings of env, so env must stay unchanged until posix_spawn has
  // returned.
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = opts.binary, flag = "--config";
  std::vector<char*> argv = {bin.data(), flag.data(), cfg.data(), nullptr};

  // The child carries the actions out in this order: descriptor 1 must be the log before 2 is made
  // a copy of it. The folder is changed before the program is run, so a relative opts.binary would
  // be looked up under dir_.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
  int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number and does not promise a value in pid_ on failure; -1 keeps
  // Alive and stop from acting on a stray pid.
  if (rc != 0) {
    pid_ = -1;
    return Errorf("cannot start {}: {}", bin, strerror(rc));
  }
  return Error();
}

bool ScratchServer::Alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  // This also reaps: waitpid gives 0 while the child runs and its pid once it has ended. The
  // kernel may then reuse the number, so pid_ is cleared and no signal can go to a stranger.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

Error ScratchServer::waitListening() {
  // One deadline for both ports together. It is looked at only after a failed dial, so the wait
  // can run over it by about the second a dial may take.
  auto deadline = Clock::now() + std::chrono::seconds(60);
  for (int port : {imaps_port_, lmtp_port_}) {
    for (;;) {
      // Checked before each dial, so that a server that dies at start is reported at once and not
      // after the full wait.
      if (!Alive()) return Errorf("tavro-server ended at start; see {}", log_);
      if (net::Dial("tcp", "127.0.0.1:" + std::to_string(port), std::chrono::seconds(1))) break;
      if (Clock::now() > deadline) return Errorf("tavro-server not listening on {}", port);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return Error();
}

void ScratchServer::AddUsers(const std::vector<std::string>& locals, const std::string& password) {
  // The tenant and its domain are made on the first call only; later calls add users to the same
  // ones.
  if (tenant_id_.empty()) {
    tenant_id_ = db_->QueryValue(
        "INSERT INTO tenants (id, name, active, storage_quota, storage_used, created_at, "
        "updated_at) VALUES (gen_random_uuid(), 'bench', true, 1099511627776, 0, now(), now()) "
        "RETURNING id");
    db_->Exec(
        "INSERT INTO domains (id, name, active, is_primary, created_at, tenant_domains) VALUES "
        "(gen_random_uuid(), 'bench.test', true, true, now(), '" +
        tenant_id_ + "')");
  }
  std::string list;
  for (const auto& l : locals) list += (list.empty() ? "'" : ",'") + l + "'";
  // The hash is computed once and shared by all the users, however many there are. The cast to
  // text[] gives an empty list a type, so that it inserts no rows where a bare ARRAY[] would be an
  // error.
  db_->Exec(
      "INSERT INTO users (id, email, username, password_hash, active, storage_quota, "
      "storage_used, created_at, updated_at, tenant_users) SELECT gen_random_uuid(), l || "
      "'@bench.test', l, '" +
      (password_hash_.empty() ? bcryptHash(password) : password_hash_) +
      "', true, 68719476736, 0, now(), now(), '" + tenant_id_ + "' FROM unnest(ARRAY[" + list +
      "]::text[]) AS l");
}

void ScratchServer::stop() {
  if (!Alive()) return;
  kill(pid_, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(60);
  // Alive reaps the server as soon as it ends, which ends the loop early and leaves pid_ at -1 for
  // the check below.
  while (Alive() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (Alive()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

ScratchServer::~ScratchServer() {
  // The server must be gone before its folder is removed, and before db_, which is destroyed after
  // this body. The error code keeps remove_all from throwing out of the destructor.
  stop();
  std::error_code ec;
  if (!dir_.empty() && !keep_) std::filesystem::remove_all(dir_, ec);
}

}  // namespace tavro::serverbench
