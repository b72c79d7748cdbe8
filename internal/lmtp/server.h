// The LMTP listener: owns the listening socket (TCP or a Unix-domain socket file), admits
// connections up to a limit (ending the oldest session that has not sent LHLO, else the one
// idle longest between transactions, to make room when it is reached), runs one session per
// connection on a thread of its own and shuts down in order.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/thread_annotations.h"
#include "internal/lmtp/config.h"
#include "internal/lmtp/delivery.h"
#include "pkg/utils/logger.h"

namespace tavro::lmtp {

class Session;

class Server {
 public:
  // With no config, DefaultConfig() is used. Opens nothing.
  Server(std::optional<Config> config, std::shared_ptr<DeliveryService> delivery,
         std::shared_ptr<utils::Logger> logger);
  // Closes the listener, ends the sessions still open and waits for their threads. The
  // thread running ListenAndServe must have returned first.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener and serves until Shutdown. Null after an orderly shutdown (also when
  // Shutdown came first); an error when the listener cannot be set up.
  Error ListenAndServe();
  // Stops accepting, cancels every session's running and later operations, answers every
  // session "421 4.3.2 Service shutting down" as soon as it waits for a command (at once
  // for the idle ones) and waits for the live sessions until ctx ends: null, or ctx's
  // error when it ended first, after which the connections still open are shut down.
  Error Shutdown(const Context& ctx);

  // The bound address once listening ("host:port" or the socket path), else "".
  std::string ListenAddr() const;

  const Config& config() const { return config_; }

 private:
  friend class Session;

  Error serve();
  void handleConnection(std::unique_ptr<net::Conn> conn);
  // `counted`: the session still holds its place in conn_count_.
  void sessionDone(net::Conn* conn, bool counted = true);
  // Ends the oldest session that waits for a command and has not sent LHLO, else the one
  // idle longest between transactions; whether there was one.
  bool evictOne();
  void closeListener();

  const Config config_;
  const std::shared_ptr<DeliveryService> delivery_;
  const std::shared_ptr<utils::Logger> logger_;

  mutable Mutex listener_mu_;
  std::shared_ptr<net::Listener> listener_ TAVRO_GUARDED_BY(listener_mu_);

  // Live sessions: wg_ counts their threads, live_ holds their connections so that the
  // destructor can wake them.
  Mutex wg_mu_;
  std::condition_variable_any wg_cv_;
  int wg_ TAVRO_GUARDED_BY(wg_mu_) = 0;
  std::set<net::Conn*> live_ TAVRO_GUARDED_BY(wg_mu_);
  std::set<Session*> sessions_ TAVRO_GUARDED_BY(wg_mu_);
  // Sessions that start from now on stop when idle.
  bool stopping_ TAVRO_GUARDED_BY(wg_mu_) = false;

  Context ctx_;
  CancelFunc cancel_;

  Mutex mu_;
  int conn_count_ TAVRO_GUARDED_BY(mu_) = 0;
};

// Creates a server; see Server::Server.
std::unique_ptr<Server> NewServer(std::optional<Config> config,
                                  std::shared_ptr<DeliveryService> delivery,
                                  std::shared_ptr<utils::Logger> logger);

// Removes a socket file left at path by an earlier run; nothing at the path is not an
// error, and any other kind of file is left alone.
Error removeSocket(const std::string& path);
// Gives the socket file mode 0660 and, unless group is empty, that group.
Error setSocketPermissions(const std::string& path, const std::string& group);

}  // namespace tavro::lmtp
