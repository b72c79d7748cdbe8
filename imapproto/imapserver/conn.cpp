/*
 * Carries one client connection from its greeting to its close. run() wraps serve(), which obtains
 * the backend session, checks it against the advertised capabilities, sends the greeting and then
 * handles one command per turn until logout, end of input, a timeout or an error. However serve()
 * ends, run() joins the IDLE thread, then closes the session, and closes the stream last. Another
 * thread can stop the connection through closeNetConn or beginClose, which shut the stream down
 * under the state lock and leave the closing to run().
 */
#include "imapproto/imapserver/conn.h"

#include <execinfo.h>

#include "base/tls.h"
#include "imapproto/imapserver/server.h"
#include "imapproto/imapserver/tee_stream.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

using imapproto::ConnState;
using imapproto::StatusResponseType;

// Maps only a to z, whatever the locale, so bytes of UTF-8 text pass through unchanged.
std::string asciiUpper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// A trace of the calling thread's stack, one frame per line.
std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    // backtrace_symbols gives null when it cannot allocate; the trace then still shows one "?" per
    // frame.
    out += names != nullptr ? names[i] : "?";
    out += '\n';
  }
  // The names and their array are one malloc block, so a single free releases them all; freeing
  // null does nothing.
  free(static_cast<void*>(names));
  return out;
}

// Call it only inside a catch handler: the bare throw rethrows the current exception to learn its
// type, and with none in flight it would terminate the process.
std::string describeFault() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

namespace {

std::unique_ptr<TeeStream> makeTee(const Options& o, net::Stream* stream) {
  std::unique_ptr<WireSink> wire;
  if (o.NewWireSink) wire = o.NewWireSink(stream->RemoteAddr());
  // With nothing to copy to there is no tee, and io() hands out the network stream itself.
  if (!o.DebugWriter && !wire) return nullptr;
  return std::make_unique<TeeStream>(stream, o.DebugWriter, std::move(wire));
}

}  // namespace

// Members are initialised in the order conn.h declares them, and that order matters: tee_ needs
// stream_, and br_ and bw_ call io(), which reads both.
Conn::Conn(Server* server, std::unique_ptr<net::Stream> stream)
    : server_(server),
      stream_(std::move(stream)),
      tee_(makeTee(server->options(), stream_.get())),
      br_(io()),
      bw_(io(), kWriteBufferSize) {}

// The IDLE thread works on this connection, so it must end before the members are destroyed.
Conn::~Conn() { idle_thread_.Join(); }

net::Stream* Conn::io() const {
  if (tee_) return tee_.get();
  return ownStream();
}

net::Stream* Conn::NetConn() const {
  MutexLock g(mu_);
  return stream_.get();
}

imapproto::CapSet Conn::EnabledCaps() const {
  MutexLock g(mu_);
  return enabled_;
}

// The stream is closed even when the BYE could not be written; the write error is then the one
// returned.
Error Conn::Bye(std::string_view text) {
  Error werr = writeStatusResp("", Status{StatusResponseType::kBYE, "", std::string(text)});
  if (!werr) werr = flushOutput();
  Error cerr;
  {
    MutexLock g(mu_);
    if (stream_) cerr = stream_->Close();
  }
  return werr ? werr : cerr;
}

void Conn::log(const std::string& line) const { server_->logger().Printf(line); }

// Shuts down without closing, so the stream object stays usable by the connection's thread, which
// closes it in run().
void Conn::closeNetConn() {
  MutexLock g(mu_);
  if (stream_) stream_->Shutdown();
}

void Conn::beginClose() {
  // Set before the reading side ends, so that when serve() wakes at end of input it already sees
  // the flag and sends the shutdown BYE. The writing side stays open for it.
  server_closing_.store(true);
  MutexLock g(mu_);
  if (stream_) stream_->ShutdownRead();
}

