// One real tavro-server for the load driver, against a scratch database.
//
// A ScratchServer owns a new database on the test PostgreSQL server, a folder (message
// files, certificate, configuration, the server's log) and the server process, started on
// free loopback ports with the IMAP TLS port, LMTP over TCP and IDLE on, and the connection
// limits raised for the idle-connection runs. Users are provisioned with SQL, as an
// administrator does. The destructor stops the server (SIGTERM), drops the database and
// removes the folder.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/test_db.h"

namespace tavro::serverbench {

// What the kernel says of a process: resident memory, threads and CPU time so far.
struct ProcStats {
  int64_t rss_kb = 0;
  int64_t threads = 0;
  double cpu_seconds = 0;         // user + system
  double reaped_cpu_seconds = 0;  // of the children it has waited for
  pid_t ppid = 0;
};
Result<ProcStats> ReadProcStats(pid_t pid);
// The CPU time of this process so far (user + system).
double SelfCpuSeconds();
// The CPU seconds of `root` and of every live descendant of it but `skip` (and what skip
// started), each with the children it reaped: a whole server of many processes, including
// those that ended during a measurement once their parent waited for them.
double ProcessTreeCpu(pid_t root, pid_t skip = -1);
// The proportional set size in KB of `root` and its live descendants (pages shared between
// them counted once over all), from /proc/<pid>/smaps_rollup.
int64_t ProcessTreePssKb(pid_t root);

struct ServerOptions {
  std::string binary;    // path of tavro-server
  std::string work_dir;  // the scratch folder is made under it
  int64_t max_connections = 1000;
  std::string log_level = "info";
  bool keep = false;  // leave the folder (and the server's log) in place
  // The bcrypt hash AddUsers stores (of the password it is given); empty: one is made.
  std::string password_hash;
  // The certificate and key the TLS port serves (PEM files); empty: a fresh self-signed one.
  std::string tls_cert, tls_key;
};

class ScratchServer {
 public:
  // Creates the database and folder and starts the server; fails when it does not listen
  // within a minute.
  static Result<std::unique_ptr<ScratchServer>> Start(const ServerOptions& opts);
  ~ScratchServer();
  ScratchServer(const ScratchServer&) = delete;
  ScratchServer& operator=(const ScratchServer&) = delete;

  // Adds users "<local>@bench.test" (username <local>) with one password, in one statement.
  void AddUsers(const std::vector<std::string>& locals, const std::string& password);

  std::string ImapsAddress() const { return "127.0.0.1:" + std::to_string(imaps_port_); }
  std::string LmtpAddress() const { return "127.0.0.1:" + std::to_string(lmtp_port_); }
  const std::string& storage_path() const { return storage_; }
  const std::string& log_path() const { return log_; }
  std::string conninfo() const { return db_->conninfo(); }
  const testing::TestDatabase& db() const { return *db_; }
  pid_t pid() const { return pid_; }
  // Whether the process still runs.
  bool Alive();

 private:
  ScratchServer() = default;
  Error spawn(const ServerOptions& opts);
  Error waitListening();
  void stop();

  std::unique_ptr<testing::TestDatabase> db_;
  std::string dir_, storage_, log_;
  std::string tenant_id_, password_hash_;
  int imap_port_ = 0, imaps_port_ = 0, lmtp_port_ = 0;
  pid_t pid_ = -1;
  bool keep_ = false;
};

}  // namespace tavro::serverbench
