// Tests of the directory record types (tenants, domains, users) against a real database.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/ent/acl/acl.h"
#include "pkg/ent/domain/domain.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/ent/metadata/metadata.h"
#include "pkg/ent/user/user.h"
#include "tests/support/test_db.h"

namespace tavro::ent {
namespace {

// Users of one tenant.
Predicate tenant_of(const std::shared_ptr<Tenant>& t) {
  // The filter goes through the tenant edge by id, so tests need not name the link column that the
  // users table holds.
  return user::HasTenantWith({tenant::IDEQ(t->ID)});
}

// Two tenants, three users (two of them named "alice", one in each tenant), one domain.
class DirectoryTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The database, the pool and the schema outlive the single tests,
  // which share them and empty the tables in SetUp. The client made here is needed just to create
  // the schema and goes away at the end of the method.
  static void SetUpTestSuite() {
    // release() hands the ownership to the raw static pointer, so the delete in TearDownTestSuite
    // is what frees the database.
    db_ = testing::TestDatabase::Create().release();
    auto cfg = pg::ParseConnString(db_->conninfo());
    // The static holds a pointer to a shared_ptr: drivers copy the shared_ptr and share the pool,
    // while teardown decides when the suite's own reference is dropped.
    pool_ = new std::shared_ptr<pg::Pool>(pg::Pool::New(*cfg));
    Client c = NewClient({Driver(std::make_shared<sql::PgDriver>(*pool_))});
    Error e = c.Schema.Create(Context::Background());
    // An Error converts to true when something failed, so ASSERT_FALSE(e) means success. The same
    // reading applies to each bare Exec, Scan, Commit and Rollback below.
    ASSERT_FALSE(e) << e.Message();
  }
  // The order matters: the pool's connections lead into the test database, so the pool is closed
  // and dropped before the database object is deleted.
  static void TearDownTestSuite() {
    (*pool_)->Close();
    delete pool_;
    delete db_;
  }
  // Runs before each test and rebuilds the same starting point: empty tables, a fresh statement
  // log, a new client, then the fixture rows. Since the rows are inserted anew, their ids differ
  // from test to test.
  void SetUp() override {
    // PostgreSQL refuses to truncate a table that a foreign key refers to unless the referring
    // table is in the same command. A new table that links to one of these therefore has to join
    // this list.
    db_->Exec(
        "TRUNCATE tenants, domains, users, metadata, ac_ls, mailboxes, expunged_messages, "
        "messages, message_parts, message_flags, flag_changes");
    // The log callback captures its own shared_ptr to this vector, so the vector lives as long as
    // the driver. Within a test the log must be emptied with clear(); putting a new vector in
    // statements_ would leave the callback filling the old one.
    statements_ = std::make_shared<std::vector<std::string>>();
    auto log = statements_;
    // The logging driver wraps the real one and reports its lines to the callback. Tests take the
    // size of the vector as the number of statements sent.
    auto drv =
        std::make_shared<sql::LogDriver>(std::make_shared<sql::PgDriver>(*pool_),
                                         [log](std::string_view l) { log->emplace_back(l); });
    client_ = std::make_unique<Client>(NewClient({Driver(drv)}));
    acme_ = client_->Tenant().Create().SetName("acme").SaveX(ctx_);
    // The quota of 5000 differs from the default that acme gets, so tests can tell a stored value
    // from a default and select beta by its quota.
    beta_ = client_->Tenant().Create().SetName("beta").SetStorageQuota(5000).SaveX(ctx_);
    alice_ = newUser(acme_, "alice@acme.example", "alice");
    bob_ = newUser(acme_, "bob@acme.example", "bob");
    alice_beta_ = newUser(beta_, "alice@beta.example", "alice");
    // Beta gets no domain, which gives the tests a tenant whose domain list is loaded but empty.
    domain_ = client_->Domain().Create().SetName("acme.example").SetTenant(acme_).SaveX(ctx_);
    // Drops the lines logged by the fixture inserts, so a test body starts counting statements at
    // zero.
    statements_->clear();
  }
  // Inserts a user with the fields and the edge that a create demands: email, username, password
  // hash and tenant. The hash is "{hash}" plus the name, for example "{hash}bob", a marker that
  // PrintedForms searches for in printed records.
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
  // Reads one value through the test database itself and not through client_. It shows what is
  // really stored, without the record layer in between, and adds nothing to statements_.
  std::string column(const std::string& sql) const { return db_->QueryValue(sql); }

  static testing::TestDatabase* db_;
  static std::shared_ptr<pg::Pool>* pool_;
  std::shared_ptr<std::vector<std::string>> statements_;
  std::unique_ptr<Client> client_;
  Context ctx_ = Context::Background();
  // These records are snapshots from the inserts. Updates made through builders return new
  // records, so tests can compare later values with the ones held here.
  std::shared_ptr<Tenant> acme_, beta_;
  std::shared_ptr<User> alice_, bob_, alice_beta_;
  std::shared_ptr<Domain> domain_;
};
testing::TestDatabase* DirectoryTest::db_ = nullptr;
std::shared_ptr<pg::Pool>* DirectoryTest::pool_ = nullptr;

// Checks the defaults on the records that SetUp inserted, then runs inserts that must fail, and
// finally counts the rows to show that the failures left nothing behind.
TEST_F(DirectoryTest, InsertFillsDefaultsAndRefusesInvalidInput) {
  EXPECT_TRUE(alice_->Active);
  // The user default is 2^30; the tenant default checked below is ten times that.
  EXPECT_EQ(alice_->StorageQuota, 1073741824);
  EXPECT_EQ(alice_->StorageUsed, 0);
  // Version 4 means the id is a random UUID.
  EXPECT_EQ(alice_->ID.Version(), 4);
  EXPECT_FALSE(alice_->LastLogin.has_value());
  EXPECT_EQ(acme_->StorageQuota, 10737418240);
  EXPECT_EQ(beta_->StorageQuota, 5000);
  EXPECT_FALSE(domain_->IsPrimary);
  // The user was created with SetTenant, yet the returned record carries no tenant object. An edge
  // is filled by eager loading, and asking for it before that gives a "not loaded" error and not
  // an empty value.
  EXPECT_TRUE(IsNotLoaded(alice_->TenantOrErr().error())) << "a new record has no loaded edge";
  // The link is stored in users.tenant_users. The test reads it with plain SQL because the record
  // returned by the insert does not show it.
  EXPECT_EQ(column("SELECT tenant_users::text FROM users WHERE email = 'bob@acme.example'"),
            acme_->ID.String());

  using Set = std::function<void(UserCreate&)>;
  // One refused insert: set fills the builder, and the two flags give the expected error class. An
  // empty text means that the message is not compared.
  struct Case {
    Set set;
    std::string text;
    bool validation, constraint;
  };
  // A field that was not set and a field set to "" fail differently. The first is reported as
  // missing; the second counts as present and is then refused by the length validator.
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
      {[](UserCreate& c) {
         // This input passes the checks on the builder, and the refusal comes from the unique
         // email in the database. The wording is then the database's, so just the error class is
         // compared.
         c.SetEmail("alice@acme.example").SetUsername("a").SetPasswordHash("h");
       },
       "", false, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // b must be a named builder, because set changes it through a reference and Save is called on
    // it afterwards.
    auto b = client_->User().Create();
    c.set(b);
    // The tenant is set for every case, so the missing-edge error tested separately below cannot
    // stand in for the expected one.
    b.SetTenantID(acme_->ID);
    auto r = b.Save(ctx_);
    ASSERT_FALSE(r) << i;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Message(), c.text);
    }
    EXPECT_EQ(IsValidationError(r.error()), c.validation) << r.error().Message();
    EXPECT_EQ(IsConstraintError(r.error()), c.constraint) << r.error().Message();
  }
  // All fields are valid here, so the missing tenant edge is the one thing left to refuse.
  auto no_tenant =
      client_->User().Create().SetEmail("x@y").SetUsername("x").SetPasswordHash("h").Save(ctx_);
  ASSERT_FALSE(no_tenant);
  EXPECT_EQ(no_tenant.error().Message(), "ent: missing required edge \"User.tenant\"");
  // The tenant id is random and matches no row. The builder sees that an edge is set and accepts
  // it; the foreign key in the database refuses the insert.
  auto unknown_tenant =
      client_->Domain().Create().SetName("z.example").SetTenantID(Uuid::NewV4()).Save(ctx_);
  EXPECT_TRUE(IsConstraintError(unknown_tenant.error())) << unknown_tenant.error().Message();
  auto empty_name = client_->Tenant().Create().SetName("").Save(ctx_);
  EXPECT_EQ(
      empty_name.error().Message(),
      "ent: validator failed for field \"Tenant.name\": value is less than the required length");
  // Three is the number of users that SetUp inserted.
  EXPECT_EQ(column("SELECT count(*) FROM users"), "3") << "no refused insert wrote a row";
}

