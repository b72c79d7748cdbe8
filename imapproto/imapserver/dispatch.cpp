// Reading one command, running its handler and writing its completion.
#include <optional>
#include <unordered_map>

#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/mailbox_wire.h"
#include "imapproto/imapserver/server.h"
#include "imapproto/internal/canonical.h"
#include "imapproto/internal/imapnum/numset.h"
#include "imapproto/internal/utf7/utf7.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

using imapproto::ConnState;
using imapproto::StatusResponseType;

namespace {

// The answer the backend chooses for a command's failure, when it chooses one.
std::optional<Status> backendAnswer(SessionFailure* failure, std::string_view name,
                                    const Error& err) {
  // A null extension means the session offers no say in failures; readCommand then gives its own
  // generic answer.
  if (failure == nullptr) return std::nullopt;
  Error answer = failure->CommandFailed(name, err);
  const auto* ie = answer.As<imapproto::IMAPError>();
  // An answer that is not an IMAPError has no type, code or text to send, so it counts as no
  // answer. readCommand then logs the error that the handler returned, not the one the backend
  // gave back.
  if (ie == nullptr) return std::nullopt;
  return Status{ie->type(), ie->code(), ie->text()};
}

}  // namespace

// Looks a command up by its exact name, so the caller must upper-case it first. UID forms are
// separate two-word keys: "UID FETCH" is found, while "UID NOOP" has no row and is unknown.
// Several names share one handler, which has to tell them apart by the command's name or number
// kind. A new command needs a row here before readCommand can reach it.
const Conn::CommandSpec* Conn::findCommand(std::string_view name) {
  // States: any, not authenticated, authenticated (selected too), selected. Write: refused
  // in a mailbox opened read-only. Completion: the engine's, or the handler's own.
  constexpr auto kAny = ConnState::kNone;
  constexpr auto kNotAuth = ConnState::kNotAuthenticated;
  constexpr auto kAuthed = ConnState::kAuthenticated;
  constexpr auto kSel = ConnState::kSelected;
  constexpr bool kOwn = true, kEngine = false;
  using enum Offer;
  // clang-format off
  static const std::unordered_map<std::string_view, CommandSpec> table = {
      // name            handler                       state     offer            write  completion
      {"CAPABILITY",     {&Conn::handleCapability,     kAny,     kNone,           false, kEngine}},
      {"NOOP",           {&Conn::handleNoop,           kAny,     kNone,           false, kEngine}},
      {"CHECK",          {&Conn::handleNoop,           kAny,     kNone,           false, kEngine}},
      {"LOGOUT",         {&Conn::handleLogout,         kAny,     kNone,           false, kEngine}},
      {"ID",             {&Conn::handleID,             kAny,     kNone,           false, kOwn}},
      {"STARTTLS",       {&Conn::handleStartTLS,       kAny,     kStartTLS,       false, kOwn}},
      {"LOGIN",          {&Conn::handleLogin,          kNotAuth, kAuth,           false, kOwn}},
      {"AUTHENTICATE",   {&Conn::handleAuthenticate,   kNotAuth, kAuth,           false, kOwn}},
      {"UNAUTHENTICATE", {&Conn::handleUnauthenticate, kAuthed,  kUnauthenticate, false, kEngine}},
      {"ENABLE",         {&Conn::handleEnable,         kAuthed,  kNone,           false, kEngine}},
      {"NAMESPACE",      {&Conn::handleNamespace,      kAuthed,  kNamespace,      false, kEngine}},
      {"IDLE",           {&Conn::handleIdle,           kAuthed,  kNone,           false, kEngine}},
      // Mailbox commands.
      {"SELECT",         {&Conn::handleSelect,         kAuthed,  kNone,           false, kOwn}},
      {"EXAMINE",        {&Conn::handleSelect,         kAuthed,  kNone,           false, kOwn}},
      {"CLOSE",          {&Conn::handleUnselect,       kSel,     kNone,           false, kEngine}},
      {"UNSELECT",       {&Conn::handleUnselect,       kSel,     kNone,           false, kEngine}},
      {"CREATE",         {&Conn::handleCreate,         kAuthed,  kNone,           false, kEngine}},
      {"DELETE",         {&Conn::handleDelete,         kAuthed,  kNone,           false, kEngine}},
      {"RENAME",         {&Conn::handleRename,         kAuthed,  kNone,           false, kEngine}},
      {"SUBSCRIBE",      {&Conn::handleSubscribe,      kAuthed,  kNone,           false, kEngine}},
      {"UNSUBSCRIBE",    {&Conn::handleSubscribe,      kAuthed,  kNone,           false, kEngine}},
      {"STATUS",         {&Conn::handleStatus,         kAuthed,  kNone,           false, kEngine}},
      {"LIST",           {&Conn::handleList,           kAuthed,  kNone,           false, kEngine}},
      {"LSUB",           {&Conn::handleLSub,           kAuthed,  kNone,           false, kEngine}},
      {"APPEND",         {&Conn::handleAppend,         kAuthed,  kNone,           false, kOwn}},
      {"GETACL",         {&Conn::handleACL,            kAuthed,  kACL,            false, kEngine}},
      {"SETACL",         {&Conn::handleACL,            kAuthed,  kACL,            false, kEngine}},
      {"DELETEACL",      {&Conn::handleACL,            kAuthed,  kACL,            false, kEngine}},
      {"LISTRIGHTS",     {&Conn::handleACL,            kAuthed,  kACL,            false, kEngine}},
      {"MYRIGHTS",       {&Conn::handleACL,            kAuthed,  kACL,            false, kEngine}},
      {"GETMETADATA",    {&Conn::handleGetMetadata,    kAuthed,  kMetadata,       false, kEngine}},
      {"SETMETADATA",    {&Conn::handleSetMetadata,    kAuthed,  kMetadata,       false, kEngine}},
      {"GETQUOTA",       {&Conn::handleGetQuota,       kAuthed,  kQuota,          false, kEngine}},
      {"GETQUOTAROOT",   {&Conn::handleGetQuotaRoot,   kAuthed,  kQuota,          false, kEngine}},
      {"SETQUOTA",       {&Conn::handleSetQuota,       kAuthed,  kSetQuota,       false, kEngine}},
      // Message commands.
      {"EXPUNGE",        {&Conn::handleExpunge,        kSel,     kNone,           true,  kEngine}},
      {"UID EXPUNGE",    {&Conn::handleExpunge,        kSel,     kNone,           true,  kEngine}},
      {"COPY",           {&Conn::handleCopy,           kSel,     kNone,           false, kOwn}},
      {"UID COPY",       {&Conn::handleCopy,           kSel,     kNone,           false, kOwn}},
      {"MOVE",           {&Conn::handleMove,           kSel,     kMove,           true,  kEngine}},
      {"UID MOVE",       {&Conn::handleMove,           kSel,     kMove,           true,  kEngine}},
      {"STORE",          {&Conn::handleStore,          kSel,     kNone,           true,  kEngine}},
      {"UID STORE",      {&Conn::handleStore,          kSel,     kNone,           true,  kEngine}},
      {"FETCH",          {&Conn::handleFetch,          kSel,     kNone,           false, kEngine}},
      {"UID FETCH",      {&Conn::handleFetch,          kSel,     kNone,           false, kEngine}},
      {"SEARCH",         {&Conn::handleSearch,         kSel,     kNone,           false, kEngine}},
      {"UID SEARCH",     {&Conn::handleSearch,         kSel,     kNone,           false, kEngine}},
      {"SORT",           {&Conn::handleSort,           kSel,     kNone,           false, kEngine}},
      {"UID SORT",       {&Conn::handleSort,           kSel,     kNone,           false, kEngine}},
      {"THREAD",         {&Conn::handleThread,         kSel,     kThread,         false, kEngine}},
      {"UID THREAD",     {&Conn::handleThread,         kSel,     kThread,         false, kEngine}},
  };
  // clang-format on
  auto it = table.find(name);
  // The table is static and not changed after it is built, so the pointer stays valid after this
  // call and a Command can keep it.
  return it == table.end() ? nullptr : &it->second;
}

