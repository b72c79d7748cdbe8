// Tests of the directory record types (tenants, domains, users) against a real database.
#include <gtest/gtest.h>

#include <thread>

#include "pkg/ent/domain/domain.h"
#include "pkg/ent/user/user.h"
#include "tests/support/test_db.h"

namespace tavro::ent {
namespace {

using Records = std::vector<std::shared_ptr<User>>;

// Two tenants, three users (two of them named "alice", one in each tenant), one domain.
class DirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = testing::TestDatabase::Create().release();
    auto cfg = pg::ParseConnString(db_->conninfo());
    pool_ = new std::shared_ptr<pg::Pool>(pg::Pool::New(*cfg));
    Client c = NewClient({Driver(std::make_shared<sql::PgDriver>(*pool_))});
    Error e = c.Schema.Create(Context::Background());
    ASSERT_FALSE(e) << e.Message();
  }
  static void TearDownTestSuite() {
    (*pool_)->Close();
    delete pool_;
    delete db_;
  }
  void SetUp() override {
    db_->Exec(
        "TRUNCATE tenants, domains, users, metadata, ac_ls, mailboxes, expunged_messages, messages, "
        "message_parts, message_flags");
    statements_ = std::make_shared<std::vector<std::string>>();
    auto log = statements_;
    auto drv = std::make_shared<sql::LogDriver>(std::make_shared<sql::PgDriver>(*pool_),
                                                [log](std::string_view l) { log->emplace_back(l); });
    client_ = std::make_unique<Client>(NewClient({Driver(drv)}));
    acme_ = client_->Tenant().Create().SetName("acme").SaveX(ctx_);
    beta_ = client_->Tenant().Create().SetName("beta").SetStorageQuota(5000).SaveX(ctx_);
    alice_ = newUser(acme_, "alice@acme.example", "alice");
    bob_ = newUser(acme_, "bob@acme.example", "bob");
    alice_beta_ = newUser(beta_, "alice@beta.example", "alice");
    domain_ = client_->Domain().Create().SetName("acme.example").SetTenant(acme_).SaveX(ctx_);
    statements_->clear();
  }
  std::shared_ptr<User> newUser(const std::shared_ptr<Tenant>& t, const std::string& email,
                                const std::string& name) {
    return client_->User()
        .Create()
        .SetEmail(email)
        .SetUsername(name)
        .SetPasswordHash("{hash}" + name)
        .SetTenant(t)
        .SaveX(ctx_);
  }
  std::string column(const std::string& sql) const { return db_->QueryValue(sql); }

  static testing::TestDatabase* db_;
  static std::shared_ptr<pg::Pool>* pool_;
  std::shared_ptr<std::vector<std::string>> statements_;
  std::unique_ptr<Client> client_;
  Context ctx_ = Context::Background();
  std::shared_ptr<Tenant> acme_, beta_;
  std::shared_ptr<User> alice_, bob_, alice_beta_;
  std::shared_ptr<Domain> domain_;
};
testing::TestDatabase* DirectoryTest::db_ = nullptr;
std::shared_ptr<pg::Pool>* DirectoryTest::pool_ = nullptr;

