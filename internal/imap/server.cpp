#include "internal/imap/server.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/uuid.h"
#include "imapproto/imapserver/conn.h"
#include "internal/auth/user_directory.h"
#include "internal/imap/session.h"
#include "internal/imap/wire_log.h"
#include "internal/search/postgres_engine.h"

namespace tavro::imap {
namespace {

using namespace std::chrono_literals;

constexpr auto kIdleCheckPeriod = 60s;
constexpr int64_t kSearchBodyLimit = 1048576;

// The engine's diagnostics, at debug level: client mistakes must not flood the log.
class imapLogger final : public imapserver::Logger {
 public:
  explicit imapLogger(std::shared_ptr<utils::Logger> logger) : logger_(std::move(logger)) {}
  void Printf(std::string_view line) override { logger_->Debug(line); }

 private:
  std::shared_ptr<utils::Logger> logger_;
};

// What the connection manager holds of a connection to end it from another thread: once
// evicted, every read of the connection fails as timed out, and a read that is waiting is
// woken, so that the connection's own thread says BYE and closes it as after a deadline.
class connEviction final : public Evictable {
 public:
  explicit connEviction(net::Stream* conn) : conn_(conn) {}
  void Evict() override {
    evicted_.store(true);
    MutexLock g(mu_);
    if (conn_ != nullptr) conn_->ShutdownRead();
  }
  bool evicted() const { return evicted_.load(); }
  // The connection is closing: nothing is shut down from now on.
  void Detach() {
    MutexLock g(mu_);
    conn_ = nullptr;
  }

 private:
  std::atomic<bool> evicted_{false};
  Mutex mu_;
  net::Stream* conn_ TAVRO_GUARDED_BY(mu_);
};

// One accepted connection as the engine sees it: every transfer first sets the deadline of
// the server section copied at accept time and, when it moved data, counts as activity.
// Until it logs in, no read deadline lies past its login deadline. The first Close
// unregisters the connection and closes the wrapped stream.
class managedConn final : public net::Stream,
                          public imapserver::NetConnWrapper,
                          public imapserver::TimeoutsSource {
 public:
  managedConn(std::unique_ptr<net::Stream> conn, std::string conn_id,
              std::shared_ptr<ConnectionManager> conn_mgr, config::ServerConfig config)
      : conn_(std::move(conn)),
        conn_id_(std::move(conn_id)),
        conn_mgr_(std::move(conn_mgr)),
        config_(std::move(config)),
        eviction_(std::make_shared<connEviction>(conn_.get())) {
    if (auto limit = LoginTimeoutOf(config_); limit > Duration::zero()) {
      login_deadline_ = Clock::now() + limit;
    }
  }
  ~managedConn() override { (void)Close(); }

  const std::string& id() const { return conn_id_; }
  const std::shared_ptr<connEviction>& eviction() const { return eviction_; }

  // The engine sets the read deadlines from these: every wait for a command, and each
  // command, ends at read_timeout; IDLE waits up to idle_timeout.
  imapserver::ConnTimeouts Timeouts() const override {
    return {config_.ReadTimeout, config_.IdleTimeout};
  }
  Result<size_t> Read(char* buf, size_t len) override {
    if (eviction_->evicted()) return Fail(Error::Make<net::TimeoutError>());
    auto n = conn_->Read(buf, len);
    if (eviction_->evicted()) return Fail(Error::Make<net::TimeoutError>());
    if (n && *n > 0) conn_mgr_->UpdateActivity(conn_id_);
    return n;
  }
  Error Write(std::string_view data) override {
    if (config_.WriteTimeout > Duration::zero()) {
      conn_->SetWriteDeadline(Clock::now() + config_.WriteTimeout);
    }
    Error e = conn_->Write(data);
    if (!e && !data.empty()) conn_mgr_->UpdateActivity(conn_id_);
    return e;
  }
  void SetReadDeadline(net::Deadline d) override {
    if (login_deadline_ && !logged_in_) {
      logged_in_ = conn_mgr_->LoggedIn(conn_id_);
      if (!logged_in_ && (!d || *login_deadline_ < *d)) d = login_deadline_;
    }
    conn_->SetReadDeadline(d);
  }
  void SetWriteDeadline(net::Deadline d) override { conn_->SetWriteDeadline(d); }
  void Shutdown() override { conn_->Shutdown(); }
  void ShutdownRead() override { conn_->ShutdownRead(); }
  Error Close() override {
    if (closed_.exchange(true)) return Error();
    eviction_->Detach();
    conn_mgr_->UnregisterConnection(conn_id_);
    return conn_->Close();
  }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  net::Stream* NetConn() const override { return conn_.get(); }

 private:
  std::unique_ptr<net::Stream> conn_;
  std::string conn_id_;
  std::shared_ptr<ConnectionManager> conn_mgr_;
  config::ServerConfig config_;
  std::shared_ptr<connEviction> eviction_;
  net::Deadline login_deadline_;        // none without a login timeout
  std::atomic<bool> logged_in_{false};  // seen logged in
  std::atomic<bool> closed_{false};
};

// Admits, registers and wraps every connection the wrapped listener accepts. When the total
// limit is reached, a connection that has not logged in is ended to make room (past its
// grace, from the busiest address first: ConnectionManager::TakeEvictionVictim), so that
// connections which never log in cannot lock the clients that do out; a connection refused
// all the same is closed unanswered and the loop goes on.
class managedListener final : public imapserver::Listener {
 public:
  managedListener(std::shared_ptr<imapserver::Listener> inner,
                  std::shared_ptr<ConnectionManager> conn_mgr,
                  std::shared_ptr<utils::Logger> logger)
      : inner_(std::move(inner)), conn_mgr_(std::move(conn_mgr)), logger_(std::move(logger)) {}