// Tells whether quoted strings may carry raw UTF-8. A server that offers IMAP4rev2 without
// IMAP4rev1 is in this mode from the first command. If it offers both, the client has to enable
// IMAP4rev2 or UTF8=ACCEPT first, because an IMAP4rev1 client does not expect UTF-8 there.
bool Conn::utf8Mode() const {
  const auto& caps = server_->caps();
  if (caps.Has(imapproto::kCapIMAP4rev2) && !caps.Has(imapproto::kCapIMAP4rev1)) return true;
  // The lock is for enabled_, which belongs to this connection and changes during it; the server's
  // capabilities are read before it is taken.
  MutexLock g(mu_);
  return enabled_.Has(imapproto::kCapIMAP4rev2) || enabled_.Has(imapproto::kCapUTF8Accept);
}

// Builds a decoder with the command's size budget and literal policy. The UTF-8 mode is sampled
// here, so an ENABLE read through this decoder affects only decoders made after it.
std::unique_ptr<imapwire::Decoder> Conn::newDecoder() {
  auto dec = std::make_unique<imapwire::Decoder>(&br_, imapwire::ConnSide::kServer);
  dec->MaxSize = kMaxCommandSize;
  dec->QuotedUTF8 = utf8Mode();
  // The callback captures this connection, and the decoder reads from its buffer, so the decoder
  // must not outlive the Conn.
  dec->CheckBufferedLiteralFunc = [this](int64_t size, bool non_sync) {
    return checkBufferedLiteral(size, non_sync);
  };
  return dec;
}

