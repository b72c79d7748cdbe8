/*
 * Runs the manager against an in-memory user table and canned backends, checking passwords against
 * real bcrypt hashes. The fixture rebuilds the table, the logger and the captured log for each
 * test, and its login helper builds a new manager over them on every call. Tests judge the path a
 * login took from the result, from the directory's call counter and from the captured log text.
 */
#include "internal/auth/manager.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <mutex>

namespace tavro::auth {
namespace {

struct TestUser {
  std::string id;
  std::string email;
  std::string username;
  bool active = true;
  std::string password_hash;
};

// An in-process user table that answers the lookup the way the database query does.
class TableDirectory : public UserDirectory<TestUser> {
 public:
  std::vector<TestUser> rows;
  // While this holds an error, every lookup returns it without looking at a row; a default Error
  // tests false and lets lookups run.
  Error fail_with;
  // Failed lookups count too, so 0 means that the manager decided without asking the directory.
  int calls = 0;

  Result<std::vector<UserMatch<TestUser>>> FindActiveUsers(const Context&, LoginField field,
                                                           std::string_view login,
                                                           int limit) override {
    ++calls;
    if (fail_with) return Fail(fail_with);
    std::vector<UserMatch<TestUser>> out;
    for (const TestUser& row : rows) {
      const std::string& column = field == LoginField::kEmail ? row.email : row.username;
      // Inactive rows are skipped before they count towards limit. With the manager's limit of 2,
      // "dave" yields both of its rows, which is enough to show that the name is ambiguous.
      if (row.active && column == login && static_cast<int>(out.size()) < limit) {
        out.push_back({std::make_shared<TestUser>(row), row.password_hash});
      }
    }
    return out;
  }
};

// Ignores the login and password it is given: built with a null user it refuses everyone,
// otherwise it accepts everyone as that one user.
class StaticBackend : public Backend<TestUser> {
 public:
  StaticBackend(std::string name, std::shared_ptr<TestUser> user)
      : name_(std::move(name)), user_(std::move(user)) {}
  Result<std::shared_ptr<TestUser>> Authenticate(const Context&, std::string_view,
                                                 std::string_view) override {
    if (!user_) return Fail(Error::New("backend refused"));
    return user_;
  }
  Error Close() override { return Error(); }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::shared_ptr<TestUser> user_;
};

// Cost 4 is the lowest bcrypt allows and keeps the tests quick; the null random bytes make
// libxcrypt draw the salt itself. The result of crypt_rn points into data, so it has to be copied
// into the returned string before data goes away.
std::string hashOf(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt);
  crypt_data data{};
  return crypt_rn(password.c_str(), salt, &data, sizeof data);
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rows with a usable hash share this one, so "right password" fits bob and both daves, and
    // their refusals can only come from the lookup.
    const std::string hash = hashOf("right password");
    dir_ = std::make_shared<TableDirectory>();
    dir_->rows = {
        {"1", "alice@example.com", "alice", true, hash},
        {"2", "bob@example.com", "bob", false, hash},   // inactive
        {"3", "dave@one.example", "dave", true, hash},  // "dave" in two tenants
        {"4", "dave@two.example", "dave", true, hash},
        {"5", "erin@example.com", "erin", true, ""},       // no password set
        {"6", "frank@example.com", "frank@", true, hash},  // user name ending in "@"
        {"7", "grace@example.com", "grace", true, "not a bcrypt hash"},
    };
    // Debug level is required, because the manager reports a refusing backend at that level.
    logger_ = std::make_shared<utils::Logger>(
        utils::Format::kJson, utils::TimeLayout::kRFC3339Millis, stdout, utils::Level::kDebug);
    logger_->SetSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
  }

  // The directory outlives each manager made here, so its call count adds up over the logins of
  // one test.
  Result<std::shared_ptr<TestUser>> login(std::string_view name, std::string_view password,
                                          std::vector<std::shared_ptr<Backend<TestUser>>> b = {}) {
    return NewManager<TestUser>(dir_, logger_, std::move(b))
        ->Authenticate(Context::Background(), name, password);
  }

