/*
 * Sets up what an IMAP test needs and runs the real server against it. An env owns the database
 * client and a scratch directory with the certificate files; the default configuration points the
 * server at that directory, so the env has to exist first and outlast the server. The server is
 * served on background threads, and the connect helpers read the addresses recorded when its
 * listeners were opened. Failed provisioning throws std::runtime_error, while a failed connection
 * records a test failure and returns null.
 */
#include "internal/imap/imap_testing.h"

#include <crypt.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/net.h"
#include "base/tls.h"
#include "pkg/ent/domain/domain.h"
#include "pkg/ent/tenant/tenant.h"
#include "pkg/pg/param.h"

namespace tavro::imap::testing {

using namespace std::chrono_literals;

std::string HashPassword(std::string_view password, int cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With null random bytes the library draws the salt from the system, so equal passwords hash
  // differently. The cost is a base-2 logarithm: 4 means 16 rounds.
  if (!crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt, sizeof salt)) {
    throw std::runtime_error("crypt_gensalt_rn failed");
  }
  // crypt_data is tens of kilobytes, so it goes on the heap. The result points into it and is
  // copied into the returned string before it is freed.
  auto data = std::make_unique<crypt_data>();
  // A string_view need not end in NUL, which crypt_rn requires.
  std::string key(password);
  const char* out = crypt_rn(key.c_str(), salt, data.get(), sizeof(crypt_data));
  if (!out || out[0] == '*') throw std::runtime_error("crypt_rn failed");
  return out;
}

ImapTestEnv* ImapSuiteTest::env_ = nullptr;

bool WaitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  // The predicate runs once more after the loop, even when it has just returned true, so it must
  // not consume the condition it tests.
  return pred();
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // For example, a"b\c becomes "a\"b\\c"; other characters pass unchanged.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::unique_ptr<ImapTestEnv> ImapTestEnv::Create() {
  // The constructor is private, so make_unique cannot be used. Holding the env from the start
  // means that a throw below still runs the destructor on whatever has been set up.
  std::unique_ptr<ImapTestEnv> env(new ImapTestEnv());
  env->database_ = tavro::testing::TestDatabase::Create();
  auto client = ent::Open(env->database_->conninfo());
  if (!client) throw std::runtime_error("open: " + client.error().Message());
  env->db_.emplace(std::move(*client));
  if (Error e = env->db_->Schema.Create(Context::Background())) {
    throw std::runtime_error("schema: " + e.Message());
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavro-imap-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl then holds the real path. It is stored at
  // once so that later failures also remove the directory.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  env->storage_dir_ = tmpl;
  auto pem = net::GenerateSelfSigned("localhost");
  if (!pem) throw std::runtime_error("certificate: " + pem.error().Message());
  // Each temporary stream closes at the end of its statement, so both files are flushed before a
  // server reads them.
  std::ofstream(tmpl + "/cert.pem") << pem->cert_pem;
  std::ofstream(tmpl + "/key.pem") << pem->key_pem;
  return env;
}

ImapTestEnv::~ImapTestEnv() {
  // The client closes before the members are destroyed; database_, declared first, goes last. The
  // client is absent when Create failed early.
  if (db_) (void)db_->Close();
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  if (!storage_dir_.empty()) std::filesystem::remove_all(storage_dir_, ec);
}

TestUser ImapTestEnv::CreateUser(const UserOptions& o) {
  auto ctx = Context::Background();
  int n = ++next_;
  Uuid tenant_id;
  std::string domain = o.domain;
  // A given tenant is used even when the domain is generated. A domain row is inserted on each
  // call, also for a domain named in the options.
  if (o.tenant) {
    tenant_id = *o.tenant;
  } else {
    auto tenant = db_->Tenant().Create().SetName("tenant-" + Uuid::NewV4().String()).Save(ctx);
    if (!tenant) throw std::runtime_error("tenant: " + tenant.error().Message());
    tenant_id = (*tenant)->ID;
  }
  if (domain.empty())
    domain = "d" + std::to_string(n) + "-" + Uuid::NewV4().String().substr(0, 8) + ".test";
  auto d = db_->Domain().Create().SetName(domain).SetTenantID(tenant_id).Save(ctx);
  if (!d) throw std::runtime_error("domain: " + d.error().Message());
  std::string local = o.local.empty() ? "user" + std::to_string(n) : o.local;
  TestUser u;
  u.tenant_id = tenant_id;
  u.username = local;
  u.email = local + "@" + domain;
  // The row stores only the hash; the plain password is kept here for LoginTLS.
  u.password = o.password;
  auto user = db_->User()
                  .Create()
                  .SetEmail(u.email)
                  .SetUsername(u.username)
                  .SetPasswordHash(HashPassword(o.password, o.cost))
                  .SetActive(o.active)
                  .SetTenantID(tenant_id)
                  .Save(ctx);
  if (!user) throw std::runtime_error("user: " + user.error().Message());
  u.user_id = (*user)->ID;
  return u;
}