// Covers the ways to read users, tenants and domains: the outcomes of Only, First, Get and Count,
// field selection, aggregates, grouping and a table of predicates.
TEST_F(DirectoryTest, QueriesByPredicate) {
  // Predicates given together to Where must all hold, so this asks for an active user with that
  // email.
  auto by_email = client_->User()
                      .Query()
                      .Where(user::EmailEQ("bob@acme.example"), user::ActiveEQ(true))
                      .Only(ctx_);
  ASSERT_TRUE(by_email) << by_email.error().Message();
  EXPECT_EQ((*by_email)->ID, bob_->ID);
  EXPECT_EQ((*by_email)->PasswordHash, "{hash}bob");

  // Only demands exactly one match. The username "alice" exists in both tenants, so the result is
  // a "not singular" error and not an arbitrary one of the two.
  auto two = client_->User().Query().Where(user::UsernameEQ("alice")).Only(ctx_);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "ent: user not singular");
  EXPECT_TRUE(IsNotSingular(two.error()));
  auto none = client_->User().Query().Where(user::EmailEQ("nobody@acme.example")).First(ctx_);
  EXPECT_EQ(none.error().Message(), "ent: user not found");
  // FirstX turns "not found" into a null pointer, whereas First reports it as an error.
  EXPECT_EQ(client_->User().Query().Where(user::EmailEQ("nobody")).FirstX(ctx_), nullptr);
  EXPECT_EQ(client_->Domain().Get(ctx_, Uuid::NewV4()).error().Message(), "ent: domain not found");
  EXPECT_EQ(client_->Tenant().Get(ctx_, Uuid::NewV4()).error().Message(), "ent: tenant not found");
  // Two of the three users are named alice, which leaves bob for the opposite predicate.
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
  // A select builder is its query: traversals and eager loads act on that query.
  auto sel = client_->User().Query().Where(user::EmailEQ("alice@beta.example")).Select({"email"});
  EXPECT_EQ((*sel.QueryTenant().Only(ctx_))->ID, beta_->ID);
  // The selection names just the email, but loading the tenant needs the user's link to it as
  // well. The check on the tenant id below shows that a narrow selection does not break the eager
  // load.
  auto loaded = sel.WithTenant().Only(ctx_);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ((*loaded)->Email, "alice@beta.example");
  EXPECT_EQ((*(*loaded)->TenantOrErr())->ID, beta_->ID);

  // Field names are checked against the queried type. The column tenant_users belongs to users, so
  // a tenant query refuses it and the user query below accepts it.
  auto bad = client_->Tenant().Query().Select({"tenant_users"}).Strings(ctx_);
  EXPECT_EQ(bad.error().Message(), "ent: invalid field \"tenant_users\" for query");
  EXPECT_TRUE(client_->User().Query().Select({"tenant_users"}).Strings(ctx_));
  // The sum covers acme's default quota and beta's 5000, which makes 10737423240.
  EXPECT_EQ(*client_->Tenant().Query().Aggregate(Sum("storage_quota")).Int(ctx_),
            10737418240 + 5000);
  // A row holds the grouping value first and the aggregate after it. Ordered by username, the
  // groups are alice with 2 users and bob with 1, so index 1 of the first row is 2.
  std::vector<Row> groups;
  ASSERT_FALSE(client_->User()
                   .Query()
                   .Order(Asc({"username"}))
                   .GroupBy({"username"})
                   .Aggregate(CountAgg())
                   .Scan(ctx_, groups));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(groups[0].Values()[1]), 2);

  // Every field has its predicates, whatever the record type.
  struct Count {
    std::string name;
    Result<int64_t> got;
    int64_t want;
  };
  // Some counts depend on a detail of the predicate: "ET" finds "beta" because case is ignored,
  // LTE 5000 includes beta's quota of exactly 5000, and Not(ActiveEQ(false)) finds the one domain,
  // which is active.
  for (auto& c : std::vector<Count>{
           {"user EmailHasPrefix",
            client_->User().Query().Where(user::EmailHasPrefix("alice@")).Count(ctx_), 2},
           {"user Username bare", client_->User().Query().Where(user::Username("bob")).Count(ctx_),
            1},
           {"user EmailIn",
            client_->User().Query().Where(user::EmailIn({"bob@acme.example", "x"})).Count(ctx_), 1},
           {"user LastLoginIsNil",
            client_->User().Query().Where(user::LastLoginIsNil()).Count(ctx_), 3},
           {"user StorageQuotaGT",
            client_->User().Query().Where(user::StorageQuotaGT(0)).Count(ctx_), 3},
           {"user HasTenantWith variadic",
            client_->User().Query().Where(user::HasTenantWith(tenant::NameEQ("beta"))).Count(ctx_),
            1},
           {"tenant NameContainsFold",
            client_->Tenant().Query().Where(tenant::NameContainsFold("ET")).Count(ctx_), 1},
           {"tenant StorageQuotaLTE",
            client_->Tenant().Query().Where(tenant::StorageQuotaLTE(5000)).Count(ctx_), 1},
           {"tenant Or",
            client_->Tenant()
                .Query()
                .Where(tenant::Or({tenant::Name("acme"), tenant::Name("beta")}))
                .Count(ctx_),
            2},
           {"domain NameHasSuffix",
            client_->Domain().Query().Where(domain::NameHasSuffix(".example")).Count(ctx_), 1},
           {"domain IsPrimaryEQ",
            client_->Domain().Query().Where(domain::IsPrimaryEQ(true)).Count(ctx_), 0},
           {"domain Not",
            client_->Domain().Query().Where(domain::Not(domain::ActiveEQ(false))).Count(ctx_), 1},
       }) {
    ASSERT_TRUE(c.got) << c.name << ": " << c.got.error().Message();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
  // The argument true asks for descending order, so bob's email comes before both of alice's.
  auto ordered = client_->User().Query().Order(user::ByEmail(true)).First(ctx_);
  EXPECT_EQ((*ordered)->Email, "bob@acme.example");
}

