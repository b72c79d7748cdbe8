// One client connection of the engine: its network stream (swapped for a TLS stream by
// STARTTLS), the 4096-byte buffered reader and the 16 KiB buffered writer over it, the
// connection state, the capabilities the client enabled, and the backend session.
//
// Output: while a command runs, its responses gather in the writer and go out when the
// command has been answered, when the buffer fills, or at once where the client must see
// them before it goes on (continuation requests, the AUTHENTICATE exchange, the STARTTLS
// completion, BYE). A large literal goes to the stream as it is written. During IDLE every
// update is sent as soon as its block ends.
//
// Threads: the connection's own thread runs the command loop and every handler; during
// IDLE one more thread runs the backend's Idle and writes updates. Locks: the response lock
// (`enc_mu_`) is held while one response block is written; the state lock (`mu_`) guards the
// stream pointer and the enabled set and is taken inside the response lock, never the
// reverse, and never across I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "base/thread_annotations.h"
#include "imapproto/capset.h"
#include "imapproto/imapserver/session.h"
#include "imapproto/imapserver/thread.h"
#include "imapproto/internal/imapwire/bufio.h"
#include "imapproto/internal/imapwire/decoder.h"
#include "imapproto/internal/imapwire/encoder.h"
#include "imapproto/names.h"

namespace tavro::imapserver {

class Server;
class ResponseEncoder;
class UpdateWriter;
class TeeStream;

// Deadlines the engine sets on the connection.
inline constexpr std::chrono::seconds kCommandTimeout{30};
inline constexpr std::chrono::minutes kIdleReadTimeout{35};
inline constexpr std::chrono::minutes kLiteralReadTimeout{5};
inline constexpr std::chrono::seconds kResponseWriteTimeout{30};
inline constexpr std::chrono::minutes kLiteralWriteTimeout{5};
// The texts of the untagged BYE that ends a connection the server cut.
inline constexpr std::string_view kShutdownBye = "Server shutting down";
inline constexpr std::string_view kIdleBye = "Autologout; idle for too long";
// Limits of command input.
inline constexpr int64_t kMaxCommandSize = 51200;
inline constexpr int64_t kMaxBufferedLiteral = 4096;
// How far past kMaxCommandSize the rest of a command is read and dropped, so that a command
// line that is too long is answered BAD [TOOBIG] and the connection goes on; a longer one
// ends the connection with BYE [TOOBIG].
inline constexpr int64_t kMaxSkippedCommand = int64_t{1} << 20;
// The output buffer: one full TLS record of plain text per send.
inline constexpr size_t kWriteBufferSize = 16384;
// The APPEND message literal limit of a session without one of its own.
inline constexpr int64_t kDefaultAppendLimit = 104857600;

// A status response: type, optional code, text.
struct Status {
  imapproto::StatusResponseType type = imapproto::StatusResponseType::kOK;
  std::string code;
  std::string text;
};

class Conn {
 public:
  Conn(Server* server, std::unique_ptr<net::Stream> stream);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The current network stream (the TLS stream after STARTTLS), read under the state lock.
  // Valid while the connection lives.
  net::Stream* NetConn() const TAVRO_EXCLUDES(mu_);
  // Writes the untagged BYE with the text, then closes the network connection.
  Error Bye(std::string_view text);
  // A copy of the capabilities the client enabled.
  imapproto::CapSet EnabledCaps() const TAVRO_EXCLUDES(mu_);

  Server& server() const { return *server_; }

 private:
  friend class Server;           // starts the connection's loop
  friend class ResponseEncoder;  // owns the response lock and the buffered writer

