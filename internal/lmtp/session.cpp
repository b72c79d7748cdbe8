/*
 * Runs one LMTP session: it greets the client, reads command lines and hands each to a handler
 * that answers it, until a read, a write or a handler returns an error, QUIT included. MAIL opens
 * a transaction and RCPT fills it; DATA collects the body in memory or a spool file, delivers it
 * to the distinct recipients and writes one reply per accepted RCPT. Commands run on the session's
 * own thread. The server's threads reach in only through the stop and evict methods, which share a
 * few flags with the command loop under stop_mu_. They write to the connection only while that
 * loop waits for a command.
 */
#include "internal/lmtp/session.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>

#include "base/base64.h"
#include "base/tls.h"
#include "internal/lmtp/server.h"

namespace tavro::lmtp {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";
constexpr std::string_view kNulRefused = "5.5.2 NUL byte not allowed";

// The cast to unsigned char matters here and in lower: toupper and tolower are undefined for
// negative values, which a plain char holding a byte above 0x7F may have.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips the whole run of trailing CR and LF, so "QUIT\r\r\n" becomes "QUIT". The result is a view
// into s.
std::string_view trimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Splits at runs of whitespace, so doubled or trailing blanks give no empty parts. The parts are
// views into s and live no longer than its text.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while ((pos = s.find_first_not_of(kSpace, pos)) != std::string_view::npos) {
    size_t end = s.find_first_of(kSpace, pos);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// Splits at the first space: (before, after); no space gives an empty second part.
std::pair<std::string_view, std::string_view> cutSpace(std::string_view s) {
  size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), s.substr(sp + 1)};
}

// Only s is folded: prefix must already be in upper case, or nothing matches.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && upper(s.substr(0, prefix.size())) == prefix;
}

// A signed decimal 64-bit integer, nothing else.
std::optional<int64_t> parseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars takes no leading "+", so the sign is cut off by hand and a minus put back below. A
  // second sign is refused here, or "+-5" would pass as -5.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  std::string text = neg ? "-" + std::string(s) : std::string(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // An overflow sets ec, and trailing text such as "12x" leaves p short of the end; both give no
  // value.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Gives the version number TLS itself uses on the wire, such as 0x0304 = 772 for 1.3, and 0 for
// any other name. Here it serves only the log line after a handshake.
int tlsVersionNumber(std::string_view name) {
  if (name == "TLSv1.3") return 772;
  if (name == "TLSv1.2") return 771;
  return 0;
}

// Ends an operation context when it goes out of scope.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

}  // namespace

PathAndParams parsePathAndParams(std::string_view text) {
  using Fault = PathAndParams::Fault;
  PathAndParams out;
  auto ctl = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; };
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (!text.starts_with('<')) {
    out.fault = Fault::kPath;
    return out;
  }
  // The path ends at the first ">" outside a quoted local part.
  size_t i = 1;
  bool quoted = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // A backslash takes the next character with it, so an escaped quote does not end the quoted
      // part. If it is the last character, i runs past the end, which the test after the loop
      // catches.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '>') break;
    if (c == '"') {
      quoted = true;
    } else if (c == '<' || ctl(c)) {
      break;
    }
  }
  // The loop also stops at a stray "<", a control character or the end of the text, and none of
  // these closes the path.
  if (i >= text.size() || text[i] != '>') {
    out.fault = Fault::kPath;
    return out;
  }
  std::string_view path = text.substr(1, i - 1);
  // A source route ("@relay,@relay:user@domain") is read and dropped.
  if (path.starts_with('@')) {
    // For "@a,@b:user@host" the text after the first colon, "user@host", remains. A route without
    // a colon has no mailbox and is a fault.
    size_t colon = path.find(':');
    if (colon == std::string_view::npos) {
      out.fault = Fault::kPath;
      return out;
    }
    path.remove_prefix(colon + 1);
  }
  std::string_view rest = text.substr(i + 1);
  // Parameters must be set off by a space: "<a@b>SIZE=1" is refused, while "<a@b>" alone is fine.
  if (!rest.empty() && rest.front() != ' ') {
    out.fault = Fault::kParams;
    return out;
  }
  auto keyword_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  };
  for (std::string_view w : fields(rest)) {
    // "SIZE=100" splits into "SIZE" and "100"; a word without "=" is a key with an empty value.
    // "=5" fails for its empty key and "A=B=C" for its second "=".
    auto [key, value] = std::pair(w.substr(0, w.find('=')), std::string_view());
    if (key.size() < w.size()) value = w.substr(key.size() + 1);
    if (key.empty() || key.front() == '-' || !std::ranges::all_of(key, keyword_char) ||
        value.find('=') != std::string_view::npos || std::ranges::any_of(value, ctl)) {
      out.fault = Fault::kParams;
      return out;
    }
    // Keys are stored in upper case, so callers compare with "SIZE" or "BODY" directly. A repeated
    // key keeps its last value.
    out.params[upper(key)] = std::string(value);
  }
  // The whole address is folded, local part included, so handleRCPT recognises a recipient
  // repeated in another case as the same one.
  out.address = lower(path);
  return out;
}