// Compares the two ways to follow edges. Eager loading fills the edges of records with additional
// statements, while a traversal turns records or a query into a new query on the neighbouring
// type.
TEST_F(DirectoryTest, EagerLoadingAndTraversal) {
  // SetUp has just cleared the log, so the count below covers this query alone. The number of
  // statements does not grow with the two users, as their tenants are fetched together.
  auto users = client_->User()
                   .Query()
                   .Where(user::UsernameEQ("alice"))
                   .Order(Asc({"email"}))
                   .WithTenant()
                   .All(ctx_);
  ASSERT_TRUE(users) << users.error().Message();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*(*users)[0]->TenantOrErr())->Name, "acme");
  EXPECT_EQ((*(*users)[1]->TenantOrErr())->Name, "beta");
  EXPECT_EQ(statements_->size(), 2u) << "one statement for the users, one for the tenants";

  auto both = client_->User().Query().Where(tenant_of(acme_)).WithTenant().All(ctx_);
  ASSERT_EQ(both->size(), 2u);
  // The raw pointers are compared, not the ids, because equal ids would also hold for two separate
  // copies.
  EXPECT_EQ((*both)[0]->Edges.Tenant.value.get(), (*both)[1]->Edges.Tenant.value.get())
      << "users of one tenant share one tenant record";

  // The callback given to WithUsers changes the query that loads the edge. Its order by email is
  // what makes index 1 of acme's users reliably bob.
  auto tenants = client_->Tenant()
                     .Query()
                     .Order(Asc({"name"}))
                     .WithUsers([](UserQuery& q) { q.Order(Asc({"email"})); })
                     .WithDomains()
                     .All(ctx_);
  ASSERT_TRUE(tenants) << tenants.error().Message();
  // This is a reference into the result list, so it is valid while tenants lives.
  const Tenant& acme = *(*tenants)[0];
  ASSERT_EQ(acme.UsersOrErr()->size(), 2u);
  EXPECT_EQ((*acme.UsersOrErr())[1]->Email, "bob@acme.example");
  EXPECT_EQ(acme.DomainsOrErr()->at(0)->Name, "acme.example");
  // An edge that was loaded and found nothing is an empty list. Metadata, which was not requested,
  // yields an error on the next line, so callers can tell "none" from "not asked".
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
  // The query on users selects both alices, and the traversal leads to their two tenants.
  auto owners = client_->User().Query().Where(user::UsernameEQ("alice")).QueryTenant();
  EXPECT_EQ(*owners.Count(ctx_), 2);
  auto of_acme =
      client_->Tenant().Query().Where(tenant::NameEQ("acme")).QueryUsers().Order(Asc({"email"}));
  EXPECT_EQ(*of_acme.Select({"username"}).Strings(ctx_),
            (std::vector<std::string>{"alice", "bob"}));
  // Traversals chain: the only domain leads to acme, and acme leads to alice and bob, hence 2.
  auto via_domain = client_->Domain().Query().QueryTenant().QueryUsers();
  EXPECT_EQ(*via_domain.Count(ctx_), 2);
  EXPECT_EQ(*client_->Tenant().Query().Where(tenant::HasDomains()).Count(ctx_), 1);
  EXPECT_EQ(
      *client_->User().Query().Where(user::HasTenantWith({tenant::NameEQ("beta")})).Count(ctx_), 1);

  auto empty = client_->User().Query().Where(user::EmailEQ("none")).WithTenant();
  // The log is cleared after the query was built and before it runs, so the count covers the read
  // itself. With no users there are no links to follow, and the tenant statement is left out.
  statements_->clear();
  EXPECT_TRUE(empty.All(ctx_)->empty());
  EXPECT_EQ(statements_->size(), 1u) << "no eager load after an empty result";
}

// Runs sequences of builder calls against one known row and checks the net effect, then covers the
// clearing and setting of JSON and time columns.
TEST_F(DirectoryTest, UpdateSequencesOfSetAddAndClear) {
  using Step = std::function<void(UserUpdateOne&)>;
  // Every case starts from storage_used 40 and full_name 'Ann'. The fields used and full_name give
  // the values expected after the save.
  struct Case {
    std::string name;
    Step steps;
    int64_t used;
    std::string full_name;  // "NULL" for a NULL column
  };
  // Order decides between set and add. Two increments give 40 + 5 + 7 = 52. Setting 100 and then
  // adding 5 gives 105, while adding 5 and then setting 100 gives 100, because the set discards
  // the earlier increment. A reset discards both and leaves the stored 40.
  const std::vector<Case> cases = {
      {"two increments add up", [](auto& u) { u.AddStorageUsed(5).AddStorageUsed(7); }, 52, "Ann"},
      {"a negative increment", [](auto& u) { u.AddStorageUsed(-40); }, 0, "Ann"},
      {"set then increment", [](auto& u) { u.SetStorageUsed(100).AddStorageUsed(5); }, 105, "Ann"},
      {"increment then set", [](auto& u) { u.AddStorageUsed(5).SetStorageUsed(100); }, 100, "Ann"},
      {"reset drops both",
       [](auto& u) { u.SetStorageUsed(9).AddStorageUsed(1).Mutation()->ResetStorageUsed(); }, 40,
       "Ann"},
      {"clear then set", [](auto& u) { u.ClearFullName().SetFullName("Bea"); }, 40, "Bea"},
      {"set then clear", [](auto& u) { u.SetFullName("Bea").ClearFullName(); }, 40, "NULL"},
      {"nillable absent keeps", [](auto& u) { u.SetNillableFullName(std::nullopt); }, 40, "Ann"},
      {"nillable present sets", [](auto& u) { u.SetNillableFullName("Cid"); }, 40, "Cid"},
  };
  for (const auto& c : cases) {
    // The row is put back with plain SQL before each case, so no case depends on what an earlier
    // one wrote.
    db_->Exec("UPDATE users SET storage_used = 40, full_name = 'Ann' WHERE id = '" +
              bob_->ID.String() + "'");
    auto b = client_->User().UpdateOneID(bob_->ID);
    // The steps just record changes in the builder; nothing reaches the database until Save.
    c.steps(b);
    auto r = b.Save(ctx_);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ((*r)->StorageUsed, c.used) << c.name;
    // coalesce makes a NULL readable as the text "NULL". The record's own field might not show
    // whether the column is NULL or an empty string.
    EXPECT_EQ(column("SELECT coalesce(full_name, 'NULL') FROM users WHERE id = '" +
                     bob_->ID.String() + "'"),
              c.full_name)
        << c.name;
  }
  // JSON and time columns: cleared, set to an empty object, set.
  SysTime login = *ParseRFC3339("2026-01-02T03:04:05Z");
  // An empty object is a value of its own and differs from a cleared column, which is read back as
  // JSON null further down. The update returns a new record, so alice_ still holds the old
  // UpdatedAt for the comparison.
  auto u =
      client_->User().UpdateOne(alice_).SetSettings(Json::object()).SetLastLogin(login).SaveX(ctx_);
  EXPECT_EQ(u->Settings, Json::object());
  EXPECT_EQ(u->LastLogin, login);
  EXPECT_GT(u->UpdatedAt, alice_->UpdatedAt) << "the update default refreshes updated_at";
  EXPECT_EQ(u->CreatedAt, alice_->CreatedAt);
  u = client_->User().UpdateOne(u).ClearSettings().ClearLastLogin().SaveX(ctx_);
  EXPECT_TRUE(u->Settings.is_null());
  EXPECT_FALSE(u->LastLogin.has_value());
  // The count is 3 because bob and the second alice never had these columns set, and alice has
  // just had hers cleared.
  EXPECT_EQ(column("SELECT count(*) FROM users WHERE settings IS NULL AND last_login IS NULL"),
            "3");
}

