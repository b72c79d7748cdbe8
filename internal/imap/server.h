// The IMAP side of tavro-server: the protocol engine composed with the database backend.
//
// NewServer builds what every session shares (blob storage, cache, search engine,
// connection manager, tracker registry, backend), the capability set and the TLS settings,
// and the engine with a factory that makes one PostgresSession per accepted connection.
// The server owns its listeners: every accepted connection is admitted by the connection
// manager, registered, and wrapped so that each transfer sets the configured deadline and
// counts as activity; its close unregisters it. The engine takes each connection's read
// deadlines from it: read_timeout for every wait for a command and for each command,
// idle_timeout for IDLE. Shutdown stops the idle check, cancels every operation in
// progress, closes the listeners and the live connections and the backend.
//
// Threads: each listener runs on its caller's thread (ListenAndServe, ListenAndServeTLS);
// the engine runs one thread per connection; the idle check has a thread of its own.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/thread_annotations.h"
#include "base/tls.h"
#include "imapproto/capset.h"
#include "imapproto/imapserver/server.h"
#include "internal/auth/manager.h"
#include "internal/config/config.h"
#include "internal/imap/backend.h"
#include "internal/imap/conn_manager.h"
#include "pkg/ent/client.h"
#include "pkg/ent/user/user.h"
#include "pkg/pg/pool.h"
#include "pkg/utils/logger.h"

namespace tavro::imap {

// The construction input (not the configuration record's server section).
struct ServerConfig {
  ent::Client DB;                   // shared with the entry point, which owns it
  std::shared_ptr<pg::Pool> RawDB;  // the same pool, for the full-text engine; may be null
  std::shared_ptr<utils::Logger> Logger;
  config::Config Config;  // copied in at construction
};

// The capability set of the configuration's features section.
imapproto::CapSet buildCapabilities(const config::FeaturesConfig& features);

class Server {
 public:
  // Errors: "failed to initialize storage: %w", "failed to initialize cache: %w",
  // "failed to load TLS certificate: %w".
  static Result<std::unique_ptr<Server>> New(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves server.address until shutdown. Error: "failed to listen: %w".
  Error ListenAndServe();
  // Serves server.tls_address with implicit TLS until shutdown. Errors: "TLS not
  // configured", "failed to load TLS certificate: %w", "failed to listen: %w".
  Error ListenAndServeTLS();
  // Serves an already open listener (implicit TLS when `implicit_tls` is given) until
  // shutdown; what both operations above end in, and what tests call with port 0.
  Error Serve(std::unique_ptr<net::Listener> listener,
              std::shared_ptr<const net::TlsConfig> implicit_tls = nullptr);
  // Stops everything; always succeeds. Every connection ends with "* BYE Server shutting
  // down" after its running command; those still open when ctx ends are cut.
  Error Shutdown(const Context& ctx);
  // A reloaded server section: limits from the next admission, timeouts for connections
  // accepted afterwards, the idle threshold at the next idle check.
  void ApplyServerConfig(const config::ServerConfig& server);

  PostgresBackend* Backend() const { return backend_.get(); }
  const std::shared_ptr<imap::ConnectionManager>& ConnectionManager() const { return conn_mgr_; }
  const imapproto::CapSet& Capabilities() const { return caps_; }
  // The IMAP TLS settings; null without server.tls_cert and server.tls_key.
  const std::shared_ptr<const net::TlsConfig>& TLSConfig() const { return tls_config_; }

 private:
  explicit Server(ServerConfig config) : config_(std::move(config)) {}
  void idleCheck();

  ServerConfig config_;
  std::shared_ptr<utils::Logger> logger_;
  std::shared_ptr<storage::Storage> storage_;
  std::shared_ptr<cache::Cache> cache_;
  std::shared_ptr<search::Engine> search_;
  std::shared_ptr<auth::Manager<ent::User>> auth_manager_;  // no operation uses it
  std::shared_ptr<imap::ConnectionManager> conn_mgr_;
  std::unique_ptr<PostgresBackend> backend_;
  imapproto::CapSet caps_;
  std::shared_ptr<const net::TlsConfig> tls_config_;
  std::unique_ptr<imapserver::Server> imap_server_;  // destroyed before the backend

  Mutex mu_;
  std::condition_variable_any done_cv_;
  bool done_ TAVRO_GUARDED_BY(mu_) = false;
  std::shared_ptr<imapserver::Listener> tls_listener_ TAVRO_GUARDED_BY(mu_);
  std::thread idle_check_;
};

// Server::New under the name the entry point uses.
inline Result<std::unique_ptr<Server>> NewServer(ServerConfig config) {
  return Server::New(std::move(config));
}

}  // namespace tavro::imap
