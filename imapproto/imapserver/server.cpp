/*
 * Accepts client connections and gives each one its own thread, from the listener wrappers down to
 * shutdown. A Serve loop hands every accepted stream to startConn, whose thread runs the Conn,
 * moves its own handle from threads_ to finished_ and deletes the Conn. One lock guards these
 * sets, and one condition variable wakes back-off sleepers, Close, Drain and Wait. Shutdown runs
 * in order: listeners close, Serve loops leave, connections are told to end, threads are joined.
 */
#include "imapproto/imapserver/server.h"

#include <cerrno>

#include "base/time.h"
#include "imapproto/imapserver/conn.h"
#include "pkg/utils/logger.h"

namespace tavro::imapserver {

namespace {

using namespace std::chrono_literals;

class DefaultLoggerImpl final : public Logger {
 public:
  void Printf(std::string_view line) override { utils::DefaultLogger().Info(line); }
};

class NetListener final : public Listener {
 public:
  explicit NetListener(std::unique_ptr<net::Listener> l) : l_(std::move(l)) {}
  Result<std::unique_ptr<net::Stream>> Accept() override {
    auto c = l_->Accept();
    if (!c) return Fail(c.error());
    return std::unique_ptr<net::Stream>(std::move(*c));
  }
  Error Close() override {
    l_->Close();
    return Error();
  }
  std::string Addr() const override { return l_->Addr(); }