std::shared_ptr<ent::Mailbox> ImapTestEnv::CreateMailbox(const TestUser& user,
                                                         const std::string& name) {
  auto create = db_->Mailbox().Create().SetName(name).SetPath(name).SetUserID(user.user_id);
  // The comparison is exact: "inbox" gets neither the inbox type nor the subscription.
  if (name == "INBOX") create.SetType(std::string(ent::mailbox::TypeInbox)).SetSubscribed(true);
  auto m = create.Save(Context::Background());
  if (!m) throw std::runtime_error("mailbox: " + m.error().Message());
  return *m;
}

void ImapTestEnv::AddMessages(const Uuid& mailbox_id, int64_t n) {
  // SET expressions see the old row and RETURNING the new one. With uid_next 5 and n 3, uid_next
  // becomes 8, highest_modseq at least 7, and first is 8 - 3 = 5, so the series yields UIDs 5 to
  // 7. The row lock taken by the update keeps concurrent calls on separate ranges. An unknown
  // mailbox leaves m empty: nothing is inserted and no error is raised.
  static constexpr std::string_view kInsert = R"(
WITH m AS (
  UPDATE "mailboxes" SET "uid_next" = "uid_next" + $2, "messages_count" = "messages_count" + $2,
         "highest_modseq" = GREATEST("highest_modseq", "uid_next" + $2 - 1)
  WHERE "id" = $1 RETURNING "uid_next" - $2 AS first)
INSERT INTO "messages" ("id", "uid", "message_id", "date", "size", "storage_location",
                        "modseq", "has_attachments", "attachment_count", "search_language",
                        "received_at", "created_at", "mailbox_messages")
SELECT gen_random_uuid(), g, '<' || g || '@fixture.test>', now(), 100, 'fixture/' || g, g,
       false, 0, 'simple', now(), now(), $1
FROM m, generate_series(m.first, m.first + $2 - 1) AS g)";
  std::array<pg::Param, 2> args{pg::Param::Id(mailbox_id), pg::Param::Int(n)};
  auto r = db_->config().driver->Exec(Context::Background(), kInsert, args);
  if (!r) throw std::runtime_error("messages: " + r.error().Message());
}

std::shared_ptr<ent::Mailbox> ImapTestEnv::Mailbox(const Uuid& mailbox_id) const {
  auto m = db_->Mailbox().Get(Context::Background(), mailbox_id);
  if (!m) throw std::runtime_error("mailbox: " + m.error().Message());
  return *m;
}

LogCapture::LogCapture()
    : logger_(std::make_shared<utils::Logger>(utils::Format::kText, utils::TimeLayout::kDateTime,
                                              stderr, utils::Level::kDebug)) {
  // Server threads log while the test reads, hence the lock. The sink holds this, so nothing may
  // log through the logger once the capture is gone; TestImapServer keeps to that by declaring
  // log_ before server_.
  logger_->SetSink([this](std::string_view line) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  });
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

bool LogCapture::Has(std::initializer_list<std::string_view> texts) const {
  std::lock_guard lk(mu_);
  for (const auto& line : lines_) {
    // The texts must all occur in the same line, in any order. An empty list matches the first
    // line there is.
    bool all = true;
    for (auto t : texts) all = all && line.find(t) != std::string::npos;
    if (all) return true;
  }
  return false;
}