// Policy for literals that are held in memory as arguments. A size equal to the limit passes; one
// byte more is refused with NO [TOOBIG]. For a synchronising literal the refusal takes the place
// of the continuation request, so the client still holds the bytes and the connection can go on. A
// non-synchronising one is already on its way, which is why it sets the flag that makes
// readCommand close.
Error Conn::checkBufferedLiteral(int64_t size, bool non_sync) {
  if (size > kMaxBufferedLiteral) {
    // Or-ing keeps a refusal recorded by an earlier literal of the same connection; a later
    // synchronising one must not clear it.
    refused_non_sync_ = refused_non_sync_ || non_sync;
    return imapproto::NewIMAPError(StatusResponseType::kNO, imapproto::kResponseCodeTooBig,
                                   "Literals are limited to 4096 bytes for this command");
  }
  return acceptLiteral(size, non_sync);
}

// Last step for both literal checks: it either refuses, stays silent or asks the client to send.
// The size test matters only for APPEND, since checkBufferedLiteral has already turned away
// anything above that limit. Without LITERAL+, an APPEND with {5000+} gets BAD here, while {5000}
// gets a continuation request, provided the append limit allows that size.
Error Conn::acceptLiteral(int64_t size, bool non_sync) {
  if (non_sync && size > kMaxBufferedLiteral && !server_->caps().Has(imapproto::kCapLiteralPlus)) {
    refused_non_sync_ = true;
    return imapproto::NewIMAPError(StatusResponseType::kBAD, "",
                                   "Non-synchronizing literals are limited to 4096 bytes");
  }
  // The client does not wait after a non-synchronising literal, so a continuation request would be
  // a line it did not ask for and could take for the answer to something else.
  if (non_sync) return Error();
  return writeContReq("Ready for literal data");
}

// Policy for a message literal, which may be far larger than an argument. The backend's limit,
// when it has one, replaces the default instead of being combined with it. This limit is tested
// before acceptLiteral, so a message that breaks both rules is told NO [TOOBIG] with the real
// limit, not the BAD about non-synchronising literals.
Error Conn::checkAppendLiteral(int64_t size, bool non_sync) {
  int64_t limit =
      ext_.append_limit != nullptr ? ext_.append_limit->AppendLimit() : kDefaultAppendLimit;
  if (size > limit) {
    refused_non_sync_ = refused_non_sync_ || non_sync;
    return imapproto::NewIMAPError(
        StatusResponseType::kNO, imapproto::kResponseCodeTooBig,
        fmt::format("Literals are limited to {} bytes for this command", limit));
  }
  return acceptLiteral(size, non_sync);
}