void Conn::sayBye(std::string_view text) {
  (void)writeStatusResp("", Status{StatusResponseType::kBYE, "", std::string(text)});
}

bool Conn::timedOut(const Error& err) { return err.Is<net::TimeoutError>(); }

// The stream is swapped only by this connection's thread under the response lock, so the
// owner thread and a holder of the response lock may use it without the state lock.
void Conn::setReadTimeout(std::chrono::nanoseconds span) {
  net::Stream* s = ownStream();
  if (s == nullptr) return;
  // A zero or negative span clears the deadline.
  s->SetReadDeadline(span > span.zero() ? net::Deadline(Clock::now() + span) : std::nullopt);
}

void Conn::setWriteTimeout(std::chrono::nanoseconds span) {
  net::Stream* s = ownStream();
  if (s == nullptr) return;
  s->SetWriteDeadline(span > span.zero() ? net::Deadline(Clock::now() + span) : std::nullopt);
}

void Conn::joinIdle() { idle_thread_.Join(); }

void Conn::run() {
  std::string fault;
  try {
    serve();
  } catch (...) {
    fault = describeFault() + "\n" + stackTrace();
  }
  // Runs even after serve() has thrown, and has its own try so that a throwing Close cannot leave
  // run() or skip closing the stream.
  try {
    joinIdle();
    if (session_) {
      if (Error e = session_->Close()) log(fmt::format("failed to close session: {}", e));
    }
  } catch (...) {
    // The first fault is kept, as a later one may just follow from it.
    if (fault.empty()) fault = describeFault() + "\n" + stackTrace();
  }
  if (!fault.empty()) log(fmt::format("panic handling command: {}", fault));
  // No lock: only this thread changes stream_, and Server::Close may still Shutdown it,
  // which is safe at any time; it lives until this connection leaves the server's set.
  if (net::Stream* s = ownStream()) {
    setWriteTimeout(kResponseWriteTimeout);  // a close_notify must not block for ever
    (void)s->Close();
  }
}

