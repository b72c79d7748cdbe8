#include "cmd/server/run.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/net.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "base/tls.h"
#include "cmd/server/build_info.h"
#include "cmd/server/startup.h"
#include "internal/auth/password.h"
#include "internal/auth/user_directory.h"
#include "internal/imap/backend.h"
#include "internal/imap/server.h"
#include "internal/lmtp/delivery_service.h"
#include "internal/lmtp/server.h"
#include "internal/mailboxtx/unreferenced_files.h"
#include "internal/search/engine.h"
#include "internal/storage/storage.h"
#include "pkg/ent/client.h"
#include "pkg/pg/conn.h"
#include "pkg/pg/conninfo.h"
#include "pkg/pg/pool.h"
#include "pkg/sql/driver.h"
#include "pkg/utils/metrics.h"
#include "pkg/utils/metrics_server.h"

#ifndef TAVRO_SERVER_VERSION
#define TAVRO_SERVER_VERSION "0.1.0"
#endif

namespace tavro::servercmd {
namespace {

using utils::Err;
using utils::F;

// The database has this long to answer and take the schema at start.
constexpr auto kStartupTimeout = std::chrono::seconds(60);
// The stop: LMTP sessions, delivery indexing and IMAP connections end within this time.
constexpr auto kShutdownGrace = std::chrono::seconds(30);
constexpr auto kMetricsShutdownTimeout = std::chrono::seconds(2);
// Past the grace period, the process ends even if a step still hangs.
constexpr auto kShutdownSlack = std::chrono::seconds(15);

// A queue of values with a fixed room; a value offered while it is full is dropped.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t room) : room_(room) {}
  bool Offer(T v) {
    MutexLock lock(mu_);
    if (items_.size() >= room_ || closed_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // The next value, or nullopt once closed and empty.
  std::optional<T> Take() {
    MutexLock lock(mu_);
    cv_.wait(lock.Native(), [&]() TAVRO_REQUIRES(mu_) { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  const size_t room_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_ TAVRO_GUARDED_BY(mu_);
  bool closed_ TAVRO_GUARDED_BY(mu_) = false;
};

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Reads the blocked signals on a thread of its own and hands each to its queue: SIGHUP to
// the reload queue, SIGINT and SIGTERM to the shutdown queue (each with room for one).
class SignalWatcher {
 public:
  SignalWatcher(BoundedQueue<int>& reload, BoundedQueue<int>& shutdown)
      : reload_(reload),
        shutdown_(shutdown),
        task_([this](const std::stop_token& st) { run(st); }) {}
  ~SignalWatcher() { task_.request_stop(); }

 private:
  void run(const std::stop_token& stop) {
    sigset_t set = watchedSignals();
    timespec tick{0, 200 * 1000 * 1000};
    while (!stop.stop_requested()) {
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig == SIGHUP) {
        reload_.Offer(sig);
      } else if (sig == SIGINT || sig == SIGTERM) {
        shutdown_.Offer(sig);
      }
    }
  }

  BoundedQueue<int>& reload_;
  BoundedQueue<int>& shutdown_;
  std::jthread task_;
};

// Checks LMTP AUTH credentials through the authentication manager; the user is dropped.
// Account keys are those of IMAP LOGIN, so that both protocols count one account alike.
class lmtpAuthenticator : public lmtp::Authenticator {
 public:
  lmtpAuthenticator(const ent::Client& db, std::shared_ptr<utils::Logger> logger)
      : mgr_(auth::NewManager(db, std::move(logger))), users_(db) {}
  Error Authenticate(const Context& ctx, std::string_view username,
                     std::string_view password) override {
    auto user = mgr_->Authenticate(ctx, username, password);
    return user ? Error() : user.error();
  }
  std::string AccountKey(const Context& ctx, std::string_view username) override {
    auto found = users_.FindActiveUsers(ctx, auth::LoginFieldOf(username), username, 2);
    return auth::LoginAccountKey(found ? *found : decltype(found)::value_type(), username);
  }

 private:
  std::shared_ptr<auth::Manager<ent::User>> mgr_;
  auth::EntUserDirectory users_;
};

class imapConfigApplier : public serverConfigApplier {
 public:
  explicit imapConfigApplier(imap::Server& server) : server_(server) {}
  void ApplyServerConfig(const config::ServerConfig& server) override {
    server_.ApplyServerConfig(server);
  }

 private:
  imap::Server& server_;
};

struct Database {
  ent::Client client;
  std::shared_ptr<pg::Pool> pool;
};

Result<Database> initDatabase(const Context& ctx, const config::DatabaseConfig& db) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(db.StatementTimeout).count();
  std::string dsn = buildDSN(db.Host, db.Port, db.User, db.Password, db.Name, db.SSLMode, ms);
  auto cfg = serverConnConfig(dsn);
  if (!cfg) return Fail(Wrap(cfg.error(), "failed to open database"));
  pg::PoolOptions limits;  // 25 open, 10 idle, 5 minutes: fixed, whatever the settings say
  auto pool = pg::Pool::New(*cfg, limits);
  ent::Client client = ent::NewClient({ent::Driver(std::make_shared<sql::PgDriver>(pool))});
  if (Error err = client.Schema.Create(ctx)) {
    pool->Close();
    return Fail(Wrap(err, "failed to create schema"));
  }
  return Database{std::move(client), std::move(pool)};
}

// Before the first login: the check an unknown user's LOGIN spends takes the cost of a
// stored hash, and its made-up hash exists, so that no login's time tells whether its user
// exists. A directory without users (or one the database cannot read now) keeps the cost
// of 10; the first real check corrects it.
void prepareUnknownUserCheck(const Context& root, const ent::Client& client,
                             utils::Logger& logger) {
  auto [ctx, release] = WithTimeout(root, std::chrono::seconds(5));
  auto query = client.User().Query();
  query.Where(ent::user::ActiveEQ(true));
  auto user = query.First(ctx);
  release();
  int cost =
      auth::PrepareNoPassword(user ? std::string_view((*user)->PasswordHash) : std::string_view());
  logger.Debug("Password check for unknown logins prepared", {F("cost", cost)});
}

// The configuration, with a warning for the keys set that have no effect and one for each
// key no setting has. A configuration that cannot be loaded ends the process.
config::Config loadConfig(const config::Loader& loader, utils::Logger& logger) {
  auto cfg = loader.Load();
  if (!cfg) logger.Fatal("Failed to load configuration", {Err(cfg.error())});
  if (auto keys = loader.IneffectiveKeysSet(); !keys.empty()) {
    logger.Warn("Configuration keys that have no effect are set",
                {F("keys", fmt::format("{}", fmt::join(keys, ", ")))});
  }
  // A key no setting has is most likely a misspelling of one that has: say so once.
  for (const config::UnknownKey& key : loader.UnknownKeys()) {
    std::vector<utils::Field> fields{F("key", key.key)};
    if (!key.nearest.empty()) fields.push_back(F("nearest", key.nearest));
    logger.Log(utils::Level::kWarning, "Unknown configuration key is ignored", fields);
  }
  return std::move(*cfg);
}

// The database opened and its schema taken within kStartupTimeout; nullopt when that failed,
// reported through start_failed (the pool is closed again).
std::optional<Database> openDatabase(
    const Context& root, const config::DatabaseConfig& cfg,
    const std::function<void(std::string_view, const Error&)>& start_failed) {
  auto [startup, release_startup] = WithTimeout(root, kStartupTimeout);
  auto opened = initDatabase(startup, cfg);
  Error schema;
  if (opened) schema = opened->client.Schema.Create(startup);
  const bool timed_out = startup.Err() && !root.Err();
  release_startup();
  if (!opened) {
    Error err = timed_out ? Wrapf(opened.error(), "no answer from the database within {}",
                                  FormatDuration(kStartupTimeout))
                          : opened.error();
    start_failed("Failed to initialize database", err);
    return std::nullopt;
  }
  if (schema) {
    start_failed("Failed to create schema", schema);
    opened->pool->Close();
    return std::nullopt;
  }
  return std::move(*opened);
}

// The LMTP listener's settings: the fixed limits and timeouts, TLS, authentication and the
// login rate limiter shared with IMAP. An insecure combination ends the process.
lmtp::Config lmtpConfig(const config::Config& cfg, const ent::Client& db, imap::Server& imap,
                        const std::shared_ptr<utils::Logger>& logger) {
  lmtp::Config lc;
  lc.network = cfg.LMTP.Network;
  lc.address = cfg.LMTP.Address;
  lc.hostname = "tavro-server";
  lc.max_message_size = 52428800;
  lc.max_recipients = 1000;
  lc.read_timeout = std::chrono::seconds(300);
  lc.write_timeout = std::chrono::seconds(300);
  lc.max_connections = 100;
  // A session must send LHLO within the time an IMAP connection has to log in.
  lc.lhlo_timeout = imap::LoginTimeoutOf(cfg.Server);
  lc.op_timeout = cfg.Database.OperationTimeout;
  if (!cfg.LMTP.TLSCert.empty() && !cfg.LMTP.TLSKey.empty()) {
    auto tls = net::TlsConfig::LoadServer(cfg.LMTP.TLSCert, cfg.LMTP.TLSKey);
    if (!tls) logger->Fatal("Failed to load LMTP TLS certificate", {Err(tls.error())});
    lc.tls_config = *tls;
    logger->Info("LMTP STARTTLS enabled", {F("cert", cfg.LMTP.TLSCert)});
  }
  lc.authenticator = std::make_shared<lmtpAuthenticator>(db, logger);
  lc.socket_group = cfg.LMTP.SocketGroup;
  lc.require_tls = cfg.LMTP.RequireTLS;
  lc.auth_required = cfg.LMTP.AuthRequired;
  lc.login_rate_limiter = imap.ConnectionManager();
  if (Error err = validateLMTPSecurity(lc)) {
    logger->Fatal("insecure LMTP configuration", {Err(err)});
  }
  return lc;
}

// The LMTP server over a delivery service of its own, whose committed deliveries reach the
// IMAP sessions.
std::unique_ptr<lmtp::Server> newLMTPServer(const config::Config& cfg, const ent::Client& db,
                                            imap::Server& imap,
                                            const std::shared_ptr<utils::Logger>& logger) {
  auto store = storage::New(cfg.Storage.Type, cfg.Storage.Path);
  if (!store) logger->Fatal("Failed to initialize storage for LMTP", {Err(store.error())});
  // Delivered messages are not indexed: the delivery service gets the engine that keeps
  // no index, whose runner queues nothing and runs no thread.
  auto delivery =
      std::make_shared<lmtp::PostgresDelivery>(db, *store, search::NewNoopEngine(), logger);
  lmtp::Config lc = lmtpConfig(cfg, db, imap, logger);

  // A committed delivery reaches every session that has the INBOX selected (the commit
  // order's subscribers), in commit order with the sessions' own changes.
  delivery->SetCommitOrder(&imap.Backend()->Trackers()->Order());
  auto server = lmtp::NewServer(lc, delivery, logger);
  logger->Info("Starting LMTP server", {F("network", lc.network), F("address", lc.address)});
  return server;
}

// The metrics page; tavro_connections_active counts the IMAP connections the connection
// manager holds open.
std::unique_ptr<utils::MetricsServer> startMetrics(const config::MetricsConfig& cfg,
                                                   imap::Server& imap) {
  utils::SetBeforeRender([mgr = imap.ConnectionManager()] {
    utils::ConnectionsActive().Set(static_cast<double>(mgr->GetStats().at("total_connections")));
  });
  return utils::StartMetricsServer(cfg.Address, cfg.Path);
}

// Whatever the database or the clients do, the process ends soon after the grace period:
// the returned task ends it unless it is stopped first.
std::jthread shutdownWatchdog(std::shared_ptr<utils::Logger> logger) {
  return std::jthread([logger = std::move(logger)](const std::stop_token& st) {
    const auto end = Clock::now() + kShutdownGrace + kShutdownSlack;
    while (Clock::now() < end) {
      if (st.stop_requested()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    logger->Error("Shutdown did not finish in time; exiting");
    std::_Exit(1);
  });
}

// The orderly stop within kShutdownGrace: LMTP sessions, then IMAP connections, the leftover
// file pass, and the metrics page (with its own short bound).
void stopServers(lmtp::Server* lmtp_server, imap::Server& imap,
                 mailboxtx::LeftoverFileReclaimer& reclaimer, utils::MetricsServer* metrics,
                 utils::Logger& logger) {
  auto [ctx, release] = WithTimeout(Context::Background(), kShutdownGrace);
  if (lmtp_server) {
    if (Error err = lmtp_server->Shutdown(ctx)) {
      logger.Error("Failed to shutdown LMTP server gracefully", {Err(err)});
    }
  }
  imap.Shutdown(ctx).ok();
  reclaimer.Stop();
  if (metrics) {
    // Its own short bound: the LMTP and IMAP steps may have used up the shared one.
    auto [mctx, mrelease] = WithTimeout(Context::Background(), kMetricsShutdownTimeout);
    if (Error err = metrics->Shutdown(mctx)) {
      logger.Error("Failed to shutdown metrics server", {Err(err)});
    }
    mrelease();
    utils::SetBeforeRender(nullptr);
  }
  release();
}

}  // namespace

void blockSignals() {
  sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void runServer(config::Loader& loader, const std::shared_ptr<utils::Logger>& logger) {
  logger->Info("Starting TAVRO server", {F("version", TAVRO_SERVER_VERSION),
                                         F("build_time", BuildTime()), F("commit", BuildCommit())});
  // The signals are watched from the start: a stop asked for while the server is still
  // coming up (a database that does not answer) ends the start-up.
  BoundedQueue<int> reload_queue(1), shutdown_queue(1);
  SignalWatcher watcher(reload_queue, shutdown_queue);
  auto [root, cancel_root] = WithCancel(Context::Background());
  BoundedQueue<Error> errors(3);
  // Set when the shutdown begins: a listener that ends after that (closed, or refused to
  // start because its server was already closed) is the orderly end, not a failure.
  std::atomic<bool> stopping{false};
  std::jthread stop_task([&, cancel = cancel_root] {
    if (!shutdown_queue.Take()) return;
    stopping.store(true);
    logger->Info("Shutting down server...");
    cancel();
    errors.Close();
  });
  // A start-up step that failed because the stop cancelled it: the orderly end.
  auto startFailed = [&](std::string_view what, const Error& err) {
    if (!stopping.load()) logger->Fatal(what, {Err(err)});
    logger->Info("Server stopped");
  };

  const config::Config cfg = loadConfig(loader, *logger);
  // The server's notices (the schema set-up reports existing objects) are diagnostics.
  pg::SetNoticeHandler([logger](std::string_view severity, std::string_view message) {
    logger->Debug("PostgreSQL notice", {F("severity", severity), F("message", message)});
  });

  std::optional<Database> db = openDatabase(root, cfg.Database, startFailed);
  if (!db) return;
  if (stopping.load()) {
    logger->Info("Server stopped");
    db->pool->Close();
    return;
  }
  prepareUnknownUserCheck(root, db->client, *logger);

  auto imap_server = imap::NewServer({db->client, db->pool, logger, cfg});
  if (!imap_server) logger->Fatal("Failed to create IMAP server", {Err(imap_server.error())});
  imap::Server& imap = **imap_server;
  // What a crash left in the message folder is reclaimed by a pass of its own, off the
  // start-up and request paths; the stop cancels it.
  mailboxtx::LeftoverFileReclaimer reclaimer(db->client, imap.Backend()->storage(), logger);

  std::vector<std::jthread> listeners;
  auto report = [&errors, &stopping](const Error& err, const char* what) {
    if (err && !err.Is<net::ClosedError>() && !stopping.load()) errors.Offer(Wrap(err, what));
  };
  std::unique_ptr<lmtp::Server> lmtp_server;
  if (cfg.LMTP.Enabled) {
    lmtp_server = newLMTPServer(cfg, db->client, imap, logger);
    listeners.emplace_back(
        [&report, srv = lmtp_server.get()] { report(srv->ListenAndServe(), "LMTP server"); });
  }
  std::unique_ptr<utils::MetricsServer> metrics;
  if (cfg.Metrics.Enabled) metrics = startMetrics(cfg.Metrics, imap);

  imapConfigApplier applier(imap);
  std::jthread reload_task([&] {
    while (reload_queue.Take()) reloadConfig(applier, loader, *logger);
  });

  listeners.emplace_back([&report, &imap] { report(imap.ListenAndServe(), "IMAP server"); });
  if (!cfg.Server.TLSCert.empty() && !cfg.Server.TLSKey.empty()) {
    listeners.emplace_back(
        [&report, &imap] { report(imap.ListenAndServeTLS(), "IMAP TLS server"); });
  }

  // Wait for a listener failure or for the stop (which closes the queue).
  if (auto err = errors.Take()) logger->Fatal("listener failed", {Err(*err)});

  std::jthread watchdog = shutdownWatchdog(logger);
  stopServers(lmtp_server.get(), imap, reclaimer, metrics.get(), *logger);

  logger->Info("Server stopped");
  reload_queue.Close();
  shutdown_queue.Close();
  for (auto& t : listeners) t.join();
  db->pool->Close();
  db->client.Close().ok();
  cancel_root();
}

}  // namespace tavro::servercmd
