/*
 * Wraps TCP and Unix stream sockets for callers that block but need deadlines and closing from
 * another thread. Dial and Listener::Accept produce Conn objects, whose Read and Write make
 * non-blocking calls and leave the waiting to waitFor(). Closing sets an atomic flag and then
 * wakes the waiter, through a socket shutdown for a Conn and an eventfd for a Listener. The
 * descriptors stay open until the destructors run, so an object must outlive the calls in progress
 * on it.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavro::net {

SysError::SysError(std::string op, int err) : op_(std::move(op)), errno_(err) {}
std::string SysError::Text() const { return op_ + ": " + std::strerror(errno_); }

namespace {

// Captures errno, so it has to be called before cleanup such as close(), which may overwrite it.
Error sysErr(std::string op) { return Error::Make<SysError>(std::move(op), errno); }

std::string addrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(a->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    // An IPv4 peer on a dual-stack socket shows up as ::ffff:a.b.c.d. Its last four bytes are the
    // IPv4 address, which is printed in the plain form.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    }
    return JoinHostPort(host, std::to_string(ntohs(a->sin6_port)));
  }
  if (ss.ss_family == AF_UNIX) {
    auto* a = reinterpret_cast<const sockaddr_un*>(&ss);
    // An unnamed or abstract Unix socket has a zero first byte in its path and is shown as "@".
    return a->sun_path[0] ? std::string(a->sun_path) : std::string("@");
  }
  return "";
}

std::string localOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The address is only descriptive text, so a failure gives "" and not an error.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return addrText(ss);
}

std::string remoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return addrText(ss);
}

Result<sockaddr_un> unixAddr(std::string_view path) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // The path needs room for a closing zero, which the zeroed struct supplies: with Linux's
  // 108-byte field, 107 bytes is the longest accepted.
  if (path.size() >= sizeof sun.sun_path) {
    return Fail(Errorf("socket path too long: {}", path));
  }
  std::memcpy(sun.sun_path, path.data(), path.size());
  return sun;
}

}  // namespace

// Turns a deadline into poll()'s timeout, where -1 means no limit and 0 means already passed.
// Rounding up matters: 0.3 ms left gives 1, while rounding down would give 0 and make waitFor()
// spin until the deadline. The cap of 1 << 30 ms, about 12 days, keeps the value within an int.
int PollTimeoutMs(Deadline d) {
  if (!d) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
  if (left < 0) return 0;
  if (left > 1 << 30) return 1 << 30;
  return static_cast<int>(left);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view a) {
  if (!a.empty() && a[0] == '[') {
    auto end = a.find(']');
    if (end == std::string_view::npos) return Fail(Errorf("address {}: missing ']'", a));
    if (end + 1 >= a.size() || a[end + 1] != ':') {
      return Fail(Errorf("address {}: missing port in address", a));
    }
    // For "[::1]:143" the bracket ends at index 4, so the host is "::1" and the port, from index
    // 6, is "143". The port text is not checked here and may be empty.
    return std::pair{std::string(a.substr(1, end - 1)), std::string(a.substr(end + 2))};
  }
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos)
    return Fail(Errorf("address {}: missing port in address", a));
  // Without brackets the split would be ambiguous, so "::1:143" is refused.
  if (a.substr(0, colon).find(':') != std::string_view::npos) {
    return Fail(Errorf("address {}: too many colons in address", a));
  }
  return std::pair{std::string(a.substr(0, colon)), std::string(a.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon in the host means IPv6, and the brackets let SplitHostPort() read the result back.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// ---- Conn ----

Conn::Conn(int fd, std::string local, std::string remote)
    : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

void Conn::SetReadDeadline(Deadline d) {
  std::lock_guard g(deadline_mu_);
  read_deadline_ = d;
}
void Conn::SetWriteDeadline(Deadline d) {
  std::lock_guard g(deadline_mu_);
  write_deadline_ = d;
}

Error Conn::waitFor(short events, Deadline d) {
  for (;;) {
    // Checked on each pass, because Shutdown() sets the flag before it wakes the poll.
    if (closed_.load()) return Error::Make<ClosedError>();
    pollfd p{fd_, events, 0};
    int timeout = PollTimeoutMs(d);
    int n = ::poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysErr("poll");
    }
    if (n == 0) {
      // A poll may end early or at the cap, so only the clock decides that the deadline has
      // passed.
      if (d && Clock::now() >= *d) return Error::Make<TimeoutError>();
      continue;
    }
    // A hang-up or socket error also ends the wait with success; the recv() or send() that follows
    // reports what happened.
    return Error();
  }
}

Error Conn::WaitReadable(Deadline d) { return waitFor(POLLIN, d); }

Result<size_t> Conn::Read(char* buf, size_t len) {
  Deadline d;
  {
    // Copied once per call: a deadline set while a Read is waiting applies from the next Read.
    std::lock_guard g(deadline_mu_);
    d = read_deadline_;
  }
  for (;;) {
    if (closed_.load()) return Fail(Error::Make<ClosedError>());
    if (Error e = waitFor(POLLIN, d)) return Fail(e);
    // What arrived is acknowledged now, not with the next reply: a peer whose sends wait for
    // their ACK (Nagle's rule: a literal's last segment, a command after a literal) would
    // otherwise wait out the delayed-ACK timer (40 ms) while the server waits for its bytes.
    // The kernel returns to delaying ACKs on its own, so this is asked again on every read
    // (a Unix socket refuses it, which changes nothing).
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    ssize_t n = ::recv(fd_, buf, len, MSG_DONTWAIT);
    if (n >= 0) {
      // recv() gives 0 both when the peer ends its stream and after our own Shutdown(). The flag
      // tells them apart, and the caller sees 0 only for an end of stream.
      if (n == 0 && closed_.load()) return Fail(Error::Make<ClosedError>());
      return static_cast<size_t>(n);
    }
    // Readiness may be gone by the time of the recv(), so the loop waits again with the same
    // deadline.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    if (closed_.load()) return Fail(Error::Make<ClosedError>());
    return Fail(sysErr("read"));
  }
}

Error Conn::Write(std::string_view data) {
  Deadline d;
  {
    std::lock_guard g(deadline_mu_);
    d = write_deadline_;
  }
  while (!data.empty()) {
    if (closed_.load()) return Error::Make<ClosedError>();
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error where SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      // send() may take only part: 4 of 10 bytes leaves 6 for the next pass. An error later on
      // therefore does not mean that nothing was sent.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Sending is tried first, so the deadline counts only while the socket buffer is full.
      if (Error e = waitFor(POLLOUT, d)) return e;
      continue;
    }
    if (closed_.load()) return Error::Make<ClosedError>();
    return sysErr("write");
  }
  return Error();
}

void Conn::Shutdown() {
  // The flag is set before the shutdown, so a thread woken by it reports ClosedError and not a
  // plain end of stream. The exchange lets only the first caller act.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

// The peer sees the end of our stream while Read() goes on working, as closed_ is left unset.
void Conn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

void Conn::ShutdownRead() {
  // Wakes a blocked reader, which then gets 0 as at an end of stream because closed_ stays false.
  // Writing is still possible.
  if (!closed_.load()) ::shutdown(fd_, SHUT_RD);
}

// Does not release the descriptor; the destructor does, so another thread still inside Read() or
// Write() keeps a valid number.
Error Conn::Close() {
  Shutdown();
  return Error();
}

// ---- Dial ----

Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address,
                                   std::optional<Duration> timeout) {
  Deadline d;
  if (timeout) d = Clock::now() + *timeout;
  if (network == "unix") {
    auto sun = unixAddr(address);
    if (!sun) return Fail(sun.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(sysErr("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*sun), sizeof *sun) != 0) {
      Error e = sysErr(fmt::format("dial unix {}", address));
      ::close(fd);
      return Fail(e);
    }
    return std::make_unique<Conn>(fd, std::string(address), std::string(address));
  }
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  // An address such as ":143" dials the local host.
  std::string host = hp->first.empty() ? "127.0.0.1" : hp->first;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), hp->second.c_str(), &hints, &res); rc != 0) {
    return Fail(Errorf("dial tcp {}: lookup {}: {}", address, host, gai_strerror(rc)));
  }
  // Holds the most recent failure, returned if no address in the list connects.
  Error last = Errorf("dial tcp {}: no address", address);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so connect() returns at once with EINPROGRESS and the poll below can apply the
    // deadline, which the addresses share.
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = sysErr("socket");
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do {
        n = ::poll(&p, 1, PollTimeoutMs(d));
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        ::close(fd);
        last = Wrap(Error::Make<TimeoutError>(), fmt::format("dial tcp {}", address));
        continue;
      }
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      // Becoming writable only says that the attempt has ended; SO_ERROR tells whether it
      // succeeded.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (soerr != 0) {
        // Put into errno because sysErr() below reads it from there.
        errno = soerr;
        rc = -1;
      } else {
        rc = 0;
      }
    }
    if (rc != 0) {
      last = sysErr(fmt::format("dial tcp {}", address));
      ::close(fd);
      continue;
    }
    int flags = fcntl(fd, F_GETFL);
    // Conn does not depend on this mode, since its calls pass MSG_DONTWAIT themselves.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    // Turns off Nagle's algorithm, so a small write does not wait for the ACK of the one before.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    freeaddrinfo(res);
    return std::make_unique<Conn>(fd, localOf(fd), remoteOf(fd));
  }
  freeaddrinfo(res);
  return Fail(last);
}

// ---- Listener ----

Listener::Listener(int fd, std::string network, std::string addr, int port)
    : fd_(fd),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      network_(std::move(network)),
      addr_(std::move(addr)),
      port_(port) {}

Listener::~Listener() {
  // Close() writes to wake_fd_, so it must come before that descriptor is closed.
  Close();
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view network,
                                                   std::string_view address) {
  if (network == "unix") {
    auto sun = unixAddr(address);
    if (!sun) return Fail(sun.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(sysErr("socket"));
    // bind() refuses a path that already exists, and nothing here removes one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&*sun), sizeof *sun) != 0 ||
        ::listen(fd, 512) != 0) {
      Error e = sysErr(fmt::format("listen unix {}", address));
      ::close(fd);
      return Fail(e);
    }
    return std::unique_ptr<Listener>(new Listener(fd, "unix", std::string(address), 0));
  }
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Fail(Errorf("listen: unknown network {}", network));
  }
  // "tcp4" and "tcp6" restrict the listener to one address family.
  int family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto& [host, port] = *hp;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  // With no host and plain "tcp", IPv6 is asked for first, since one such socket can serve IPv4
  // clients too.
  hints.ai_family = family != AF_UNSPEC ? family : host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  // Falls back to IPv4 when the IPv6 wildcard lookup fails, but not if the caller named a family.
  if (rc != 0 && host.empty() && family == AF_UNSPEC) {
    hints.ai_family = AF_INET;
    rc = getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return Fail(Errorf("listen tcp {}: {}", address, gai_strerror(rc)));
  Error last = Errorf("listen tcp {}: no address", address);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = sysErr("socket");
      continue;
    }
    int one = 1;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      // For "tcp" this is 0 and the socket also takes IPv4 clients; for "tcp6" it is 1 and it does
      // not.
      int zero = family == AF_INET6 ? 1 : 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 512) != 0) {
      last = sysErr(fmt::format("listen tcp {}", address));
      ::close(fd);
      continue;
    }
    freeaddrinfo(res);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Port 0 lets the kernel choose, so the real number is read back from the socket.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    int bound_port = ss.ss_family == AF_INET
                         ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                         : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return std::unique_ptr<Listener>(
        new Listener(fd, "tcp", JoinHostPort(host, std::to_string(bound_port)), bound_port));
  }
  freeaddrinfo(res);
  return Fail(last);
}

Result<std::unique_ptr<Conn>> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return Fail(Error::Make<ClosedError>());
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysErr("poll"));
    }
    // The eventfd is not read here, so it stays readable and wakes all threads waiting in
    // Accept().
    if (closed_.load() || (p[1].revents & POLLIN)) return Fail(Error::Make<ClosedError>());
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED means that one client left before it was accepted; the listener itself still
      // works.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return Fail(sysErr("accept"));
    }
    if (network_ == "tcp") {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // Unix clients seldom bind a name, so the remote side is given as "@" and the local side as
    // the listening path.
    return std::make_unique<Conn>(fd, network_ == "unix" ? addr_ : localOf(fd),
                                  network_ == "unix" ? std::string("@") : remoteOf(fd));
  }
}

void Listener::Close() {
  // Only the first call writes to the eventfd. The listening socket stays open until the
  // destructor runs.
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

}  // namespace tavro::net
