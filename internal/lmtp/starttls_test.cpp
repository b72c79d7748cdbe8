/*
 * Runs LMTP sessions against a test server to pin down how STARTTLS behaves when TLS is not
 * configured, when the upgrade succeeds and when the handshake fails. The fixture makes a
 * certificate, and a test turns TLS on by putting the resulting settings into its Config before
 * Start. Replies are compared as whole strings in the order sent, so an extra or missing reply
 * shows up at the next comparison.
 */
#include <gtest/gtest.h>

#include "internal/lmtp/lmtp_testing.h"

namespace tavro::lmtp::testing {
namespace {

// Ends in a newline because a test appends the final "250 " line, which differs before and after
// the upgrade.
const std::string kLhloHead =
    "250-mx.test Hello c\n250-PIPELINING\n250-ENHANCEDSTATUSCODES\n250-8BITMIME\n250-SIZE "
    "52428800\n";

class StartTlsTest : public LmtpTest {
 protected:
  // A fatal assertion here keeps the test body from running, so tests can rely on tls_ being set.
  void SetUp() override {
    auto pem = net::GenerateSelfSigned("localhost");
    ASSERT_TRUE(pem) << pem.error().Message();
    auto tls = net::TlsConfig::ServerFromPem(pem->cert_pem, pem->key_pem);
    ASSERT_TRUE(tls) << tls.error().Message();
    tls_ = *tls;
  }

  std::shared_ptr<const net::TlsConfig> tls_;
};

TEST_F(StartTlsTest, NotOfferedWithoutSettings) {
  Start(Config{});
  auto client = Connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Cmd("STARTTLS"), "502 TLS not available");
  EXPECT_EQ(client->Cmd("NOOP"), "250 OK");
}

TEST_F(StartTlsTest, UpgradeDiscardsPipelinedCleartextAndResetsSession) {
  Config config;
  config.tls_config = tls_;
  config.require_tls = true;
  config.authenticator = std::make_shared<FixedAuthenticator>();
  Start(config);
  auto client = Connect();
  ASSERT_TRUE(client);
  // AUTH is neither listed nor accepted in the clear. MAIL is accepted, which leaves an open
  // transaction for the upgrade to drop.
  RunDialogue(*client, {{"LHLO c", kLhloHead + "250 STARTTLS"},
                        {"AUTH LOGIN", "538 5.7.11 Encryption required for authentication"},
                        {"MAIL FROM:<a@b>", "250 2.1.0 OK"}});
  // Commands sent in the clear behind STARTTLS must never run inside the TLS session.
  client->Send("STARTTLS\r\nRSET\r\nNOOP\r\n");
  EXPECT_EQ(client->Reply(), "220 Ready to start TLS");
  ASSERT_FALSE(client->StartTls());
  // Had RSET or NOOP run, its 250 would arrive ahead of this first 503. The two 503 replies show
  // that both the transaction and the greeting are gone.
  RunDialogue(*client, {{"RCPT TO:<alice@example.com>", "503 Need MAIL command first"},
                        {"MAIL FROM:<a@b>", "503 Say LHLO first"},
                        {"STARTTLS", "503 TLS already active"},
                        {"LHLO c", kLhloHead + "250 AUTH PLAIN LOGIN"},
                        {"AUTH PLAIN " + Base64(std::string("\0alice\0s3cret-pass", 18)),
                         "235 2.7.0 Authentication successful"},
                        {"MAIL FROM:<a@b>", "250 2.1.0 OK"},
                        {"RCPT TO:<alice@example.com>", "250 2.1.5 OK"},
                        {"DATA", "354 Start mail input; end with <CRLF>.<CRLF>"}});
  // The lone dot ends the message and is not part of the delivered data.
  client->Send("Subject: secure\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(client->Reply(), "250 2.0.0 OK: delivered to alice@example.com");
  EXPECT_EQ(client->Cmd("QUIT"), "221 Bye");
  ASSERT_EQ(delivery_->delivered().size(), 1u);
  EXPECT_EQ(delivery_->delivered()[0].data, "Subject: secure\r\n\r\nbody\r\n");
  EXPECT_TRUE(log_.Contains("msg=\"TLS established\"") && log_.Contains("version=77"));
}

TEST_F(StartTlsTest, FailedHandshakeEndsSession) {
  Config config;
  config.tls_config = tls_;
  Start(config);
  auto client = Connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Cmd("STARTTLS"), "220 Ready to start TLS");
  client->Send("this is not a TLS handshake\r\n");
  EXPECT_EQ(client->Reply(), "<EOF>");
  EXPECT_TRUE(log_.Contains("msg=\"TLS handshake failed\""));
}

}  // namespace
}  // namespace tavro::lmtp::testing