// reader_ and remote_ are made from the member conn_, since the parameter is empty once moved
// from. This needs conn_ to be declared before them in the class.
Session::Session(Server& server, std::unique_ptr<net::Stream> conn)
    : server_(server),
      config_(server.config_),
      conn_(std::move(conn)),
      reader_(std::make_unique<LineReader>(conn_.get())),
      remote_(conn_->RemoteAddr()) {}

// session_account_ is set only after AcquireUserSession succeeded, so a release here is matched by
// one acquisition.
Session::~Session() {
  if (!session_account_.empty()) config_.login_rate_limiter->ReleaseUserSession(session_account_);
}

void Session::close() {
  // After a failed TLS set-up the stream is gone; the connection task closes the socket.
  if (conn_) (void)conn_->Close();
}

// Both kinds of context descend from the server's, so Shutdown cancels operations under way. The
// caller must run the returned function when done, which the handlers leave to CancelOnExit.
std::pair<Context, CancelFunc> Session::opCtx() const {
  if (config_.op_timeout > Duration::zero()) return WithTimeout(server_.ctx_, config_.op_timeout);
  return WithCancel(server_.ctx_);
}

// Ends the transaction but keeps the LHLO name and the authentication. The numbers in replies_ and
// recipient_index_ are positions in recipients_, so the three must be emptied together.
void Session::reset() {
  mail_from_.reset();
  recipients_.clear();
  recipient_index_.clear();
  replies_.clear();
}

// Each send gets a fresh deadline, so a long session does not run into one set for an earlier
// reply.
Error Session::send(std::string_view data) {
  if (config_.write_timeout > Duration::zero()) {
    conn_->SetWriteDeadline(Clock::now() + config_.write_timeout);
  }
  return conn_->Write(data);
}

// The text is inserted as a value and not used as a format string, so braces in a delivery
// result's message come out unchanged.
Error Session::writeReply(int code, std::string_view text) {
  return send(fmt::format("{} {}\r\n", code, text));
}

// Every line but the last has "-" after the code, as in "250-PIPELINING" and then "250 SIZE
// 52428800"; the space tells the client that the reply is complete. All lines go out in one write.
Error Session::replyMulti(int code, const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += fmt::format("{}{}{}\r\n", code, i + 1 < lines.size() ? '-' : ' ', lines[i]);
  }
  return send(out);
}

// A line that is too long is answered here, but the error is still returned and ends the session,
// as the callers pass it on.
Result<std::string> Session::readLine() {
  auto line = reader_->ReadLine(kMaxLineLength);
  if (!line) {
    if (line.error().Is<LineTooLongError>()) (void)reply(500, "5.5.2 Line too long");
    return Fail(line.error());
  }
  return std::string(trimLineEnd(*line));
}

namespace {
// Orders the commands of all sessions as they arrive: the session whose last command has
// the smallest number has been idle longest.
uint64_t nextIdleSeq() {
  // A counter, unlike a clock, gives no two commands the same number; EvictIfIdleSince relies on
  // this to notice that a command came in between.
  static std::atomic<uint64_t> seq{0};
  return ++seq;
}
constexpr std::string_view kShuttingDown = "421 4.3.2 Service shutting down\r\n";
constexpr std::string_view kTooManyConnections =
    "421 4.4.5 Too many connections, try again later\r\n";
// The server calls StopWhenIdle and the evict methods with its wg_mu_ held, so a client that does
// not read must not hold up their farewell write for long.
constexpr auto kGoodbyeWriteTimeout = std::chrono::seconds(2);
}  // namespace