  struct CommandSpec;
  struct Command {
    imapwire::Decoder& dec;
    std::string tag;
    std::string name;  // upper case, "UID FETCH" for the UID forms
    NumKind kind = NumKind::kSeq;
    const CommandSpec* spec = nullptr;
    bool admitted = false;  // admit has passed
  };
  using Handler = Error (Conn::*)(Command& cmd);
  // What a command needs besides its state: a condition of the connection, or one of the
  // session's optional contracts (SessionExtensions) being offered.
  enum class Offer : uint8_t {
    kNone,
    kAuth,      // TLS, or authentication allowed without it (LOGIN, AUTHENTICATE)
    kStartTLS,  // a TLS configuration, and a connection that may still start TLS
    // The session offers the contract of that name.
    kUnauthenticate,
    kNamespace,
    kMove,
    kACL,
    kMetadata,
    kQuota,
    kSetQuota,
    kThread,
  };
  // One row of the command table.
  struct CommandSpec {
    Handler handler;
    imapproto::ConnState state;  // kNone: any; kAuthenticated admits selected too
    Offer offer;
    bool writable;        // refused in a mailbox opened read-only
    bool own_completion;  // the handler writes its tagged completion itself
    bool checked() const {
      return state != imapproto::ConnState::kNone || offer != Offer::kNone || writable;
    }
  };
  static const CommandSpec* findCommand(std::string_view name);

  // Lifecycle (conn.cpp).
  void run();
  void serve();
  void closeNetConn() TAVRO_EXCLUDES(mu_);  // from another thread: wakes blocked I/O
  // From another thread: the server is closing; the connection ends after its current
  // command with "* BYE Server shutting down".
  void beginClose() TAVRO_EXCLUDES(mu_);
  // The connection's own thread: the untagged BYE that ends a connection the server cut
  // (shutdown, a passed deadline); "Server shutting down" or `text`.
  void sayBye(std::string_view text);
  bool serverClosing() const { return server_closing_.load(); }
  // Whether a read failed because its deadline passed.
  static bool timedOut(const Error& err);
  net::Stream* io() const;  // what the buffered reader and writer use
  // The stream as the connection's own thread and a holder of the response lock see it:
  // only the own thread swaps it, under both locks, so they read it without the state lock.
  net::Stream* ownStream() const TAVRO_NO_THREAD_SAFETY_ANALYSIS { return stream_.get(); }
  void setReadTimeout(std::chrono::nanoseconds span);
  void setWriteTimeout(std::chrono::nanoseconds span);
  // Whether response blocks leave their lines in the writer for flushOutput to send.
  void holdOutput(bool hold);
  // Sends what the writer holds, under the response lock and a 30-second write deadline.
  Error flushOutput();
  void joinIdle();
  void log(const std::string& line) const;

  // Dispatch (dispatch.cpp).
  std::unique_ptr<imapwire::Decoder> newDecoder();
  // The end of a command whose tag or name could not be read: a BYE [TOOBIG] first when it
  // ran past the command's budget; gives the error that ends the connection.
  Error endUnreadCommand(imapwire::Decoder& dec);
  Error readCommand(imapwire::Decoder& dec);
  // The one check of what the command table says a command needs: its state, then what it
  // needs offered (Offer), then a writable mailbox. Every handler of a checked command
  // calls it once its arguments are read through the line end (APPEND: once its message
  // literal is accepted), so that a malformed command reports its syntax in any state; a
  // handler that succeeds without it is a fault.
  Error admit(Command& cmd);
  Error checkState(imapproto::ConnState needed) const;
  Error checkOffer(Offer offer) const;
  Error poll(std::string_view name);
  Error checkBufferedLiteral(int64_t size, bool non_sync);
  Error acceptLiteral(int64_t size, bool non_sync);
  // The APPEND message literal: refused above the session's limit (or 104857600 bytes),
  // otherwise accepted as acceptLiteral says. The handler reads it under a 5-minute read
  // deadline and restores the command deadline on every way out.
  Error checkAppendLiteral(int64_t size, bool non_sync);
  bool utf8Mode() const TAVRO_EXCLUDES(mu_);
  Error handleNoop(Command& cmd);
  Error handleLogout(Command& cmd);

  // Responses (response.cpp).
  Error writeStatusResp(std::string_view tag, const Status& status);
  Error writeCapabilityStatus(std::string_view tag, imapproto::StatusResponseType type,
                              std::string_view text);
  Error writeContReq(std::string_view text);