TEST_F(DirectoryTest, InsertFillsDefaultsAndRefusesInvalidInput) {
  EXPECT_TRUE(alice_->Active);
  EXPECT_EQ(alice_->StorageQuota, 1073741824);
  EXPECT_EQ(alice_->StorageUsed, 0);
  EXPECT_EQ(alice_->ID.Version(), 4);
  EXPECT_FALSE(alice_->LastLogin.has_value());
  EXPECT_EQ(acme_->StorageQuota, 10737418240);
  EXPECT_EQ(beta_->StorageQuota, 5000);
  EXPECT_FALSE(domain_->IsPrimary);
  EXPECT_TRUE(IsNotLoaded(alice_->TenantOrErr().error())) << "a new record has no loaded edge";
  EXPECT_EQ(column("SELECT tenant_users::text FROM users WHERE email = 'bob@acme.example'"),
            acme_->ID.String());

  using Set = std::function<void(UserCreate&)>;
  struct Case {
    Set set;
    std::string text;
    bool validation, constraint;
  };
  std::vector<Case> cases = {
      {[](UserCreate& c) { c.SetUsername("x").SetPasswordHash("h"); },
       "ent: missing required field \"User.email\"", true, false},
      {[](UserCreate& c) { c.SetEmail("").SetUsername("x").SetPasswordHash("h"); },
       "ent: validator failed for field \"User.email\": value is less than the required length",
       true, false},
      {[](UserCreate& c) { c.SetEmail("x@y").SetUsername("").SetPasswordHash("h"); },
       "ent: validator failed for field \"User.username\": value is less than the required length",
       true, false},
      {[](UserCreate& c) { c.SetEmail("x@y").SetUsername("x"); },
       "ent: missing required field \"User.password_hash\"", true, false},
      {[](UserCreate& c) { c.SetEmail("alice@acme.example").SetUsername("a").SetPasswordHash("h"); },
       "", false, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto b = client_->User().Create();
    c.set(b);
    b.SetTenantID(acme_->ID);
    auto r = b.Save(ctx_);
    ASSERT_FALSE(r) << i;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Message(), c.text);
    }
    EXPECT_EQ(IsValidationError(r.error()), c.validation) << r.error().Message();
    EXPECT_EQ(IsConstraintError(r.error()), c.constraint) << r.error().Message();
  }
  auto no_tenant = client_->User().Create().SetEmail("x@y").SetUsername("x").SetPasswordHash("h").Save(ctx_);
  ASSERT_FALSE(no_tenant);
  EXPECT_EQ(no_tenant.error().Message(), "ent: missing required edge \"User.tenant\"");
  auto unknown_tenant = client_->Domain().Create().SetName("z.example").SetTenantID(Uuid::NewV4()).Save(ctx_);
  EXPECT_TRUE(IsConstraintError(unknown_tenant.error())) << unknown_tenant.error().Message();
  auto empty_name = client_->Tenant().Create().SetName("").Save(ctx_);
  EXPECT_EQ(empty_name.error().Message(),
            "ent: validator failed for field \"Tenant.name\": value is less than the required length");
  EXPECT_EQ(column("SELECT count(*) FROM users"), "3") << "no refused insert wrote a row";
}

TEST_F(DirectoryTest, QueriesByPredicate) {
  auto by_email = client_->User().Query().Where(user::EmailEQ("bob@acme.example"), user::ActiveEQ(true)).Only(ctx_);
  ASSERT_TRUE(by_email) << by_email.error().Message();
  EXPECT_EQ((*by_email)->ID, bob_->ID);
  EXPECT_EQ((*by_email)->PasswordHash, "{hash}bob");

  auto two = client_->User().Query().Where(user::UsernameEQ("alice")).Only(ctx_);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "ent: user not singular");
  EXPECT_TRUE(IsNotSingular(two.error()));
  auto none = client_->User().Query().Where(user::EmailEQ("nobody@acme.example")).First(ctx_);
  EXPECT_EQ(none.error().Message(), "ent: user not found");
  EXPECT_EQ(client_->User().Query().Where(user::EmailEQ("nobody")).FirstX(ctx_), nullptr);
  EXPECT_EQ(client_->Domain().Get(ctx_, Uuid::NewV4()).error().Message(), "ent: domain not found");
  EXPECT_EQ(client_->Tenant().Get(ctx_, Uuid::NewV4()).error().Message(), "ent: tenant not found");
  EXPECT_EQ(*client_->User().Query().Where(user::UsernameEQ("alice")).Count(ctx_), 2);
  EXPECT_EQ(*client_->User().Query().Where(user::UsernameNEQ("alice")).Count(ctx_), 1);

  // IDs works on a copy of the field list: twice, and after a Select of another field.
  auto q = client_->User().Query().Where(user::UsernameEQ("alice")).Order(Asc({"email"}));
  EXPECT_EQ(*q.IDs(ctx_), (std::vector<Uuid>{alice_->ID, alice_beta_->ID}));
  EXPECT_EQ(*q.IDs(ctx_), (std::vector<Uuid>{alice_->ID, alice_beta_->ID}));
  auto emails = q.Select({"email"}).Strings(ctx_);
  EXPECT_EQ(*emails, (std::vector<std::string>{"alice@acme.example", "alice@beta.example"}));
  EXPECT_EQ(q.IDs(ctx_)->size(), 2u);
  EXPECT_TRUE(q.ctx.Fields.empty()) << "the builder's own field list is left alone";

  auto bad = client_->Tenant().Query().Select({"tenant_users"}).Strings(ctx_);
  EXPECT_EQ(bad.error().Message(), "ent: invalid field \"tenant_users\" for query");
  EXPECT_TRUE(client_->User().Query().Select({"tenant_users"}).Strings(ctx_));
  EXPECT_EQ(*client_->Tenant().Query().Aggregate(Sum("storage_quota")).Int(ctx_), 10737418240 + 5000);
  std::vector<Row> groups;
  ASSERT_FALSE(client_->User().Query().Order(Asc({"username"})).GroupBy({"username"}).Aggregate(CountAgg()).Scan(ctx_, groups));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(groups[0].Values()[1]), 2);
}