// Four threads increment the same two rows. The totals come out right only if the database does
// the addition on the current value; reading a value, adding to it and writing it back would lose
// increments when two threads overlap.
TEST_F(DirectoryTest, ConcurrentIncrementsLoseNothing) {
  constexpr int kThreads = 4, kEach = 25;
  // The threads use a client without the log. The callback behind client_ appends to a plain
  // vector with no lock, which would be a data race here.
  Client pooled = NewClient({Driver(std::make_shared<sql::PgDriver>(*pool_))});
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // is captured by reference, which is valid because the threads are joined before the test
    // ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Exec returns an Error that is true on failure. Failures are counted in an atomic and
        // checked once after the join.
        if (pooled.User().UpdateOneID(alice_->ID).AddStorageUsed(t + 1).Exec(ctx_)) ++failures;
        if (pooled.Tenant().UpdateOneID(acme_->ID).AddStorageUsed(1).Exec(ctx_)) ++failures;
      }
    });
  }
  // All threads must have finished before the counters and totals are read and before the locals
  // they refer to are destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Thread t adds t + 1 in each of its 25 rounds, so the user ends at 25 * (1 + 2 + 3 + 4) = 250.
  // The tenant gets 1 per round from four threads, which makes 100.
  EXPECT_EQ((*client_->User().Get(ctx_, alice_->ID))->StorageUsed, kEach * (1 + 2 + 3 + 4));
  EXPECT_EQ((*client_->Tenant().Get(ctx_, acme_->ID))->StorageUsed, kThreads * kEach);
}

// Runs updates that must fail and checks the class of each error, its text and whether a statement
// was sent at all. Successful updates follow, including the move of a user to another tenant.
TEST_F(DirectoryTest, UpdateOutcomes) {
  using Run = std::function<Error(Client&)>;
  // The three flags give the expected error class, and all three are false for errors outside
  // these classes. With an empty text the message is not compared; with prefix set, just its
  // beginning is.
  struct Case {
    std::string name;
    Run run;
    bool not_found, constraint, validation;
    std::string text;
    bool prefix = false;  // the text is the beginning of the message
  };
  // Local copies of the ids let the lambdas capture them by value instead of reaching through the
  // fixture object.
  const Uuid alice = alice_->ID, bob = bob_->ID, beta = beta_->ID;
  const std::vector<Case> cases = {
      {"unknown id",
       [](Client& c) {
         return c.User().UpdateOneID(Uuid::NewV4()).SetActive(false).Exec(Context::Background());
       },
       true, false, false, "ent: user not found"},
      {"condition not met",
       [bob](Client& c) {
         // The id exists, but the added condition does not hold for bob, so no row matches. The
         // outcome is the same "user not found" as for an unknown id, and callers cannot tell the
         // two apart by the error.
         return c.User()
             .UpdateOneID(bob)
             .Where(user::UsernameEQ("zed"))
             .SetActive(false)
             .Exec(Context::Background());
       },
       true, false, false, "ent: user not found"},
      {"duplicate email",
       [bob](Client& c) {
         return c.User()
             .UpdateOneID(bob)
             .SetEmail("alice@acme.example")
             .Exec(Context::Background());
       },
       false, true, false, ""},
      {"duplicate tenant name",
       [beta](Client& c) {
         return c.Tenant().UpdateOneID(beta).SetName("acme").Exec(Context::Background());
       },
       false, true, false, ""},
      {"empty email",
       [alice](Client& c) {
         return c.User().UpdateOneID(alice).SetEmail("").Exec(Context::Background());
       },
       false, false, true,
       "ent: validator failed for field \"User.email\": value is less than the required length"},
      {"empty name on many rows",
       [](Client& c) { return c.Domain().Update().SetName("").Exec(Context::Background()); }, false,
       false, true,
       "ent: validator failed for field \"Domain.name\": value is less than the required length"},
      {"tenant cleared and none set",
       [alice](Client& c) {
         // The tenant is a required edge, so clearing it without naming a new one is refused on
         // the builder. The move further down clears and sets in one update and passes.
         return c.User().UpdateOneID(alice).ClearTenant().Exec(Context::Background());
       },
       false, false, false, "ent: clearing a required unique edge \"User.tenant\""},
      {"domain tenant cleared",
       [](Client& c) { return c.Domain().Update().ClearTenant().Exec(Context::Background()); },
       false, false, false, "ent: clearing a required unique edge \"Domain.tenant\""},
      {"link an owned user",
       [alice](Client& c) {
         // Alice belongs to acme already. Adding her to beta is no silent move: it is refused as a
         // constraint failure, and she stays where she was.
         return c.Tenant()
             .Update()
             .Where(tenant::NameEQ("beta"))
             .AddUserIDs({alice})
             .Exec(Context::Background());
       },
       false, true, false, ""},
      {"link to more than one row",
       [alice](Client& c) {
         // Without a condition the update covers both tenants, and one user cannot be linked to
         // two of them.
         return c.Tenant().Update().AddUserIDs({alice}).Exec(Context::Background());
       },
       false, false, false, "unable to link FK edge to more than 1 node: [", true},
      {"unlink from a NOT NULL link",
       [beta](Client& c) {
         // Unlinking means emptying the link column in users, which may not be NULL. Beta still
         // has a user, so the update fails.
         return c.Tenant().UpdateOneID(beta).ClearUsers().Exec(Context::Background());
       },
       false, false, false, "add O2M edge for table users: ", true},
  };
  for (const auto& c : cases) {
    // Clearing the log for each case lets the check at the end of the loop tell whether this case
    // sent anything.
    statements_->clear();
    Error e = c.run(*client_);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(IsNotFound(e), c.not_found) << c.name << ": " << e.Message();
    EXPECT_EQ(IsConstraintError(e), c.constraint) << c.name << ": " << e.Message();
    EXPECT_EQ(IsValidationError(e), c.validation) << c.name << ": " << e.Message();
    if (c.prefix) {
      EXPECT_TRUE(e.Message().starts_with(c.text)) << c.name << ": " << e.Message();
    } else if (!c.text.empty()) {
      EXPECT_EQ(e.Message(), c.text) << c.name;
    }
    // Validation errors and the refused clearing of a required edge are found on the builder, so
    // the log must still be empty.
    if (c.validation || c.text.starts_with("ent: clearing")) {
      EXPECT_TRUE(statements_->empty()) << c.name << ": refused before any statement";
    }
  }
  EXPECT_EQ((*client_->User().Get(ctx_, alice))->Email, "alice@acme.example") << "nothing changed";
  EXPECT_EQ(*client_->User().QueryTenant(alice_).OnlyID(ctx_), acme_->ID);

  // Clearing the tenant and setting a new one moves the user.
  auto moved = client_->User().UpdateOne(alice_).ClearTenant().SetTenant(beta_).Save(ctx_);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*client_->User().QueryTenant(alice_).OnlyID(ctx_), beta_->ID);
  // Both alices match, though they now share one tenant. An update of many rows returns the number
  // of rows it changed.
  EXPECT_EQ(*client_->User().Update().Where(user::UsernameEQ("alice")).SetActive(false).Save(ctx_),
            2);
  EXPECT_EQ(*client_->User().Query().Where(user::ActiveEQ(false)).Count(ctx_), 2);
}