  // Capabilities, ENABLE, ID, NAMESPACE (capability.cpp).
  std::vector<std::string> availableCaps() const;
  bool isTLS() const;
  Error handleCapability(Command& cmd);
  Error handleEnable(Command& cmd);
  // A CONDSTORE-enabling command (SELECT/EXAMINE with CONDSTORE, FETCH of MODSEQ or with
  // CHANGEDSINCE, STORE with UNCHANGEDSINCE, SEARCH with MODSEQ) switches CONDSTORE on for
  // the connection as ENABLE CONDSTORE does, when the server offers it. The first one other
  // than SELECT and EXAMINE (tell_highest) tells the selected mailbox's highest modification
  // sequence before the command runs, when a mailbox is selected; the error is that write's
  // or the read's.
  Error useCondStore(bool tell_highest = true) TAVRO_EXCLUDES(mu_);
  // In the selected state: "* OK [HIGHESTMODSEQ n]" with the backend's value (NOMODSEQ for 0).
  Error tellHighestModSeq();
  // Whether CONDSTORE is on for the connection (by ENABLE CONDSTORE or QRESYNC, or by a
  // CONDSTORE-enabling command): every FETCH response then carries MODSEQ.
  bool condStoreOn() const TAVRO_EXCLUDES(mu_);
  Error handleID(Command& cmd);
  Error handleNamespace(Command& cmd);

  // LOGIN, AUTHENTICATE, STARTTLS, UNAUTHENTICATE (auth.cpp).
  bool canAuth() const;
  bool canStartTLS() const;
  Error handleLogin(Command& cmd);
  Error handleAuthenticate(Command& cmd);
  Error handleStartTLS(Command& cmd);
  Error handleUnauthenticate(Command& cmd);
  Error authenticateExchange(Command& cmd, const std::string& mech, SASLServer& sasl,
                             std::optional<std::string> response);

  // IDLE (idle.cpp).
  Error handleIdle(Command& cmd);

  // Message commands: FETCH (cmd_fetch.cpp), SEARCH (cmd_search.cpp), SORT and THREAD
  // (cmd_sort.cpp, cmd_thread.cpp).
  Error handleFetch(Command& cmd);
  Error handleSearch(Command& cmd);
  Error handleSort(Command& cmd);
  Error handleThread(Command& cmd);

  // Mailbox commands: SELECT, EXAMINE, CLOSE, UNSELECT (cmd_select.cpp), LIST, LSUB
  // (cmd_list.cpp), CREATE, DELETE, RENAME, SUBSCRIBE, UNSUBSCRIBE (cmd_mailbox.cpp), STATUS
  // (cmd_status.cpp), APPEND (cmd_append.cpp), STORE (cmd_store.cpp), COPY, MOVE
  // (cmd_copy.cpp), EXPUNGE, UID EXPUNGE (cmd_expunge.cpp), ACL (cmd_acl.cpp), METADATA
  // (cmd_metadata.cpp), QUOTA (cmd_quota.cpp).
  Error handleSelect(Command& cmd);    // EXAMINE selects read-only
  Error handleUnselect(Command& cmd);  // CLOSE expunges first (unless read-only)
  Error handleList(Command& cmd);
  Error handleLSub(Command& cmd);
  Error handleCreate(Command& cmd);
  Error handleDelete(Command& cmd);
  Error handleRename(Command& cmd);
  Error handleSubscribe(Command& cmd);  // SUBSCRIBE and UNSUBSCRIBE
  Error handleStatus(Command& cmd);
  Error handleAppend(Command& cmd);
  Error handleStore(Command& cmd);
  Error handleCopy(Command& cmd);
  Error handleMove(Command& cmd);
  Error handleExpunge(Command& cmd);  // EXPUNGE and UID EXPUNGE
  Error handleACL(Command& cmd);      // GETACL, SETACL, DELETEACL, LISTRIGHTS, MYRIGHTS
  Error handleGetMetadata(Command& cmd);
  Error handleSetMetadata(Command& cmd);
  Error handleGetQuota(Command& cmd);
  Error handleGetQuotaRoot(Command& cmd);
  Error handleSetQuota(Command& cmd);

