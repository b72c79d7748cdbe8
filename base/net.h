// Stream sockets with poll()-based deadlines.
//
// A Conn is used by one reading thread and one writing thread at a time. Shutdown() may be
// called from any thread: it wakes a blocked Read or Write, which then report EOF or
// ClosedError. Listener::Close() wakes a blocked Accept through an eventfd.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tavro::net {

// A read or write passed its deadline: "i/o timeout".
class TimeoutError : public ErrorNode {
 public:
  std::string Text() const override { return "i/o timeout"; }
};
// The connection or listener was closed: "use of closed network connection".
class ClosedError : public ErrorNode {
 public:
  std::string Text() const override { return "use of closed network connection"; }
};
// An operating-system failure: "<op>: <strerror>".
class SysError : public ErrorNode {
 public:
  SysError(std::string op, int err);
  std::string Text() const override;
  int errnum() const { return errno_; }

 private:
  std::string op_;
  int errno_;
};

using Deadline = std::optional<Clock::time_point>;

// A bidirectional byte stream: a socket, or a TLS session over one.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte into buf; 0 means the peer closed its side (EOF).
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
  // Writes all of data.
  virtual Error Write(std::string_view data) = 0;
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  // Ends both directions and wakes blocked calls; safe from any thread, idempotent.
  virtual void Shutdown() = 0;
  // Ends the reading direction only: a blocked or later Read reports end of input while
  // writes still go out (a last word to the peer). Safe from any thread. The default ends
  // both directions.
  virtual void ShutdownRead() { Shutdown(); }
  virtual Error Close() = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
};

class Conn : public Stream {
 public:
  // Takes ownership of a connected socket.
  Conn(int fd, std::string local, std::string remote);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<size_t> Read(char* buf, size_t len) override;
  Error Write(std::string_view data) override;
  void SetReadDeadline(Deadline d) override;
  void SetWriteDeadline(Deadline d) override;
  void Shutdown() override;
  void ShutdownRead() override;
  Error Close() override;
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }

  // Waits until the socket is readable, the deadline passes or the connection is shut
  // down. Returns TimeoutError on the deadline.
  Error WaitReadable(Deadline d);
  // Shuts down the write side only (the peer reads EOF).
  void CloseWrite();
  int fd() const { return fd_; }
  bool closed() const { return closed_.load(); }

 private:
  Error waitFor(short events, Deadline d);

  int fd_;
  std::string local_, remote_;
  std::atomic<bool> closed_{false};
  std::mutex deadline_mu_;
  Deadline read_deadline_, write_deadline_;
};

// Splits "host:port", "[v6]:port" or ":port".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// Joins host and port, bracketing IPv6 hosts.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Connects to "host:port" ("tcp") or a socket path ("unix").
Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address,
                                   std::optional<Duration> timeout = std::nullopt);

class Listener {
 public:
  // "tcp" with "host:port" (":port" listens on every address, port 0 picks a free one)
  // or "unix" with a socket path.
  static Result<std::unique_ptr<Listener>> Listen(std::string_view network,
                                                  std::string_view address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Blocks until a connection arrives or Close() is called (then ClosedError).
  Result<std::unique_ptr<Conn>> Accept();
  // Stops accepting and wakes Accept; safe from any thread, idempotent.
  void Close();
  bool closed() const { return closed_.load(); }

  // The bound address: "host:port" for TCP, the path for Unix sockets.
  std::string Addr() const { return addr_; }
  int Port() const { return port_; }
  int fd() const { return fd_; }
  std::string_view network() const { return network_; }

 private:
  Listener(int fd, std::string network, std::string addr, int port);
  int fd_;
  int wake_fd_;
  std::string network_, addr_;
  int port_;
  std::atomic<bool> closed_{false};
};

// Computes a poll() timeout in milliseconds from a deadline (-1 for none, at least 0).
int PollTimeoutMs(Deadline d);

}  // namespace tavro::net
