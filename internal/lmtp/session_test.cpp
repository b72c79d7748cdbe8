/*
 * Talks LMTP to a server started by the fixture and checks three things: the reply text, what the
 * delivery double recorded, and what was logged. A test fills in a Config, starts the server,
 * connects a client and reads replies strictly in order, so one missing or extra reply shows up as
 * a mismatch further down. Connect leaves a client that has yet to say LHLO, while ConnectReady
 * and OpenData bring it to where a transaction or a body can begin. The cases run from LHLO and
 * command order, through NUL bytes and body framing, to size limits and clients that vanish inside
 * DATA.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "internal/lmtp/lmtp_testing.h"

namespace tavro::lmtp::testing {
namespace {

using SessionTest = LmtpTest;

// The keyword list depends on the server's settings, so each case gets a server of its own. One
// certificate is made up front and shared by the cases that offer TLS.
TEST_F(SessionTest, LhloReplyFollowsSettings) {
  auto tls = net::GenerateSelfSigned("localhost");
  ASSERT_TRUE(tls);
  auto tls_config = net::TlsConfig::ServerFromPem(tls->cert_pem, tls->key_pem);
  ASSERT_TRUE(tls_config);
  struct Case {
    const char* name;
    int64_t max_size;
    bool with_tls, with_auth, require_tls;
    std::string tail;
  };
  // The last line of a reply has a space after the code and the earlier ones a hyphen, so the line
  // that closes the list changes with the settings. A size limit of 0 means no limit and drops the
  // SIZE line, which leaves 8BITMIME last in the second case. With require_tls, AUTH stays hidden
  // on the plain connection although an authenticator is set.
  const Case cases[] = {
      {"plain", 1000, false, false, false, "250-8BITMIME\n250 SIZE 1000"},
      {"no size limit", 0, false, false, false, "250 8BITMIME"},
      {"tls and auth", 1000, true, true, false,
       "250-8BITMIME\n250-SIZE 1000\n250-STARTTLS\n250 AUTH PLAIN LOGIN"},
      {"auth waits for tls", 1000, true, true, true, "250-8BITMIME\n250-SIZE 1000\n250 STARTTLS"},
      {"auth only", 0, false, true, false, "250-8BITMIME\n250 AUTH PLAIN LOGIN"},
  };
  for (const auto& c : cases) {
    Config config;
    config.max_message_size = c.max_size;
    if (c.with_tls) config.tls_config = *tls_config;
    if (c.with_auth) config.authenticator = std::make_shared<FixedAuthenticator>();
    config.require_tls = c.require_tls;
    Start(config);
    auto client = Connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(
        client->Cmd("LHLO client.example"),
        "250-mx.test Hello client.example\n250-PIPELINING\n250-ENHANCEDSTATUSCODES\n" + c.tail)
        << c.name;
    client->Close();
    // The fixture holds one server at a time; this one goes before the next case starts its own
    // with other settings.
    server_.reset();
  }
}

// The limits are tiny so that a few short commands reach them: 100 bytes for SIZE and 2 recipients
// for RCPT.
TEST_F(SessionTest, CommandRepliesByState) {
  Config config;
  config.max_message_size = 100;
  config.max_recipients = 2;
  Start(config);
  struct Dialogue {
    const char* name;
    std::vector<Step> steps;
  };
  // Refused RCPTs do not count toward the limit of 2, and a second MAIL keeps the recipients
  // accepted before it: Alice before it and Alice after it make 2, so Bob gets 452. An unknown
  // user then gets 452 too, not 550, so the limit is checked before the lookup. An LHLO without an
  // argument is answered but does not count as a greeting, hence the second 503. SIZE=101 is over
  // the limit of 100 and opens no transaction, while +100 just fits; the 20-digit value does not
  // fit in 64 bits and is a syntax error.
  const Dialogue dialogues[] = {
      {"fixed replies",
       {{"NOOP", "250 OK"},
        {"noop extra words", "250 OK"},
        {"VRFY alice", "252 Cannot verify user"},
        {"RSET", "250 OK"},
        {"EHLO client", "500 Unknown command"},
        {"HELO client", "500 Unknown command"},
        {"", "500 Unknown command"},
        {"XYZZY", "500 Unknown command"}}},
      {"order before LHLO",
       {{"MAIL FROM:<a@b>", "503 Say LHLO first"},
        {"RCPT TO:<alice@example.com>", "503 Need MAIL command first"},
        {"DATA", "503 Need RCPT command first"},
        {"LHLO",
         "250-mx.test Hello \n250-PIPELINING\n250-ENHANCEDSTATUSCODES\n250-8BITMIME\n"
         "250 SIZE 100"},
        {"MAIL FROM:<a@b>", "503 Say LHLO first"}}},
      {"transaction",
       {{"lhlo client",
         "250-mx.test Hello client\n250-PIPELINING\n250-ENHANCEDSTATUSCODES\n"
         "250-8BITMIME\n250 SIZE 100"},
        {"MAIL FROM:<Sender@Example.ORG> BODY=8BITMIME", "250 2.1.0 OK"},
        {"DATA", "503 Need RCPT command first"},
        {"RCPT TO:<nobody@example.com>", "550 5.1.1 User not found"},
        {"RCPT TO:<dberror@example.com>", "451 4.3.0 Temporary lookup failure, try again later"},
        {"RCPT TO:<>", "550 5.1.1 User not found"},
        {"rcpt to: <Alice@Example.com>", "250 2.1.5 OK"},
        {"MAIL FROM:<other@example.org>", "250 2.1.0 OK"},
        {"RCPT TO:<alice@example.com>", "250 2.1.5 OK"},
        {"RCPT TO:<bob@example.com>", "452 Too many recipients"},
        {"RCPT TO:<nobody@example.com>", "452 Too many recipients"},
        {"RSET", "250 OK"},
        {"RCPT TO:<alice@example.com>", "503 Need MAIL command first"},
        {"DATA", "503 Need RCPT command first"}}},
      {"SIZE parameter",
       {{"LHLO c",
         "250-mx.test Hello c\n250-PIPELINING\n250-ENHANCEDSTATUSCODES\n"
         "250-8BITMIME\n250 SIZE 100"},
        {"MAIL FROM:<a@b> SIZE=abc", "501 5.5.4 Invalid SIZE parameter"},
        {"MAIL FROM:<a@b> SIZE=", "501 5.5.4 Invalid SIZE parameter"},
        {"MAIL FROM:<a@b> SIZE=99999999999999999999", "501 5.5.4 Invalid SIZE parameter"},
        {"MAIL FROM:<a@b> SIZE=101", "552 Message too large"},
        {"RCPT TO:<alice@example.com>", "503 Need MAIL command first"},
        {"MAIL FROM:<a@b> SIZE=+100", "250 2.1.0 OK"},
        {"MAIL FROM:<a@b> SIZE=-5", "250 2.1.0 OK"}}},
      // Each malformed form is refused with its code and leaves the transaction as it was;
      // the null reverse path and the parameters LHLO advertises keep working.
      {"malformed paths and parameters",
       {{"LHLO c",
         "250-mx.test Hello c\n250-PIPELINING\n250-ENHANCEDSTATUSCODES\n"
         "250-8BITMIME\n250 SIZE 100"},
        {"MAIL FROM:a@b", "501 5.1.7 Bad sender address syntax"},
        {"MAIL FROM:< a@b >", "501 5.1.7 Bad sender address syntax"},
        {"MAIL <a@b>", "501 5.5.2 Syntax: MAIL FROM:<address>"},
        {"MAIL FROM:<a@b> junk", "555 5.5.4 Unsupported parameter JUNK"},
        {"MAIL FROM:<a@b> AUTH=<>", "555 5.5.4 Unsupported parameter AUTH"},
        {"MAIL FROM:<a@b>SIZE=5", "501 5.5.4 Syntax error in parameters"},
        {"MAIL FROM:<a@b> BODY=BINARYMIME", "501 5.5.4 Invalid BODY parameter"},
        {"RCPT TO:<alice@example.com>", "503 Need MAIL command first"},
        {"MAIL FROM:<> SIZE=10 BODY=7bit", "250 2.1.0 OK"},
        {"RCPT TO:<alice@example.com> junk", "555 5.5.4 Unsupported parameter JUNK"},
        {"RCPT TO:<alice@example.com> NOTIFY=NEVER", "555 5.5.4 Unsupported parameter NOTIFY"},
        {"RCPT TO:alice@example.com", "501 5.1.3 Bad recipient address syntax"},
        {"RCPT TO:< alice@example.com >", "501 5.1.3 Bad recipient address syntax"},
        {"RCPT TO:<alice@example.com", "501 5.1.3 Bad recipient address syntax"},
        {"RCPT <alice@example.com>", "501 5.5.2 Syntax: RCPT TO:<address>"},
        {"DATA", "503 Need RCPT command first"},
        {"MAIL FROM:<a@b> BODY=8BITMIME", "250 2.1.0 OK"},
        {"RCPT TO:<@relay.test:Alice@example.com>", "250 2.1.5 OK"}}},
  };
  // The dialogues share the server but each has its own connection, so no greeting or open
  // transaction carries over from one to the next.
  for (const auto& d : dialogues) {
    SCOPED_TRACE(d.name);
    auto client = Connect();
    ASSERT_TRUE(client);
    RunDialogue(*client, d.steps);
    EXPECT_EQ(client->Cmd("QUIT"), "221 Bye");
    EXPECT_EQ(client->Reply(), "<EOF>");
  }
  // No dialogue gets a 354 from DATA, so a delivery here would mean that a refused command had
  // taken effect.
  EXPECT_TRUE(delivery_->delivered().empty());
}

// A NUL would cut a value short on its way to the database (bob\0x@... looked up as bob):
// every command line and AUTH value holding one is refused, and nothing reaches the service.
TEST_F(SessionTest, NulBytesAreRefusedWhereTheyEnter) {
  using namespace std::string_literals;
  Config config;
  // The test keeps its own pointer to the authenticator so that it can read the call count once
  // the dialogue is over.
  auto auth = std::make_shared<FixedAuthenticator>();
  config.authenticator = auth;
  Start(config);
  auto client = ConnectReady();
  ASSERT_TRUE(client);
  const std::string refused = "501 5.5.2 NUL byte not allowed";
  // The s suffix gives strings that know their length; as plain literals they would be cut at the
  // NUL and the test would send something harmless. The 503 replies show that a refused MAIL
  // opened no transaction and that the refused RCPTs added no recipient. A refused AUTH value also
  // ends its exchange, so AUTH LOGIN has to be sent again before the next value.
  RunDialogue(*client, {{"MAIL FROM:<a\0b@x>"s, refused},
                        {"RCPT TO:<alice@example.com>", "503 Need MAIL command first"},
                        {"MAIL FROM:<a@b>", "250 2.1.0 OK"},
                        {"RCPT TO:<alice\0x@example.com>"s, refused},
                        {"RCPT TO:<alice@example.com\0x>"s, refused},
                        {"RCPT TO:<alice@example.com>\0"s, refused},
                        {"DATA", "503 Need RCPT command first"},
                        {"LHLO a\0b"s, refused},
                        {"AUTH LOGIN", "334 VXNlcm5hbWU6"},
                        {Base64("alice\0x"s), refused},
                        {"AUTH LOGIN", "334 VXNlcm5hbWU6"},
                        {Base64("alice"), "334 UGFzc3dvcmQ6"},
                        {Base64("s3cret-pass\0x"s), refused}});
  // The name and the password are both refused after decoding but before the authenticator is
  // asked, so it is never called.
  EXPECT_EQ(auth->calls.load(), 0);
  EXPECT_TRUE(delivery_->delivered().empty());
}

TEST_F(SessionTest, PipelinedTransactionGetsOneReplyPerRecipient) {
  // Bob's delivery is set to fail with a reply of its own. The error beside it is meant for the
  // log: the client sees only the 452 text.
  delivery_->failures["bob@example.com"] = {"", 452, "4.3.0 Storage error",
                                            Error::New("disk full")};
  Start(Config{});
  auto client = Connect();
  ASSERT_TRUE(client);
  // The whole dialogue goes out in one write, so the server has to split commands from body
  // itself. The NOOP behind the end line shows that bytes already read past the body are still
  // taken as commands.
  client->Send(
      "LHLO relay.example\r\nMAIL FROM:<>\r\nRCPT TO:<alice@example.com>\r\n"
      "RCPT TO:<bob@example.com>\r\nRCPT TO:<alice@example.com>\r\nDATA\r\n"
      "Subject: hi\r\n\r\n..dots\r\n.x\r\nbare\n\r\n.\r\nNOOP\r\n");
  EXPECT_TRUE(client->Reply().starts_with("250-mx.test Hello relay.example\n"));
  EXPECT_EQ(client->Reply(), "250 2.1.0 OK");
  EXPECT_EQ(client->Reply(), "250 2.1.5 OK");
  EXPECT_EQ(client->Reply(), "250 2.1.5 OK");
  EXPECT_EQ(client->Reply(), "250 2.1.5 OK");
  EXPECT_EQ(client->Reply(), "354 Start mail input; end with <CRLF>.<CRLF>");
  // One reply per RCPT answered 250, the repeated address's too.
  EXPECT_EQ(client->Reply(), "250 2.0.0 OK: delivered to alice@example.com");
  EXPECT_EQ(client->Reply(), "452 4.3.0 Storage error");
  EXPECT_EQ(client->Reply(), "250 2.0.0 OK: delivered to alice@example.com");
  EXPECT_EQ(client->Reply(), "250 OK");
  // The transaction is over.
  EXPECT_EQ(client->Cmd("DATA"), "503 Need RCPT command first");

  // The address given twice gets one copy.
  auto got = delivery_->delivered();
  ASSERT_EQ(got.size(), 2u);
  // The body as stored: "..dots" and ".x" each lose their first dot, the bare LF stays as it was
  // sent, and the end line is not part of it.
  const std::string body = "Subject: hi\r\n\r\n.dots\r\nx\r\nbare\n\r\n";
  const char* order[] = {"alice@example.com", "bob@example.com"};
  // Copies come in the order in which the addresses were first accepted. Bob's is recorded too, as
  // the double notes the attempt even though it answers with a failure.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].to, order[i]);
    EXPECT_EQ(got[i].from, "");
    EXPECT_EQ(got[i].data, body);
    EXPECT_EQ(got[i].client_name, "relay.example");
    EXPECT_TRUE(got[i].remote_addr.starts_with("127.0.0.1:")) << got[i].remote_addr;
  }
  EXPECT_TRUE(log_.Contains("msg=\"Delivery failed\""));
  EXPECT_TRUE(log_.Contains("error=\"disk full\""));
}

TEST_F(SessionTest, BodyEndsAndUnstuffs) {
  struct Case {
    std::string sent, stored;
  };
  // The start of the body counts as the start of a line, so a first line "." gives an empty
  // message. A line that begins with a dot but holds more loses that one dot: ". " is stored as "
  // ", and ".\r" before its CRLF as "\r".
  const Case cases[] = {
      {".\r\n", ""},
      {"..\r\n.\r\n", ".\r\n"},
      {"...\r\n.\r\n", "..\r\n"},
      {". \r\n.\r\n", " \r\n"},
      {".\r\r\n.\r\n", "\r\r\n"},
      // Only CRLF "." CRLF ends the body: a lone dot next to a bare LF is data, kept whole.
      {"a\r\n.\n\r\n.\r\n", "a\r\n.\n\r\n"},
      {"line\nnext\n.\n\r\n.\r\n", "line\nnext\n.\n\r\n"},
      {"a\n.\r\nb\r\n.\r\n", "a\n.\r\nb\r\n"},
      {"a\r.\r\n.\r\n", "a\r.\r\n"},
      // A dot is stuffing only at the start of a line after CRLF, never after a bare LF.
      {"x\n.b\r\n.\r\n", "x\n.b\r\n"},
      {"x\n..\r\n.\r\n", "x\n..\r\n"},
      {"x\r\n.b\n.c\r\n.\r\n", "x\r\nb\n.c\r\n"},
  };
  Start(Config{});
  auto client = ConnectReady();
  ASSERT_TRUE(client);
  // The bodies run one after another in a single session, which reuses its body buffer, so bytes
  // left over from one case would show in the next one's stored text.
  for (const auto& c : cases) {
    OpenData(*client);
    client->Send(c.sent);
    EXPECT_EQ(client->Reply(), "250 2.0.0 OK: delivered to alice@example.com") << c.sent;
  }
  auto got = delivery_->delivered();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, cases[i].stored) << i;
}

// A body that holds a bare-LF dot and commands behind it stays one message for the one
// recipient: nothing after DATA runs as a command, whoever it names.
TEST_F(SessionTest, BareLineEndsNeverEndTheBody) {
  // Carol has to be a known user: were she not, a RCPT for her that did run would be refused, and
  // the missing delivery would prove nothing.
  delivery_->users.insert("carol@other.test");
  // The three bodies cover the near misses of the end line: LF dot LF, CRLF dot LF, and LF dot
  // CRLF.
  const std::string smuggled[] = {
      "Subject: outer\r\n\r\nline\n.\nMAIL FROM:<evil@ext.test>\nRCPT TO:<carol@other.test>\n"
      "DATA\nSubject: SMUGGLED\n\nsmuggled body\n.\n",
      "Subject: outer\r\n\r\nline\r\n.\nRSET\r\nMAIL FROM:<evil@ext.test>\r\n"
      "RCPT TO:<carol@other.test>\r\nDATA\r\nSubject: SMUGGLED\r\n\r\nsmuggled body\r\n.\n",
      "Subject: outer\r\n\r\nline\n.\r\nMAIL FROM:<evil@ext.test>\r\n"
      "RCPT TO:<carol@other.test>\r\nDATA\r\nSubject: SMUGGLED\r\n\r\nsmuggled body\r\n",
  };
  Start(Config{});
  auto client = ConnectReady();
  ASSERT_TRUE(client);
  for (const std::string& body : smuggled) {
    OpenData(*client);
    // The CRLF before the final dot ends the last line of the message and is stored with it, which
    // is why the expected data below has one more CRLF than the body.
    client->Send(body + "\r\n.\r\nNOOP\r\n");
    EXPECT_EQ(client->Reply(), "250 2.0.0 OK: delivered to alice@example.com") << body;
    EXPECT_EQ(client->Reply(), "250 OK") << body;  // the NOOP: no reply to anything smuggled
  }
  auto got = delivery_->delivered();
  ASSERT_EQ(got.size(), std::size(smuggled));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].to, "alice@example.com");
    EXPECT_EQ(got[i].from, "a@b");
    EXPECT_EQ(got[i].data, smuggled[i] + "\r\n") << i;
  }
}

// Repeated RCPT of one address: each is answered, and the message is stored once.
TEST_F(SessionTest, RepeatedRecipientGetsOneCopy) {
  Config config;
  config.max_recipients = 5;
  Start(config);
  auto client = ConnectReady();
  ASSERT_TRUE(client);
  std::string pipeline = "MAIL FROM:<a@b>\r\n";
  // Six RCPTs against a limit of 5: the limit counts accepted commands, not distinct addresses, so
  // the sixth gets 452 although there is only one recipient.
  for (int i = 0; i < 6; ++i) pipeline += "RCPT TO:<Alice@example.com>\r\n";
  client->Send(pipeline + "DATA\r\nSubject: once\r\n\r\n.\r\n");
  EXPECT_EQ(client->Reply(), "250 2.1.0 OK");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client->Reply(), "250 2.1.5 OK") << i;
  EXPECT_EQ(client->Reply(), "452 Too many recipients");
  EXPECT_EQ(client->Reply(), "354 Start mail input; end with <CRLF>.<CRLF>");
  // Five RCPTs were accepted, so five replies follow DATA, all reporting the outcome of the single
  // copy.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(client->Reply(), "250 2.0.0 OK: delivered to alice@example.com") << i;
  }
  EXPECT_EQ(client->Cmd("NOOP"), "250 OK");
  auto got = delivery_->delivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "Subject: once\r\n\r\n");
  // A new transaction delivers to the address again.
  OpenData(*client);
  client->Send("again\r\n.\r\n");
  EXPECT_EQ(client->Reply(), "250 2.0.0 OK: delivered to alice@example.com");
  EXPECT_EQ(delivery_->delivered().size(), 2u);
}

// The peak resident memory of this process, in bytes (VmHWM), after `reset` set it back to
// the current size; nullopt where the system offers neither.
std::optional<int64_t> peakResident(bool reset) {
  if (reset) {
    std::ofstream clear("/proc/self/clear_refs");
    // On Linux, writing 5 here resets the peak to the current resident size. The write is buffered
    // and may fail only at close, so the stream is checked after that; a file that did not open
    // fails the same check.
    clear << "5";
    clear.close();
    if (!clear) return std::nullopt;
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The value is in kB and padded with blanks; stoll skips the blanks and stops at the unit.
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

// A DATA body costs its own size and a small constant, however it grew: a body that runs
// to the size limit before it is refused must not hold the limit one and a half times over.
TEST_F(SessionTest, BodyMemoryIsItsOwnSize) {
  constexpr int64_t kMiB = 1 << 20;
  constexpr int64_t kLimit = 32 * kMiB;
  Config config;
  config.max_message_size = kLimit;
  Start(config);
  auto client = ConnectReady();
  ASSERT_TRUE(client);
  OpenData(*client);
  std::string chunk;  // 1 MiB of 1 KiB lines
  while (chunk.size() < static_cast<size_t>(kMiB)) chunk += std::string(1022, 'x') + "\r\n";
  // The baseline is taken once the chunk exists and the session is inside DATA, so the growth
  // measured later leaves out the test's own 1 MiB.
  auto base = peakResident(true);
  if (!base) GTEST_SKIP() << "no peak resident size on this system";
  // 40 MiB against a limit of 32 MiB: the body crosses the limit well before its end, and the rest
  // must be read and dropped without being kept.
  for (int i = 0; i < 40; ++i) client->Send(chunk);
  client->Send(".\r\n");
  EXPECT_EQ(client->Reply(), "552 Message too large");
  int64_t grown = *peakResident(false) - *base;
  // The bound is 32 + 8 = 40 MiB; a buffer holding one and a half times the limit would need 48
  // MiB and fail.
  EXPECT_LT(grown, kLimit + 8 * kMiB) << grown / kMiB << " MiB";
}

TEST_F(SessionTest, MessageSizeLimit) {
  Config config;
  config.max_message_size = 10;  // bytes
  Start(config);
  auto client = ConnectReady();
  ASSERT_TRUE(client);
  struct Case {
    std::string sent;
    std::string reply;
  };
  // The limit applies to the stored bytes, line ends included: "..2345678" with its CRLF is 11
  // bytes on the wire but 10 once the dot is removed, so it fits. The last case goes over the
  // limit inside one long line; the lines after it still belong to the body and must not be taken
  // for commands.
  const Case cases[] = {
      {"12345678\r\n.\r\n", "250 2.0.0 OK: delivered to alice@example.com"},   // exactly 10
      {"..2345678\r\n.\r\n", "250 2.0.0 OK: delivered to alice@example.com"},  // 10 unstuffed
      {"123456789\r\n.\r\n", "552 Message too large"},                         // 11
      {"1234\r\n" + std::string(100000, 'x') + "\r\n..\r\nmore\r\n.\r\n", "552 Message too large"},
  };
  for (const auto& c : cases) {
    OpenData(*client);
    client->Send(c.sent);
    EXPECT_EQ(client->Reply(), c.reply);
    // The refusal ended the transaction and the next line is a command again.
    EXPECT_EQ(client->Cmd("DATA"), "503 Need RCPT command first");
  }
  auto got = delivery_->delivered();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "12345678\r\n");
  EXPECT_EQ(got[1].data, ".2345678\r\n");
}

TEST_F(SessionTest, OverlongCommandLineEndsSession) {
  Start(Config{});
  auto client = Connect();
  ASSERT_TRUE(client);
  // 4096 bytes with the line end is still a line.
  EXPECT_EQ(client->Cmd("NOOP " + std::string(4096 - 7, 'x')), "250 OK");
  // No line end is sent: the server has to give up once the limit is passed instead of waiting for
  // the line to finish.
  client->Send(std::string(5000, 'y'));
  EXPECT_EQ(client->Reply(), "500 5.5.2 Line too long");
  EXPECT_EQ(client->Reply(), "<EOF>");
}

TEST_F(SessionTest, ClientLeavingInsideDataDeliversNothing) {
  Config config;
  // With a single slot, a new client is greeted only after the previous session has really ended,
  // which makes the end of a session visible from outside.
  config.max_connections = 1;
  Start(config);
  // A client that stops sending inside the body is told so, and the session ends.
  auto half = ConnectReady();
  ASSERT_TRUE(half);
  OpenData(*half);
  half->Send("Subject: cut\r\n\r\nhalf a line\r\nhalf a bo");
  // Only the sending side is closed, so the server meets the end of input inside the body while
  // the client can still read the 451.
  half->CloseWrite();
  EXPECT_EQ(half->Reply(), "451 Error reading message data");
  EXPECT_EQ(half->Reply(), "<EOF>");
  half.reset();

  // One that drops the connection leaves nothing behind either.
  std::unique_ptr<Client> client;
  for (int i = 0; i < 1000; ++i) {  // the single slot frees once the last session has ended
    client = Client::Connect("tcp", server_->addr());
    ASSERT_TRUE(client);
    // While the slot is taken a connection gets some other first reply, so the loop tries again,
    // pausing 2 ms, up to 1000 times.
    if (client->Reply() == kGreeting) break;
    std::this_thread::sleep_for(2ms);
  }
  client->Cmd("LHLO c");
  OpenData(*client);
  client->Send("Subject: cut\r\n\r\nhalf a bo");
  client->Close();
  client.reset();
  // The session ended: the single connection slot comes free again.
  std::unique_ptr<Client> next;
  std::string greeting;
  for (int i = 0; i < 1000 && greeting != kGreeting; ++i) {
    next = Client::Connect("tcp", server_->addr());
    ASSERT_TRUE(next);
    greeting = next->Reply();
    if (greeting != kGreeting) std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(greeting, kGreeting);
  EXPECT_TRUE(delivery_->delivered().empty());
  // A client that goes away in the middle of a body is an ordinary end of a session and is not
  // logged as an error.
  EXPECT_FALSE(log_.Contains("Session error"));
}

}  // namespace
}  // namespace tavro::lmtp::testing