// If the session is busy, only the flag is set and handle sends the 421 before its next read. If
// it is waiting, the reply is written from this thread and the shutdown wakes the blocked read.
// The server holds wg_mu_ during this call, so code that holds stop_mu_ must not take wg_mu_.
void Session::StopWhenIdle() {
  MutexLock g(stop_mu_);
  stopping_ = true;
  if (!waiting_) return;
  // The session's thread is blocked in a read and writes nothing until it returns; the
  // stream takes one writer beside one reader.
  conn_->SetWriteDeadline(Clock::now() + kGoodbyeWriteTimeout);
  (void)conn_->Write(kShuttingDown);
  conn_->Shutdown();
}

// The caller holds stop_mu_ and has checked that the session is waiting; otherwise this write
// could mix with a reply of the session's own thread. Setting evicted_ makes handle end the
// session once its read returns.
void Session::evictLocked() {
  evicted_ = true;
  conn_->SetWriteDeadline(Clock::now() + kGoodbyeWriteTimeout);
  (void)conn_->Write(kTooManyConnections);
  conn_->Shutdown();
}

// Refuses a session that is running a command, has sent LHLO, or is already stopping or evicted.
// The test and the eviction share one lock, so the session cannot start a command between them.
bool Session::EvictIfNotGreeted() {
  MutexLock g(stop_mu_);
  if (!waiting_ || lhlo_seen_ || stopping_ || evicted_) return false;
  evictLocked();
  return true;
}

// Gives a number only for a session that waits for a command after LHLO with no MAIL pending. The
// caller holds stop_mu_.
std::optional<uint64_t> Session::idleSinceLocked() const {
  if (!waiting_ || !lhlo_seen_ || in_transaction_ || stopping_ || evicted_) return std::nullopt;
  return idle_since_;
}

std::optional<uint64_t> Session::IdleBetweenTransactions() const {
  MutexLock g(stop_mu_);
  return idleSinceLocked();
}

// The server picks the idlest session first and evicts it in a second call, with the lock released
// in between. If a command arrived meanwhile, the session either has no idle number now or has a
// newer one; the comparison fails and it is left alone.
bool Session::EvictIfIdleSince(uint64_t since) {
  MutexLock g(stop_mu_);
  if (idleSinceLocked() != since) return false;
  evictLocked();
  return true;
}

// Read by the server after handle returns: an evicted session must not lower the connection count,
// because its place has passed to the newcomer.
bool Session::evicted() const {
  MutexLock g(stop_mu_);
  return evicted_;
}

