/*
 * Runs the IMAP server over real loopback sockets and compares the response lines a client reads
 * with literal text. The fixture builds a server, a listener and a thread running Serve, hands out
 * connected clients, and at the end closes the server, joins the thread and checks what Serve
 * returned. Its sessions normally share one in-memory store, which counts session closes, while
 * log lines gather in a shared sink. Tests that go through several setups stop the server by hand
 * and reset it before the next Start. A few tests build a Server directly, to reach the debug
 * hook, the accept loop and the constructor's checks.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/base64.h"
#include "base/tls.h"
#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/server.h"
#include "imapproto/imapserver/testing/memory_session.h"
#include "imapproto/imapserver/testing/test_client.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::ForwardStream;
using testing::FullMemorySession;
using testing::LogSink;
using testing::MemorySession;
using testing::MemoryStore;

// A listener wrapper like the embedding program's: sets its own read deadline before every
// read and exposes the wrapped connection.
class DeadlineStream : public ForwardStream, public NetConnWrapper {
 public:
  // The base is initialised before the members, so s.get() is taken while s still holds the
  // stream; own_ then takes over ownership of the same object.
  DeadlineStream(std::unique_ptr<net::Stream> s, Duration read_timeout)
      : ForwardStream(s.get()), own_(std::move(s)), read_timeout_(read_timeout) {}
  Result<size_t> Read(char* b, size_t n) override {
    // Renewed before each read, so the timeout measures one wait for input and not the length of
    // the connection.
    s_->SetReadDeadline(Clock::now() + read_timeout_);
    return s_->Read(b, n);
  }
  // Deadlines set on the wrapper are dropped, which leaves the wrapper's own timeout as the one in
  // force on the wrapped stream.
  void SetReadDeadline(net::Deadline) override {}
  // The greeting test expects a TLS connection behind this wrapper to be offered the same
  // capabilities as a bare one, so the stream underneath has to stay reachable.
  net::Stream* NetConn() const override { return s_; }

 private:
  // Owns the stream that the base refers to by plain pointer; the two must live equally long.
  std::unique_ptr<net::Stream> own_;
  Duration read_timeout_;
};

// Generates the self-signed certificate once, at the first call, and hands the same configuration
// to each later caller. Initialisation of a function-local static is thread-safe.
std::shared_ptr<const net::TlsConfig> testTLS() {
  static auto cfg = [] {
    auto pem = net::GenerateSelfSigned("localhost");
    return *net::TlsConfig::ServerFromPem(pem->cert_pem, pem->key_pem);
  }();
  return cfg;
}

// Stays an aggregate so that tests can name just the fields they change. Designated initialisers
// must follow the declaration order, so moving a field here can break the callers.
struct ServerSetup {
  // With nullopt the server falls back to its own default, which the greeting shows as IMAP4rev1
  // alone.
  std::optional<imapproto::CapSet> caps = imapproto::CapSet{"IMAP4rev1", "IMAP4rev2"};
  // Decides whether STARTTLS can be offered. A listener with implicit TLS uses the test
  // certificate whatever this says.
  bool tls_config = true;
  // Lets a client log in over a clear connection: the greeting then carries AUTH=PLAIN in place of
  // LOGINDISABLED.
  bool insecure_auth = false;
  bool implicit_tls = false;
  std::optional<Duration> read_timeout;  // a wrapping listener's own deadline
  NewSessionFunc factory;                // default: FullMemorySession
};

// Members are replaced by each Start, so a test holds one running server at a time. Clients are
// owned by the tests, not by the fixture.
class EngineTest : public ::testing::Test {
 protected:
  // Can be called again in the same test, but only after the previous serve_ thread was joined:
  // assigning to a joinable std::thread terminates the program. Each call starts with a new store,
  // while log_ is kept unless the test replaces it.
  void Start(ServerSetup setup = {}) {
    store_ = std::make_shared<MemoryStore>();
    store_->AddUser("alice", "secret");
    Options o;
    o.Caps = setup.caps;
    o.Logger = log_;
    if (setup.tls_config) o.TLSConfig = testTLS();
    o.InsecureAuth = setup.insecure_auth;
    // The default factory captures the store pointer by value, so the sessions of this server keep
    // their store even when a later Start replaces the member.
    o.NewSession = setup.factory ? setup.factory : [store = store_](Conn&) {
      return std::tuple<std::unique_ptr<Session>, std::optional<GreetingData>, Error>(
          std::make_unique<FullMemorySession>(store), std::nullopt, Error());
    };
    server_ = std::make_unique<Server>(std::move(o));
    // Port 0 lets the system choose a free port; the real address is read back before the listener
    // is moved away.
    auto l = net::Listener::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    addr_ = (*l)->Addr();
    listener_ = NewNetListener(std::move(*l));
    // TLS is applied first and the deadline wrapper outside it, so the server is handed a
    // DeadlineStream whose wrapped stream is the TLS one.
    if (setup.implicit_tls) listener_ = NewTLSListener(std::move(listener_), testTLS());
    if (setup.read_timeout) {
      listener_ = std::make_unique<testing::WrappingListener>(
          std::move(listener_), [timeout = *setup.read_timeout](std::unique_ptr<net::Stream> s) {
            return std::unique_ptr<net::Stream>(new DeadlineStream(std::move(s), timeout));
          });
    }
    implicit_tls_ = setup.implicit_tls;
    // serve_err_ is written on this thread and read after the join, so it needs no lock.
    serve_ = std::thread([this] { serve_err_ = server_->Serve(*listener_); });
  }
  // Called by the test framework and also by hand. The check on server_ turns the framework's call
  // into a no-op once a test has reset the pointer; without that reset, serve_ would be joined
  // twice. Close has to come before the join, because it is what makes Serve return, and Wait then
  // covers the connection threads.
  void TearDown() override {
    if (!server_) return;
    (void)server_->Close();
    serve_.join();
    server_->Wait();
    EXPECT_FALSE(serve_err_) << serve_err_.Message();
  }

  // Does the TLS handshake before reading anything when the listener speaks TLS from the start.
  // With read_greeting false the first line is left for the test to read as ordinary output.
  std::unique_ptr<Client> Connect(bool read_greeting = true) {
    auto c = net::Dial("tcp", addr_, 5s);
    EXPECT_TRUE(c);
    auto client = std::make_unique<Client>(std::move(*c));
    if (implicit_tls_) client->UpgradeTLS();
    if (read_greeting) {
      // The blocking read happens outside the lock, so a slow connection does not hold up the
      // other workers.
      std::string g = client->Line();
      std::lock_guard lk(greeting_mu_);  // workers of the load test connect at once
      greeting_ = std::move(g);
    }
    return client;
  }
  // Sends LOGIN straight after the greeting, so the setup needs insecure_auth or implicit TLS;
  // over a clear connection without either, the answer would be PRIVACYREQUIRED.
  std::unique_ptr<Client> LoggedIn() {
    auto c = Connect();
    auto r = c->Cmd("l", "LOGIN alice secret");
    EXPECT_TRUE(r.back().starts_with("l OK [CAPABILITY ")) << r.back();
    return c;
  }

  // Exists before Start, which copies the pointer into the options. A test that wants an empty log
  // for each setup must therefore replace it before calling Start.
  std::shared_ptr<LogSink> log_ = std::make_shared<LogSink>();
  std::shared_ptr<MemoryStore> store_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Listener> listener_;
  std::string addr_;
  bool implicit_tls_ = false;
  std::thread serve_;
  Error serve_err_;
  // Guards greeting_ while several workers connect. The test that reads it uses one thread and
  // needs no lock.
  std::mutex greeting_mu_;
  std::string greeting_;
};

// What a logged-in FullMemorySession advertises when both IMAP revisions are enabled. It is
// compared as text, so the order counts too. STARTTLS, AUTH=PLAIN and LOGINDISABLED belong to the
// time before login and are absent.
constexpr std::string_view kPostLogin =
    "IMAP4rev2 IMAP4rev1 SASL-IR LITERAL- UNSELECT ENABLE IDLE UTF8=ACCEPT NAMESPACE UIDPLUS "
    "ESEARCH SEARCHRES LIST-EXTENDED LIST-STATUS MOVE STATUS=SIZE CHILDREN CONDSTORE QRESYNC";

// The cases vary two things. AUTH=PLAIN needs TLS or insecure_auth, and LOGINDISABLED stands in
// its place otherwise; STARTTLS needs TLS settings and a connection that is still clear. With
// IMAP4rev2 alone, SASL-IR and LITERAL- are not listed separately.
TEST_F(EngineTest, GreetingAndCapabilitiesByStateAndTLS) {
  struct Case {
    std::string name;
    ServerSetup setup;
    std::string greeting;
  } cases[] = {
      {"default caps, no TLS",
       {.caps = std::nullopt, .tls_config = false},
       "* OK [CAPABILITY IMAP4rev1 SASL-IR LITERAL- LOGINDISABLED] IMAP server ready"},
      {"plain with TLS settings",
       {},
       "* OK [CAPABILITY IMAP4rev2 IMAP4rev1 SASL-IR LITERAL- STARTTLS LOGINDISABLED] IMAP "
       "server ready"},
      {"implicit TLS",
       {.implicit_tls = true},
       "* OK [CAPABILITY IMAP4rev2 IMAP4rev1 SASL-IR LITERAL- AUTH=PLAIN] IMAP server ready"},
      {"implicit TLS behind a wrapping listener",
       {.implicit_tls = true, .read_timeout = 20s},
       "* OK [CAPABILITY IMAP4rev2 IMAP4rev1 SASL-IR LITERAL- AUTH=PLAIN] IMAP server ready"},
      {"insecure auth",
       {.caps = imapproto::CapSet{"IMAP4rev1"}, .tls_config = false, .insecure_auth = true},
       "* OK [CAPABILITY IMAP4rev1 SASL-IR LITERAL- AUTH=PLAIN] IMAP server ready"},
      {"IMAP4rev2 alone",
       {.caps = imapproto::CapSet{"IMAP4rev2"}, .tls_config = false, .insecure_auth = true},
       "* OK [CAPABILITY IMAP4rev2 AUTH=PLAIN] IMAP server ready"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.setup);
    auto client = Connect();
    EXPECT_EQ(greeting_, c.greeting);
    client->Send("a LOGOUT\r\n");
    EXPECT_EQ(client->Line(), "* BYE Logging out");
    EXPECT_EQ(client->Line(), "a OK LOGOUT completed");
    EXPECT_TRUE(client->Closed());
    // Stopping by hand checks the result of Serve for this case; the reset after it lets the next
    // Start, or the framework's own TearDown, begin from an empty fixture.
    TearDown();
    server_.reset();
  }
}

// Follows one connection through its three states, clear, encrypted and logged in, and checks in
// each which commands are offered and which are refused.
TEST_F(EngineTest, StartTLSThenLogin) {
  Start();
  auto c = Connect();
  EXPECT_EQ(c->Cmd("a", "LOGIN alice secret").back(),
            "a NO [PRIVACYREQUIRED] TLS is required to authenticate");
  EXPECT_EQ(c->Cmd("b", "STARTTLS").back(), "b OK Begin TLS negotiation now");
  // The tagged OK is the last clear line, so the client's handshake may begin only once that line
  // has been read.
  c->UpgradeTLS();
  auto caps = c->Cmd("c", "CAPABILITY");
  EXPECT_EQ(caps[0], "* CAPABILITY IMAP4rev2 IMAP4rev1 SASL-IR LITERAL- AUTH=PLAIN");
  EXPECT_EQ(c->Cmd("d", "STARTTLS").back(), "d BAD STARTTLS not available");
  EXPECT_EQ(c->Cmd("e", "LOGIN alice secret").back(),
            "e OK [CAPABILITY " + std::string(kPostLogin) + "] Logged in");
  // The list sent inside the LOGIN response and the one given on request must agree, since a
  // client may rely on either.
  EXPECT_EQ(c->Cmd("f", "CAPABILITY")[0], "* CAPABILITY " + std::string(kPostLogin));
  EXPECT_EQ(c->Cmd("g", "STARTTLS").back(), "g BAD STARTTLS not available");
}

TEST_F(EngineTest, StartTLSWithHandshakeInTheSamePacket) {
  Start();
  auto c = Connect();
  // The ClientHello follows the command line in one write: the server must hand the bytes
  // it already buffered to the TLS layer. The tagged OK arrives in clear before the
  // server's handshake reply and is read off by hand.
  class Pipelined : public ForwardStream {
   public:
    using ForwardStream::ForwardStream;
    // Takes the clear line off one byte at a time, so that no byte of the TLS reply behind it is
    // consumed. Once line_ ends in CRLF the loop is skipped and reads pass straight through. An
    // error or end of input before that goes to the TLS layer as it is.
    Result<size_t> Read(char* b, size_t n) override {
      while (!line_.ends_with("\r\n")) {
        char c;
        auto r = s_->Read(&c, 1);
        if (!r || *r == 0) return r;
        line_ += c;
      }
      return s_->Read(b, n);
    }
    // The first write of the TLS client is its ClientHello; putting the command in front of it
    // makes both leave in one piece. Later writes pass unchanged.
    Error Write(std::string_view d) override {
      if (!first_) return s_->Write(d);
      first_ = false;
      return s_->Write("t STARTTLS\r\n" + std::string(d));
    }
    // The socket belongs to c, so closing the TLS layer must not close it.
    Error Close() override { return Error(); }
    std::string line_;

   private:
    bool first_ = true;
  };
  auto owner = std::make_unique<Pipelined>(&c->stream());
  // Ownership moves into the TLS stream on the next line; this pointer keeps line_ readable and
  // stays valid as long as that stream lives.
  Pipelined* sp = owner.get();
  auto tls = net::TlsStream::Client(*net::TlsConfig::Client(), std::move(owner), "localhost");
  ASSERT_TRUE(tls);
  Client tc(std::move(*tls));
  // The client cannot send this command until it has read the server's handshake reply, and that
  // read goes through the clear line first. So line_ is complete when Send returns.
  tc.Send("c CAPABILITY\r\n");
  EXPECT_EQ(sp->line_, "t OK Begin TLS negotiation now\r\n");
  EXPECT_EQ(tc.Line(), "* CAPABILITY IMAP4rev2 IMAP4rev1 SASL-IR LITERAL- AUTH=PLAIN");
  EXPECT_EQ(tc.Line(), "c OK CAPABILITY completed");
}

// All steps run on one connection, so their order matters: the a-steps run before login, b1 logs
// in, and b2 fails because it has. Syntax errors quote the single byte where the parser stopped,
// \"e\" for the word extra and \"\\r\" at the end of a line.
TEST_F(EngineTest, DispatchAndErrorTexts) {
  Start({.insecure_auth = true});
  auto c = Connect();
  struct Step {
    std::string send;
    std::vector<std::string> want;
  } steps[] = {
      {"a1 noop", {"a1 OK NOOP completed"}},
      {"", {}},  // a bare line end gets no answer
      {"a2 NOOP extra", {"a2 BAD [CLIENTBUG] Syntax error: expected CRLF, got \"e\""}},
      {"a3 CHECK", {"a3 OK CHECK completed"}},
      {"a4 ENABLE CONDSTORE",
       {"a4 BAD [CLIENTBUG] This command is only valid in the "
        "authenticated state"}},
      {"a5 NAMESPACE",
       {"a5 BAD [CLIENTBUG] This command is only valid in the authenticated "
        "state"}},
      {"a6 UNAUTHENTICATE",
       {"a6 BAD [CLIENTBUG] This command is only valid in the "
        "authenticated state"}},
      {"a7 LOGIN alice wrong", {"a7 NO [AUTHENTICATIONFAILED] Invalid credentials"}},
      {"a8 LOGIN plain-error x", {"a8 NO [SERVERBUG] Internal server error"}},
      {"a9 LOGIN alice", {"a9 BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""}},
      {"b1 LOGIN \"alice\" {6+}\r\nsecret",
       {"b1 OK [CAPABILITY " + std::string(kPostLogin) + "] Logged in"}},
      {"b2 LOGIN alice secret",
       {"b2 BAD [CLIENTBUG] This command is only valid in the not "
        "authenticated state"}},
      {"b3 FOOBAR", {"b3 BAD Unknown command"}},
      {"b4 UID NOOP", {"b4 BAD Unknown command"}},
      {"b5 NOOP", {"b5 OK NOOP completed"}},
  };
  // A step that wants no lines reads nothing; an unexpected answer to it would turn up as the
  // first line of the next step and fail there.
  for (auto& s : steps) {
    c->Send(s.send + "\r\n");
    for (auto& w : s.want) EXPECT_EQ(c->Line(), w) << s.send;
  }
  // The client was told just that an internal error occurred; the cause goes to the log.
  EXPECT_TRUE(std::ranges::any_of(log_->lines(), [](const std::string& l) {
    return l == "handling LOGIN command: backend exploded";
  }));
}

// The same command after login gets the BAD alone and the connection goes on, as step b3 of the
// dispatch test shows.
TEST_F(EngineTest, UnknownCommandBeforeLoginEndsTheConnection) {
  Start();
  auto c = Connect();
  c->Send("x FROB\r\n");
  EXPECT_EQ(c->Line(), "x BAD Unknown command");
  EXPECT_EQ(c->Line(), "* BYE Unknown command");
  EXPECT_EQ(c->Line(), "<EOF>");
}

TEST_F(EngineTest, LineWithoutTagOrNameClosesWithoutAnswer) {
  // The first line has a tag and no command, the second has UID without the command that must
  // follow it, and the third starts with a character that cannot begin a tag.
  for (std::string line : {"tagonly\r\n", "t UID\r\n", "(bad\r\n"}) {
    Start();
    auto c = Connect();
    c->Send(line);
    EXPECT_TRUE(c->Closed()) << line;
    // Stopping the server first makes sure the connection thread has finished, and so has written
    // its log line, before the log is searched.
    TearDown();
    server_.reset();
    EXPECT_TRUE(std::ranges::any_of(log_->lines(), [](const std::string& l) {
      return l.starts_with("failed to read command: in command: imapwire: expected");
    })) << line;
  }
}

// Covers both literal forms. A client sending {n} waits for the server's permission, so a refusal
// leaves nothing to skip and the connection goes on. With {n+} the bytes are already on their way,
// and the server must skip them or hang up.
TEST_F(EngineTest, Literals) {
  Start({.insecure_auth = true});
  auto c = Connect();
  // Synchronising, refused at once without a continuation request.
  c->Send("a LOGIN alice {5000}\r\n");
  // The size is judged from the announcement alone: 5000 is over 4096, so no literal data is asked
  // for.
  EXPECT_EQ(c->Line(), "a NO [TOOBIG] Literals are limited to 4096 bytes for this command");
  // Synchronising, at the limit: the continuation request, then the bytes.
  c->Send("b LOGIN alice {4096}\r\n");
  EXPECT_EQ(c->Line(), "+ Ready for literal data");
  // The limit is inclusive. The answer about the credentials shows that all 4096 bytes were taken
  // as the password and that the command then ran normally.
  c->Send(std::string(4096, 'p') + "\r\n");
  EXPECT_EQ(c->Line(), "b NO [AUTHENTICATIONFAILED] Invalid credentials");
  // Non-synchronising and small: read silently.
  EXPECT_EQ(c->Cmd("c", "LOGIN {5+}\r\nalice {6+}\r\nsecret").back(),
            "c OK [CAPABILITY " + std::string(kPostLogin) + "] Logged in");

  // A refused non-synchronising literal: its bytes are never read as commands.
  auto d = Connect();
  // The LOGOUT line is 10 bytes long, so with 4990 fillers the payload has exactly the announced
  // 5000. Were it read as commands, the client would see a BYE.
  std::string payload = "x LOGOUT\r\n" + std::string(5000 - 10, 'z');
  d->Send("d LOGIN alice {5000+}\r\n" + payload + "\r\n");
  EXPECT_EQ(d->Line(), "d NO [TOOBIG] Literals are limited to 4096 bytes for this command");
  EXPECT_EQ(d->Line(), "<EOF>");

  // A command that fails before its non-synchronising literal: the literal's bytes are
  // skipped with the rest of the command, never read as commands.
  auto e = Connect();
  // The literal is the 11 bytes of \"x1 LOGOUT\" with its CRLF, and \" tail\" ends the command.
  // The error comes at the word extra, before the literal is reached.
  e->Send("e1 LOGIN alice extra {11+}\r\nx1 LOGOUT\r\n tail\r\n");
  EXPECT_TRUE(e->Line().starts_with("e1 BAD [CLIENTBUG] Syntax error"));
  // Getting the answer to e2 as the very next output shows that the server found the true end of
  // the failed command.
  EXPECT_EQ(e->Cmd("e2", "NOOP").back(), "e2 OK NOOP completed");
  // One too large to skip ends the connection after the answer.
  e->Send("e3 LOGIN alice extra {5000+}\r\n" + payload + "\r\n");
  EXPECT_TRUE(e->Line().starts_with("e3 BAD [CLIENTBUG] Syntax error"));
  EXPECT_EQ(e->Line(), "<EOF>");
}

// Goes through the PLAIN exchange with and without an initial response. A malformed message is
// answered BAD, while a well-formed one that is refused gets NO, so the two kinds of failure stay
// apart.
TEST_F(EngineTest, AuthenticatePlain) {
  Start({.implicit_tls = true});
  // The length is given because the text contains NUL bytes, at which a plain C string would end:
  // 1 + 5 + 1 + 6 = 13. The other messages below are counted the same way.
  std::string good = Base64Encode(std::string("\0alice\0secret", 13));
  struct Case {
    std::string name;
    std::vector<std::string> lines;  // the command, then each response line sent
    std::vector<std::string> want;
  } cases[] = {
      {"initial response",
       {"a AUTHENTICATE PLAIN " + good},
       {"a OK [CAPABILITY " + std::string(kPostLogin) + "] PLAIN authentication successful"}},
      {"lower case, no initial response",
       {"a AUTHENTICATE plain", good},
       {"+ =",
        "a OK [CAPABILITY " + std::string(kPostLogin) + "] PLAIN authentication successful"}},
      {"cancelled", {"a AUTHENTICATE PLAIN", "*"}, {"+ =", "a BAD AUTHENTICATE cancelled"}},
      // A response that is not the three NUL-separated fields is the client's error.
      {"empty response", {"a AUTHENTICATE PLAIN ="}, {"a BAD Malformed SASL response"}},
      {"four fields",
       {"a AUTHENTICATE PLAIN " + Base64Encode(std::string("\0alice\0secret\0x", 15))},
       {"a BAD Malformed SASL response"}},
      {"two fields later",
       {"a AUTHENTICATE PLAIN", Base64Encode(std::string("alice\0secret", 12))},
       {"+ =", "a BAD Malformed SASL response"}},
      {"bad base64", {"a AUTHENTICATE PLAIN abc"}, {"a BAD Malformed SASL response"}},
      {"bad base64 later",
       {"a AUTHENTICATE PLAIN", "!!!!"},
       {"+ =", "a BAD Malformed SASL response"}},
      {"other identity",
       {"a AUTHENTICATE PLAIN " + Base64Encode(std::string("bob\0alice\0secret", 16))},
       {"a NO [AUTHORIZATIONFAILED] SASL identity not supported"}},
      {"wrong password",
       {"a AUTHENTICATE PLAIN " + Base64Encode(std::string("\0alice\0nope", 11))},
       {"a NO [AUTHENTICATIONFAILED] Invalid credentials"}},
      {"unknown mechanism", {"a AUTHENTICATE CRAM-MD5"}, {"a NO SASL mechanism not supported"}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A connection for each case, because a successful one leaves its connection logged in and
    // AUTHENTICATE would then be refused.
    auto c = Connect();
    // All lines go out without waiting for the continuation, so a response line may already be
    // buffered when the server asks for it.
    for (auto& l : tc.lines) c->Send(l + "\r\n");
    for (auto& w : tc.want) EXPECT_EQ(c->Line(), w);
  }
  // Nothing the client sent (the password) reaches the log.
  for (auto& l : log_->lines()) {
    // Both passwords used above are searched for, the right one and the wrong one.
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("nope"), std::string::npos) << l;
  }
}

TEST_F(EngineTest, EnableIDNamespaceUnauthenticate) {
  // UNAUTHENTICATE is not in the fixture's default set, so the capabilities are spelled out here.
  Start({.caps = imapproto::CapSet{"IMAP4rev1", "IMAP4rev2", "UNAUTHENTICATE"},
         .insecure_auth = true});
  auto c = Connect();
  EXPECT_EQ(c->Cmd("i", "ID NIL"),
            (std::vector<std::string>{"* ID (\"name\" \"tavro\" \"version\" \"1.0\" \"x-extra\" "
                                      "\"yes\")",
                                      "i OK ID completed"}));
  // NIL is an atom, and atoms are case-insensitive.
  for (const char* nil : {"nil", "Nil"}) {
    EXPECT_EQ(c->Cmd("i2", std::string("ID ") + nil).back(), "i2 OK ID completed") << nil;
  }
  EXPECT_EQ(c->Cmd("j", "ID (\"name\" \"mutt\" \"\" \"dangling\")").back(), "j OK ID completed");
  // The word is read whole before it is compared with NIL, so the byte reported is the one after
  // FOO and not its first letter.
  EXPECT_EQ(c->Cmd("k", "ID FOO").back(),
            "k BAD [CLIENTBUG] Syntax error: expected NIL, got \"\\r\"");
  EXPECT_EQ(c->Cmd("k2", "ID (\"a\" (x))").back(),
            "k2 BAD [CLIENTBUG] Syntax error: expected string, got \"(\"");
  EXPECT_EQ(c->Cmd("k3", "ID (").back(),
            "k3 BAD [CLIENTBUG] Syntax error: expected string, got \"\\r\"");
  c->Cmd("l", "LOGIN alice secret");
  // Names are matched without regard to case. The unknown one is left out of the answer and is no
  // error.
  EXPECT_EQ(c->Cmd("e", "ENABLE condstore foo utf8=accept"),
            (std::vector<std::string>{"* ENABLED CONDSTORE UTF8=ACCEPT", "e OK ENABLE completed"}));
  EXPECT_EQ(c->Cmd("e2", "ENABLE"),
            (std::vector<std::string>{"* ENABLED", "e2 OK ENABLE completed"}));
  EXPECT_EQ(
      c->Cmd("n", "NAMESPACE"),
      (std::vector<std::string>{"* NAMESPACE ((\"\" \"/\")) NIL NIL", "n OK NAMESPACE completed"}));
  // Puts the connection back in the state before login: the list below again offers STARTTLS and
  // AUTH=PLAIN, and has lost the capabilities that came with the session's login.
  EXPECT_EQ(c->Cmd("u", "UNAUTHENTICATE").back(), "u OK UNAUTHENTICATE completed");
  EXPECT_EQ(c->Cmd("c", "CAPABILITY")[0],
            "* CAPABILITY IMAP4rev2 IMAP4rev1 SASL-IR LITERAL- STARTTLS AUTH=PLAIN");
  // The malformed ID commands above were the client's errors; they are answered and leave no entry
  // in the log.
  EXPECT_FALSE(std::ranges::any_of(
      log_->lines(), [](const std::string& l) { return l.starts_with("handling ID command"); }));
}

// Both clients are logged in to sessions on the same store, so a delivery made through one becomes
// news for the other.
TEST_F(EngineTest, IdleGetsUpdatesFromAnotherConnection) {
  Start({.insecure_auth = true});
  auto a = LoggedIn();
  auto b = LoggedIn();
  a->Send("i IDLE\r\n");
  EXPECT_EQ(a->Line(), "+ idling");
  // b delivers two messages through its own command; a hears of them before DONE.
  EXPECT_EQ(b->Cmd("d", "ID (\"x-deliver\" \"2\")").back(), "d OK ID completed");
  EXPECT_EQ(a->Line(), "* 2 EXISTS");
  a->Send("DONE\r\n");
  EXPECT_EQ(a->Line(), "i OK IDLE completed");
  // b learns of its own delivery at its next poll.
  EXPECT_EQ(b->Cmd("n", "NOOP"), (std::vector<std::string>{"* 2 EXISTS", "n OK NOOP completed"}));

  a->Send("j IDLE\r\n");
  EXPECT_EQ(a->Line(), "+ idling");
  // The word that ends IDLE is compared exactly, so lower case is an error. It ends the IDLE all
  // the same, and the next command is read normally.
  a->Send("done\r\n");
  EXPECT_EQ(a->Line(), "j BAD [CLIENTBUG] Syntax error: expected DONE to end IDLE command");
  // The idle thread has been joined before this command reaches the session.
  store_->Deliver(1);
  // Two messages from before and the one just delivered make three.
  EXPECT_EQ(a->Cmd("k", "NOOP"), (std::vector<std::string>{"* 3 EXISTS", "k OK NOOP completed"}));
  EXPECT_EQ(a->Cmd("l", "IDLE x").back(),
            "l BAD [CLIENTBUG] Syntax error: expected CRLF, got \"x\"");

  // End of input during IDLE: the session is closed once, nothing left running.
  a->Send("m IDLE\r\n");
  EXPECT_EQ(a->Line(), "+ idling");
  // Destroying the client drops the connection without DONE. The fixture's TearDown then waits for
  // the connection thread, so an IDLE that did not notice would hang the test.
  a.reset();
}

// The short deadline comes from the wrapping stream, which ignores those the server sets, so 50 ms
// of silence after the greeting are enough.
TEST_F(EngineTest, ReadTimeoutOfAWrappingListenerEndsTheConnection) {
  Start({.read_timeout = 50ms});
  auto c = Connect();
  // Nothing came within the deadline: the connection ends once, saying why.
  EXPECT_EQ(c->Line(), "* BYE Autologout; idle for too long");
  EXPECT_TRUE(c->Closed());
  TearDown();
  server_.reset();
  // An idle timeout is an ordinary end and leaves no log line. The server has been stopped above,
  // so nothing can still be added.
  EXPECT_EQ(log_->lines(), std::vector<std::string>{});
}

// The factory returns a session, optional greeting data and an error. Each case fails in one of
// these parts, or, in the last, starts the connection already authenticated.
TEST_F(EngineTest, SessionFactoryFailuresAndMissingContracts) {
  struct Case {
    std::string name;
    ServerSetup setup;
    std::vector<std::string> lines;  // what the client reads before the end
    std::string log_prefix;          // "" for no log line
  } cases[] = {
      {"BYE error",
       {.factory =
            [](Conn&) {
              // An IMAP error of type BYE is meant for the client: its text is sent as it stands
              // and nothing is logged.
              return std::tuple<std::unique_ptr<Session>, std::optional<GreetingData>, Error>(
                  nullptr, std::nullopt,
                  imapproto::NewIMAPError(imapproto::StatusResponseType::kBYE, "",
                                          "Too many connections"));
            }},
       {"* BYE Too many connections"},
       ""},
      {"plain error",
       {.factory =
            [](Conn&) {
              // An ordinary error is kept from the client, which reads a general text, and is
              // written to the log.
              return std::tuple<std::unique_ptr<Session>, std::optional<GreetingData>, Error>(
                  nullptr, std::nullopt, Error::New("database down"));
            }},
       {"* NO [SERVERBUG] Internal server error"},
       "failed to create session: database down"},
      {"IMAP4rev2 without MOVE",
       {.factory =
            [](Conn&) {
              // MemorySession lacks what IMAP4rev2 requires, and the default setup advertises that
              // revision. The mismatch surfaces as a fault before any greeting, so the client just
              // sees the connection end.
              return std::tuple<std::unique_ptr<Session>, std::optional<GreetingData>, Error>(
                  std::make_unique<MemorySession>(std::make_shared<MemoryStore>()), std::nullopt,
                  Error());
            }},
       {},
       "panic handling command: imapserver: server advertises IMAP4rev2 but session doesn't "
       "support it\n"},
      {"preauth",
       {.caps = std::nullopt,
        .tls_config = false,
        .factory =
            [](Conn&) {
              // GreetingData{true} turns the greeting into PREAUTH. The capabilities are left at
              // IMAP4rev1 here, which this smaller session can serve.
              return std::tuple<std::unique_ptr<Session>, std::optional<GreetingData>, Error>(
                  std::make_unique<MemorySession>(std::make_shared<MemoryStore>()),
                  GreetingData{true}, Error());
            }},
       {"* PREAUTH [CAPABILITY IMAP4rev1 SASL-IR LITERAL- UNSELECT ENABLE IDLE UTF8=ACCEPT] "
        "IMAP server ready"},
       ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new sink for each case makes the exact count of log lines below meaningful. Start copies
    // the pointer, so it has to be replaced first.
    log_ = std::make_shared<LogSink>();
    Start(tc.setup);
    // The greeting, or the failure sent in its place, is itself among the expected lines, so
    // Connect must not consume it.
    auto c = Connect(false);
    for (auto& l : tc.lines) EXPECT_EQ(c->Line(), l);
    // The other cases end by themselves; this one leaves a working connection that has to be told
    // to stop.
    if (tc.name == "preauth") c->Send("a LOGOUT\r\n");
    EXPECT_TRUE(c->Closed());
    TearDown();
    server_.reset();
    auto lines = log_->lines();
    if (tc.log_prefix.empty()) {
      EXPECT_TRUE(lines.empty()) << lines[0];
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // Compared by prefix, because the entry for a fault goes on with a trace after its first
      // line.
      EXPECT_TRUE(lines[0].starts_with(tc.log_prefix)) << lines[0];
    }
  }
}

// Three connections are caught in different places: inside IDLE, waiting for a first command, and
// blocked in the middle of a literal.
TEST_F(EngineTest, CloseEndsLiveConnectionsAndClosesEachSessionOnce) {
  Start({.insecure_auth = true});
  auto idle = LoggedIn();
  auto plain = Connect();
  auto append = LoggedIn();
  idle->Send("i IDLE\r\n");
  EXPECT_EQ(idle->Line(), "+ idling");
  // A client in the middle of an APPEND literal.
  append->Send("a APPEND INBOX {10}\r\n");
  EXPECT_EQ(append->Line(), "+ Ready for literal data");
  // Three of the ten announced bytes, so the server is still waiting for the rest when Close
  // comes.
  append->Send("abc");
  EXPECT_FALSE(server_->Close());
  // Each is told, in IDLE too (no completion), mid-command too (no failed completion), and
  // closed.
  EXPECT_EQ(idle->Line(), "* BYE Server shutting down");
  EXPECT_EQ(idle->Line(), "<EOF>");
  EXPECT_EQ(plain->Line(), "* BYE Server shutting down");
  EXPECT_EQ(plain->Line(), "<EOF>");
  EXPECT_EQ(append->Line(), "* BYE Server shutting down");
  EXPECT_EQ(append->Line(), "<EOF>");
  // Joined here and not through TearDown, because the counts below hold only once the connection
  // threads have ended. The reset further down keeps TearDown from joining again.
  serve_.join();
  server_->Wait();
  // One close for each connection, including the one that did not log in.
  EXPECT_EQ(store_->closes.load(), 3);
  server_.reset();
  EXPECT_TRUE(log_->lines().empty()) << log_->lines()[0];
}

// Breaks its promises on request, by user name.
class FaultySession : public FullMemorySession {
 public:
  using FullMemorySession::FullMemorySession;
  // The user name chooses the fault. Any name other than throw is logged in as alice, the one user
  // in the store, and remembered for Poll to look at.
  Error Login(const std::string& user, const std::string& password) override {
    if (user == "throw") throw FaultError(Error::New("backend invariant broken"));
    user_ = user;
    return FullMemorySession::Login("alice", password);
  }
  // Returns an error instead of throwing, which takes a different way through the server than a
  // fault does.
  Error Poll(UpdateWriter& w, bool allow_expunge) override {
    if (user_ == "pollfail") return Error::New("poll failed");
    return FullMemorySession::Poll(w, allow_expunge);
  }
  // Fails for each user, so a test meets this fault by starting IDLE.
  Error Idle(UpdateWriter&, std::stop_token) override {
    throw FaultError(Error::New("idle invariant broken"));
  }

 private:
  std::string user_;
};

TEST_F(EngineTest, FaultsEndOnlyTheirConnection) {
  // The factory reads store_ when a connection arrives; Start has assigned it by then, before it
  // began to listen.
  Start({.insecure_auth = true, .factory = [this](Conn&) {
           return std::tuple<std::unique_ptr<Session>, std::optional<GreetingData>, Error>(
               std::make_unique<FaultySession>(store_), std::nullopt, Error());
         }});
  // Opened before the faults and used after them, to show that they did not reach it.
  auto other = Connect();
  // A fault while a command runs: logged with a trace, that connection closed.
  auto c = Connect();
  c->Send("a LOGIN throw secret\r\n");
  EXPECT_TRUE(c->Closed());
  // A failing poll after a successful command: the connection ends without a completion.
  auto p = Connect();
  p->Cmd("l", "LOGIN pollfail secret");
  p->Send("n NOOP\r\n");
  EXPECT_EQ(p->Line(), "<EOF>");
  // A fault on the IDLE thread: caught there, reported after DONE.
  auto i = Connect();
  i->Cmd("l", "LOGIN alice secret");
  i->Send("i IDLE\r\n");
  EXPECT_EQ(i->Line(), "+ idling");
  i->Send("DONE\r\n");
  EXPECT_EQ(i->Line(), "i NO [SERVERBUG] Internal server error");
  // Unlike a fault in a command, one on the IDLE thread costs just that command, and the
  // connection can still be used.
  EXPECT_EQ(i->Cmd("n", "NOOP").back(), "n OK NOOP completed");
  EXPECT_EQ(other->Cmd("o", "NOOP").back(), "o OK NOOP completed");
  TearDown();
  server_.reset();
  auto lines = log_->lines();
  auto has = [&](std::string_view prefix) {
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_TRUE(has("panic handling command: backend invariant broken\n"));
  EXPECT_TRUE(has("failed to read command: poll failed"));
  EXPECT_TRUE(has("panic idling: idle invariant broken\n"));
  EXPECT_TRUE(has("handling IDLE command: imapserver: panic idling"));
  // The sessions of other, c, p and i, each closed once although two of them ended in a failure.
  EXPECT_EQ(store_->closes.load(), 4);
}

// Works without the fixture because it needs its own options. Variables that the callbacks write
// to are declared before the server, so they outlive it.
TEST(Server, DebugHookSeesBothDirections) {
  std::string wire;
  std::mutex mu;
  auto store = std::make_shared<MemoryStore>();
  size_t stack_size = 0;
  Server s(
      Options{.NewSession =
                  [store, &stack_size](Conn&) {
                    pthread_attr_t attr;
                    // The factory runs on the connection's own thread, so the attributes read here
                    // are those of a thread the server created. pthread_getattr_np is a GNU
                    // extension.
                    pthread_getattr_np(pthread_self(), &attr);
                    pthread_attr_getstacksize(&attr, &stack_size);
                    pthread_attr_destroy(&attr);
                    return std::tuple<std::unique_ptr<Session>, std::optional<GreetingData>, Error>(
                        std::make_unique<MemorySession>(store), std::nullopt, Error());
                  },
              .Logger = std::make_shared<LogSink>(),
              .DebugWriter =
                  [&](std::string_view d) {
                    // The hook is called from the server's threads, and the lock keeps the
                    // appended pieces whole.
                    std::lock_guard g(mu);
                    wire.append(d);
                  }});
  auto l = net::Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->Addr();
  auto listener = NewNetListener(std::move(*l));
  std::thread serve([&] { EXPECT_FALSE(s.Serve(*listener)); });
  {
    Client c(std::move(*net::Dial("tcp", addr)));
    c.Line();
    EXPECT_EQ(c.Cmd("a", "LOGOUT").back(), "a OK LOGOUT completed");
    EXPECT_TRUE(c.Closed());
  }
  EXPECT_FALSE(s.Close());
  serve.join();
  // With the threads joined, wire and stack_size can be read without the lock.
  s.Wait();
  // The client waits for the greeting before it sends and for the answer after it, so the two
  // directions fall into one fixed order.
  EXPECT_EQ(wire,
            "* OK [CAPABILITY IMAP4rev1 SASL-IR LITERAL- LOGINDISABLED] IMAP server ready\r\n"
            "a LOGOUT\r\n* BYE Logging out\r\na OK LOGOUT completed\r\n");
  EXPECT_EQ(store->closes.load(), 1);
  EXPECT_GE(stack_size, kThreadStackSize);  // connection threads get their own stack size
}

TEST(Server, NumKindText) {
  EXPECT_EQ(ToString(NumKind::kSeq), "seq");
  EXPECT_EQ(ToString(NumKind::kUID), "uid");
  // A value outside the enumerators is treated as a broken invariant and throws; it is not printed
  // as some default text.
  EXPECT_THROW(ToString(static_cast<NumKind>(3)), FaultError);
}

TEST(Server, ConstructionServeAfterCloseAndBackOff) {
  // A set without a known IMAP revision is refused in the constructor, before there is anything to
  // serve.
  EXPECT_THROW(Server(Options{.Caps = imapproto::CapSet{"IMAP4rev0"}}), FaultError);

  // Temporary accept failures back off 5ms, 10ms, 20ms and start again after a success.
  class FlakyListener : public Listener {
   public:
    Result<std::unique_ptr<net::Stream>> Accept() override {
      static const char* script = "TTTcTC";
      // Each call plays one letter: T fails temporarily, c yields a connection, C reports a closed
      // listener. The index stops at 5, so calls after the sixth keep reporting closed. The waits
      // are 5, 10 and 20 ms for the first three, and 5 again for the T after the success.
      char step = script[std::min<size_t>(n_++, 5)];
      if (step == 'T') return Fail(Error::Make<TemporaryError>("too many open files"));
      if (step == 'c') {
        auto l = net::Listener::Listen("tcp", "127.0.0.1:0");
        auto c = net::Dial("tcp", (*l)->Addr());
        return std::unique_ptr<net::Stream>(std::move(*c));
      }
      return Fail(Error::Make<net::ClosedError>());
    }
    Error Close() override { return Error(); }
    std::string Addr() const override { return "flaky"; }

   private:
    size_t n_ = 0;
  };
  auto log = std::make_shared<LogSink>();
  auto store = std::make_shared<MemoryStore>();
  Server s(
      Options{.NewSession =
                  [store](Conn&) {
                    return std::tuple<std::unique_ptr<Session>, std::optional<GreetingData>, Error>(
                        std::make_unique<MemorySession>(store), std::nullopt, Error());
                  },
              .Logger = log});
  FlakyListener fl;
  // A closed listener is the normal end of the loop, so Serve returns no error.
  EXPECT_FALSE(s.Serve(fl));
  std::vector<std::string> want = {"accept error (retrying in 5ms): too many open files",
                                   "accept error (retrying in 10ms): too many open files",
                                   "accept error (retrying in 20ms): too many open files",
                                   "accept error (retrying in 5ms): too many open files"};
  // The accepted connection's own thread logs too (its peer is gone, so the greeting fails)
  // at a moment of its own: only the accept loop's lines are compared.
  std::vector<std::string> lines;
  for (const auto& l : log->lines()) {
    if (l.starts_with("accept error") && lines.size() < want.size()) lines.push_back(l);
  }
  EXPECT_EQ(lines, want);

  // An error that is neither temporary nor a closed listener ends Serve at once. The text gains a
  // prefix, while the type of the cause can still be asked for.
  class FailingListener : public FlakyListener {
   public:
    Result<std::unique_ptr<net::Stream>> Accept() override {
      return Fail(Error::Make<net::SysError>("accept", EBADF));
    }
  } bad;
  Error e = s.Serve(bad);
  EXPECT_EQ(e.Message(), "accept error: accept: Bad file descriptor");
  EXPECT_TRUE(e.Is<net::SysError>());

  // Serve returning does not close the server, which is why it could be run twice above. After
  // Close, both a second Close and a new Serve report the same error.
  EXPECT_FALSE(s.Close());
  EXPECT_EQ(s.Close().Message(), "imapserver: server closed");
  EXPECT_EQ(s.Serve(fl).Message(), "imapserver: server closed");
}

// Linux lists one entry in this directory for each live thread of the process.
int threadCount() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}

// Checks that many connections are answered at once and that stopping the server leaves no thread
// behind. The count is taken before Start, so the accept thread has to be gone as well.
TEST_F(EngineTest, FiveHundredConnectionsNoopAndIdle) {
  int threads_before = threadCount();
  Start({.insecure_auth = true});
  constexpr int kConns = 500, kWorkers = 20;
  std::atomic<int> answered{0};
  std::vector<std::thread> workers;
  workers.reserve(kWorkers);
  for (int w = 0; w < kWorkers; w++) {
    // Each worker opens 500 / 20 = 25 connections and drives them alone. They are dropped without
    // LOGOUT when its function returns.
    workers.emplace_back([&] {
      std::vector<std::unique_ptr<Client>> mine;
      mine.reserve(kConns / kWorkers);
      for (int i = 0; i < kConns / kWorkers; i++) mine.push_back(LoggedIn());
      // A round puts all 25 connections into IDLE before ending the first, so up to 500 can be
      // idling at the same moment.
      for (int round = 0; round < 3; round++) {
        for (auto& c : mine) {
          if (c->Cmd("n", "NOOP").back() == "n OK NOOP completed") answered++;
          c->Send("i IDLE\r\n");
        }
        for (auto& c : mine) {
          if (c->Line() != "+ idling") continue;
          c->Send("DONE\r\n");
          if (c->Line() == "i OK IDLE completed") answered++;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  // One NOOP and one IDLE for each connection and round: 500 * 3 * 2 = 3000. A wrong answer in a
  // worker is not asserted there but lowers this total.
  EXPECT_EQ(answered.load(), kConns * 3 * 2);
  // Close ends every connection thread; Wait joins them all.
  TearDown();
  server_.reset();
  EXPECT_EQ(threadCount(), threads_before);
  EXPECT_EQ(store_->closes.load(), kConns);
}

}  // namespace
}  // namespace tavro::imapserver