// One good batch, then one that the database refuses and one that validation refuses. In both
// refused batches the first builder is valid, which shows that it is not written on its own.
TEST_F(DirectoryTest, BulkInsertIsAllOrNothing) {
  std::vector<std::string> emails = {"c1@acme.example", "c2@acme.example", "c3@acme.example"};
  // The callback runs once per element of the list and gets the builder and the index, so i picks
  // the matching email. Records come back in the order of the builders.
  auto bulk = client_->User().MapCreateBulk(emails, [&](UserCreate& b, int i) {
    b.SetEmail(emails[i])
        .SetUsername("c" + std::to_string(i))
        .SetPasswordHash("h")
        .SetTenantID(acme_->ID);
  });
  auto made = bulk.Save(ctx_);
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_EQ(made->size(), 3u);
  EXPECT_EQ((*made)[2]->Email, "c3@acme.example");
  EXPECT_EQ((*made)[0]->StorageQuota, 1073741824) << "defaults of every builder";

  std::vector<UserCreate> builders;
  // The first email is free and the second is taken by the fixture user, so the constraint failure
  // has to take the valid row with it.
  for (const std::string email : {"d1@acme.example", "alice@acme.example"}) {
    builders.push_back(
        client_->User().Create().SetEmail(email).SetUsername("d").SetPasswordHash("h").SetTenantID(
            acme_->ID));
  }
  auto dup = client_->User().CreateBulk(std::move(builders)).Save(ctx_);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsConstraintError(dup.error())) << dup.error().Message();
  // Here the first builder is valid and the second has an empty username, so the whole batch is
  // refused as a validation error.
  std::vector<UserCreate> invalid;
  invalid.push_back(client_->User()
                        .Create()
                        .SetEmail("e1@acme.example")
                        .SetUsername("e")
                        .SetPasswordHash("h")
                        .SetTenantID(acme_->ID));
  invalid.push_back(client_->User()
                        .Create()
                        .SetEmail("e2@acme.example")
                        .SetUsername("")
                        .SetPasswordHash("h")
                        .SetTenantID(acme_->ID));
  auto bad = client_->User().CreateBulk(std::move(invalid)).Save(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsValidationError(bad.error()));
  // No fixture email starts with d or e, so any match would be a row left over from a refused
  // batch.
  EXPECT_EQ(column("SELECT count(*) FROM users WHERE email LIKE 'd%' OR email LIKE 'e%'"), "0");
  // The number 42 is not a list to iterate over. The mistake is kept in the builder and reported
  // by Save, not at the call to MapCreateBulk.
  auto wrong = client_->Tenant().MapCreateBulk(42, [](TenantCreate&, int) {});
  EXPECT_TRUE(wrong.Save(ctx_).error().Message().starts_with(
      "calling to TenantClient.MapCreateBulk with wrong type int"));
}

// Deleting by id reports a missing row as an error, while deleting by condition returns a count,
// and zero is a normal result.
TEST_F(DirectoryTest, DeletesAndTheirOutcomes) {
  EXPECT_TRUE(IsNotFound(client_->Domain().DeleteOneID(Uuid::NewV4()).Exec(ctx_)));
  // Alice and bob still link to acme, so the foreign key stops the delete; users are not removed
  // along with their tenant.
  Error owned = client_->Tenant().DeleteOne(acme_).Exec(ctx_);
  EXPECT_TRUE(IsConstraintError(owned)) << "a tenant that still has users: " << owned.Message();
  // Nothing links to the domain, so its delete succeeds.
  EXPECT_FALSE(client_->Domain().DeleteOne(domain_).Exec(ctx_));
  EXPECT_EQ(*client_->User().Delete().Where(user::UsernameEQ("alice")).Exec(ctx_), 2);
  EXPECT_EQ(*client_->User().Query().Count(ctx_), 1);
  EXPECT_EQ(*client_->User().Delete().Where(user::UsernameEQ("alice")).Exec(ctx_), 0);
}