// The command loop. It returns EOFError for an expected end such as QUIT, a stop or an eviction,
// which the server does not log as a session error. Other errors come from reading, writing or a
// handler, and each of them ends the session.
Error Session::handle() {
  if (Error e = reply(220, "{} LMTP tavro-server ready", config_.hostname)) return e;
  for (;;) {
    bool greeted = false;
    {
      // Testing stopping_ and setting waiting_ under one lock leaves no gap: a stop request either
      // came before and is answered here, or finds waiting_ set and answers the client itself.
      MutexLock g(stop_mu_);
      if (stopping_) {
        (void)send(kShuttingDown);
        return Error::Make<EOFError>();
      }
      waiting_ = true;
      greeted = lhlo_seen_;
      // A copy for the server's threads, which must not read mail_from_ while a handler changes
      // it.
      in_transaction_ = mail_from_.has_value();
    }
    net::Deadline deadline;
    if (config_.read_timeout > Duration::zero()) deadline = Clock::now() + config_.read_timeout;
    // Until LHLO, no deadline lies past the greeting's.
    if (!greeted && config_.lhlo_timeout > Duration::zero()) {
      // With a read timeout of 300 s and an LHLO timeout of 30 s, a session 25 s old gets 5 s for
      // its next line, not 300. Without a read timeout, max() lets the LHLO limit decide alone.
      deadline =
          std::min(deadline.value_or(Clock::time_point::max()), started_ + config_.lhlo_timeout);
    }
    if (deadline) conn_->SetReadDeadline(deadline);
    auto line = readLine();
    {
      MutexLock g(stop_mu_);
      // From here until the next pass the connection belongs to this thread alone. Handlers may
      // write, read further lines and even replace conn_ without the lock.
      waiting_ = false;
      idle_since_ = nextIdleSeq();
      // Answered and shut down by StopWhenIdle or EvictIfNotGreeted, or a command that came
      // as the server began to stop: the session ends here.
      if (stopping_ || evicted_) return Error::Make<EOFError>();
    }
    if (!line) return line.error();
    auto [verb, arg] = cutSpace(*line);
    if (upper(verb) == "AUTH") {
      // Never the initial response: it carries the credentials.
      std::string shown(verb);
      if (auto mech = cutSpace(arg).first; !mech.empty()) shown += " " + std::string(mech);
      server_.logger_->Debug("Received command",
                             {utils::F("remote", remote_), utils::F("cmd", shown)});
    } else {
      server_.logger_->Debug("Received command",
                             {utils::F("remote", remote_), utils::F("cmd", *line)});
    }
    // No command has a NUL in it, and a value with one would be cut short on its way to
    // the database: the line is refused whole.
    if (line->find('\0') != std::string::npos) {
      if (Error e = writeReply(501, kNulRefused)) return e;
      continue;
    }
    if (Error e = handleCommand(*line)) return e;
  }
}

// A handler that has refused a command still returns null if its reply was written; an error
// returned from here ends the session.
Error Session::handleCommand(std::string_view line) {
  auto [verb_text, arg] = cutSpace(line);
  std::string verb = upper(verb_text);
  if (verb == "LHLO") return handleLHLO(arg);
  if (verb == "MAIL") return handleMAIL(arg);
  if (verb == "RCPT") return handleRCPT(arg);
  if (verb == "DATA") return handleDATA();
  if (verb == "RSET") {
    reset();
    return reply(250, "OK");
  }
  if (verb == "NOOP") return reply(250, "OK");
  if (verb == "QUIT") {
    (void)reply(221, "Bye");
    return Error::Make<EOFError>();
  }
  if (verb == "VRFY") return reply(252, "Cannot verify user");
  if (verb == "STARTTLS") return handleSTARTTLS();
  if (verb == "AUTH") return handleAUTH(arg);
  return reply(500, "Unknown command");
}

Error Session::handleLHLO(std::string_view arg) {
  helo_ = std::string(arg);
  // An LHLO without a name does not count: MAIL goes on asking for LHLO, and a session that never
  // gave a name stays under the LHLO deadline.
  if (!helo_.empty()) {
    MutexLock g(stop_mu_);
    lhlo_seen_ = true;
  }
  // A new LHLO drops any transaction in progress.
  reset();
  std::vector<std::string> lines = {fmt::format("{} Hello {}", config_.hostname, arg), "PIPELINING",
                                    "ENHANCEDSTATUSCODES", "8BITMIME"};
  if (config_.max_message_size > 0)
    lines.push_back(fmt::format("SIZE {}", config_.max_message_size));
  // Extensions are listed by the state of the session: STARTTLS disappears once TLS is active, and
  // AUTH may appear only then. A client therefore has to send LHLO again after the handshake.
  if (config_.tls_config && !tls_active_) lines.push_back("STARTTLS");
  if (authOffered()) lines.push_back("AUTH PLAIN LOGIN");
  return replyMulti(250, lines);
}

// With require_tls set, AUTH is offered only inside TLS. handleMAIL uses the same test for its
// AUTH parameter.
bool Session::authOffered() const {
  return config_.authenticator && (!config_.require_tls || tls_active_);
}