TEST_F(DirectoryTest, EagerLoadingAndTraversal) {
  auto users = client_->User().Query().Where(user::UsernameEQ("alice")).Order(Asc({"email"})).WithTenant().All(ctx_);
  ASSERT_TRUE(users) << users.error().Message();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*(*users)[0]->TenantOrErr())->Name, "acme");
  EXPECT_EQ((*(*users)[1]->TenantOrErr())->Name, "beta");
  EXPECT_EQ(statements_->size(), 2u) << "one statement for the users, one for the tenants";

  auto both = client_->User().Query().Where(user::HasTenantWith({tenant::IDEQ(acme_->ID)})).WithTenant().All(ctx_);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0]->Edges.Tenant.value.get(), (*both)[1]->Edges.Tenant.value.get())
      << "users of one tenant share one tenant record";

  auto tenants = client_->Tenant().Query().Order(Asc({"name"})).WithUsers([](UserQuery& q) { q.Order(Asc({"email"})); }).WithDomains().All(ctx_);
  ASSERT_TRUE(tenants) << tenants.error().Message();
  const Tenant& acme = *(*tenants)[0];
  ASSERT_EQ(acme.UsersOrErr()->size(), 2u);
  EXPECT_EQ((*acme.UsersOrErr())[1]->Email, "bob@acme.example");
  EXPECT_EQ(acme.DomainsOrErr()->at(0)->Name, "acme.example");
  EXPECT_TRUE((*tenants)[1]->DomainsOrErr()->empty()) << "loaded and empty";
  EXPECT_EQ(acme.MetadataOrErr().error().Message(), "ent: metadata edge was not loaded");

  auto d = client_->Domain().Query().Where(domain::NameEQ("acme.example")).WithTenant().Only(ctx_);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ((*(*d)->TenantOrErr())->ID, acme_->ID);

  // Traversals: from records, from queries, from the sub-clients.
  EXPECT_EQ((*alice_beta_->QueryTenant().Only(ctx_))->ID, beta_->ID);
  EXPECT_EQ(*acme_->QueryUsers().Count(ctx_), 2);
  EXPECT_EQ((*domain_->QueryTenant().Only(ctx_))->Name, "acme");
  EXPECT_EQ(*client_->Tenant().QueryDomains(acme_).Count(ctx_), 1);
  EXPECT_EQ(*client_->User().QueryTenant(bob_).Count(ctx_), 1);
  auto owners = client_->User().Query().Where(user::UsernameEQ("alice")).QueryTenant();
  EXPECT_EQ(*owners.Count(ctx_), 2);
  auto of_acme = client_->Tenant().Query().Where(tenant::NameEQ("acme")).QueryUsers().Order(Asc({"email"}));
  EXPECT_EQ(*of_acme.Select({"username"}).Strings(ctx_), (std::vector<std::string>{"alice", "bob"}));
  auto via_domain = client_->Domain().Query().QueryTenant().QueryUsers();
  EXPECT_EQ(*via_domain.Count(ctx_), 2);
  EXPECT_EQ(*client_->Tenant().Query().Where(tenant::HasDomains()).Count(ctx_), 1);
  EXPECT_EQ(*client_->User().Query().Where(user::HasTenantWith({tenant::NameEQ("beta")})).Count(ctx_), 1);

  auto empty = client_->User().Query().Where(user::EmailEQ("none")).WithTenant();
  statements_->clear();
  EXPECT_TRUE(empty.All(ctx_)->empty());
  EXPECT_EQ(statements_->size(), 1u) << "no eager load after an empty result";
}

}  // namespace
}  // namespace tavro::ent