// Works on change sets directly: what they record, how they answer by field and edge name, how old
// values are found, and how a hook can alter them. The first change set is never saved, so the
// fixture rows stay as they were until the hook part.
TEST_F(DirectoryTest, ChangeSetsByNameAndOldValues) {
  // m points into the builder u, so u has to live as long as m is used.
  auto u = client_->User().UpdateOne(alice_);
  UserMutation* m = u.Mutation();
  ASSERT_NE(m, nullptr);
  m->SetStorageQuota(7);
  m->AddStorageUsed(3);
  m->ClearFullName();
  m->SetTenantID(beta_->ID);
  EXPECT_EQ(m->StorageQuota(), 7);
  EXPECT_EQ(m->AddedStorageUsed(), 3);
  EXPECT_TRUE(m->FullNameCleared());
  EXPECT_EQ(m->TenantID(), beta_->ID);
  // The lists keep the kinds of change apart: a set field is in Fields, an increment in
  // AddedFields, and a cleared field in ClearedFields. So storage_used, which was just
  // incremented, is missing from Fields.
  EXPECT_EQ(m->Fields(), (std::vector<std::string>{"storage_quota"}));
  EXPECT_EQ(m->AddedFields(), (std::vector<std::string>{"storage_used"}));
  EXPECT_EQ(m->ClearedFields(), (std::vector<std::string>{"full_name"}));
  EXPECT_EQ(m->AddedEdges(), (std::vector<std::string>{"tenant"}));

  // Sets of ids to link and unlink exist from their first use, even empty; adding never
  // takes an id out of the ids to unlink.
  TenantMutation tm(client_->config(), OpUpdate, Tenant::Info());
  // Traced through: adding {a, b} and removing a leaves b to link and a to unlink. Removing b
  // empties the link set and makes the unlink set {a, b}. Adding a again puts it in the link set
  // while it also stays in the unlink set.
  const Uuid a = Uuid::NewV4(), b = Uuid::NewV4();
  tm.AddUserIDs({a, b});
  tm.RemoveUserIDs({a});
  EXPECT_EQ(tm.UsersIDs(), std::vector<Uuid>{b});
  EXPECT_EQ(tm.RemovedUsersIDs(), std::vector<Uuid>{a});
  tm.RemoveUserIDs({b});
  tm.AddUserIDs({a});
  EXPECT_EQ(tm.UsersIDs(), std::vector<Uuid>{a});
  EXPECT_EQ(tm.RemovedUsersIDs(), (std::vector<Uuid>{a, b}));
  // Empty lists still mark the edge as touched, so "domains" and "metadata" appear in the edge
  // lists below although no id was given.
  tm.AddDomainIDs({});
  tm.RemoveMetadatumIDs({});
  EXPECT_EQ(tm.AddedEdges(), (std::vector<std::string>{"domains", "users"}));
  EXPECT_EQ(tm.RemovedEdges(), (std::vector<std::string>{"users", "metadata"}));
  // The reset drops users from the change set and leaves the other edges alone, so just "domains"
  // remains on the added side.
  tm.ResetUsers();
  EXPECT_EQ(tm.AddedEdges(), (std::vector<std::string>{"domains"}));
  EXPECT_EQ(*m->OldEmail(ctx_), "alice@acme.example") << "from the record, no read";
  // Access by name is checked at run time and answers with an error: a wrong value type, an
  // increment on a text field, the clearing of a field that may not be NULL, or an unknown name.
  // The id does not count as a field here.
  EXPECT_EQ(m->SetField("active", int64_t{1}).Message(), "unexpected type int64 for field active");
  EXPECT_EQ(m->AddField("email", 1).Message(), "unknown User numeric field email");
  EXPECT_EQ(m->ClearField("email").Message(), "unknown User nullable field email");
  EXPECT_EQ(m->SetField("nope", Value(true)).Message(), "unknown User field nope");
  EXPECT_EQ(m->ResetField("id").Message(), "unknown User field id");
  // ClearEdge by name covers edges to a single record. A list edge such as mailboxes is refused,
  // though the user type has it.
  EXPECT_EQ(m->ClearEdge("mailboxes").Message(), "unknown User unique edge mailboxes");
  EXPECT_EQ(m->ResetEdge("nope").Message(), "unknown User edge nope");
  EXPECT_EQ(m->AddedIDs("tenant"), std::vector<Value>{Value(beta_->ID)});
  EXPECT_TRUE(m->RemovedIDs("tenant").empty());
  EXPECT_FALSE(m->EdgeCleared("tenant"));
  // Clearing and resetting differ: a cleared edge is a recorded change, while a reset takes the
  // change back, including the id set earlier.
  EXPECT_FALSE(m->ClearEdge("tenant"));
  EXPECT_TRUE(m->EdgeCleared("tenant"));
  EXPECT_FALSE(m->ResetEdge("tenant"));
  EXPECT_TRUE(m->AddedIDs("tenant").empty());
  m->SetTenantID(beta_->ID);

  // This builder was made from an id and holds no record, so the old values must be read from the
  // database.
  auto by_id = client_->User().UpdateOneID(bob_->ID);
  EXPECT_EQ(*by_id.Mutation()->OldUsername(ctx_), "bob");
  // Two layers are unpacked here: the outer result says that the read succeeded, and the inner
  // optional is empty because the column is NULL.
  EXPECT_FALSE(by_id.Mutation()->OldLastLogin(ctx_)->has_value());
  auto create = client_->Domain().Create();
  EXPECT_EQ(create.Mutation()->OldName(ctx_).error().Message(),
            "OldName is only allowed on UpdateOne operations");
  // For an update of many rows, IDs runs the conditions as a query and returns the ids that the
  // update would touch.
  auto ids = client_->User().Update().Where(user::UsernameEQ("alice")).Mutation()->IDs(ctx_);
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_EQ(m->Tx().error().Message(), "ent: mutation is not running in a transaction");
  // The change set can hand out a client of its own. It still counts three users, as nothing has
  // been inserted or deleted.
  EXPECT_EQ(*m->Client().User().Query().Count(ctx_), 3);

  // Hooks see the typed change set and may change it before the write.
  Client hooked = NewClient({Driver(client_->config().driver)});
  // The hook is registered on a separate client over the same driver, so client_ itself runs
  // without it.
  std::vector<std::string> seen;
  hooked.User().Use({[&](Mutator next) -> Mutator {
    // next is moved into the returned function because that function runs after the registration
    // has finished. seen is captured by reference and must outlive the updates.
    return [&, next = std::move(next)](const Context& c, Mutation& got) {
      // The hook gets the general type. The cast to a reference throws if the change set is not
      // one of a user.
      auto& um = dynamic_cast<UserMutation&>(got);
      seen.push_back(OpString(um.op()) + ":" + um.Email().value_or("-"));
      // The increment must be added before next is called, since next carries out the write.
      if (um.op() == OpUpdateOne) um.AddStorageUsed(1);
      // Passing the call on is what makes the update happen; a hook that returned without it would
      // stop the write.
      return next(c, um);
    };
  }});
  auto bumped = hooked.User().UpdateOneID(bob_->ID).SetEmail("bob2@acme.example").SaveX(ctx_);
  EXPECT_EQ(bumped->StorageUsed, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"OpUpdateOne:bob2@acme.example"}));
  EXPECT_EQ(*client_->User().Query().Where(user::StorageUsedEQ(1)).Count(ctx_), 1)
      << "the increment the hook added was written";
}