Error Session::handleMAIL(std::string_view arg) {
  if (helo_.empty()) return reply(503, "Say LHLO first");
  if (config_.auth_required && !authenticated_) {
    return reply(530, "5.7.0 Authentication required");
  }
  if (!startsWithFold(arg, "FROM:")) return reply(501, "5.5.2 Syntax: MAIL FROM:<address>");
  auto [fault, address, params] = parsePathAndParams(arg.substr(5));
  if (fault == PathAndParams::Fault::kPath) return reply(501, "5.1.7 Bad sender address syntax");
  if (fault == PathAndParams::Fault::kParams) return reply(501, "5.5.4 Syntax error in parameters");
  // Only the parameters of the extensions LHLO advertises.
  for (const auto& [key, value] : params) {
    if (key == "SIZE") {
      auto size = parseInt64(value);
      if (!size) return reply(501, "5.5.4 Invalid SIZE parameter");
      // This refuses a message early on the client's own figure. The figure is not relied on
      // later: readData counts the bytes that really arrive.
      if (config_.max_message_size > 0 && *size > config_.max_message_size) {
        return reply(552, "Message too large");
      }
    } else if (key == "BODY") {
      if (std::string body = upper(value); body != "7BIT" && body != "8BITMIME") {
        return reply(501, "5.5.4 Invalid BODY parameter");
      }
    } else if (key != "AUTH" || !authOffered()) {
      return reply(555, "5.5.4 Unsupported parameter {}", key);
    }
  }
  // The null sender "<>" gives an empty address and still opens a transaction; later checks ask
  // whether mail_from_ has a value, not whether it is empty.
  mail_from_ = std::move(address);
  return reply(250, "2.1.0 OK");
}

Error Session::handleRCPT(std::string_view arg) {
  if (!mail_from_) return reply(503, "Need MAIL command first");
  // Counts the RCPT commands accepted, repeats included: with a limit of 2, naming the same
  // address twice fills the transaction.
  if (config_.max_recipients > 0 &&
      replies_.size() >= static_cast<size_t>(config_.max_recipients)) {
    return reply(452, "Too many recipients");
  }
  if (!startsWithFold(arg, "TO:")) return reply(501, "5.5.2 Syntax: RCPT TO:<address>");
  auto [fault, address, params] = parsePathAndParams(arg.substr(3));
  if (fault == PathAndParams::Fault::kPath) {
    return reply(501, "5.1.3 Bad recipient address syntax");
  }
  if (fault == PathAndParams::Fault::kParams) return reply(501, "5.5.4 Syntax error in parameters");
  // No extension LHLO advertises has a RCPT parameter.
  if (!params.empty()) return reply(555, "5.5.4 Unsupported parameter {}", params.begin()->first);
  // Already accepted in this transaction: accepted again without a look-up, and given the
  // same one copy.
  if (auto it = recipient_index_.find(address); it != recipient_index_.end()) {
    replies_.push_back(it->second);
    return reply(250, "2.1.5 OK");
  }
  auto [ctx, cancel] = opCtx();
  CancelOnExit end{cancel};
  if (Error e = server_.delivery_->ValidateRecipient(ctx, address)) {
    server_.logger_->Debug(
        "Recipient validation failed",
        {utils::F("remote", remote_), utils::F("recipient", address), utils::Err(e)});
    // An expired or cancelled context and a database error say nothing about the user, so the
    // client gets a temporary 451 and can retry. Only other errors give the permanent 550.
    if (ctx.Done() || e.Is<DatabaseError>()) {
      return reply(451, "4.3.0 Temporary lookup failure, try again later");
    }
    return reply(550, "5.1.1 User not found");
  }
  // RCPT for a, b and a again leaves recipients_ = {a, b} and replies_ = {0, 1, 0}: two
  // deliveries, three replies. The position is taken before the push, and the address is moved
  // last because the index still copies it.
  replies_.push_back(recipients_.size());
  recipient_index_.emplace(address, recipients_.size());
  recipients_.push_back(std::move(address));
  return reply(250, "2.1.5 OK");
}

