// The login check over a real users table.
#include "internal/auth/user_directory.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include "tests/support/test_db.h"

namespace tavro::auth {
namespace {

// Makes a bcrypt hash with a fresh salt: given no random bytes, crypt_gensalt_rn takes them from
// the system. Cost 4 is the lowest bcrypt accepts and keeps the tests quick. crypt_rn returns a
// pointer into data, so the text is copied into the returned string before data goes away.
std::string hashOf(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt);
  crypt_data data{};
  return crypt_rn(password.c_str(), salt, &data, sizeof data);
}

// Two tenants; "dave" is a user name in both; bob is inactive; erin has no password; frank's
// user name ends in "@"; grace's stored hash is not a bcrypt hash.
class UserDirectoryTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share these rows and must not change them. The schema
  // has to exist before the tenants, and the tenants before the users that refer to them.
  static void SetUpTestSuite() {
    db_ = testing::TestDatabase::Create().release();
    auto client = ent::Open(db_->conninfo());
    ASSERT_TRUE(client) << client.error().Message();
    client_ = new ent::Client(*client);
    Error e = client_->Schema.Create(ctx_);
    ASSERT_FALSE(e) << e.Message();

    one_ = client_->Tenant().Create().SetName("one").SaveX(ctx_);
    two_ = client_->Tenant().Create().SetName("two").SaveX(ctx_);
    // One hash serves every user with a working password, so a wrong match cannot show up as a
    // password failure; the cases tell users apart by e-mail address.
    const std::string hash = hashOf("right password");
    add(one_, "alice@one.example", "alice", hash);
    add(one_, "bob@one.example", "bob", hash, /*active=*/false);
    add(one_, "dave@one.example", "dave", hash);
    add(two_, "dave@two.example", "dave", hash);
    add(two_, "erin@two.example", "erin", "");
    add(two_, "frank@two.example", "frank@", hash);
    add(two_, "grace@two.example", "grace", "not a bcrypt hash");
    add(two_, "Carol@two.example", "Carol", hash);
  }
  // The client goes first, since its connections lead into the database that db_ owns.
  static void TearDownTestSuite() {
    (void)client_->Close();
    delete client_;
    delete db_;
  }
  static void add(const std::shared_ptr<ent::Tenant>& tenant, const std::string& email,
                  const std::string& name, const std::string& hash, bool active = true) {
    client_->User()
        .Create()
        .SetEmail(email)
        .SetUsername(name)
        .SetPasswordHash(hash)
        .SetActive(active)
        .SetTenant(tenant)
        .SaveX(ctx_);
  }
  // The logger is set up for stdout, but the sink drops each line, so refused logins do not
  // clutter the test output.
  static std::shared_ptr<utils::Logger> quietLogger() {
    auto logger = std::make_shared<utils::Logger>(
        utils::Format::kJson, utils::TimeLayout::kRFC3339Seconds, stdout, utils::Level::kInfo);
    logger->SetSink([](std::string_view) {});
    return logger;
  }

  // Raw pointers owned by the suite: filled in SetUpTestSuite and deleted in TearDownTestSuite.
  static testing::TestDatabase* db_;
  static ent::Client* client_;
  static inline Context ctx_ = Context::Background();
  static inline std::shared_ptr<ent::Tenant> one_, two_;
};
testing::TestDatabase* UserDirectoryTest::db_ = nullptr;
ent::Client* UserDirectoryTest::client_ = nullptr;

// Runs each login through the whole path of manager, directory and database. A case with an
// address must give exactly that user; a case without one must be refused.
TEST_F(UserDirectoryTest, AuthenticatesOneActiveUserWithItsTenant) {
  struct Case {
    std::string login, password, want_email;  // empty want_email: refused
  };
  const Case cases[] = {
      {"alice", "right password", "alice@one.example"},
      {"alice@one.example", "right password", "alice@one.example"},
      {"ALICE", "right password", ""},              // user names compare exactly
      {"carol@two.example", "right password", ""},  // so do addresses
      {"Carol@two.example", "right password", "Carol@two.example"},
      {"alice", "wrong password", ""},
      {"alice", "", ""},
      {"nobody", "right password", ""},
      {"bob", "right password", ""},  // inactive
      {"bob@one.example", "right password", ""},
      {"dave", "right password", ""},  // one user name in two tenants
      {"dave@one.example", "right password", "dave@one.example"},
      {"dave@two.example", "right password", "dave@two.example"},
      {"erin", "", ""},  // empty stored hash
      {"erin", "anything", ""},
      {"frank@", "right password", ""},  // holds "@": looked up as an address only
      {"grace", "not a bcrypt hash", ""},
      {"alice' OR '1'='1", "right password", ""},
  };
  auto manager = NewManager(*client_, quietLogger());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login + " / " + c.password);
    auto user = manager->Authenticate(ctx_, c.login, c.password);
    if (c.want_email.empty()) {
      ASSERT_FALSE(user);
      // Unknown name, wrong password, inactive user and ambiguous name all give this same text, so
      // a caller cannot learn from it which one applied.
      EXPECT_EQ(user.error().Message(), "invalid credentials");
      continue;
    }
    ASSERT_TRUE(user) << user.error().Message();
    EXPECT_EQ((*user)->Email, c.want_email);
    auto tenant = (*user)->TenantOrErr();
    ASSERT_TRUE(tenant) << tenant.error().Message();
    EXPECT_EQ((*tenant)->ID, c.want_email.ends_with("one.example") ? one_->ID : two_->ID);
  }
}

// Asks the directory directly, without a password check. The two "dave" rows show the limit at
// work: 2 gives both, 1 gives one, and 0 gives none rather than meaning no limit. "dave" as an
// address finds nothing, because only the chosen column is compared.
TEST_F(UserDirectoryTest, LookupHonoursFieldAndLimit) {
  EntUserDirectory dir(*client_);
  struct Case {
    LoginField field;
    std::string login;
    int limit;
    size_t want;
  };
  const Case cases[] = {
      {LoginField::kUsername, "dave", 2, 2},          {LoginField::kUsername, "dave", 1, 1},
      {LoginField::kUsername, "dave", 0, 0},          {LoginField::kEmail, "dave", 2, 0},
      {LoginField::kEmail, "dave@two.example", 2, 1}, {LoginField::kUsername, "bob", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login + " limit " + std::to_string(c.limit));
    auto found = dir.FindActiveUsers(ctx_, c.field, c.login, c.limit);
    ASSERT_TRUE(found) << found.error().Message();
    ASSERT_EQ(found->size(), c.want);
    for (const auto& match : *found) {
      // The hash handed to the password check must be that of the same row as the user.
      EXPECT_EQ(match.password_hash, match.user->PasswordHash);
      EXPECT_TRUE(match.user->TenantOrErr());
    }
  }
}

// The context is cancelled before the login starts. Even with the right password the caller must
// see the cancellation and not "invalid credentials", which would blame the user for a failed
// query.
TEST_F(UserDirectoryTest, QueryFailuresReachTheCaller) {
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  auto user = NewManager(*client_, quietLogger())->Authenticate(ctx, "alice", "right password");
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().Is<CanceledError>()) << user.error().Message();
}

}  // namespace
}  // namespace tavro::auth
