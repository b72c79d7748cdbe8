// The IMAP connection engine's server: accepts connections on listeners, runs one thread
// (8 MiB stack) per connection with one backend Session each, and closes them all on Close.
//
// The server owns its connection threads: Close() stops the listeners and closes every live
// connection's socket (their threads then end on their own), Wait() joins them, and the
// destructor does both. Listeners stay the caller's; Serve never closes one, Close does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/thread_annotations.h"
#include "base/tls.h"
#include "imapproto/capset.h"
#include "imapproto/imapserver/session.h"
#include "imapproto/imapserver/thread.h"

namespace tavro::imapserver {

class Conn;
class Server;

// The receiver of the engine's diagnostics: one finished line per call.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Printf(std::string_view line) = 0;
};
// The default: each line through the process's default logger (standard error).
std::shared_ptr<Logger> DefaultLogger();

// A source of connections. Accept blocks until a connection arrives; after Close it fails
// with net::ClosedError. An error carrying TemporaryError is retried with back-off.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<std::unique_ptr<net::Stream>> Accept() = 0;
  virtual Error Close() = 0;
  virtual std::string Addr() const = 0;
};
// Marks an accept failure worth retrying ("temporary").
class TemporaryError : public ErrorNode {
 public:
  explicit TemporaryError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};
// A plain socket listener.
std::unique_ptr<Listener> NewNetListener(std::unique_ptr<net::Listener> l);
// Wraps every accepted connection in a server-side TLS stream (handshake on first read).
std::unique_ptr<Listener> NewTLSListener(std::unique_ptr<Listener> inner,
                                         std::shared_ptr<const net::TlsConfig> config);

// A connection object that wraps another offers it, so that implicit TLS behind a wrapping
// listener still counts as TLS.
class NetConnWrapper {
 public:
  virtual ~NetConnWrapper() = default;
  virtual net::Stream* NetConn() const = 0;
};

// The read deadlines of one connection.
struct ConnTimeouts {
  // The wait for the next command, and the reading and running of one once it has begun.
  std::chrono::nanoseconds read;
  // IDLE's wait for DONE.
  std::chrono::nanoseconds idle;
};
// A connection stream that carries deadlines of its own offers them; without it a connection
// waits 30 seconds for a command before login, 35 minutes after, 30 seconds for the rest
// of one, and 35 minutes in IDLE. Zero or below means no deadline.
class TimeoutsSource {
 public:
  virtual ~TimeoutsSource() = default;
  virtual ConnTimeouts Timeouts() const = 0;
};

// One connection's traffic by direction, for debug logging (clear text inside TLS).
class WireSink {
 public:
  virtual ~WireSink() = default;
  virtual void FromClient(std::string_view data) = 0;
  virtual void ToClient(std::string_view data) = 0;
};

using NewSessionFunc =
    std::function<std::tuple<std::unique_ptr<Session>, std::optional<GreetingData>, Error>(Conn&)>;

struct Options {
  // Called once per accepted connection, on its thread, before anything is written.
  NewSessionFunc NewSession;
  // The server's capabilities; absent means {"IMAP4rev1"}.
  std::optional<imapproto::CapSet> Caps;
  // Absent: DefaultLogger().
  std::shared_ptr<imapserver::Logger> Logger;
  // TLS settings for STARTTLS and ListenAndServeTLS; absent: no STARTTLS.
  std::shared_ptr<const net::TlsConfig> TLSConfig;
  // Allows LOGIN and AUTHENTICATE without TLS.
  bool InsecureAuth = false;
  // Test hook: receives a copy of every byte read from and written to every connection
  // (clear text inside TLS), both directions in one stream.
  std::function<void(std::string_view)> DebugWriter;
  // Called once per accepted connection with its remote address; the sink it gives (none
  // when null) sees what the client sent and what it was sent.
  std::function<std::unique_ptr<WireSink>(const std::string& remote)> NewWireSink;

  imapproto::CapSet caps() const;
};

class Server {
 public:
  // Faults ("imapserver: at least IMAP4rev1 must be supported") when the capabilities hold
  // neither IMAP4rev1 nor IMAP4rev2.
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts until the listener is closed (no error) or fails for good ("accept error: ...").
  Error Serve(Listener& listener) TAVRO_EXCLUDES(mu_);
  // Listens on TCP (empty address: ":143") and serves.
  Error ListenAndServe(std::string_view address);
  // Listens on TCP with TLS (empty address: ":993") and serves.
  Error ListenAndServeTLS(std::string_view address);
  // Closes every listener and ends the reading side of every live connection: each answers
  // the command it is running, if any, writes "* BYE Server shutting down" and ends. Gives
  // the first listener error, or "imapserver: server closed" when already closed.
  Error Close() TAVRO_EXCLUDES(mu_);
  // Waits until every connection thread has ended (and joins them) or ctx ends; then the
  // sockets of the connections still open are shut down, which ends them. Null, or ctx's
  // error when connections were still open.
  Error Drain(const Context& ctx) TAVRO_EXCLUDES(mu_);
  // Blocks until every connection thread has ended and joins them.
  void Wait() TAVRO_EXCLUDES(mu_);

  const Options& options() const { return options_; }
  Logger& logger() const { return *logger_; }
  const imapproto::CapSet& caps() const { return caps_; }

 private:
  friend class Conn;
  void startConn(std::unique_ptr<net::Stream> stream) TAVRO_EXCLUDES(mu_);
  void reapLocked(std::vector<Thread>& out) TAVRO_REQUIRES(mu_);

  Options options_;
  imapproto::CapSet caps_;
  std::shared_ptr<Logger> logger_;

  Mutex mu_;  // the server lock
  std::condition_variable_any cv_;
  std::set<Listener*> listeners_ TAVRO_GUARDED_BY(mu_);
  int serving_ TAVRO_GUARDED_BY(mu_) = 0;                  // running Serve loops
  std::set<Conn*> conns_ TAVRO_GUARDED_BY(mu_);            // live connections
  std::map<Conn*, Thread> threads_ TAVRO_GUARDED_BY(mu_);  // threads of live connections
  std::vector<Thread> finished_ TAVRO_GUARDED_BY(mu_);     // ended connections' threads, to join
  bool closed_ TAVRO_GUARDED_BY(mu_) = false;
};

// The server for the options (see Server's constructor).
std::unique_ptr<Server> New(Options options);

}  // namespace tavro::imapserver