void Conn::serve() {
  auto [session, greeting, err] = server_->options().NewSession(*this);
  if (err) {
    Error werr;
    auto* ie = err.As<imapproto::IMAPError>();
    // A BYE error from the factory reaches the client with its own code and text; for other errors
    // the details go to the log and the client sees a generic text.
    if (ie != nullptr && ie->type() == StatusResponseType::kBYE) {
      werr = writeStatusResp("", Status{StatusResponseType::kBYE, ie->code(), ie->text()});
    } else {
      log(fmt::format("failed to create session: {}", err));
      werr = writeStatusResp(
          "", Status{StatusResponseType::kNO, std::string(imapproto::kResponseCodeServerBug),
                     "Internal server error"});
    }
    if (werr) log(fmt::format("failed to write greeting: {}", werr));
    return;
  }
  if (!session) throw FaultError(Error::New("imapserver: session factory returned no session"));
  session_ = std::move(session);
  ext_ = SessionExtensions::Of(session_.get());

  const imapproto::CapSet& caps = server_->caps();
  // A mismatch between advertised capabilities and the session throws before the greeting is sent;
  // run() logs it and closes.
  auto require = [&](std::string_view cap, bool offered) {
    if (caps.Has(cap) && !offered) {
      throw FaultError(
          Errorf("imapserver: server advertises {} but session doesn't support it", cap));
    }
  };
  require(imapproto::kCapIMAP4rev2, ext_.imap4rev2());
  require(imapproto::kCapNamespace, ext_.ns != nullptr);
  require(imapproto::kCapMove, ext_.move != nullptr);
  require(imapproto::kCapUnauthenticate, ext_.unauthenticate != nullptr);

  wait_timeout_ = kCommandTimeout;
  wait_timeout_auth_ = kIdleReadTimeout;
  command_timeout_ = kCommandTimeout;
  idle_timeout_ = kIdleReadTimeout;
  // A stream with its own timeouts replaces all four defaults. Its read value then also bounds the
  // wait between commands after login, in place of 35 minutes.
  if (auto* source = dynamic_cast<TimeoutsSource*>(ownStream())) {
    ConnTimeouts t = source->Timeouts();
    wait_timeout_ = wait_timeout_auth_ = command_timeout_ = t.read;
    idle_timeout_ = t.idle;
  }
  // Writing the greeting may run a TLS handshake (implicit TLS), which reads: a client that
  // never answers must not hold the thread for ever.
  setReadTimeout(command_timeout_);
  state_ = ConnState::kNotAuthenticated;
  auto type = StatusResponseType::kOK;
  if (greeting && greeting->PreAuth) {
    state_ = ConnState::kAuthenticated;
    type = StatusResponseType::kPREAUTH;
  }
  if (Error e = writeCapabilityStatus("", type, "IMAP server ready")) {
    log(fmt::format("failed to write greeting: {}", e));
    return;
  }

  for (;;) {
    bool logged_in = state_ == ConnState::kAuthenticated || state_ == ConnState::kSelected;
    // This deadline covers the wait for the next command; a shorter one replaces it below once
    // input has arrived.
    setReadTimeout(logged_in ? wait_timeout_auth_ : wait_timeout_);
    auto dec = newDecoder();
    if (state_ == ConnState::kLogout) break;
    if (dec->AtEOF()) {
      // The server ended the reading side to stop: the client is told why.
      if (serverClosing()) sayBye(kShutdownBye);
      break;
    }
    // Nothing came within the wait: the connection ends, once.
    if (timedOut(dec->Err())) {
      sayBye(kIdleBye);
      break;
    }
    setReadTimeout(command_timeout_);
    // Holding lets the responses of one command gather in the writer; flushOutput sends what is
    // left before the hold is lifted.
    holdOutput(true);
    Error e = readCommand(*dec);
    // The answer goes out even when the connection ends after it.
    Error sent = flushOutput();
    holdOutput(false);
    // An error from the command takes precedence over one from the flush, and either ends the
    // loop.
    if (!e) e = sent;
    if (e) {
      if (!e.Is<net::ClosedError>()) log(fmt::format("failed to read command: {}", e));
      break;
    }
  }
}

// ---- optional contracts ----

std::string ToString(NumKind kind) {
  switch (kind) {
    case NumKind::kSeq:
      return "seq";
    case NumKind::kUID:
      return "uid";
  }
  throw FaultError(Errorf("imapserver: unknown NumKind {}", static_cast<int>(kind)));
}

// A contract the session does not implement gives a null pointer, which checks such as require in
// serve() test. The pointers refer to the session without owning it, so they are valid only while
// it lives.
SessionExtensions SessionExtensions::Of(Session* s) {
  SessionExtensions x;
  x.ns = dynamic_cast<SessionNamespace*>(s);
  x.move = dynamic_cast<SessionMove*>(s);
  x.unauthenticate = dynamic_cast<SessionUnauthenticate*>(s);
  x.sasl = dynamic_cast<SessionSASL*>(s);
  x.append_limit = dynamic_cast<SessionAppendLimit*>(s);
  x.enabled = dynamic_cast<SessionEnabled*>(s);
  x.id = dynamic_cast<SessionID*>(s);
  x.acl = dynamic_cast<SessionACL*>(s);
  x.metadata = dynamic_cast<SessionMetadata*>(s);
  x.quota = dynamic_cast<SessionQuota*>(s);
  x.set_quota = dynamic_cast<SessionSetQuota*>(s);
  x.thread = dynamic_cast<SessionThread*>(s);
  x.access = dynamic_cast<SessionAccess*>(s);
  x.refresh = dynamic_cast<SessionRefresh*>(s);
  x.highest_modseq = dynamic_cast<SessionHighestModSeq*>(s);
  x.failure = dynamic_cast<SessionFailure*>(s);
  return x;
}

}  // namespace tavro::imapserver