// Reads the body up to its final dot line and removes dot stuffing. Passing the size limit or
// failing to spool is recorded in body and is not an error here; an error means that the reading
// itself failed.
Error Session::readData(DataBody& body) {
  const int64_t limit = config_.max_message_size;
  ByteBuffer scratch;
  // Only "." alone on a line between two CRLFs ends the body: a bare LF or CR is data, so
  // no line end of another kind can end the message early and turn its rest into commands.
  // The DATA command line's own end comes first.
  bool after_crlf = true;
  for (;;) {
    // After a failure the rest of the body is still read and thrown away. Stopping early would
    // leave message text to be taken as commands.
    const bool discard = body.too_large || body.spool_err;
    // Keep one byte past the limit (to tell that it was passed) plus a leading dot.
    size_t keep = std::string::npos;
    if (discard) {
      keep = 3;
    } else if (limit > 0) {
      // With a limit of 100 and 98 bytes so far, keep is 4: after a stuffed dot is removed, 3
      // bytes remain and make 101, enough to show that the limit was passed.
      keep = static_cast<size_t>(limit - body.size()) + 2;
    }
    ByteBuffer& out = discard ? scratch : body.held;
    size_t start = out.size();
    // At least 3 bytes are kept so that the closing ".\r\n" is recognised even when the body is
    // exactly at its limit and keep is only 2.
    auto n = reader_->ReadLineInto(out, std::max<size_t>(keep, 3));
    if (!n) return n.error();
    std::string_view line = out.view().substr(start);
    const bool lone_dot = (*n == 2 && line == ".\n") || (*n == 3 && line == ".\r\n");
    if (lone_dot && after_crlf && *n == 3) {
      // The dot line is not part of the message. What is still held is then added to the spool
      // file, if there is one, so that the file has the whole body.
      out.Truncate(start);
      if (!discard && body.file) spool(body);
      return Error();
    }
    // A dot is stuffing only where a line begins after CRLF: after a bare LF it is data,
    // and so is a lone dot that does not end the body.
    if (after_crlf && line.starts_with('.') && !lone_dot) out.EraseAt(start);
    after_crlf = reader_->LastLineEndedInCRLF();
    if (discard) {
      scratch.Truncate(0);
    } else if (limit > 0 && (body.size() > limit || *n > keep)) {
      body.too_large = true;
      body.held.Release();
      body.file.reset();
    } else if (body.held.size() > DataBody::kSpoolAbove && !body.no_spool) {
      spool(body);
    }
  }
}

// Appends the held bytes to the spool file, creating it on first use, and empties the buffer. If
// the delivery service gives no file and no error, the body stays in memory and no_spool stops
// further attempts. On an error both file and buffer are dropped and readData discards the rest.
void Session::spool(DataBody& body) {
  if (!body.file) {
    auto file = server_.delivery_->SpoolFile();
    if (file && !*file) {
      body.no_spool = true;
      return;
    }
    if (file) body.file = std::move(*file);
    if (!file) body.spool_err = file.error();
  }
  if (!body.spool_err) body.spool_err = body.file->Write(body.held.view());
  if (body.spool_err) {
    body.file.reset();  // its temporary file goes with it
    body.held.Release();
    return;
  }
  body.held.Truncate(0);
}