// Checks whether the command may run now, using its table row. Handlers call it after parsing
// their arguments, so a malformed line reports its syntax first. The order of the tests decides
// the answer: state comes before offer, so GETACL before login gets the state error even when the
// session has no ACL support. Read-only comes last, since it concerns a mailbox that is already
// selected.
Error Conn::admit(Command& cmd) {
  const CommandSpec& spec = *cmd.spec;
  // In the table kNone stands for any state, so it must skip checkState, which would compare it
  // with the current state and refuse.
  if (spec.state != ConnState::kNone) {
    if (Error e = checkState(spec.state)) return e;
  }
  if (Error e = checkOffer(spec.offer)) return e;
  if (spec.writable && read_only_) {
    return imapproto::NewIMAPError(StatusResponseType::kNO, imapproto::kResponseCodeCannot,
                                   "Mailbox is read-only");
  }
  // Set only once all tests have passed; readCommand relies on it to detect a handler that
  // succeeded without calling this method.
  cmd.admitted = true;
  return Error();
}

// Maps a row's offer to what the session or server must have for it. Most cases test an extension
// pointer, which is null when the session lacks that contract. Reading and setting quotas are
// separate offers, so a session can answer GETQUOTA and still refuse SETQUOTA.
Error Conn::checkOffer(Offer offer) const {
  // The refusal of a session that lacks the extension a command belongs to.
  auto lacks = [](bool offered, std::string_view text) {
    return offered ? Error() : clientBug(std::string(text));
  };
  switch (offer) {
    case Offer::kNone:
      return Error();
    case Offer::kAuth:
      if (canAuth()) return Error();
      return imapproto::NewIMAPError(StatusResponseType::kNO,
                                     imapproto::kResponseCodePrivacyRequired,
                                     "TLS is required to authenticate");
    // Two refusals with different meanings: NO when the server has no TLS configuration at all,
    // BAD when it has one but the connection cannot start TLS at this point.
    case Offer::kStartTLS:
      if (!server_->options().TLSConfig) {
        return imapproto::NewIMAPError(StatusResponseType::kNO, "", "STARTTLS not supported");
      }
      if (canStartTLS()) return Error();
      return imapproto::NewIMAPError(StatusResponseType::kBAD, "", "STARTTLS not available");
    case Offer::kUnauthenticate:
      return lacks(ext_.unauthenticate != nullptr, "UNAUTHENTICATE is not supported");
    case Offer::kNamespace:
      return lacks(ext_.ns != nullptr, "NAMESPACE is not supported");
    case Offer::kMove:
      return lacks(ext_.move != nullptr, "MOVE is not supported");
    case Offer::kACL:
      return lacks(ext_.acl != nullptr, "ACL extension is not supported");
    case Offer::kMetadata:
      return lacks(ext_.metadata != nullptr, "METADATA extension is not supported");
    case Offer::kQuota:
      return lacks(ext_.quota != nullptr, "QUOTA extension is not supported");
    case Offer::kSetQuota:
      return lacks(ext_.set_quota != nullptr, "SETQUOTA is not supported");
    case Offer::kThread:
      if (ext_.thread != nullptr) return Error();
      return imapproto::NewIMAPError(StatusResponseType::kBAD, "",
                                     "THREAD extension not supported");
  }
  // Reached only by a value without a case above, such as a newly added offer. Throwing keeps it
  // from passing as an allowed command.
  throw FaultError(Errorf("imapserver: unknown command offer {}", static_cast<int>(offer)));
}

