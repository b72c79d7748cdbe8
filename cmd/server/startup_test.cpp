/*
 * Checks the start-up helpers through their visible results: exact connection strings and refusal
 * texts, settings read back from a live PostgreSQL session, and what a reload hands to its applier
 * and writes to the log. The reload tests share a fixture that gives each test its own directory
 * and captures log lines in memory. A recording applier stands in for the IMAP server there, so no
 * listener is opened.
 */
#include "cmd/server/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/tls.h"
#include "pkg/pg/pool.h"
#include "tests/support/test_db.h"

namespace tavro::servercmd {
namespace {

TEST(BuildDSN, QuotesValuesAndAddsTheStatementTimeoutOnlyWhenSet) {
  struct Case {
    std::string user, password, dbname;
    int64_t timeout_ms;
    std::string want;
  };
  // The rows cover plain values, an empty password, quotes and backslashes, and a negative
  // timeout, which must be left out just as zero is.
  const std::vector<Case> cases = {
      {"tavro", "secret", "mail", 30000,
       "host=db port=5432 user=tavro password=secret dbname=mail sslmode=require "
       "statement_timeout=30000"},
      {"tavro", "", "mail", 0,
       "host=db port=5432 user=tavro password='' dbname=mail sslmode=require"},
      {"tavro", "it's a \\secret", "my mail", 0,
       "host=db port=5432 user=tavro password='it\\'s a \\\\secret' dbname='my mail' "
       "sslmode=require"},
      // A password that tries to add a keyword stays one quoted value.
      {"tavro", "x dbname=other", "mail", -5,
       "host=db port=5432 user=tavro password='x dbname=other' dbname=mail sslmode=require"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildDSN("db", 5432, c.user, c.password, c.dbname, "require", c.timeout_ms), c.want);
  }
}

// Each session of the server's pool runs without JIT, beside the statement timeout, whatever
// the database's own setting is.
TEST(ServerConnConfig, SessionsRunWithoutJITAndWithTheStatementTimeout) {
  // The extra text begins with a blank because it is appended straight to the connection string.
  for (const std::string& extra : {std::string(" statement_timeout=1234"), std::string()}) {
    auto cfg = serverConnConfig(tavro::testing::AdminConninfo() + extra);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto pool = pg::Pool::New(*cfg);
    Context ctx = Context::Background();
    auto rows =
        pool->Exec(ctx, "SELECT current_setting('jit'), current_setting('statement_timeout')");
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(rows->Text(0, 0), "off");
    // PostgreSQL shows a time in the largest unit that divides it evenly, so 1234 stays "1234ms"
    // where 30000 would read "30s". Without the extra text the session is expected to report "0",
    // meaning no timeout.
    EXPECT_EQ(rows->Text(0, 1), extra.empty() ? "0" : "1234ms");
    pool->Close();
  }
}

// Bracketed, bare and IPv4-mapped forms are all tried. "LOCALHOST:24" is false because the name
// comparison is case-sensitive, and "mail.example:24" because names are not resolved.
TEST(IsLoopbackAddr, Table) {
  const std::map<std::string, bool> cases = {
      {"localhost:24", true},
      {"127.0.0.1:24", true},
      {"127.0.0.2:24", true},
      {"[::1]:24", true},
      {"::1", true},
      {"[::ffff:127.0.0.1]:24", true},
      {":24", false},
      {"0.0.0.0:24", false},
      {"[::]:24", false},
      {"", false},
      {"mail.example:24", false},
      {"LOCALHOST:24", false},
      {"10.0.0.1:24", false},
      {"[::ffff:10.0.0.1]:24", false},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(isLoopbackAddr(addr), want) << addr;
}

// Accepts any credentials; validateLMTPSecurity looks only at whether an authenticator is set and
// never calls it.
class NoAuth : public lmtp::Authenticator {
 public:
  Error Authenticate(const Context&, std::string_view, std::string_view) override {
    return Error();
  }
};

TEST(ValidateLMTPSecurity, RefusesExposedListenersThatLackProtection) {
  // The certificate is generated in memory, so the test needs no key files.
  auto pem = net::GenerateSelfSigned("localhost");
  ASSERT_TRUE(pem);
  auto tls = net::TlsConfig::ServerFromPem(pem->cert_pem, pem->key_pem);
  ASSERT_TRUE(tls);

  // Starts with no protection configured, so the first refusal must list all three gaps in order.
  // The following steps fill them until the same address is accepted.
  lmtp::Config c;
  c.network = "tcp";
  c.address = "0.0.0.0:24";
  EXPECT_EQ(validateLMTPSecurity(c).Message(),
            "refusing to start: LMTP on non-loopback \"0.0.0.0:24\" requires TLS "
            "(--lmtp-tls-cert/--lmtp-tls-key), auth (--lmtp-auth-required), "
            "STARTTLS-before-auth (--lmtp-require-tls); bind 127.0.0.1, use a unix socket, "
            "or supply these");

  // Required authentication without an authenticator is still missing.
  c.tls_config = *tls;
  c.auth_required = true;
  c.require_tls = true;
  EXPECT_EQ(validateLMTPSecurity(c).Message(),
            "refusing to start: LMTP on non-loopback \"0.0.0.0:24\" requires auth "
            "(--lmtp-auth-required); bind 127.0.0.1, use a unix socket, or supply these");
  c.authenticator = std::make_shared<NoAuth>();
  EXPECT_FALSE(validateLMTPSecurity(c));

  // This record never gets TLS or authentication, so acceptance can come only from the loopback
  // address or the unix network.
  lmtp::Config open;
  open.network = "tcp";
  for (const char* addr : {"127.0.0.1:24", "localhost:24", "[::1]:24"}) {
    open.address = addr;
    EXPECT_FALSE(validateLMTPSecurity(open)) << addr;
  }
  open.network = "unix";
  // A socket path is not a loopback host, so it is the network value alone that lets this one
  // pass.
  open.address = "/run/tavro/lmtp.sock";
  EXPECT_FALSE(validateLMTPSecurity(open));
}

// Keeps a copy of each record handed over, so a test can tell a reload that applied nothing from
// one that applied default values.
class RecordingApplier : public serverConfigApplier {
 public:
  void ApplyServerConfig(const config::ServerConfig& s) override { applied.push_back(s); }
  std::vector<config::ServerConfig> applied;
};

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and neighbouring tests from sharing a
    // config file.
    dir_ = std::filesystem::temp_directory_path() /
           ("tavro-reload-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    logger_ = utils::NewLogger();
    // The sink captures this fixture, so the logger must not write once the fixture is gone.
    logger_->SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream truncates the old file and closes at the end of the statement, so a
  // loader reading next sees the complete new text.
  void WriteConfig(const std::string& text) { std::ofstream(dir_ / "config.yaml") << text; }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // Picks the message out of a JSON log line: the searched marker is 7 characters long, so
      // adding 7 lands on the first character of the text, which runs to the next quote. Messages
      // compared this way must therefore contain no quote.
      auto p = l.find("\"msg\":\"");
      if (p == std::string::npos) continue;
      p += 7;
      out.push_back(l.substr(p, l.find('"', p) - p));
    }
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<utils::Logger> logger_;
  std::vector<std::string> lines_;
};

TEST_F(ReloadTest, AppliesLimitsAndTimeoutsAndWarnsOfTheRest) {
  // The lookup finds no variable, so the environment of the machine cannot override the file.
  config::Loader loader([](const std::string&) { return std::nullopt; });
  loader.SetSearchPaths({dir_.string()});
  WriteConfig("server:\n  max_connections: 10\n  address: \":143\"\nlogging:\n  level: debug\n");
  ASSERT_FALSE(loader.ReadConfigFile());
  // Replaces the file after the first read, so a limit of 7 instead of 10 proves that reloadConfig
  // read it again itself.
  WriteConfig(
      "server:\n  max_connections: 7\n  max_connections_per_ip: 3\n  read_timeout: 2m\n"
      "  address: \":9999\"\nlogging:\n  level: warn\n");
  RecordingApplier applier;
  reloadConfig(applier, loader, *logger_);

  ASSERT_EQ(applier.applied.size(), 1u);
  const config::ServerConfig& s = applier.applied[0];
  EXPECT_EQ(s.MaxConnections, 7);
  EXPECT_EQ(s.MaxConnectionsPerIP, 3);
  EXPECT_EQ(s.ReadTimeout, std::chrono::minutes(2));
  EXPECT_EQ(s.Address, "");  // addresses are never reloaded
  EXPECT_EQ(logger_->level(), utils::Level::kWarning);
  auto msgs = Messages();
  // The level is warning by then, so only the warnings reach the sink after the switch.
  EXPECT_EQ(msgs.front(), "SIGHUP received \xe2\x80\x94 reloading configuration");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(msgs.back().rfind("The following settings require a server restart", 0), 0u);
}

TEST_F(ReloadTest, KeepsEverythingWhenTheRecordDoesNotDecode) {
  // No config file is written here; the undecodable value comes from the environment lookup alone.
  config::Loader loader([](const std::string& name) -> std::optional<std::string> {
    if (name == "TAVRO_SERVER_READ_TIMEOUT") return "300";  // no unit: does not decode
    return std::nullopt;
  });
  loader.SetSearchPaths({dir_.string()});
  RecordingApplier applier;
  reloadConfig(applier, loader, *logger_);
  // Had the reload gone on past the failed decode, the applier would hold one record and the
  // restart warning would be the last message.
  EXPECT_TRUE(applier.applied.empty());
  auto msgs = Messages();
  // At least the SIGHUP notice and the decode warning must be there; other messages may stand
  // between them.
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs.back(), "Failed to unmarshal reloaded config; keeping current configuration");
}

}  // namespace
}  // namespace tavro::servercmd