// Delivers the message and answers each accepted RCPT. A refused or failed delivery leaves the
// session open; a failed read or write ends it.
Error Session::handleDATA() {
  if (replies_.empty()) return reply(503, "Need RCPT command first");
  if (Error e = reply(354, "Start mail input; end with <CRLF>.<CRLF>")) return e;
  // Once the body is answered its buffer is emptied, and given back when it grew large.
  struct Trim {
    ByteBuffer& buffer;
    ~Trim() {
      if (buffer.capacity() > DataBody::kKeepMapped) {
        buffer.Release();
      } else {
        buffer.Truncate(0);
      }
    }
  } trim{body_buffer_};
  DataBody body(body_buffer_);
  if (Error e = readData(body)) {
    (void)reply(451, "Error reading message data");
    return e;
  }
  if (body.too_large) {
    reset();
    return reply(552, "Message too large");
  }
  // A body that was never spooled is read from the buffer; a spooled one through the file's view,
  // as the buffer was emptied into the file.
  std::string_view data = body.held.view();
  if (body.file && !body.spool_err) {
    auto view = body.file->View();
    if (view) data = *view;
    if (!view) body.spool_err = view.error();
  }
  // One call for every distinct recipient; then one reply per RCPT answered 250, in RCPT
  // order, as the client counts them.
  std::vector<DeliveryResult> results;
  if (body.spool_err) {
    // The body could not be written down: no recipient has it, and the MTA tries again.
    results.assign(recipients_.size(),
                   DeliveryResult{"", 451, "4.3.0 Storage error",
                                  Wrap(body.spool_err, "failed to spool message data")});
  } else {
    auto [ctx, cancel] = opCtx();
    CancelOnExit end{cancel};
    results = server_.delivery_->DeliverAll(
        ctx, DeliveryRequest{*mail_from_, "", data, helo_, remote_, body.file.get()}, recipients_);
  }
  // Makes the results match the recipients one to one, since the loops below index by position. A
  // missing result becomes a temporary failure and not a success.
  results.resize(recipients_.size(),
                 DeliveryResult{"", 451, "4.3.0 Internal error", Error::New("no delivery result")});
  for (size_t i = 0; i < recipients_.size(); i++) {
    const std::string& rcpt = recipients_[i];
    const DeliveryResult& result = results[i];
    if (result.error) {
      server_.logger_->Error(
          "Delivery failed",
          {utils::F("remote", remote_), utils::F("recipient", rcpt), utils::Err(result.error)});
    } else {
      server_.logger_->Info("Message delivered",
                            {utils::F("remote", remote_), utils::F("recipient", rcpt),
                             utils::F("message_id", result.message_id)});
    }
  }
  for (size_t i : replies_) {
    const DeliveryResult& result = results[i];
    // A failed delivery is answered with the result's code and message; its error text goes only
    // to the log.
    Error werr = result.error ? writeReply(result.code, result.message)
                              : reply(250, "2.0.0 OK: delivered to {}", recipients_[i]);
    if (werr) return werr;
  }
  reset();
  return Error();
}

// Replaces conn_ with a TLS stream over the old one. Other threads touch conn_ only while waiting_
// is set, so the swap needs no lock. On failure reader_ is gone and the error must end the
// session.
Error Session::handleSTARTTLS() {
  if (!config_.tls_config) return reply(502, "TLS not available");
  if (tls_active_) return reply(503, "TLS already active");
  if (Error e = reply(220, "Ready to start TLS")) return e;
  // Whatever the client sent in the clear behind STARTTLS and is already buffered goes with
  // the old reader: it must never be taken as a command of the protected session.
  reader_.reset();
  auto tls = net::TlsStream::Server(config_.tls_config, std::move(conn_));
  if (!tls) {
    server_.logger_->Error("TLS handshake failed",
                           {utils::F("remote", remote_), utils::Err(tls.error())});
    return tls.error();
  }
  net::TlsStream* stream = tls->get();
  // Stored before the handshake, so that close finds a stream to close even when the handshake
  // fails.
  conn_ = std::move(*tls);
  if (config_.read_timeout > Duration::zero()) {
    stream->SetReadDeadline(Clock::now() + config_.read_timeout);
    stream->SetWriteDeadline(Clock::now() + config_.read_timeout);
  }
  if (Error e = stream->Handshake()) {
    server_.logger_->Error("TLS handshake failed", {utils::F("remote", remote_), utils::Err(e)});
    return e;
  }
  // The handshake's deadlines must go: handle and send set new ones only when their own timeouts
  // are configured.
  stream->SetReadDeadline(std::nullopt);
  stream->SetWriteDeadline(std::nullopt);
  reader_ = std::make_unique<LineReader>(conn_.get());
  tls_active_ = true;
  // What the client said before TLS no longer counts: it must send LHLO again before MAIL.
  helo_.clear();
  reset();
  server_.logger_->Debug(
      "TLS established",
      {utils::F("remote", remote_), utils::F("version", tlsVersionNumber(stream->Version()))});
  return Error();
}

Error Session::handleAUTH(std::string_view arg) {
  if (!config_.authenticator) return reply(502, "Authentication not available");
  if (config_.require_tls && !tls_active_) {
    return reply(538, "5.7.11 Encryption required for authentication");
  }
  if (authenticated_) return reply(503, "Already authenticated");
  auto [mech, initial] = cutSpace(arg);
  std::string mechanism = upper(mech);
  if (mechanism == "PLAIN") return handleAuthPlain(initial);
  if (mechanism == "LOGIN") return handleAuthLogin();
  return reply(504, "5.5.4 Unrecognized authentication mechanism");
}