  std::shared_ptr<TableDirectory> dir_;
  std::shared_ptr<utils::Logger> logger_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(ManagerTest, AcceptsOnlyOneActiveUserWithTheRightPassword) {
  struct Case {
    std::string login, password, want_id;  // empty want_id: refused
  };
  // The texts holding a NUL need explicit lengths: without the 7, "alice\0x" would shrink to
  // "alice" and be accepted. "frank@" is compared with the e-mail column, where no row equals it.
  // Grace's password equals her stored text, which shows that a stored text is never compared as
  // plain text.
  const Case cases[] = {
      {"alice", "right password", "1"},
      {"alice@example.com", "right password", "1"},
      {"Alice", "right password", ""},  // exact, case-sensitive
      {"alice", "wrong password", ""},
      {"alice", "", ""},
      {"nobody", "right password", ""},
      {"bob", "right password", ""},   // inactive
      {"dave", "right password", ""},  // ambiguous user name
      {"dave@one.example", "right password", "3"},
      {"dave@two.example", "right password", "4"},
      {"erin", "", ""},  // empty stored hash
      {"erin", "anything", ""},
      {"frank@", "right password", ""},  // looked up as an e-mail address
      {"grace", "not a bcrypt hash", ""},
      {std::string("alice\0x", 7), "right password", ""},
      {"alice", std::string("right password\0", 15), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login + " / " + c.password);
    auto user = login(c.login, c.password);
    if (c.want_id.empty()) {
      ASSERT_FALSE(user);
      // One text for every refused case, so the reason cannot be read from the error.
      EXPECT_EQ(user.error().Message(), "invalid credentials");
    } else {
      ASSERT_TRUE(user) << user.error().Message();
      EXPECT_EQ((*user)->id, c.want_id);
    }
  }
}

TEST_F(ManagerTest, NulBytesNeverReachTheDirectoryAndLookupFailuresPassThrough) {
  ASSERT_FALSE(login(std::string("al\0ice", 6), "right password"));
  EXPECT_EQ(dir_->calls, 0);

  // Login and password are both right here, so only the lookup error can make this fail.
  dir_->fail_with = Error::New("connection refused");
  auto user = login("alice", "right password");
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().Is(dir_->fail_with));  // returned as it is
}

TEST_F(ManagerTest, BackendsComeFirstAndRefusalsAreLoggedWithoutThePassword) {
  auto outside = std::make_shared<TestUser>(TestUser{.id = "ext"});
  // The password matches no stored hash, so success has to come from the second backend, after the
  // first has refused.
  auto user = login("alice", "secret-value",
                    {std::make_shared<StaticBackend>("ldap", nullptr),
                     std::make_shared<StaticBackend>("sso", outside)});
  ASSERT_TRUE(user);
  EXPECT_EQ((*user)->id, "ext");
  EXPECT_EQ(dir_->calls, 0);
  // The match relies on these three fields being adjacent and in this order in the JSON line.
  EXPECT_NE(log_.find(R"("backend":"ldap","level":"debug",)"
                      R"("msg":"Authentication failed, trying next backend")"),
            std::string::npos)
      << log_;
  EXPECT_NE(log_.find(R"("username":"alice")"), std::string::npos) << log_;
  EXPECT_EQ(log_.find("secret-value"), std::string::npos);

  // Every backend refusing falls through to the directory.
  user = login("alice", "right password", {std::make_shared<StaticBackend>("ldap", nullptr)});
  ASSERT_TRUE(user);
  EXPECT_EQ((*user)->id, "1");
}

TEST_F(ManagerTest, SessionOperationsAreInert) {
  auto m = NewManager<TestUser>(dir_, logger_);
  Context ctx = Context::Background();
  // An unknown token gives success with a null user, so a caller has to check the pointer as well
  // as the result.
  EXPECT_EQ(m->ValidateToken(ctx, "t").value(), nullptr);
  EXPECT_EQ(m->CreateSession(ctx, TestUser{}).value(), "");
  // False means no error: ending a session that does not exist succeeds.
  EXPECT_FALSE(m->DestroySession(ctx, "s"));
  EXPECT_FALSE(m->GetSession(ctx, "s").value().has_value());
  EXPECT_TRUE(m->ListSessions(ctx, "u").value().empty());
}

}  // namespace
}  // namespace tavro::auth