  Server* server_;
  mutable Mutex enc_mu_;      // the response lock
  bool in_block_ = false;     // a response block is open (guarded by enc_mu_)
  bool hold_output_ = false;  // blocks do not flush at their line ends (guarded by enc_mu_)
  mutable Mutex mu_ TAVRO_ACQUIRED_AFTER(enc_mu_);  // the state lock
  std::unique_ptr<net::Stream> stream_ TAVRO_GUARDED_BY(mu_);
  std::unique_ptr<TeeStream> tee_;  // debug copy, when the hook is set
  imapproto::CapSet enabled_ TAVRO_GUARDED_BY(mu_);
  imapwire::BufReader br_;
  imapwire::BufWriter bw_;
  imapproto::ConnState state_ = imapproto::ConnState::kNone;  // own thread only
  std::unique_ptr<Session> session_;
  SessionExtensions ext_;
  bool refused_non_sync_ = false;  // a non-synchronising literal was refused
  Thread idle_thread_;             // an IDLE that ended without DONE, not yet joined
  bool read_only_ = false;         // the selected mailbox was opened by EXAMINE
  std::atomic<bool> server_closing_{false};
  // The deadlines of this connection's reads; set when it starts.
  std::chrono::nanoseconds wait_timeout_{0}, wait_timeout_auth_{0}, command_timeout_{0},
      idle_timeout_{0};
};

// The writer of unsolicited updates handed to Poll and Idle. Each call is one response block.
class UpdateWriter {
 public:
  UpdateWriter(Conn* conn, bool allow_expunge) : conn_(conn), allow_expunge_(allow_expunge) {}
  virtual ~UpdateWriter() = default;

  // Fails with "imapserver: EXPUNGE updates are not allowed in this context" when expunges
  // are not allowed here.
  virtual Error WriteExpunge(uint32_t seq_num);
  // "* VANISHED <uids>", with the same restriction as WriteExpunge.
  virtual Error WriteVanished(const imapproto::UIDSet& uids);
  virtual Error WriteNumMessages(uint32_t n);
  // Written only to clients that have not enabled IMAP4rev2, when the server has IMAP4rev1.
  virtual Error WriteNumRecent(uint32_t n);
  virtual Error WriteMailboxFlags(const std::vector<imapproto::Flag>& flags);
  // "* <seq> FETCH (UID <uid> FLAGS (...) MODSEQ (<n>))", UID left out when 0 and MODSEQ
  // when mod_seq is 0.
  virtual Error WriteMessageFlags(uint32_t seq_num, imapproto::UID uid,
                                  const std::vector<imapproto::Flag>& flags, uint64_t mod_seq);
  bool allow_expunge() const { return allow_expunge_; }

 private:
  Conn* conn_;
  bool allow_expunge_;
};

// One response block: holds the response lock and a write deadline from creation to End.
class ResponseEncoder {
 public:
  explicit ResponseEncoder(Conn& conn);
  ~ResponseEncoder();  // ends the block when End was not called
  ResponseEncoder(const ResponseEncoder&) = delete;
  ResponseEncoder& operator=(const ResponseEncoder&) = delete;

  imapwire::Encoder& enc() { return enc_; }
  imapwire::Encoder* operator->() { return &enc_; }
  // A literal of the given size inside the response, under a 5-minute write deadline.
  std::unique_ptr<imapwire::LiteralWriter> Literal(int64_t size);
  // Drops what the block has buffered and not yet sent (a response broken off by an
  // encoding error), unless the connection's writer has already failed. Earlier responses
  // still in the buffer stay.
  void DropUnsent();
  // Sends every line of the block as it ends: the client waits for it before it goes on.
  void FlushLines() { enc_.DeferFlush = false; }
  // Ends the block; a second call is a fault.
  void End();

 private:
  // Clears the write deadline and releases the response lock: End without its check, so
  // the destructor, which runs only when End was not called, cannot throw.
  void release();

  Conn& conn_;
  std::unique_lock<Mutex> lock_;
  imapwire::Encoder enc_;
  // Where the block began in the connection's writer: its buffered and sent byte counts.
  size_t start_buffered_ = 0;
  uint64_t start_sent_ = 0;
  bool ended_ = false;
};

// ASCII case mapping of command words.
std::string asciiUpper(std::string s);
std::string asciiLower(std::string s);
// The description of the exception being handled and a trace of the calling thread's stack,
// for the log line of a fault.
std::string describeFault();
std::string stackTrace();

// Writes "<tag or *> <type> [CAPABILITY <caps>] <text>" without the line end.
void encodeCapabilityStatus(imapwire::Encoder& enc, std::string_view tag,
                            imapproto::StatusResponseType type, std::string_view text,
                            const std::vector<std::string>& caps);

}  // namespace tavro::imapserver