// The states must match exactly, except that a selected session also counts as authenticated. The
// exception goes one way: FETCH in the authenticated state is refused, and so is LOGIN once logged
// in, because kNotAuthenticated has to match exactly.
Error Conn::checkState(ConnState needed) const {
  if (state_ == needed) return Error();
  if (needed == ConnState::kAuthenticated && state_ == ConnState::kSelected) return Error();
  return imapproto::NewIMAPError(
      StatusResponseType::kBAD, imapproto::kResponseCodeClientBug,
      fmt::format("This command is only valid in the {} state", imapproto::ToString(needed)));
}

// Lets the backend report mailbox changes as untagged responses before a command's OK. Outside the
// two logged-in states it does nothing, so NOOP before login and LOGOUT, which has already changed
// the state, complete without touching the session.
Error Conn::poll(std::string_view name) {
  if (state_ != ConnState::kAuthenticated && state_ != ConnState::kSelected) return Error();
  // The client refers to messages by sequence number in these three commands, and an EXPUNGE would
  // renumber them in the middle of the exchange. The comparison uses the full name, so "UID FETCH"
  // does allow expunges. The writer and the session get the same flag and must agree.
  bool allow_expunge = name != "FETCH" && name != "STORE" && name != "SEARCH";
  UpdateWriter w(this, allow_expunge);
  return session_->Poll(w, allow_expunge);
}

namespace {

constexpr std::string_view kCommandTooLong = "Command line is too long";

Status commandTooLong(StatusResponseType type) {
  return Status{type, std::string(imapproto::kResponseCodeTooBig), std::string(kCommandTooLong)};
}

}  // namespace

// Ends a command whose tag or name could not be read. Only an exceeded budget is told to the
// client, as an untagged BYE; other failures, such as a lost connection, just return the decoder's
// error.
Error Conn::endUnreadCommand(imapwire::Decoder& dec) {
  // A tag or name past the command's budget: no tag to answer with.
  if (dec.Err().Is(imapwire::ErrMaxSize())) {
    if (Error e = writeStatusResp("", commandTooLong(StatusResponseType::kBYE))) return e;
  }
  return Wrap(dec.Err(), "in command");
}