// Fixes the exact text of printed records, so a change in field order, separators or date format
// shows up here.
TEST_F(DirectoryTest, PrintedForms) {
  SysTime t = *ParseRFC3339("2026-01-02T03:04:05.678Z");
  // The fraction .678 is dropped, and a day below 10 is padded with a space, hence the two spaces
  // before the 2.
  EXPECT_EQ(gen::AscTime(t), "Fri Jan  2 03:04:05 2026");
  EXPECT_EQ(gen::AscTime(*ParseRFC3339("2025-11-30T23:59:59Z")), "Sun Nov 30 23:59:59 2025");
  EXPECT_EQ(gen::FormatMap(Json()), "map[]");
  EXPECT_EQ(gen::FormatMap(Json::object()), "map[]");
  // Keys are printed in sorted order, not in the order of insertion.
  EXPECT_EQ(gen::FormatMap(Json{{"b", 1}, {"a", "x"}, {"c", true}}), "map[a:x b:1 c:true]");

  // The times come from the clock at insert, so they are set to a fixed moment before the full
  // text can be compared.
  db_->Exec(
      "UPDATE users SET created_at = '2026-01-02T03:04:05Z', updated_at = '2026-01-02T03:04:05Z'");
  auto u = *client_->User().Get(ctx_, alice_->ID);
  const std::string tail =
      "created_at=Fri Jan  2 03:04:05 2026, updated_at=Fri Jan  2 03:04:05 2026)";
  // A last_login without a value prints nothing, not even its name, but its separator stays; that
  // is the ", , " after settings. An empty full_name keeps its name and prints no value.
  EXPECT_EQ(u->String(),
            "User(id=" + alice_->ID.String() +
                ", email=alice@acme.example, username=alice, password_hash=<sensitive>, "
                "full_name=, active=true, storage_quota=1073741824, storage_used=0, "
                "last_uid_validity=0, settings=map[], , " +
                tail);
  // With the login time set, the gap between settings and created_at is filled by last_login.
  auto logged = client_->User().UpdateOne(u).SetLastLogin(t).SetFullName("Alice A").SaveX(ctx_);
  EXPECT_NE(logged->String().find("full_name=Alice A, "), std::string::npos);
  EXPECT_NE(
      logged->String().find("settings=map[], last_login=Fri Jan  2 03:04:05 2026, created_at="),
      std::string::npos)
      << logged->String();
  EXPECT_EQ(logged->String().find("{hash}"), std::string::npos) << "the hash is never printed";
  auto d = *client_->Domain().Get(ctx_, domain_->ID);
  EXPECT_TRUE(
      d->String().starts_with("Domain(id=" + domain_->ID.String() +
                              ", name=acme.example, active=true, is_primary=false, created_at="));
  EXPECT_EQ(d->String().find("tenant"), std::string::npos) << "no hidden link, no updated_at";
  auto ten = client_->Tenant().UpdateOne(beta_).SetSettings(Json{{"lang", "fr"}}).SaveX(ctx_);
  EXPECT_TRUE(ten->String().starts_with("Tenant(id=" + beta_->ID.String() +
                                        ", name=beta, settings=map[lang:fr], active=true, "
                                        "storage_quota=5000, storage_used=0, created_at="))
      << ten->String();
}

// Covers Unwrap on records read outside a transaction, a rollback that undoes a write, and the use
// of a record after its transaction has ended.
TEST_F(DirectoryTest, TransactionsAndRecordsBoundToThem) {
  // The try block is there to compare the message. ADD_FAILURE is reached only if Unwrap does not
  // throw, which would otherwise go unnoticed.
  try {
    alice_->Unwrap();
    ADD_FAILURE() << "Unwrap outside a transaction must fail";
  } catch (const FaultError& e) {
    EXPECT_STREQ(e.what(), "ent: User is not a transactional entity");
  }
  EXPECT_THROW(acme_->Unwrap(), FaultError);
  EXPECT_THROW(domain_->Unwrap(), FaultError);

  // Writes inside a transaction are seen by its reads and undone by its rollback.
  {
    auto tx = client_->Tx(ctx_);
    ASSERT_TRUE(tx) << tx.error().Message();
    // ForUpdate locks the row until the transaction ends, so no other writer can change it between
    // this read and the update.
    auto u = (*tx)->User().Query().Where(user::EmailEQ("bob@acme.example")).ForUpdate().Only(ctx_);
    ASSERT_TRUE(u) << u.error().Message();
    // The record was read through the transaction, so its Update() runs there too. That is why the
    // rollback also undoes this write.
    ASSERT_FALSE((*u)->Update().AddStorageUsed(10).Exec(ctx_));
    EXPECT_EQ((*(*tx)->User().Get(ctx_, bob_->ID))->StorageUsed, 10);
    ASSERT_FALSE((*tx)->Rollback());
  }
  // Read through client_, outside the ended transaction: the 10 that was visible inside it is
  // gone.
  EXPECT_EQ((*client_->User().Get(ctx_, bob_->ID))->StorageUsed, 0);

  // A record read in a transaction that has ended reports an error on every later use.
  std::shared_ptr<User> held;
  {
    // held is declared outside this block so that the record outlives the transaction it came
    // from.
    auto tx = client_->Tx(ctx_);
    ASSERT_TRUE(tx);
    held = *(*tx)->User().Query().Where(user::EmailEQ("bob@acme.example")).WithTenant().Only(ctx_);
    ASSERT_FALSE((*tx)->Commit());
  }
  // The tenant was loaded before the commit and lives in memory, so reading it needs no statement.
  EXPECT_EQ((*held->TenantOrErr())->ID, acme_->ID) << "loaded values stay readable";
  // Mind the opposite readings: All returns a result that is false on failure, while Exec on the
  // next line returns an Error that is true on failure. Both lines expect a failure.
  EXPECT_FALSE(held->QueryTenant().All(ctx_));
  EXPECT_TRUE(held->Update().SetActive(false).Exec(ctx_));
  EXPECT_TRUE((*client_->User().Get(ctx_, bob_->ID))->Active) << "nothing was written";
}

