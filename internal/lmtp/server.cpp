#include "internal/lmtp/server.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "internal/lmtp/session.h"

namespace tavro::lmtp {

namespace {

// The session's view of a connection that the server's connection task owns: the session
// (and a TLS stream over it) may close it, but never frees it.
class ConnRef : public net::Stream {
 public:
  explicit ConnRef(net::Conn* conn) : conn_(conn) {}
  Result<size_t> Read(char* buf, size_t len) override { return conn_->Read(buf, len); }
  Error Write(std::string_view data) override { return conn_->Write(data); }
  void SetReadDeadline(net::Deadline d) override { conn_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { conn_->SetWriteDeadline(d); }
  void Shutdown() override { conn_->Shutdown(); }
  Error Close() override { return conn_->Close(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }

 private:
  net::Conn* conn_;
};

Error sysErr(std::string op, int err) { return Error::Make<net::SysError>(std::move(op), err); }

Result<std::unique_ptr<net::Listener>> listenUnix(const std::string& path) {
  // The socket file is made by bind with the mode the umask leaves: with the umask at 0117
  // it is born 0660, so no client ever finds it open to others, as it would be between a
  // bind under the usual 0022 and the chmod that follows. The umask belongs to the whole
  // process: the lock keeps two listeners from restoring each other's value, and the
  // listener starts before any session could create a file meanwhile.
  static Mutex mu;
  MutexLock lk(mu);
  const mode_t old = ::umask(0117);
  auto l = net::Listener::Listen("unix", path);
  ::umask(old);
  return l;
}

}  // namespace

Error removeSocket(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return sysErr("stat " + path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) return Error();
  if (::unlink(path.c_str()) != 0) return sysErr("remove " + path, errno);
  return Error();
}

Error setSocketPermissions(const std::string& path, const std::string& group) {
  if (::chmod(path.c_str(), 0660) != 0) {
    return Wrapf(sysErr("chmod " + path, errno), "chmod 0660 {}", Quote(path));
  }
  if (group.empty()) return Error();
  long size_max = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(size_max > 0 ? static_cast<size_t>(size_max) : 16384);
  struct group gr{};
  struct group* found = nullptr;
  int rc;
  while ((rc = ::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 24)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) {
    return Wrapf(sysErr("getgrnam " + group, rc), "resolve socket group {}", Quote(group));
  }
  if (found == nullptr) {
    return Wrapf(Errorf("unknown group {}", group), "resolve socket group {}", Quote(group));
  }
  gid_t gid = gr.gr_gid;
  int err = 0;
  do {
    err = ::chown(path.c_str(), static_cast<uid_t>(-1), gid) == 0 ? 0 : errno;
  } while (err == EINTR);
  if (err != 0) {
    return Wrapf(sysErr("chown " + path, err), "chown socket {} to group {} (gid {})", Quote(path),
                 Quote(group), gid);
  }
  return Error();
}

Server::Server(std::optional<Config> config, std::shared_ptr<DeliveryService> delivery,
               std::shared_ptr<utils::Logger> logger)
    : config_(config ? std::move(*config) : DefaultConfig()),
      delivery_(std::move(delivery)),
      logger_(logger ? std::move(logger) : utils::NewTextLogger()),
      ctx_(Context::Background()) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

std::unique_ptr<Server> NewServer(std::optional<Config> config,
                                  std::shared_ptr<DeliveryService> delivery,
                                  std::shared_ptr<utils::Logger> logger) {
  return std::make_unique<Server>(std::move(config), std::move(delivery), std::move(logger));
}

Server::~Server() {
  cancel_();
  closeListener();
  // Sessions still open hold a pointer to this server: wake them and wait for their ends.
  MutexLock lk(wg_mu_);
  for (net::Conn* c : live_) c->Shutdown();
  wg_cv_.wait(lk.Native(), [&]() TAVRO_REQUIRES(wg_mu_) { return wg_ == 0; });
}

void Server::closeListener() {
  MutexLock g(listener_mu_);
  if (listener_ && !listener_->closed()) {
    listener_->Close();
    // Closing the listener does not unlink its socket file.
    if (config_.network == "unix") (void)removeSocket(config_.address);
  }
}

std::string Server::ListenAddr() const {
  MutexLock g(listener_mu_);
  return listener_ ? listener_->Addr() : std::string();
}

Error Server::ListenAndServe() {
  if (ctx_.Done()) return Error();
  const bool unix_socket = config_.network == "unix";
  if (unix_socket) (void)removeSocket(config_.address);
  auto l = unix_socket ? listenUnix(config_.address)
                       : net::Listener::Listen(config_.network, config_.address);
  if (!l) return Wrapf(l.error(), "failed to listen on {}:{}", config_.network, config_.address);
  std::shared_ptr<net::Listener> listener = std::move(*l);
  if (unix_socket) {
    if (Error e = setSocketPermissions(config_.address, config_.socket_group)) {
      listener->Close();
      (void)removeSocket(config_.address);
      return Wrap(e, "failed to set LMTP socket permissions");
    }
  }
  {
    MutexLock g(listener_mu_);
    if (ctx_.Done()) {  // Shutdown came while the socket was being set up
      listener->Close();
      if (unix_socket) (void)removeSocket(config_.address);
      return Error();
    }
    listener_ = listener;
  }
  logger_->Info("LMTP server listening",
                {utils::F("network", config_.network), utils::F("address", config_.address)});
  return serve();
}

Error Server::serve() {
  std::shared_ptr<net::Listener> listener;
  {
    MutexLock g(listener_mu_);
    listener = listener_;
  }
  // A lasting accept failure (no file descriptors left) is retried after a pause that grows
  // from 5 ms to 1 s, so that it neither spins nor floods the log.
  constexpr Duration kMinPause = std::chrono::milliseconds(5), kMaxPause = std::chrono::seconds(1);
  Duration pause = kMinPause;
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) {
      if (ctx_.Done()) return Error();
      logger_->Error("Failed to accept connection", {utils::Err(conn.error())});
      (void)ctx_.Sleep(pause);
      pause = std::min(pause * 2, kMaxPause);
      continue;
    }
    pause = kMinPause;
    bool admitted = false;
    {
      MutexLock g(mu_);
      if (config_.max_connections <= 0 || conn_count_ < config_.max_connections) {
        ++conn_count_;
        admitted = true;
      }
    }
    // Full: a session that holds its place without delivering gives it to this one.
    if (!admitted && evictOne()) admitted = true;
    if (!admitted) {
      logger_->Warn("Max connections reached, rejecting");
      (void)(*conn)->Close();
      continue;
    }
    net::Conn* raw = conn->get();
    {
      MutexLock g(wg_mu_);
      ++wg_;
      live_.insert(raw);
    }
    try {
      std::thread(&Server::handleConnection, this, std::move(*conn)).detach();
    } catch (const std::exception& e) {
      logger_->Error("Failed to accept connection", {utils::F("error", e.what())});
      // The thread never started; the connection went with its arguments.
      sessionDone(raw);
    }
  }
}

bool Server::evictOne() {
  MutexLock g(wg_mu_);
  std::vector<Session*> oldest_first(sessions_.begin(), sessions_.end());
  std::sort(oldest_first.begin(), oldest_first.end(),
            [](Session* a, Session* b) { return a->started() < b->started(); });
  for (Session* s : oldest_first) {
    if (s->EvictIfNotGreeted()) {
      logger_->Info("Session without LHLO closed to admit a new connection");
      return true;
    }
  }
  // Then the session idle longest between transactions: an agent that holds sessions open
  // with NOOPs reconnects when it has mail, and its places serve the deliveries meanwhile.
  Session* idlest = nullptr;
  uint64_t since = 0;
  for (Session* s : sessions_) {
    if (auto seq = s->IdleBetweenTransactions(); seq && (!idlest || *seq < since)) {
      idlest = s;
      since = *seq;
    }
  }
  if (idlest && idlest->EvictIfIdleSince(since)) {
    logger_->Info("Idle session closed to admit a new connection");
    return true;
  }
  return false;
}

void Server::handleConnection(std::unique_ptr<net::Conn> conn) {
  std::string remote = conn->RemoteAddr();
  // An evicted session's place went to the connection admitted in its stead.
  bool evicted = false;
  try {
    logger_->Debug("New LMTP connection", {utils::F("remote", remote)});
    Session session(*this, std::make_unique<ConnRef>(conn.get()));
    // Known to Shutdown while it runs, on every way out.
    struct Registration {
      Server& server;
      Session& session;
      Registration(Server& srv, Session& s) : server(srv), session(s) {
        MutexLock g(server.wg_mu_);
        server.sessions_.insert(&session);
        if (server.stopping_) session.StopWhenIdle();
      }
      ~Registration() {
        MutexLock g(server.wg_mu_);
        server.sessions_.erase(&session);
      }
      Registration(const Registration&) = delete;
      Registration& operator=(const Registration&) = delete;
    } registration(*this, session);
    Error err = session.handle();
    evicted = session.evicted();
    if (err && !err.Is<EOFError>() && err.Message().find("closed") == std::string::npos) {
      logger_->Error("Session error", {utils::F("remote", remote), utils::Err(err)});
    }
    logger_->Debug("LMTP connection closed", {utils::F("remote", remote)});
    session.close();
  } catch (const std::exception& e) {
    logger_->Error("Session error", {utils::F("remote", remote), utils::F("error", e.what())});
  } catch (...) {
    logger_->Error("Session error",
                   {utils::F("remote", remote), utils::F("error", "unknown fault")});
  }
  (void)conn->Close();
  {
    MutexLock g(wg_mu_);
    live_.erase(conn.get());
  }
  conn.reset();
  sessionDone(nullptr, !evicted);
}

void Server::sessionDone(net::Conn* conn, bool counted) {
  if (counted) {
    MutexLock g(mu_);
    --conn_count_;
  }
  MutexLock g(wg_mu_);
  if (conn) live_.erase(conn);
  --wg_;
  wg_cv_.notify_all();
}

Error Server::Shutdown(const Context& ctx) {
  cancel_();
  closeListener();
  MutexLock lk(wg_mu_);
  stopping_ = true;
  for (Session* s : sessions_) s->StopWhenIdle();
  if (Error e = ctx.Wait(lk.Native(), wg_cv_, [&]() TAVRO_REQUIRES(wg_mu_) { return wg_ == 0; })) {
    for (net::Conn* c : live_) c->Shutdown();
    lk.Unlock();
    logger_->Warn("LMTP server shutdown timeout");
    return e;
  }
  lk.Unlock();
  logger_->Info("LMTP server shutdown complete");
  return Error();
}

}  // namespace tavro::lmtp