  Result<std::unique_ptr<net::Stream>> Accept() override {
    for (;;) {
      auto c = inner_->Accept();
      if (!c) return Fail(c.error());
      std::unique_ptr<net::Stream> conn = std::move(*c);
      const std::string remote = conn->RemoteAddr();
      Error refused = conn_mgr_->CanAcceptConnection(remote);
      if (refused) {
        if (auto victim = conn_mgr_->TakeEvictionVictim(remote)) {
          victim->Evict();
          refused = conn_mgr_->CanAcceptConnection(remote);
        }
      }
      if (refused) {
        logger_->Warn("Connection rejected",
                      {utils::F("remote_addr", remote), utils::Err(refused)});
        (void)conn->Close();
        continue;
      }
      std::string conn_id = Uuid::NewV4().String();
      auto wrapped = std::make_unique<managedConn>(std::move(conn), conn_id, conn_mgr_,
                                                   conn_mgr_->serverConfig());
      if (Error e = conn_mgr_->RegisterConnection(conn_id, remote, wrapped->eviction())) {
        logger_->Error("Failed to register connection", {utils::Err(e)});
        (void)wrapped->NetConn()->Close();  // never registered: nothing to unregister
        continue;
      }
      return std::unique_ptr<net::Stream>(std::move(wrapped));
    }
  }
  Error Close() override { return inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  std::shared_ptr<imapserver::Listener> inner_;
  std::shared_ptr<ConnectionManager> conn_mgr_;
  std::shared_ptr<utils::Logger> logger_;
};

Result<std::shared_ptr<cache::Cache>> initCache(const config::RedisConfig& redis) {
  if (redis.Addr.empty()) return cache::NewMemory();
  cache::RedisOptions o;
  o.addr = redis.Addr;
  o.password = redis.Password;
  o.db = static_cast<int>(redis.DB);
  o.pool_size = static_cast<int>(redis.PoolSize);
  o.min_idle_conns = static_cast<int>(redis.MinIdleConns);
  o.max_retries = static_cast<int>(redis.MaxRetries);
  o.dial_timeout = redis.DialTimeout;
  o.read_timeout = redis.ReadTimeout;
  o.write_timeout = redis.WriteTimeout;
  return cache::NewRedis(o);
}

Result<std::shared_ptr<const net::TlsConfig>> loadTLS(const config::ServerConfig& server) {
  auto tls = net::TlsConfig::LoadServer(server.TLSCert, server.TLSKey);
  if (!tls) return Fail(Wrap(tls.error(), "failed to load TLS certificate"));
  return std::move(*tls);
}

}  // namespace

imapproto::CapSet buildCapabilities(const config::FeaturesConfig& f) {
  imapproto::CapSet caps{"IMAP4rev1",     "IMAP4rev2",   "NAMESPACE", "UIDPLUS",
                         "ESEARCH",       "UNSELECT",    "LITERAL-",  "SPECIAL-USE",
                         "LIST-EXTENDED", "LIST-STATUS", "BINARY"};
  if (f.IDLE) caps.Add("IDLE");
  if (f.CONDSTORE) caps.Add("CONDSTORE");
  if (f.QRESYNC) {
    caps.Add("CONDSTORE");
    caps.Add("QRESYNC");
  }
  if (f.Move) caps.Add("MOVE");
  if (f.SearchFuzzy) caps.Add("SEARCH=FUZZY");
  if (f.Compress) caps.Add("COMPRESS=DEFLATE");
  if (f.Sort) {
    caps.Add("SORT");
    caps.Add("SORT=DISPLAY");  // DISPLAYFROM and DISPLAYTO sort as they should
  }
  if (f.Thread) caps.Add("THREAD=REFERENCES THREAD=ORDEREDSUBJECT");
  return caps;
}

Result<std::unique_ptr<Server>> Server::New(ServerConfig input) {
  std::unique_ptr<Server> s(new Server(std::move(input)));
  const ServerConfig& in = s->config_;
  const config::Config& cfg = in.Config;
  s->logger_ = in.Logger;

  auto storage = storage::New(cfg.Storage.Type, cfg.Storage.Path);
  if (!storage) return Fail(Wrap(storage.error(), "failed to initialize storage"));
  s->storage_ = std::move(*storage);

  auto cache = initCache(cfg.Redis);
  if (!cache) return Fail(Wrap(cache.error(), "failed to initialize cache"));
  s->cache_ = std::move(*cache);

  if (in.RawDB && cfg.Search.Enabled) {
    auto engine = search::NewPostgresEngine(in.RawDB, s->logger_, kSearchBodyLimit);
    if (engine) {
      s->search_ = std::move(*engine);
      s->logger_->Info("PostgreSQL FTS search engine initialized");
    } else {
      s->logger_->Warn("Failed to initialize PostgreSQL FTS, falling back to noop",
                       {utils::Err(engine.error())});
    }
  } else if (!in.RawDB) {
    s->logger_->Warn("Raw DB not provided, search disabled");
  }
  if (!s->search_) s->search_ = search::NewNoopEngine();

  s->auth_manager_ = auth::NewManager(in.DB, s->logger_);
  s->conn_mgr_ = std::make_shared<imap::ConnectionManager>(s->logger_, cfg.Server);
  s->backend_ = std::make_unique<PostgresBackend>(
      in.DB, s->storage_, s->cache_, s->search_, s->logger_, s->conn_mgr_,
      std::make_shared<TrackerRegistry>(), cfg.Database.OperationTimeout);
  s->backend_->SetIdleCheckInterval(cfg.Server.IdleCheckInterval);
  s->caps_ = buildCapabilities(cfg.Features);
  if (!cfg.Server.TLSCert.empty() && !cfg.Server.TLSKey.empty()) {
    auto tls = loadTLS(cfg.Server);
    if (!tls) return Fail(tls.error());
    s->tls_config_ = std::move(*tls);
  }

  imapserver::Options o;
  PostgresBackend* backend = s->backend_.get();
  std::shared_ptr<utils::Logger> logger = s->logger_;
  o.NewSession =
      [backend, logger](
          imapserver::Conn& conn) -> std::tuple<std::unique_ptr<imapserver::Session>,
                                                std::optional<imapserver::GreetingData>, Error> {
    // The connection manager's identifier, so that the session can report its login.
    std::string conn_id;
    std::optional<std::string> remote;
    if (net::Stream* nc = conn.NetConn()) {
      remote = nc->RemoteAddr();
      if (auto* managed = dynamic_cast<managedConn*>(nc)) conn_id = managed->id();
    }
    if (conn_id.empty()) conn_id = Uuid::NewV4().String();
    auto session = std::make_unique<PostgresSession>(
        backend, conn_id, LogEntry(logger, {utils::F("conn_id", conn_id)}), std::move(remote));
    logger->Debug("New IMAP connection", {utils::F("conn_id", conn_id)});
    return {std::move(session), imapserver::GreetingData{false}, Error()};
  };
  o.Caps = s->caps_;
  o.Logger = std::make_shared<imapLogger>(s->logger_);
  o.TLSConfig = s->tls_config_;
  o.InsecureAuth = false;
  // With the logger at debug level when a connection starts, its exchange is logged.
  o.NewWireSink = [logger](const std::string& remote) -> std::unique_ptr<imapserver::WireSink> {
    if (logger->level() > utils::Level::kDebug) return nullptr;
    return NewWireLog(logger, remote);
  };
  s->imap_server_ = imapserver::New(std::move(o));

  if (s->config_.Config.Server.IdleTimeout > Duration::zero()) {
    s->idle_check_ = std::thread([p = s.get()] { p->idleCheck(); });
  }
  s->logger_->Info("IMAP server configured with capabilities");
  return s;
}

Server::~Server() {
  if (imap_server_) (void)Shutdown(Context::Background());  // else construction failed
  if (idle_check_.joinable()) idle_check_.join();
  imap_server_.reset();  // joins the connection threads, whose sessions use the backend
}

void Server::idleCheck() {
  MutexLock lk(mu_);
  for (;;) {
    if (done_cv_.wait_for(lk.Native(), kIdleCheckPeriod,
                          [this]() TAVRO_REQUIRES(mu_) { return done_; })) {
      return;
    }
    lk.Unlock();
    config::ServerConfig server = conn_mgr_->serverConfig();
    if (server.IdleTimeout <= Duration::zero()) return;
    auto idle = conn_mgr_->GetIdleConnections(server.IdleTimeout);
    if (!idle.empty()) {
      logger_->Info("Idle connections detected",
                    {utils::F("count", static_cast<int64_t>(idle.size())),
                     utils::F("timeout", server.IdleTimeout)});
    }
    lk.Lock();
  }
}

Error Server::Serve(std::unique_ptr<net::Listener> listener,
                    std::shared_ptr<const net::TlsConfig> implicit_tls) {
  std::unique_ptr<imapserver::Listener> base = imapserver::NewNetListener(std::move(listener));
  std::shared_ptr<imapserver::Listener> inner;
  if (implicit_tls) {
    inner = imapserver::NewTLSListener(std::move(base), std::move(implicit_tls));
    MutexLock lk(mu_);
    tls_listener_ = inner;
  } else {
    inner = std::move(base);
  }
  managedListener ml(inner, conn_mgr_, logger_);
  return imap_server_->Serve(ml);
}

Error Server::ListenAndServe() {
  const std::string& address = config_.Config.Server.Address;
  logger_->Info("Starting IMAP server", {utils::F("address", address)});
  auto l = net::Listener::Listen("tcp", address);
  if (!l) return Wrap(l.error(), "failed to listen");
  return Serve(std::move(*l));
}

Error Server::ListenAndServeTLS() {
  const config::ServerConfig& server = config_.Config.Server;
  if (server.TLSCert.empty() || server.TLSKey.empty()) return Error::New("TLS not configured");
  auto tls = loadTLS(server);
  if (!tls) return tls.error();
  logger_->Info("Starting IMAP TLS server", {utils::F("address", server.TLSAddress)});
  auto l = net::Listener::Listen("tcp", server.TLSAddress);
  if (!l) return Wrap(l.error(), "failed to listen");
  return Serve(std::move(*l), std::move(*tls));
}

Error Server::Shutdown(const Context& ctx) {
  std::shared_ptr<imapserver::Listener> tls_listener;
  {
    MutexLock lk(mu_);
    if (done_) return Error();
    done_ = true;
    tls_listener = tls_listener_;
  }
  logger_->Info("Shutting down IMAP server");
  done_cv_.notify_all();
  backend_->CancelBase();
  conn_mgr_->Close();
  if (Error e = imap_server_->Close()) {
    logger_->Error("Failed to close IMAP server", {utils::Err(e)});
  }
  if (tls_listener) {
    Error e = tls_listener->Close();
    if (e && !e.Is<net::ClosedError>()) {
      logger_->Error("Failed to close TLS listener", {utils::Err(e)});
    }
  }
  // The connections say BYE once their running command is answered; those still open at
  // the deadline are cut.
  if (Error e = imap_server_->Drain(ctx)) {
    logger_->Warn("IMAP connections still open at the shutdown deadline were closed");
  }
  if (Error e = backend_->Close(ctx)) logger_->Error("Failed to close backend", {utils::Err(e)});
  return Error();
}

void Server::ApplyServerConfig(const config::ServerConfig& server) {
  conn_mgr_->UpdateServerConfig(server);
}

}  // namespace tavro::imap