// Handles one command from its tag to its completion. A command that merely fails is answered on
// the wire and gives a successful return; an error returned from here means the connection itself
// cannot go on. The work runs in a fixed order: read the name, check access, run the handler, skip
// what is left of the line, then write one answer.
Error Conn::readCommand(imapwire::Decoder& dec) {
  // A read error left from before this command would otherwise be taken below for a failure inside
  // it, and would end the connection.
  br_.ClearReadErr();
  if (dec.CRLF()) return Error();  // a bare line end
  std::string tag, name;
  if (!dec.ExpectAtom(&tag) || !dec.ExpectSP() || !dec.ExpectAtom(&name)) {
    return endUnreadCommand(dec);
  }
  // The tag is kept as sent, since the client matches it literally. The name is folded because the
  // table keys are upper case, and the completion repeats the folded form: "a noop" is answered "a
  // OK NOOP completed".
  name = asciiUpper(std::move(name));
  NumKind kind = NumKind::kSeq;
  // Joins the prefix and the next atom into one table key, so "uid fetch" becomes "UID FETCH". The
  // handler is the same as for plain FETCH; kind tells it how to read the numbers.
  if (name == "UID") {
    std::string sub;
    if (!dec.ExpectSP() || !dec.ExpectAtom(&sub)) return endUnreadCommand(dec);
    name = "UID " + asciiUpper(std::move(sub));
    kind = NumKind::kUID;
  }

  // An IDLE that ended without DONE has had its stop signal; its thread ends before the
  // session sees another call.
  joinIdle();

  // Asked again before each command of a logged-in session, so access withdrawn in the meantime
  // stops the next command before its handler runs. The return value only says whether the BYE was
  // written; that the session is over is recorded in state_.
  if (ext_.access != nullptr &&
      (state_ == ConnState::kAuthenticated || state_ == ConnState::kSelected)) {
    if (Error e = ext_.access->CheckAccess()) {
      auto* ie = e.As<imapproto::IMAPError>();
      state_ = ConnState::kLogout;
      return writeStatusResp(
          "", Status{StatusResponseType::kBYE, "", ie ? ie->text() : "Session ended"});
    }
  }

  Command cmd{dec, tag, name, kind};
  Error err;
  bool own = false;
  bool bye = false;
  if (const CommandSpec* spec = findCommand(name)) {
    cmd.spec = spec;
    err = (this->*spec->handler)(cmd);
    own = spec->own_completion;
    // A handler that succeeds without calling admit has skipped the state, offer and read-only
    // tests, which is a programming mistake and not the client's, hence the throw. A handler that
    // failed is exempt, because it may have stopped at a syntax error before reaching admit.
    if (err.ok() && spec->checked() && !cmd.admitted) {
      throw FaultError(Errorf("imapserver: {} ran without its admission check", name));
    }
  } else {
    err = imapproto::NewIMAPError(StatusResponseType::kBAD, "", "Unknown command");
    // Before login an unknown command also ends the connection; after login it costs only a BAD.
    // The BYE waits in a flag so that the tagged BAD goes out first.
    if (state_ == ConnState::kNotAuthenticated) {
      state_ = ConnState::kLogout;
      bye = true;
    }
  }
  // The rest of the command is skipped, literals and all, so that no byte the client sent
  // as data is ever read as a command. When that cannot be done the connection ends after
  // the answer:
  // - a read failed inside the command (a deadline, a reset): the rest of the command is
  //   still on the wire, wherever the read stopped, and nothing more is read;
  // - a refused non-synchronising literal, or one too large to skip: its bytes are message
  //   content the client has already sent;
  // - a literal size that does not parse, a line past the skipping bound, a failed skip.
  // A command that ran past its budget is the client's fault: the rest of its line is
  // skipped (up to kMaxSkippedCommand more bytes) and the command answered BAD [TOOBIG].
  const bool too_long = !err.ok() && dec.Err().Is(imapwire::ErrMaxSize());
  bool skipped = false;
  if (br_.ReadErr().ok() && !refused_non_sync_ && !dec.Desynchronized()) {
    bool too_big = false;
    // The budget is raised for the skip alone, after the handler is done. A decoder that stopped
    // at kMaxCommandSize could not read another byte without it.
    dec.MaxSize = kMaxCommandSize + kMaxSkippedCommand;
    skipped = dec.DiscardCommand(kMaxBufferedLiteral, &too_big);
    if (too_big) refused_non_sync_ = true;
  }
  Error end;
  // The read error is looked at first because it is the root cause: the skip was then not tried or
  // failed because of it, and the later messages would hide that.
  if (Error read_err = br_.ReadErr(); !read_err.ok()) {
    end = Wrap(read_err, "in command");
  } else if (refused_non_sync_) {
    end = Error::New("imapserver: refused non-synchronizing literal, closing connection");
  } else if (!skipped) {
    end = Error::New("imapserver: the rest of the command cannot be skipped, closing connection");
  }

  // The server closed the connection under the command (shutdown): nothing can be answered.
  if (err.Is<net::ClosedError>()) return err;
  if (end.Is<net::ClosedError>()) return end;
  // The server stopped reading to shut down while the command was still arriving (an APPEND
  // literal): the connection ends, and the client is told why, as every other connection is,
  // not that its command failed.
  if (serverClosing() && !end.ok()) {
    sayBye(kShutdownBye);
    return Error::Make<net::ClosedError>();
  }

  Status st;
  // The handler's error is set here too, but it is only the decoder reporting the exhausted
  // budget, so it is replaced. If the rest of the line was skipped, the client gets a tagged BAD
  // and can go on; if not, it gets an untagged BYE and the connection ends.
  if (too_long) {
    if (!skipped) {
      if (Error e = writeStatusResp("", commandTooLong(StatusResponseType::kBYE))) return e;
      return end;
    }
    st = commandTooLong(StatusResponseType::kBAD);
  } else if (err) {
    // An IMAPError goes to the client as it stands. Parser errors of the decoder, number sets and
    // dates become BAD [CLIENTBUG], and unusable mailbox names become NO [CANNOT]. The backend is
    // consulted only about errors that none of these cases recognised.
    if (auto* ie = err.As<imapproto::IMAPError>()) {
      st = Status{ie->type(), ie->code(), ie->text()};
    } else if (auto* de = err.As<imapwire::DecoderExpectError>()) {
      st = Status{StatusResponseType::kBAD, std::string(imapproto::kResponseCodeClientBug),
                  "Syntax error: " + de->Message()};
    } else if (auto* bad = err.As<imapnum::BadNumSetError>()) {
      st = Status{StatusResponseType::kBAD, std::string(imapproto::kResponseCodeClientBug),
                  "Syntax error: " + bad->Message()};
    } else if (auto* date = err.As<imapproto::internal::BadDateError>()) {
      st = Status{StatusResponseType::kBAD, std::string(imapproto::kResponseCodeClientBug),
                  "Syntax error: " + date->Text()};
    } else if (err.Is(imapwire::ErrNULInMailbox())) {
      st = Status{StatusResponseType::kNO, std::string(imapproto::kResponseCodeCannot),
                  "Mailbox name contains a NUL byte and cannot be used"};
    } else if (err.Is(utf7::ErrInvalidUTF7()) || err.Is(utf7::ErrInvalidUTF8())) {
      // Well-formed, but a name no mailbox can have: refused, not a syntax error.
      st = Status{StatusResponseType::kNO, std::string(imapproto::kResponseCodeCannot),
                  err.Is(utf7::ErrInvalidUTF7())
                      ? "Mailbox name is not valid modified UTF-7 and cannot be used"
                      : "Mailbox name is not valid UTF-8 and cannot be used"};
    } else if (std::optional<Status> chosen = backendAnswer(ext_.failure, name, err)) {
      st = std::move(*chosen);
    } else {
      // The details go only to the log; the client sees a fixed text, so internal messages do not
      // leak into the protocol.
      log(fmt::format("handling {} command: {}", name, err));
      st = Status{StatusResponseType::kNO, std::string(imapproto::kResponseCodeServerBug),
                  "Internal server error"};
    }
  } else if (own) {
    // The handler has already written its tagged OK, and a second one would be a completion for no
    // command. This path also skips the poll. It is taken on success only: when such a handler
    // fails, the cases above write the answer.
    return end;
  } else {
    // Updates are untagged and have to precede the tagged OK that ends the command. If the poll
    // fails, its error is returned and no completion is written.
    if (Error e = poll(name)) return e;
    st = Status{StatusResponseType::kOK, "", name + " completed"};
  }
  // Written even when end is set, so the client learns the outcome of its command before the
  // connection closes.
  if (Error e = writeStatusResp(tag, st)) return e;
  if (bye) (void)Bye("Unknown command");
  return end;
}

// Serves NOOP and CHECK. It writes nothing itself: the updates come from the poll that readCommand
// makes after a successful return, and Refresh has to be called before that poll.
Error Conn::handleNoop(Command& cmd) {
  if (!cmd.dec.ExpectCRLF()) return cmd.dec.Err();
  const bool logged_in = state_ == ConnState::kAuthenticated || state_ == ConnState::kSelected;
  if (ext_.refresh != nullptr && logged_in) ext_.refresh->Refresh();
  return Error();
}

// The state changes before the BYE is written, so the session counts as logged out even if the
// write fails, and readCommand's poll does nothing. The tagged OK then follows the BYE, in the
// order IMAP requires.
Error Conn::handleLogout(Command& cmd) {
  if (!cmd.dec.ExpectCRLF()) return cmd.dec.Err();
  state_ = ConnState::kLogout;
  return writeStatusResp("", Status{StatusResponseType::kBYE, "", "Logging out"});
}

}  // namespace tavro::imapserver