 private:
  std::unique_ptr<net::Listener> l_;
};

class TLSListener final : public Listener {
 public:
  TLSListener(std::unique_ptr<Listener> inner, std::shared_ptr<const net::TlsConfig> config)
      : inner_(std::move(inner)), config_(std::move(config)) {}
  Result<std::unique_ptr<net::Stream>> Accept() override {
    auto c = inner_->Accept();
    if (!c) return Fail(c.error());
    auto tls = net::TlsStream::Server(config_, std::move(*c));
    if (!tls) return Fail(tls.error());
    return std::unique_ptr<net::Stream>(std::move(*tls));
  }
  Error Close() override { return inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  std::unique_ptr<Listener> inner_;
  std::shared_ptr<const net::TlsConfig> config_;
};

// Accept failures that pass: descriptors or memory running out, a connection reset before
// it was accepted.
bool isTemporary(const Error& err) {
  if (err.Is<TemporaryError>()) return true;
  if (auto* se = err.As<net::SysError>()) {
    switch (se->errnum()) {
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
      case ECONNABORTED:
      case ECONNRESET:
      case EINTR:
      case EAGAIN:
      case ETIMEDOUT:
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<Logger> DefaultLogger() {
  static auto logger = std::make_shared<DefaultLoggerImpl>();
  return logger;
}

std::unique_ptr<Listener> NewNetListener(std::unique_ptr<net::Listener> l) {
  return std::make_unique<NetListener>(std::move(l));
}

std::unique_ptr<Listener> NewTLSListener(std::unique_ptr<Listener> inner,
                                         std::shared_ptr<const net::TlsConfig> config) {
  return std::make_unique<TLSListener>(std::move(inner), std::move(config));
}

imapproto::CapSet Options::caps() const {
  if (Caps) return *Caps;
  return imapproto::CapSet{imapproto::kCapIMAP4rev1};
}

// options_ must be initialised first, since caps_ and logger_ are derived from it.
Server::Server(Options options)
    : options_(std::move(options)),
      caps_(options_.caps()),
      logger_(options_.Logger ? options_.Logger : DefaultLogger()) {
  if (!caps_.Has(imapproto::kCapIMAP4rev1) && !caps_.Has(imapproto::kCapIMAP4rev2)) {
    throw FaultError(Error::New("imapserver: at least IMAP4rev1 must be supported"));
  }
}

std::unique_ptr<Server> New(Options options) {
  return std::make_unique<Server>(std::move(options));
}

Server::~Server() {
  (void)Close();
  {
    // Close only asked connections to end, so their sockets are closed too before Wait blocks on
    // their threads.
    MutexLock lk(mu_);
    for (Conn* c : conns_) c->closeNetConn();
  }
  Wait();
}

Error Server::Serve(Listener& listener) {
  {
    MutexLock g(mu_);
    // Tested under the same lock that registers the listener, so Close either sees this listener
    // or this call is refused.
    if (closed_) return Error::New("imapserver: server closed");
    listeners_.insert(&listener);
    ++serving_;
  }
  // Runs on every way out of Serve. Close waits for serving_ to reach zero, and a listener local
  // to ListenAndServe must leave the set before it is destroyed.
  struct Leave {
    Server* s;
    Listener* l;
    ~Leave() {
      MutexLock g(s->mu_);
      s->listeners_.erase(l);
      --s->serving_;
      s->cv_.notify_all();
    }
  } leave{this, &listener};

  Duration delay{0};
  for (;;) {
    auto c = listener.Accept();
    if (!c) {
      const Error& err = c.error();
      if (err.Is<net::ClosedError>()) return Error();
      if (!isTemporary(err)) return Wrap(err, "accept error");
      // Doubles from 5 ms up to a cap of 1 s: 5, 10, 20 and so on to 640, then 1000 because 1280
      // exceeds the cap. A successful accept starts it over.
      delay = delay == Duration{0} ? Duration(5ms) : std::min<Duration>(delay * 2, 1s);
      logger_->Printf(fmt::format("accept error (retrying in {}): {}", FormatDuration(delay), err));
      MutexLock lk(mu_);
      // Close cuts this sleep short; the next Accept then meets the closed listener and the loop
      // ends without error.
      cv_.wait_for(lk.Native(), delay, [&]() TAVRO_REQUIRES(mu_) { return closed_; });
      continue;
    }
    delay = Duration{0};
    startConn(std::move(*c));
  }
}

Error Server::ListenAndServe(std::string_view address) {
  auto l = net::Listener::Listen("tcp", address.empty() ? ":143" : address);
  if (!l) return l.error();
  auto listener = NewNetListener(std::move(*l));
  return Serve(*listener);
}

Error Server::ListenAndServeTLS(std::string_view address) {
  // Checked before listening, so a missing configuration never binds the port.
  if (!options_.TLSConfig) return Error::Make<net::TlsError>("no TLS configuration");
  auto l = net::Listener::Listen("tcp", address.empty() ? ":993" : address);
  if (!l) return l.error();
  auto listener = NewTLSListener(NewNetListener(std::move(*l)), options_.TLSConfig);
  return Serve(*listener);
}

void Server::startConn(std::unique_ptr<net::Stream> stream) {
  Conn* conn = new Conn(this, std::move(stream));
  std::vector<Thread> done;  // joined on the way out, without the lock
  MutexLock g(mu_);
  conns_.insert(conn);
  // The thread's last step takes the lock, so it cannot finish before its handle is stored.
  auto t = Thread::Start([this, conn] {
    conn->run();
    {
      MutexLock g(mu_);
      conns_.erase(conn);
      auto it = threads_.find(conn);
      // A thread cannot join itself, so it leaves its handle in finished_ for a later startConn,
      // Wait or Drain to join.
      if (it != threads_.end()) {
        finished_.push_back(std::move(it->second));
        threads_.erase(it);
      }
      cv_.notify_all();
    }
    // Out of the server's set, so nobody else reaches it; whoever joins this thread waits
    // for the session and the stream to be destroyed.
    delete conn;
  });
  // The lambda never ran, so the Conn has to be removed and deleted here.
  if (!t) {
    conns_.erase(conn);
    logger_->Printf(fmt::format("failed to start connection: {}", t.error()));
    delete conn;
    return;
  }
  threads_.emplace(conn, std::move(*t));
  // Collecting ended threads at each new connection keeps finished_ from growing on a long-running
  // server.
  reapLocked(done);
}

void Server::reapLocked(std::vector<Thread>& out) {
  for (auto& t : finished_) out.push_back(std::move(t));
  finished_.clear();
}

Error Server::Close() {
  MutexLock lk(mu_);
  if (closed_) return Error::New("imapserver: server closed");
  closed_ = true;
  Error first;
  for (Listener* l : listeners_) {
    if (Error e = l->Close(); e && !first) first = e;
  }
  cv_.notify_all();
  // Waiting releases the lock, which leaving Serve loops need. Once none is left, no startConn can
  // add a connection that the next loop would miss.
  cv_.wait(lk.Native(), [&]() TAVRO_REQUIRES(mu_) { return serving_ == 0; });
  for (Conn* c : conns_) c->beginClose();
  return first;
}

Error Server::Drain(const Context& ctx) {
  Error late;
  {
    MutexLock lk(mu_);
    late = ctx.Wait(lk.Native(), cv_, [&]() TAVRO_REQUIRES(mu_) { return threads_.empty(); });
    if (late) {
      for (Conn* c : conns_) c->closeNetConn();
    }
  }
  // An empty threads_ still leaves handles in finished_, which Wait joins. After a timeout nothing
  // is joined here; that falls to a later Wait or the destructor.
  if (!late) Wait();
  return late;
}

// Must not be called from a connection's own thread, whose entry stays in threads_ until its run
// returns.
void Server::Wait() {
  std::vector<Thread> done;
  {
    MutexLock lk(mu_);
    cv_.wait(lk.Native(), [&]() TAVRO_REQUIRES(mu_) { return threads_.empty(); });
    reapLocked(done);
  }
  done.clear();
}

}  // namespace tavro::imapserver
