// Reading one command, running its handler and writing its completion.
#include <unordered_map>

#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/server.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

using imapproto::ConnState;
using imapproto::StatusResponseType;

const Conn::CommandSpec* Conn::findCommand(std::string_view name) {
  static const std::unordered_map<std::string_view, CommandSpec> table = {
      {"CAPABILITY", {&Conn::handleCapability, false}},
      {"NOOP", {&Conn::handleNoop, false}},
      {"CHECK", {&Conn::handleNoop, false}},
      {"LOGOUT", {&Conn::handleLogout, false}},
      {"ID", {&Conn::handleID, true}},
      {"STARTTLS", {&Conn::handleStartTLS, true}},
      {"LOGIN", {&Conn::handleLogin, true}},
      {"AUTHENTICATE", {&Conn::handleAuthenticate, true}},
      {"UNAUTHENTICATE", {&Conn::handleUnauthenticate, false}},
      {"ENABLE", {&Conn::handleEnable, false}},
      {"NAMESPACE", {&Conn::handleNamespace, false}},
      {"IDLE", {&Conn::handleIdle, false}},
      // Mailbox commands.
      {"SELECT", {&Conn::handleSelect, true}},
      {"EXAMINE", {&Conn::handleSelect, true}},
      {"CLOSE", {&Conn::handleUnselect, false}},
      {"UNSELECT", {&Conn::handleUnselect, false}},
      {"CREATE", {&Conn::handleCreate, false}},
      {"DELETE", {&Conn::handleDelete, false}},
      {"RENAME", {&Conn::handleRename, false}},
      {"SUBSCRIBE", {&Conn::handleSubscribe, false}},
      {"UNSUBSCRIBE", {&Conn::handleSubscribe, false}},
      {"STATUS", {&Conn::handleStatus, false}},
      {"LIST", {&Conn::handleList, false}},
      {"LSUB", {&Conn::handleLSub, false}},
      {"EXPUNGE", {&Conn::handleExpunge, false}},
      {"UID EXPUNGE", {&Conn::handleExpunge, false}},
      {"COPY", {&Conn::handleCopy, true}},
      {"UID COPY", {&Conn::handleCopy, true}},
      {"MOVE", {&Conn::handleMove, false}},
      {"UID MOVE", {&Conn::handleMove, false}},
      {"APPEND", {&Conn::handleAppend, true}},
      {"STORE", {&Conn::handleStore, false}},
      {"UID STORE", {&Conn::handleStore, false}},
      {"GETACL", {&Conn::handleACL, false}},
      {"SETACL", {&Conn::handleACL, false}},
      {"DELETEACL", {&Conn::handleACL, false}},
      {"LISTRIGHTS", {&Conn::handleACL, false}},
      {"MYRIGHTS", {&Conn::handleACL, false}},
      {"GETMETADATA", {&Conn::handleGetMetadata, false}},
      {"SETMETADATA", {&Conn::handleSetMetadata, false}},
      {"GETQUOTA", {&Conn::handleGetQuota, false}},
      {"GETQUOTAROOT", {&Conn::handleGetQuotaRoot, false}},
      {"SETQUOTA", {&Conn::handleSetQuota, false}},
      {"FETCH", {&Conn::handleFetch, false}},
      {"UID FETCH", {&Conn::handleFetch, false}},
      {"SEARCH", {&Conn::handleSearch, false}},
      {"UID SEARCH", {&Conn::handleSearch, false}},
      {"SORT", {&Conn::handleSort, false}},
      {"UID SORT", {&Conn::handleSort, false}},
      {"THREAD", {&Conn::handleThread, false}},
      {"UID THREAD", {&Conn::handleThread, false}},
  };
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

bool Conn::utf8Mode() const {
  const auto& caps = server_->caps();
  if (caps.Has(imapproto::kCapIMAP4rev2) && !caps.Has(imapproto::kCapIMAP4rev1)) return true;
  std::lock_guard g(mu_);
  return enabled_.Has(imapproto::kCapIMAP4rev2) || enabled_.Has(imapproto::kCapUTF8Accept);
}

std::unique_ptr<imapwire::Decoder> Conn::newDecoder() {
  auto dec = std::make_unique<imapwire::Decoder>(&br_, imapwire::ConnSide::kServer);
  dec->MaxSize = kMaxCommandSize;
  dec->QuotedUTF8 = utf8Mode();
  dec->CheckBufferedLiteralFunc = [this](int64_t size, bool non_sync) {
    return checkBufferedLiteral(size, non_sync);
  };
  return dec;
}

Error Conn::checkBufferedLiteral(int64_t size, bool non_sync) {
  if (size > kMaxBufferedLiteral) {
    refused_non_sync_ = refused_non_sync_ || non_sync;
    return imapproto::NewIMAPError(StatusResponseType::kNO, imapproto::kResponseCodeTooBig,
                                   "Literals are limited to 4096 bytes for this command");
  }
  return acceptLiteral(size, non_sync);
}

Error Conn::acceptLiteral(int64_t size, bool non_sync) {
  if (non_sync && size > kMaxBufferedLiteral && !server_->caps().Has(imapproto::kCapLiteralPlus)) {
    refused_non_sync_ = true;
    return imapproto::NewIMAPError(StatusResponseType::kBAD, "",
                                   "Non-synchronizing literals are limited to 4096 bytes");
  }
  if (non_sync) return Error();
  return writeContReq("Ready for literal data");
}

Error Conn::checkAppendLiteral(int64_t size, bool non_sync) {
  int64_t limit = ext_.append_limit != nullptr ? ext_.append_limit->AppendLimit()
                                                : kDefaultAppendLimit;
  if (size > limit) {
    refused_non_sync_ = refused_non_sync_ || non_sync;
    return imapproto::NewIMAPError(
        StatusResponseType::kNO, imapproto::kResponseCodeTooBig,
        fmt::format("Literals are limited to {} bytes for this command", limit));
  }
  return acceptLiteral(size, non_sync);
}

Error Conn::checkState(ConnState needed) const {
  if (state_ == needed) return Error();
  if (needed == ConnState::kAuthenticated && state_ == ConnState::kSelected) return Error();
  return imapproto::NewIMAPError(
      StatusResponseType::kBAD, imapproto::kResponseCodeClientBug,
      fmt::format("This command is only valid in the {} state", imapproto::ToString(needed)));
}

Error Conn::poll(std::string_view name) {
  if (state_ != ConnState::kAuthenticated && state_ != ConnState::kSelected) return Error();
  bool allow_expunge = name != "FETCH" && name != "STORE" && name != "SEARCH";
  UpdateWriter w(this, allow_expunge);
  return session_->Poll(w, allow_expunge);
}

Error Conn::readCommand(imapwire::Decoder& dec) {
  br_.ClearReadErr();
  if (dec.CRLF()) return Error();  // a bare line end
  std::string tag, name;
  if (!dec.ExpectAtom(&tag) || !dec.ExpectSP() || !dec.ExpectAtom(&name)) {
    return Wrap(dec.Err(), "in command");
  }
  name = asciiUpper(std::move(name));
  NumKind kind = NumKind::kSeq;
  if (name == "UID") {
    std::string sub;
    if (!dec.ExpectSP() || !dec.ExpectAtom(&sub)) return Wrap(dec.Err(), "in command");
    name = "UID " + asciiUpper(std::move(sub));
    kind = NumKind::kUID;
  }

  // An IDLE that ended without DONE has had its stop signal; its thread ends before the
  // session sees another call.
  joinIdle();

  Command cmd{dec, tag, name, kind};
  Error err;
  bool own = false;
  bool bye = false;
  if (const CommandSpec* spec = findCommand(name)) {
    err = (this->*spec->handler)(cmd);
    own = spec->own_completion;
  } else {
    err = imapproto::NewIMAPError(StatusResponseType::kBAD, "", "Unknown command");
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
  // - a literal size that does not parse, a line past the command budget, a failed skip.
  bool skipped = false;
  if (br_.ReadErr().ok() && !refused_non_sync_ && !dec.Desynchronized()) {
    bool too_big = false;
    skipped = dec.DiscardCommand(kMaxBufferedLiteral, &too_big);
    if (too_big) refused_non_sync_ = true;
  }
  Error end;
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

  Status st;
  if (err) {
    if (auto* ie = err.As<imapproto::IMAPError>()) {
      st = Status{ie->type(), ie->code(), ie->text()};
    } else if (auto* de = err.As<imapwire::DecoderExpectError>()) {
      st = Status{StatusResponseType::kBAD, std::string(imapproto::kResponseCodeClientBug),
                  "Syntax error: " + de->Message()};
    } else {
      log(fmt::format("handling {} command: {}", name, err));
      st = Status{StatusResponseType::kNO, std::string(imapproto::kResponseCodeServerBug),
                  "Internal server error"};
    }
  } else if (own) {
    return end;
  } else {
    if (Error e = poll(name)) return e;
    st = Status{StatusResponseType::kOK, "", name + " completed"};
  }
  if (Error e = writeStatusResp(tag, st)) return e;
  if (bye) (void)Bye("Unknown command");
  return end;
}

Error Conn::handleNoop(Command& cmd) {
  if (!cmd.dec.ExpectCRLF()) return cmd.dec.Err();
  return Error();
}

Error Conn::handleLogout(Command& cmd) {
  if (!cmd.dec.ExpectCRLF()) return cmd.dec.Err();
  state_ = ConnState::kLogout;
  return writeStatusResp("", Status{StatusResponseType::kBYE, "", "Logging out"});
}

}  // namespace tavro::imapserver
