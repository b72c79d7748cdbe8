// The shared test fixture of internal/imap: a fresh database with the schema, provisioning
// helpers, the real Server on loopback port 0 (plain port with STARTTLS and an implicit-TLS
// port, both with a certificate for "localhost" generated at test time), and a raw line
// client. For tests only.
//
//   static std::unique_ptr<ImapTestEnv> env;            // SetUpTestSuite: ImapTestEnv::Create()
//   TestUser u = env->CreateUser();                     // tenant, domain, user (bcrypt cost 4)
//   TestImapServer srv(*env);                           // per test; shut down on destruction
//   auto c = srv.LoginTLS(u);                           // TLS connection after LOGIN
//   c->Cmd("a1", "SELECT INBOX");                       // every line up to "a1 ..."
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "imapproto/imapserver/testing/test_client.h"
#include "internal/config/config.h"
#include "internal/imap/server.h"
#include "pkg/ent/client.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/ent/user/user.h"
#include "pkg/utils/logger.h"
#include "tests/support/test_db.h"

namespace tavro::imap::testing {

using Client = imapserver::testing::Client;

// A bcrypt hash ("$2b$") of the password at the cost.
std::string HashPassword(std::string_view password, int cost = 4);

struct TestUser {
  Uuid tenant_id;
  Uuid user_id;
  std::string email;     // <local>@<domain>
  std::string username;  // <local>
  std::string password;
};

struct UserOptions {
  std::string local;           // empty: a fresh unique name
  std::string domain;          // empty: a fresh domain of a fresh tenant
  std::optional<Uuid> tenant;  // with domain: the tenant to use
  std::string password = "secret-password";
  int cost = 4;
  bool active = true;
};

// One per test suite: a database of its own, dropped when the env goes.
class ImapTestEnv {
 public:
  // Creates the database and the schema; throws when the server cannot be reached.
  static std::unique_ptr<ImapTestEnv> Create();

  const ent::Client& db() const { return *db_; }
  const tavro::testing::TestDatabase& database() const { return *database_; }
  // A directory for message files, removed with the env.
  const std::string& storageDir() const { return storage_dir_; }

  TestUser CreateUser(const UserOptions& options = {});
  // A mailbox of the user (not INBOX unless named so).
  std::shared_ptr<ent::Mailbox> CreateMailbox(const TestUser& user, const std::string& name);
  // Adds n message rows with the next UIDs (modseq = UID) in one statement and moves the
  // mailbox's uid_next, messages_count and highest_modseq. No message files are written.
  void AddMessages(const Uuid& mailbox_id, int64_t n);
  // The mailbox row as stored now.
  std::shared_ptr<ent::Mailbox> Mailbox(const Uuid& mailbox_id) const;

  ~ImapTestEnv();

 private:
  ImapTestEnv() = default;
  std::unique_ptr<tavro::testing::TestDatabase> database_;
  std::optional<ent::Client> db_;
  std::string storage_dir_;
  int next_ = 0;
};

// Lines written to a test logger (debug level and above), for assertions on log texts.
class LogCapture {
 public:
  LogCapture();
  const std::shared_ptr<utils::Logger>& logger() const { return logger_; }
  std::vector<std::string> lines() const;
  // Whether some line holds every one of the texts.
  bool Has(std::initializer_list<std::string_view> texts) const;

 private:
  std::shared_ptr<utils::Logger> logger_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The configuration the test server starts with: loopback, TLS files of the env, the
// connection limits 1000 / 50, timeouts 5m, in-process cache, search off, features on
// (sort and thread off).
config::Config DefaultTestConfig(const ImapTestEnv& env);

// The real Server over the env's database: a plain port and an implicit-TLS port on
// 127.0.0.1, served on threads of their own; shut down and joined on destruction.
class TestImapServer {
 public:
  explicit TestImapServer(ImapTestEnv& env);
  TestImapServer(ImapTestEnv& env, config::Config cfg);
  // Over a data client of the test's own (a driver that stands between, a smaller pool).
  TestImapServer(ImapTestEnv& env, config::Config cfg, ent::Client db);
  ~TestImapServer();
  TestImapServer(const TestImapServer&) = delete;
  TestImapServer& operator=(const TestImapServer&) = delete;

  // Connections whose greeting has been read.
  std::unique_ptr<Client> Connect();
  std::unique_ptr<Client> ConnectTLS();
  // A TLS connection after a successful LOGIN (asserts its tagged OK).
  std::unique_ptr<Client> LoginTLS(const TestUser& user);
  // The greeting line of the last Connect / ConnectTLS.
  const std::string& greeting() const { return greeting_; }

  Server& server() { return *server_; }
  LogCapture& log() { return log_; }
  const std::string& addr() const { return addr_; }
  const std::string& tlsAddr() const { return tls_addr_; }
  // Shuts the server down now (the destructor then only joins).
  void Shutdown();

 private:
  LogCapture log_;
  std::unique_ptr<Server> server_;
  std::string addr_, tls_addr_;
  std::thread plain_, tls_;
  std::string greeting_;
  bool shut_down_ = false;
};

// A test suite with one ImapTestEnv (a database of its own) for all its tests:
//   class MyTest : public testing::ImapSuiteTest {};   TEST_F(MyTest, X) { env()->CreateUser(); }
class ImapSuiteTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { env_ = ImapTestEnv::Create().release(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static ImapTestEnv* env() { return env_; }

 private:
  static ImapTestEnv* env_;
};

// Waits (polling, up to 20 s) for a condition another thread establishes.
bool WaitFor(const std::function<bool()>& pred);

// Quotes a string for an IMAP command ("..." with \ and " escaped).
std::string Quote(std::string_view s);

}  // namespace tavro::imap::testing
