// One LMTP dialogue over one accepted connection: greeting, command lines, the state of the
// current mail transaction, STARTTLS, AUTH PLAIN and LOGIN, the DATA body, and one reply per
// accepted recipient after DATA.
//
// A session is used by the one thread that runs handle(). Command lines and AUTH responses
// are bounded by kMaxLineLength; a DATA body by the configured message size.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/thread_annotations.h"
#include "internal/lmtp/line_reader.h"
#include "internal/storage/storage.h"

namespace tavro::lmtp {

class Server;
struct Config;

// Longest command or AUTH response line, its line end included.
inline constexpr size_t kMaxLineLength = 4096;

// A DATA body as it is read: in memory up to kSpoolAbove bytes, then, when the delivery
// service gives one, in a pending file that takes each line as it arrives.
struct DataBody {
  static constexpr size_t kSpoolAbove = 64 * 1024;
  // A buffer that held at most this many bytes stays mapped for the session's next body.
  static constexpr size_t kKeepMapped = 2 * kSpoolAbove;

  explicit DataBody(ByteBuffer& buffer) : held(buffer) { held.Truncate(0); }

  // The bytes not in the file: the session's buffer, whose mapping is kept from one body to
  // the next (unmapping one per message, with every connection doing so, made the process's
  // threads wait on its memory map).
  ByteBuffer& held;
  std::unique_ptr<storage::PendingFile> file;  // the bytes spooled so far
  bool no_spool = false;                       // the service gave no file: all stay in memory
  bool too_large = false;                      // past the message size limit: all dropped
  Error spool_err;                             // the file failed: all dropped
  int64_t size() const { return (file ? file->Size() : 0) + static_cast<int64_t>(held.size()); }
};

class Session {
 public:
  // The session owns `conn` (after STARTTLS, the TLS stream over it).
  Session(Server& server, std::unique_ptr<net::Stream> conn);
  // Gives back the session place an AUTH took.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the whole dialogue; returns the error that ended it (EOFError after QUIT).
  Error handle();
  // Closes the connection (sending a TLS close_notify when TLS is active).
  void close();
  // The server is stopping: a session waiting for its next command is answered
  // "421 4.3.2 Service shutting down" and its connection shut down at once; a session in
  // the middle of a command gets the same answer once that command is answered. Any thread.
  void StopWhenIdle();
  // Ends a session that has not sent LHLO, to make room for a new connection: when it waits
  // for a command, it is answered "421 4.4.5 Too many connections, try again later" and its
  // connection shut down at once, and true is returned; otherwise nothing happens. Called
  // under the server's session lock; any thread.
  bool EvictIfNotGreeted();
  // When the session waits for a command after LHLO with no transaction open: the order of
  // its last command among all sessions' (the smallest has been idle longest). Any thread.
  std::optional<uint64_t> IdleBetweenTransactions() const;
  // Ends the session as EvictIfNotGreeted does when it is still in the wait that
  // IdleBetweenTransactions gave `since` for; whether it did. Any thread.
  bool EvictIfIdleSince(uint64_t since);
  // Once EvictIfNotGreeted or EvictIfIdleSince returned true.
  bool evicted() const;
  Clock::time_point started() const { return started_; }

 private:
  Error handleCommand(std::string_view line);
  Error handleLHLO(std::string_view arg);
  // Whether LHLO advertises AUTH (and MAIL takes its AUTH parameter).
  bool authOffered() const;
  Error handleMAIL(std::string_view arg);
  Error handleRCPT(std::string_view arg);
  Error handleDATA();
  Error handleSTARTTLS();
  Error handleAUTH(std::string_view arg);
  Error handleAuthPlain(std::string_view initial);
  Error handleAuthLogin();
  Error authenticate(const std::string& username, const std::string& password);
  void evictLocked() TAVRO_REQUIRES(stop_mu_);
  std::optional<uint64_t> idleSinceLocked() const TAVRO_REQUIRES(stop_mu_);

  // Reads one command or AUTH response line without its line end. An over-long line is
  // answered 500 and ends the session.
  Result<std::string> readLine();
  // Reads one dot-stuffed body up to the line "." between two CRLFs. `too_large` is set
  // (and the body dropped) when it grew past the message size limit, `spool_err` when its
  // file failed; then the rest is read and discarded up to the end line.
  Error readData(DataBody& body);
  // Moves the held bytes to the body's file, made on the first call.
  void spool(DataBody& body);
  void reset();

  template <class... Args>
  Error reply(int code, fmt::format_string<Args...> format, Args&&... args) {
    return writeReply(code, fmt::format(format, std::forward<Args>(args)...));
  }
  Error writeReply(int code, std::string_view text);
  Error replyMulti(int code, const std::vector<std::string>& lines);
  Error send(std::string_view data);
  std::pair<Context, CancelFunc> opCtx() const;

  Server& server_;
  const Config& config_;
  std::unique_ptr<net::Stream> conn_;
  std::unique_ptr<LineReader> reader_;
  std::string remote_;
  std::string helo_;
  std::optional<std::string> mail_from_;  // set while a transaction is open
  // The distinct recipients accepted in the transaction, in order: each gets one copy.
  std::vector<std::string> recipients_;
  std::unordered_map<std::string, size_t> recipient_index_;  // address -> its place above
  // One entry per RCPT answered 250, in order: the recipient whose outcome that RCPT gets
  // as its reply after DATA (an address given twice is answered twice).
  std::vector<size_t> replies_;
  ByteBuffer body_buffer_;  // DataBody::held of each DATA
  // Between the session's thread waiting for a command and StopWhenIdle or
  // EvictIfNotGreeted.
  mutable Mutex stop_mu_;
  bool waiting_ TAVRO_GUARDED_BY(stop_mu_) = false;    // blocked reading the next command
  bool stopping_ TAVRO_GUARDED_BY(stop_mu_) = false;   // StopWhenIdle was called
  bool lhlo_seen_ TAVRO_GUARDED_BY(stop_mu_) = false;  // an LHLO with an argument came
  bool evicted_ TAVRO_GUARDED_BY(stop_mu_) = false;    // evicted to admit a new connection
  // While waiting: whether a transaction is open; the order of the last command.
  bool in_transaction_ TAVRO_GUARDED_BY(stop_mu_) = false;
  uint64_t idle_since_ TAVRO_GUARDED_BY(stop_mu_) = 0;
  const Clock::time_point started_ = Clock::now();
  bool tls_active_ = false;
  bool authenticated_ = false;
  std::string auth_user_;
  // The account whose session place AUTH took; empty when none.
  std::string session_account_;
};

// The argument of MAIL or RCPT after "FROM:" or "TO:": a path in angle brackets, then
// parameters, each after a space.
struct PathAndParams {
  enum class Fault : uint8_t {
    kNone,
    kPath,    // no angle brackets, or a space or control byte inside them
    kParams,  // something after the path that is no "KEYWORD[=value]" list
  };
  Fault fault = Fault::kNone;
  std::string address;                        // lower-cased; empty for "<>"; no source route
  std::map<std::string, std::string> params;  // keywords upper-cased; "" for no value
};

// Reads the argument of MAIL or RCPT. Spaces before the path are allowed, as many clients
// send one after the colon; inside the path only a quoted local part may hold one.
PathAndParams parsePathAndParams(std::string_view text);

}  // namespace tavro::lmtp
