// LOGIN, AUTHENTICATE, STARTTLS and UNAUTHENTICATE.
#include "base/base64.h"
#include "base/tls.h"
#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/sasl.h"
#include "imapproto/imapserver/server.h"
#include "imapproto/imapserver/tee_stream.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

using imapproto::ConnState;
using imapproto::StatusResponseType;

namespace {

Error malformedResponse() {
  return imapproto::NewIMAPError(StatusResponseType::kBAD, "", "Malformed SASL response");
}

// "=" is an empty response; anything else is base64.
std::optional<std::string> decodeResponse(std::string_view text) {
  if (text == "=") return std::string();
  return Base64Decode(text);
}

}  // namespace

// The capability list uses the same test to choose between the AUTH= names and LOGINDISABLED, so
// what is advertised follows this rule.
bool Conn::canAuth() const {
  return state_ == ConnState::kNotAuthenticated && (isTLS() || server_->options().InsecureAuth);
}

bool Conn::canStartTLS() const {
  return server_->options().TLSConfig != nullptr && state_ == ConnState::kNotAuthenticated &&
         !isTLS();
}

Error Conn::handleLogin(Command& cmd) {
  auto& dec = cmd.dec;
  std::string user, password;
  if (!dec.ExpectSP() || !dec.ExpectAString(&user) || !dec.ExpectSP() ||
      !dec.ExpectAString(&password) || !dec.ExpectCRLF()) {
    return dec.Err();
  }
  if (Error e = admit(cmd)) return e;
  // The state moves on after the session accepts the credentials; a refused login leaves the
  // connection not authenticated.
  if (Error e = session_->Login(user, password)) return e;
  state_ = ConnState::kAuthenticated;
  return writeCapabilityStatus(cmd.tag, StatusResponseType::kOK, "Logged in");
}

Error Conn::handleAuthenticate(Command& cmd) {
  auto& dec = cmd.dec;
  std::string mech;
  if (!dec.ExpectSP() || !dec.ExpectAtom(&mech)) return dec.Err();
  // Mechanism names are matched in upper case, so "plain" selects PLAIN.
  mech = asciiUpper(std::move(mech));
  std::optional<std::string> initial;
  if (dec.SP()) {
    std::string text;
    if (!dec.ExpectText(&text)) return dec.Err();
    // An initial response of "=" becomes an empty string, which the SASL server can tell from
    // nullopt, the case where the client sent none.
    initial = decodeResponse(text);
    if (!initial) return malformedResponse();
  }
  if (!dec.ExpectCRLF()) return dec.Err();
  if (Error e = admit(cmd)) return e;

  std::unique_ptr<SASLServer> sasl;
  // A session with its own SASL support decides on each mechanism, PLAIN included. Without it,
  // PLAIN is the one mechanism offered, and it checks the password through the same session Login
  // as the LOGIN command.
  if (ext_.sasl != nullptr) {
    auto s = ext_.sasl->Authenticate(mech);
    if (!s) return s.error();
    sasl = std::move(*s);
  } else if (mech == "PLAIN") {
    sasl = NewPlainServer([this](const std::string& user, const std::string& password) {
      return session_->Login(user, password);
    });
  } else {
    return imapproto::NewIMAPError(StatusResponseType::kNO, "", "SASL mechanism not supported");
  }
  // A null server in a successful result breaks the session's contract, so it is thrown as a fault
  // instead of being answered as a client error.
  if (!sasl) throw FaultError(Error::New("imapserver: session gave no SASL server"));
  return authenticateExchange(cmd, mech, *sasl, std::move(initial));
}

// The whole exchange is one response block: no update can slip between its lines.
Error Conn::authenticateExchange(Command& cmd, const std::string& mech, SASLServer& sasl,
                                 std::optional<std::string> response) {
  ResponseEncoder re(*this);
  re.FlushLines();  // the client answers each challenge
  for (;;) {
    // The first round passes the initial response, or nullopt if there was none; each later round
    // passes the decoded answer to the challenge just sent.
    auto step = sasl.Next(response);
    if (!step) return step.error();
    if (step->Done) {
      // Must come before availableCaps, which reads state_: the tagged OK then lists the
      // capabilities of an authenticated connection instead of the AUTH= names.
      state_ = ConnState::kAuthenticated;
      encodeCapabilityStatus(re.enc(), cmd.tag, StatusResponseType::kOK,
                             fmt::format("{} authentication successful", mech), availableCaps());
      return re->CRLF();
    }
    std::string text;
    // A missing challenge and an empty one stay distinct: the first leaves the text empty, the
    // second is written as "=".
    if (step->Challenge) text = step->Challenge->empty() ? "=" : Base64Encode(*step->Challenge);
    re->Atom("+").SP().Text(text);
    if (Error e = re->CRLF()) return e;

    // Read through the command's decoder, so that a literal announced at the end of the line
    // is skipped with the command, never read as the next one.
    auto line = cmd.dec.ResponseLine();
    if (!line) {
      if (line.error().Is(imapwire::ErrBufferFull())) {
        return imapproto::NewIMAPError(StatusResponseType::kBAD, "", "SASL response too long");
      }
      return line.error();
    }
    const std::string& l = *line;
    // Tested before decoding, because "*" cancels the exchange and is not base64.
    if (l == "*") {
      return imapproto::NewIMAPError(StatusResponseType::kBAD, "", "AUTHENTICATE cancelled");
    }
    response = decodeResponse(l);
    if (!response) return malformedResponse();
  }
}

Error Conn::handleStartTLS(Command& cmd) {
  if (!cmd.dec.ExpectCRLF()) return cmd.dec.Err();
  if (Error e = admit(cmd)) return e;
  const auto& config = server_->options().TLSConfig;
  ResponseEncoder re(*this);
  re.FlushLines();  // sent in clear before the swap
  re->Atom(cmd.tag).SP().Atom("OK").SP().Text("Begin TLS negotiation now");
  if (Error e = re->CRLF()) return e;
  // Bytes the client sent after the command line (the start of its handshake) belong to
  // the TLS layer, never to the command reader.
  std::string buffered = br_.TakeBuffered();
  {
    // stream_ and the tee's target change together under mu_, so code that takes the lock sees
    // either the old pair or the new one.
    MutexLock g(mu_);
    auto tls = net::TlsStream::Server(config, std::move(stream_), buffered);
    // stream_ has already been moved into the TLS layer, so after a failure there is no clear-text
    // stream to go back to and the error is thrown.
    if (!tls) throw FaultError(Wrap(tls.error(), "imapserver: STARTTLS"));
    stream_ = std::move(*tls);
    // The tee holds a plain pointer to the stream, so it has to follow the swap.
    if (tee_) tee_->SetTarget(stream_.get());
  }
  // The buffered reader and writer are pointed at the new stream after the swap; until then they
  // still refer to the old transport.
  br_.Reset(io());
  bw_.Reset(io());
  return Error();
}

Error Conn::handleUnauthenticate(Command& cmd) {
  if (!cmd.dec.ExpectCRLF()) return cmd.dec.Err();
  if (Error e = admit(cmd)) return e;
  // The session goes first: if it refuses, the login and the enabled extensions both stay as they
  // are. On success enabled_ is emptied, so the next user does not inherit what this one turned
  // on.
  if (Error e = ext_.unauthenticate->Unauthenticate()) return e;
  state_ = ConnState::kNotAuthenticated;
  MutexLock g(mu_);
  enabled_ = imapproto::CapSet();
  return Error();
}

}  // namespace tavro::imapserver