// Follows the edges from users, tenants and mailboxes to access entries and metadata in both
// styles, eager and by traversal, and then changes the metadata links of users.
TEST_F(DirectoryTest, EdgesToAccessRightsAndMetadata) {
  const std::string inbox = Uuid::NewV4().String(), acl = Uuid::NewV4().String();
  // The ids are chosen in the test and the rows are written with plain SQL, so the later reads can
  // be compared with known ids. The mailbox belongs to bob, while the access entry on it names
  // alice.
  db_->Exec(
      "INSERT INTO mailboxes (id, name, path, created_at, updated_at, user_mailboxes) VALUES ('" +
      inbox + "', 'INBOX', 'INBOX', now(), now(), '" + bob_->ID.String() + "')");
  db_->Exec(
      "INSERT INTO ac_ls (id, rights, created_at, updated_at, user_acl_entries, "
      "mailbox_acl_entries) "
      "VALUES ('" +
      acl + "', 'lr', now(), now(), '" + alice_->ID.String() + "', '" + inbox + "')");
  // Builds a metadata row by field name. Without a user, user_id is not set at all and the entry
  // hangs on the tenant alone.
  auto entry = [&](const std::string& name, std::optional<Uuid> user, const Uuid& tenant) {
    auto b = client_->Metadata().Create().Set("entry", name).Set("tenant_id", tenant);
    if (user) b.Set("user_id", *user);
    return b.SaveX(ctx_);
  };
  entry("/private/comment", alice_->ID, acme_->ID);
  entry("/private/vendor", alice_->ID, acme_->ID);
  entry("/shared/comment", std::nullopt, acme_->ID);

  // Ordered by email, alice comes first and bob second. Alice has one access entry and two
  // metadata rows, and bob has neither.
  auto users = client_->User()
                   .Query()
                   .Where(tenant_of(acme_))
                   .Order(Asc({"email"}))
                   .WithACLEntries()
                   .WithMetadata()
                   .All(ctx_);
  ASSERT_TRUE(users) << users.error().Message();
  ASSERT_EQ(users->size(), 2u);
  const User& alice = *(*users)[0];
  ASSERT_EQ(alice.ACLEntriesOrErr()->size(), 1u);
  EXPECT_EQ(alice.ACLEntriesOrErr()->at(0)->ID.String(), acl);
  EXPECT_EQ(alice.MetadataOrErr()->size(), 2u);
  EXPECT_TRUE((*users)[1]->MetadataOrErr()->empty());
  // Mailboxes were not requested, so the answer is "not loaded", unlike bob's metadata above,
  // which was loaded and is empty.
  EXPECT_TRUE(IsNotLoaded(alice.MailboxesOrErr().error()));

  EXPECT_EQ(*alice_->QueryMetadata().Count(ctx_), 2);
  EXPECT_EQ(*client_->User().QueryACLEntries(alice_).Count(ctx_), 1);
  EXPECT_EQ(*client_->User().Query().Where(user::UsernameEQ("bob")).QueryACLEntries().Count(ctx_),
            0);
  auto tenants = client_->Tenant().Query().Order(Asc({"name"})).WithMetadata().All(ctx_);
  // Acme counts three entries: alice's two and the shared one that has no user.
  EXPECT_EQ((*tenants)[0]->MetadataOrErr()->size(), 3u);
  EXPECT_TRUE((*tenants)[1]->MetadataOrErr()->empty());
  EXPECT_EQ(*acme_->QueryMetadata().Count(ctx_), 3);
  EXPECT_EQ(*client_->Tenant().Query().QueryMetadata().Count(ctx_), 3);
  auto box = client_->Mailbox().Get(ctx_, *Uuid::Parse(inbox));
  ASSERT_TRUE(box) << box.error().Message();
  // The owner of the mailbox and the user named in its access entry are different people, so these
  // reads would show it if the two edges were mixed up.
  EXPECT_EQ((*client_->Mailbox().QueryUser(*box).Only(ctx_))->ID, bob_->ID);
  EXPECT_EQ((*client_->Mailbox().QueryACLEntries(*box).Only(ctx_))->Rights, "lr");
  EXPECT_EQ(*client_->Mailbox().QueryMetadata(*box).Count(ctx_), 0);

  // Link changes of a user's list edges on update.
  auto shared = entry("/shared/vendor", std::nullopt, acme_->ID);
  // The row exists already with an empty user_id, so adding it to bob just fills in the link.
  ASSERT_FALSE(client_->User().UpdateOne(bob_).AddMetadata(std::vector{shared}).Exec(ctx_));
  EXPECT_EQ(*bob_->QueryMetadata().Count(ctx_), 1);
  // Removing the id empties user_id again; it unlinks the entry and does not ask for its deletion.
  ASSERT_FALSE(client_->User().UpdateOne(bob_).RemoveMetadatumIDs({shared->ID}).Exec(ctx_));
  EXPECT_EQ(*bob_->QueryMetadata().Count(ctx_), 0) << "metadata.user_id is nullable";
  // Clearing the edge unlinks both of alice's entries without naming their ids, after which no
  // metadata row points to a user.
  ASSERT_FALSE(client_->User().UpdateOne(alice_).ClearMetadata().Exec(ctx_));
  EXPECT_EQ(column("SELECT count(*) FROM metadata WHERE user_id IS NOT NULL"), "0");
}

// Plays through the read that a login needs: find an active user by email or name and load the
// tenant and the mailboxes in the same call.
TEST_F(DirectoryTest, LoginReadWithTenantAndMailboxes) {
  for (const std::string name : {"INBOX", "Sent"}) {
    ASSERT_TRUE(client_->Mailbox()
                    .Create()
                    .Set("name", name)
                    .Set("path", name)
                    .SetEdge("user", bob_->ID)
                    .Save(ctx_));
  }
  auto login = [&](const std::string& name) {
    // An '@' in the name selects the search by email; otherwise the name is taken as a username.
    Predicate who =
        name.find('@') != std::string::npos ? user::EmailEQ(name) : user::UsernameEQ(name);
    // First is used and not Only, because a username may occur in more than one tenant. For
    // "alice" Only would fail as not singular.
    return client_->User()
        .Query()
        .Where(user::ActiveEQ(true), who)
        .WithTenant()
        .WithMailboxes([](MailboxQuery& q) { q.Order(Asc({"name"})); })
        .First(ctx_);
  };
  statements_->clear();
  auto bob = login("bob@acme.example");
  ASSERT_TRUE(bob) << bob.error().Message();
  EXPECT_EQ(statements_->size(), 3u) << "the user, its tenant, its mailboxes";
  EXPECT_EQ((*(*bob)->TenantOrErr())->Name, "acme");
  auto boxes = (*bob)->MailboxesOrErr();
  ASSERT_EQ(boxes->size(), 2u);
  EXPECT_EQ((*boxes)[0]->Name, "INBOX");
  EXPECT_EQ((*boxes)[0]->user_mailboxes, bob_->ID);
  // Neither of the two alices has a mailbox, so the check holds whichever one First returns.
  EXPECT_TRUE((*login("alice"))->MailboxesOrErr()->empty());
  EXPECT_EQ(*bob_->QueryMailboxes().Count(ctx_), 2);
  EXPECT_EQ(*client_->Tenant().Query().QueryUsers().QueryMailboxes().Count(ctx_), 2);
  // Deactivating bob leaves his row in place; the ActiveEQ(true) condition in login is what hides
  // him from then on.
  ASSERT_FALSE(client_->User().UpdateOneID(bob_->ID).SetActive(false).Exec(ctx_));
  EXPECT_TRUE(IsNotFound(login("bob").error())) << "an inactive user cannot log in";

  // A mailbox belongs to a user already: linking it to another one is a constraint failure.
  Error taken = client_->User().UpdateOne(alice_).AddMailboxes(*boxes).Exec(ctx_);
  EXPECT_TRUE(IsConstraintError(taken)) << taken.Message();

  // The change set of a user runs through Client::Mutate as well.
  UserMutation m(client_->config(), OpUpdate, User::Info());
  // This change set was made without a builder or a record, so the condition added by WhereP is
  // what limits it to certain rows.
  m.SetStorageQuota(1);
  m.WhereP(user::UsernameEQ("alice"));
  // Mutate takes any type of change set, so the outcome comes back as a std::any. For an update of
  // many rows it holds the int64_t row count, here 2 for the two alices; any_cast throws if the
  // type differs.
  auto n = client_->Mutate(ctx_, m);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::any_cast<int64_t>(*n), 2);
}

}  // namespace
}  // namespace tavro::ent
