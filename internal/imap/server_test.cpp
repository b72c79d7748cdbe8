// The server composition over loopback: capabilities, TLS settings, admission through the
// managed listener, per-connection deadlines, construction errors and shutdown.
#include "internal/imap/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "internal/imap/imap_testing.h"

namespace tavro::imap {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::ImapTestEnv;
using testing::TestImapServer;
using testing::TestUser;

// Most tests here start a real server from a changed default config, talk to it as a client and
// compare whole reply lines; the construction test calls NewServer directly instead. The harness
// keeps the greeting of the latest connection, so each greeting check must come before the next
// connect. What a client can't observe is checked through the captured log and the connection
// manager's counters, which change on server threads and are therefore polled with WaitFor.
class ServerTest : public testing::ImapSuiteTest {};

// The CAPABILITY line is compared as a whole, so order and single spaces count. With sort, "SORT
// SORT=DISPLAY " lands between QRESYNC and ACL; each piece that another follows ends in its own
// space.
std::string CapsAfterLogin(bool sort) {
  return std::string(
             "* CAPABILITY IMAP4rev2 IMAP4rev1 SASL-IR LITERAL- UNSELECT ENABLE IDLE "
             "UTF8=ACCEPT NAMESPACE UIDPLUS ESEARCH SEARCHRES LIST-EXTENDED LIST-STATUS "
             "MOVE STATUS=SIZE BINARY CHILDREN SPECIAL-USE CONDSTORE QRESYNC ") +
         (sort ? "SORT SORT=DISPLAY " : "") +
         "ACL RIGHTS=texk METADATA METADATA-SERVER QUOTA QUOTA=RES-STORAGE QUOTASET "
         "THREAD=ORDEREDSUBJECT THREAD=REFERENCES";
}

TEST_F(ServerTest, CapabilitiesBeforeAndAfterLogin) {
  TestUser u = env()->CreateUser();
  // The features are handed over at construction, so each value gets a server of its own.
  for (bool sort : {false, true}) {
    config::Config cfg = testing::DefaultTestConfig(*env());
    cfg.Features.Sort = sort;
    // Of the feature keys only sort shows: these change nothing a client sees.
    cfg.Features.IDLE = false;
    cfg.Features.Move = false;
    cfg.Features.CONDSTORE = false;
    cfg.Features.QRESYNC = false;
    cfg.Features.Thread = true;
    // Switched on, yet the expected list holds no COMPRESS, just as IDLE and MOVE stay in it
    // although they are off above.
    cfg.Features.Compress = true;
    TestImapServer srv(*env(), cfg);

    auto plain = srv.Connect();
    EXPECT_EQ(srv.greeting(),
              "* OK [CAPABILITY IMAP4rev2 IMAP4rev1 SASL-IR LITERAL- STARTTLS LOGINDISABLED] "
              "IMAP server ready");
    // The password is wrong as well, but the answer names the missing TLS: a plain connection
    // learns nothing about the credentials.
    EXPECT_EQ(plain->Cmd("p1", "LOGIN " + testing::Quote(u.email) + " x").back(),
              "p1 NO [PRIVACYREQUIRED] TLS is required to authenticate");
    // STARTTLS runs over the managed connection.
    EXPECT_EQ(plain->Cmd("p2", "STARTTLS").back(), "p2 OK Begin TLS negotiation now");
    // The handshake may start only after the tagged OK. Capabilities told before it no longer
    // hold: STARTTLS and LOGINDISABLED give way to AUTH=PLAIN.
    plain->UpgradeTLS();
    EXPECT_EQ(
        plain->Cmd("p3", "CAPABILITY"),
        (std::vector<std::string>{"* CAPABILITY IMAP4rev2 IMAP4rev1 SASL-IR LITERAL- AUTH=PLAIN",
                                  "p3 OK CAPABILITY completed"}));
    EXPECT_TRUE(
        plain->Cmd("p4", "LOGIN " + testing::Quote(u.email) + " " + testing::Quote(u.password))
            .back()
            .starts_with("p4 OK"));
    // The untagged data comes first and the tagged completion last, hence front() here and back()
    // for results.
    EXPECT_EQ(plain->Cmd("p5", "CAPABILITY").front(), CapsAfterLogin(sort));

    auto tls = srv.ConnectTLS();
    EXPECT_EQ(
        srv.greeting(),
        "* OK [CAPABILITY IMAP4rev2 IMAP4rev1 SASL-IR LITERAL- AUTH=PLAIN] IMAP server ready");
    // Logging in on the TLS port must give the same list as logging in after STARTTLS.
    auto c = srv.LoginTLS(u);
    EXPECT_EQ(c->Cmd("t1", "CAPABILITY").front(), CapsAfterLogin(sort));
  }
}

TEST_F(ServerTest, CertificateWithoutKeyMeansNoTLS) {
  config::Config cfg = testing::DefaultTestConfig(*env());
  // Only the key is emptied. Half a pair counts as TLS not configured, not as a construction
  // error.
  cfg.Server.TLSKey.clear();
  TestImapServer srv(*env(), cfg);
  EXPECT_EQ(srv.server().TLSConfig(), nullptr);
  EXPECT_TRUE(srv.tlsAddr().empty());
  auto c = srv.Connect();
  // LOGINDISABLED stays although STARTTLS is gone: lacking TLS does not open plain-text logins.
  EXPECT_EQ(
      srv.greeting(),
      "* OK [CAPABILITY IMAP4rev2 IMAP4rev1 SASL-IR LITERAL- LOGINDISABLED] IMAP server ready");
  EXPECT_EQ(srv.server().ListenAndServeTLS().Message(), "TLS not configured");
}

TEST_F(ServerTest, UnusableListenAddress) {
  // Holds both ports for the whole test, so it must outlive the listen attempts below.
  TestImapServer taken(*env());
  config::Config cfg = testing::DefaultTestConfig(*env());
  cfg.Server.Address = taken.addr();  // both ports are in use already
  cfg.Server.TLSAddress = taken.tlsAddr();
  TestImapServer srv(*env(), cfg);
  // Only the prefix is compared, since the rest depends on the system's error.
  EXPECT_TRUE(srv.server().ListenAndServe().Message().starts_with("failed to listen: "));
  EXPECT_TRUE(srv.server().ListenAndServeTLS().Message().starts_with("failed to listen: "));
  // The start lines are logged even though listening fails.
  EXPECT_TRUE(srv.log().Has({"Starting IMAP server", taken.addr()}));
  EXPECT_TRUE(srv.log().Has({"Starting IMAP TLS server", taken.tlsAddr()}));
}

TEST_F(ServerTest, ConstructionErrors) {
  // One change that spoils a valid config, and the prefix its error must have.
  struct Case {
    std::function<void(config::Config&)> change;
    std::string want;
  };
  // Storage types match by exact case, so "Filesystem" is as unknown as an empty type, while "s3"
  // is recognised but refused.
  const std::vector<Case> cases = {
      {[](config::Config& c) { c.Storage.Type = ""; },
       "failed to initialize storage: unknown storage type: "},
      {[](config::Config& c) { c.Storage.Type = "Filesystem"; },
       "failed to initialize storage: unknown storage type: Filesystem"},
      {[](config::Config& c) { c.Storage.Type = "s3"; },
       "failed to initialize storage: storage: S3 backend is not implemented"},
      {[](config::Config& c) { c.Server.TLSCert = c.Storage.Path + "/missing.pem"; },
       "failed to load TLS certificate: "},
      {[](config::Config& c) {
         c.Redis.Addr = "127.0.0.1:1";
         // Bounds the wait where the connection attempt is not refused at once.
         c.Redis.DialTimeout = 200ms;
       },
       "failed to initialize cache: "},
  };
  for (const Case& tc : cases) {
    // A fresh config per case keeps one case's change out of the next.
    config::Config cfg = testing::DefaultTestConfig(*env());
    tc.change(cfg);
    testing::LogCapture log;
    auto s = NewServer(ServerConfig{env()->db(), nullptr, log.logger(), cfg});
    ASSERT_FALSE(s) << tc.want;
    EXPECT_TRUE(s.error().Message().starts_with(tc.want)) << s.error().Message();
  }
  // Without a raw handle the search engine is the no-op one, after a warning.
  testing::LogCapture log;
  // The same config without a change succeeds, which shows that each failure above came from its
  // own change.
  auto s = NewServer(
      ServerConfig{env()->db(), nullptr, log.logger(), testing::DefaultTestConfig(*env())});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(log.Has({"level=warning", "Raw DB not provided, search disabled"}));
  EXPECT_TRUE(log.Has({"IMAP server configured with capabilities"}));
}

TEST_F(ServerTest, PerAddressLimitAndBlockedAddress) {
  config::Config cfg = testing::DefaultTestConfig(*env());
  cfg.Server.MaxConnectionsPerIP = 2;
  TestImapServer srv(*env(), cfg);
  auto c1 = srv.Connect();
  auto c2 = srv.Connect();
  EXPECT_TRUE(srv.greeting().starts_with("* OK"));
  // The third is closed right after accept, without a greeting.
  auto c3 = srv.Connect();
  EXPECT_EQ(srv.greeting(), "<EOF>");
  EXPECT_TRUE(srv.log().Has({"Connection rejected", "maximum connections per IP (2) reached"}));
  // Once one has gone, the next is accepted.
  c1->Cmd("z", "LOGOUT");
  auto& mgr = *srv.server().ConnectionManager();
  // The LOGOUT reply can arrive before the manager drops the connection. Without waiting for the
  // count to fall from 2 to 1, the next connect could still be rejected.
  EXPECT_TRUE(testing::WaitFor([&] { return mgr.GetStats().at("total_connections") == 1; }));
  auto c4 = srv.Connect();
  EXPECT_TRUE(srv.greeting().starts_with("* OK"));
  EXPECT_EQ(c4->Cmd("n", "NOOP").back(), "n OK NOOP completed");

  // A blocked address (failures of either protocol) gets no greeting either.
  for (int i = 0; i < 10; ++i)
    (void)mgr.RecordLoginFailure("127.0.0.1:25", "u" + std::to_string(i % 3));
  // The ten failures are spread over u0 (four), u1 and u2 (three each) and carry port 25, so the
  // block follows the bare address, not one account or port.
  auto c5 = srv.ConnectTLS();
  // Accepts any failure marker, as the TLS handshake may break in more than one way.
  EXPECT_TRUE(srv.greeting().starts_with("<")) << srv.greeting();
  // The two live connections already fill the limit of 2, so only this text tells a block from a
  // full count.
  EXPECT_TRUE(srv.log().Has({"Connection rejected", "IP temporarily blocked for"}));
  // Resetting a single account is enough to lift the block on the address.
  mgr.ResetLoginRate("127.0.0.1:25", "u0");
  // Both places are freed first, so the last connect depends on the block alone.
  c2.reset();
  c4.reset();
  EXPECT_TRUE(testing::WaitFor([&] { return mgr.GetStats().at("total_connections") == 0; }));
  auto c6 = srv.Connect();
  EXPECT_TRUE(srv.greeting().starts_with("* OK"));
}

TEST_F(ServerTest, ReadTimeoutEndsASilentConnectionAndActivityIsCounted) {
  config::Config cfg = testing::DefaultTestConfig(*env());
  cfg.Server.ReadTimeout = 1s;
  TestImapServer srv(*env(), cfg);
  auto& mgr = *srv.server().ConnectionManager();
  auto c = srv.Connect();
  ASSERT_TRUE(srv.greeting().starts_with("* OK"));
  EXPECT_EQ(mgr.GetIdleConnections(24h).size(), 0u);
  EXPECT_TRUE(c->Closed());  // nothing sent: the server's read deadline ends it
  EXPECT_TRUE(testing::WaitFor([&] { return mgr.GetStats().at("total_connections") == 0; }));

  // A reload changes the timeout only for connections accepted afterwards.
  config::ServerConfig server = cfg.Server;
  server.ReadTimeout = 0s;
  srv.server().ApplyServerConfig(server);
  EXPECT_EQ(mgr.serverConfig().ReadTimeout, 0s);
  auto d = srv.Connect();
  // Longer than the old 1s timeout: a deadline still in force would end the connection before
  // NOOP. Zero means no deadline.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(d->Cmd("n", "NOOP").back(), "n OK NOOP completed");
}

TEST_F(ServerTest, ShutdownEndsLiveConnections) {
  TestUser u = env()->CreateUser();
  testing::TestImapServer srv(*env());
  auto idle = srv.LoginTLS(u);
  ASSERT_TRUE(idle->Cmd("s", "SELECT INBOX").back().starts_with("s OK"));
  idle->Send("i IDLE\r\n");
  // Waiting for the continuation ensures that shutdown meets a session really inside IDLE, beside
  // one not logged in and one with nothing selected.
  ASSERT_EQ(idle->Line(), "+ idling");
  auto plain = srv.Connect();
  auto authed = srv.LoginTLS(u);
  srv.Shutdown();
  EXPECT_TRUE(idle->Closed());
  EXPECT_TRUE(plain->Closed());
  EXPECT_TRUE(authed->Closed());
  EXPECT_TRUE(srv.log().Has({"Shutting down IMAP server"}));
  EXPECT_TRUE(srv.log().Has({"Connection manager shutting down"}));
  // Connections ended by shutdown must not be reported as errors.
  EXPECT_FALSE(srv.log().Has({"level=error"}));
  EXPECT_FALSE(net::Dial("tcp", srv.addr(), 2s));
  // False means success for an Error, whereas the false Dial result above means the connection
  // failed.
  EXPECT_FALSE(srv.server().Shutdown(Context::Background()));  // a second call does nothing
}

}  // namespace
}  // namespace tavro::imap