// Takes the response from the command line or, when that has none, asks for it with an empty 334.
// That further line is read here and not by handle, so it does not reach the command log.
Error Session::handleAuthPlain(std::string_view initial) {
  std::string response(initial);
  if (response.empty()) {
    if (Error e = reply(334, "")) return e;
    auto line = readLine();
    if (!line) return line.error();
    response = std::move(*line);
  }
  auto decoded = Base64Decode(response);
  if (!decoded) return reply(501, "5.5.2 Invalid base64 encoding");
  // Splits at NUL bytes: "\0bob\0pw" gives {"", "bob", "pw"}. Starting with one part makes n NULs
  // yield n + 1 parts, so exactly two are needed.
  std::vector<std::string> parts(1);
  for (char c : *decoded) {
    if (c == '\0') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  if (parts.size() != 3) return reply(501, "5.5.2 Invalid AUTH PLAIN format");
  // The first part names an identity to act as. It may be empty or repeat the user name; acting
  // for another user is refused.
  if (!parts[0].empty() && parts[0] != parts[1]) {
    return reply(535, "5.7.8 Authorization identity not supported");
  }
  return authenticate(parts[1], parts[2]);
}

// Asks for two values in turn, the user name and then the password, each in base64. An initial
// response after "AUTH LOGIN" is not used.
Error Session::handleAuthLogin() {
  std::string values[2];
  const char* prompts[2] = {"VXNlcm5hbWU6", "UGFzc3dvcmQ6"};
  for (int i = 0; i < 2; ++i) {
    if (Error e = reply(334, "{}", prompts[i])) return e;
    auto line = readLine();
    if (!line) return line.error();
    auto decoded = Base64Decode(*line);
    if (!decoded) return reply(501, "5.5.2 Invalid base64 encoding");
    if (decoded->find('\0') != std::string::npos) return writeReply(501, kNulRefused);
    values[i] = std::move(*decoded);
  }
  return authenticate(values[0], values[1]);
}

// Common end of both mechanisms. The rate check comes first, so a throttled attempt never reaches
// the authenticator and cannot learn whether its password was right.
Error Session::authenticate(const std::string& username, const std::string& password) {
  auto [ctx, cancel] = opCtx();
  CancelOnExit end{cancel};
  // Limits are kept per remote address and account; without a remote address none are applied.
  LoginRateLimiter* limiter = remote_.empty() ? nullptr : config_.login_rate_limiter.get();
  // The limits count the account, whichever of its names the client gave.
  const std::string account =
      limiter ? config_.authenticator->AccountKey(ctx, username) : std::string();
  if (limiter) {
    if (Error e = limiter->CheckLoginRate(remote_, account)) {
      server_.logger_->Warn(
          "LMTP AUTH throttled (too many failures)",
          {utils::F("remote", remote_), utils::F("username", username), utils::Err(e)});
      return reply(454, "4.7.0 Too many authentication failures, try again later");
    }
  }
  if (Error e = config_.authenticator->Authenticate(ctx, username, password)) {
    // Answered after the limiter's delay (cut short at shutdown).
    if (limiter) (void)ctx.Sleep(limiter->RecordLoginFailure(remote_, account));
    server_.logger_->Warn("Authentication failed", {utils::F("remote", remote_),
                                                    utils::F("username", username), utils::Err(e)});
    return reply(535, "5.7.8 Authentication failed");
  }
  if (limiter) {
    // The password was right, so the failures are cleared even if the session limit then refuses
    // the login. In that case authenticated_ stays false and the client may try again.
    limiter->ResetLoginRate(remote_, account);
    if (Error e = limiter->AcquireUserSession(account)) {
      server_.logger_->Warn("LMTP AUTH refused: too many sessions",
                            {utils::F("remote", remote_), utils::F("username", username)});
      return reply(454, "4.7.0 {}", e.Message());
    }
    // Remembered only after the place was acquired, as the destructor gives back whatever is named
    // here.
    session_account_ = account;
  }
  authenticated_ = true;
  auth_user_ = username;
  server_.logger_->Info("Authentication successful",
                        {utils::F("remote", remote_), utils::F("username", username)});
  return reply(235, "2.7.0 Authentication successful");
}

}  // namespace tavro::lmtp