config::Config DefaultTestConfig(const ImapTestEnv& env) {
  config::Config c;
  c.Server.Address = "127.0.0.1:0";
  c.Server.TLSAddress = "127.0.0.1:0";
  c.Server.TLSCert = env.storageDir() + "/cert.pem";
  c.Server.TLSKey = env.storageDir() + "/key.pem";
  c.Server.MaxConnections = 1000;
  c.Server.MaxConnectionsPerIP = 50;
  c.Server.ReadTimeout = 5min;
  c.Server.WriteTimeout = 5min;
  c.Database.OperationTimeout = 30s;
  c.Storage.Type = "filesystem";
  c.Storage.Path = env.storageDir() + "/messages";
  c.Search.Enabled = false;
  c.Features.IDLE = true;
  c.Features.CONDSTORE = true;
  c.Features.QRESYNC = true;
  c.Features.Move = true;
  return c;
}

TestImapServer::TestImapServer(ImapTestEnv& env) : TestImapServer(env, DefaultTestConfig(env)) {}

namespace {

// A serving thread ends without error, or, when the test shut the server down before the
// thread began to serve (a short test on a loaded machine), with the engine's refusal to
// serve a closed server.
void expectServed(const Error& e) {
  EXPECT_TRUE(e.ok() || e.Message() == "imapserver: server closed") << e.Message();
}

}  // namespace

TestImapServer::TestImapServer(ImapTestEnv& env, config::Config cfg)
    : TestImapServer(env, std::move(cfg), env.db()) {}

TestImapServer::TestImapServer(ImapTestEnv&, config::Config cfg, ent::Client db) {
  auto s = NewServer(ServerConfig{std::move(db), nullptr, log_.logger(), std::move(cfg)});
  if (!s) throw std::runtime_error("server: " + s.error().Message());
  server_ = std::move(*s);
  auto plain = net::Listener::Listen("tcp", "127.0.0.1:0");
  if (!plain) throw std::runtime_error("listen: " + plain.error().Message());
  // Port 0 lets the system choose, so the real address is taken before the listener moves into the
  // thread. The socket is already listening, so a client may connect before Serve runs.
  addr_ = (*plain)->Addr();
  plain_ = std::thread(
      [this, l = std::move(*plain)]() mutable { expectServed(server_->Serve(std::move(l))); });
  // Without a TLS configuration tls_addr_ stays empty and tls_ is not joinable, which Shutdown
  // checks.
  if (server_->TLSConfig()) {
    auto tls = net::Listener::Listen("tcp", "127.0.0.1:0");
    if (!tls) throw std::runtime_error("listen: " + tls.error().Message());
    tls_addr_ = (*tls)->Addr();
    tls_ = std::thread([this, l = std::move(*tls)]() mutable {
      expectServed(server_->Serve(std::move(l), server_->TLSConfig()));
    });
  }
}

void TestImapServer::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  (void)server_->Shutdown(Context::Background());
  // Joining comes after the server's shutdown because the threads sit in Serve until then.
  if (plain_.joinable()) plain_.join();
  if (tls_.joinable()) tls_.join();
}

TestImapServer::~TestImapServer() {
  Shutdown();
  // The serving threads use server_, so it is released only after they have been joined.
  server_.reset();
}

std::unique_ptr<Client> TestImapServer::Connect() {
  auto c = net::Dial("tcp", addr_, 5s);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (!c) return nullptr;
  auto client = std::make_unique<Client>(std::move(*c));
  // Reading the greeting here keeps it out of the lines returned for the first command.
  greeting_ = client->Line();
  return client;
}

std::unique_ptr<Client> TestImapServer::ConnectTLS() {
  auto c = net::Dial("tcp", tls_addr_, 5s);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (!c) return nullptr;
  auto client = std::make_unique<Client>(std::move(*c));
  // On this port the handshake comes before any IMAP data, so the greeting can be read only after
  // the upgrade.
  client->UpgradeTLS();
  greeting_ = client->Line();
  return client;
}

std::unique_ptr<Client> TestImapServer::LoginTLS(const TestUser& user) {
  auto c = ConnectTLS();
  if (!c) return nullptr;
  auto lines = c->Cmd("L0", "LOGIN " + Quote(user.email) + " " + Quote(user.password));
  // A refused login records a failure but still returns the connected client; null means that the
  // connection itself failed.
  EXPECT_TRUE(!lines.empty() && lines.back().starts_with("L0 OK"))
      << ::testing::PrintToString(lines);
  return c;
}

}  // namespace tavro::imap::testing
