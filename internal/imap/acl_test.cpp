#include "internal/imap/acl.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/imap/store_test_db.h"
#include "pkg/ent/acl/client.h"

namespace tavro::imap {
namespace {

using imapproto::RightModification;

TEST(RightsAlgebra, Normalize) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"axl", "lxa"},
           {"LR", ""},
           {"", ""},
           {"rrll", "lr"},
           {"aetxkpiwsrl", "lrswipkxtea"},
           {"lrZ9 ", "lr"},
       }) {
    EXPECT_EQ(normalizeRights(c.in), c.want) << c.in;
  }
}

TEST(RightsAlgebra, Modifications) {
  struct Case {
    const char* name;
    std::string current;
    RightModification mod;
    std::string given, want;
  };
  const std::vector<Case> cases = {
      {"replace keeps order", "lr", RightModification::kReplace, "rl", "rl"},
      {"replace keeps foreign letters", "", RightModification::kReplace, "lrZ", "lrZ"},
      {"replace keeps repeats", "a", RightModification::kReplace, "llr", "llr"},
      {"replace with nothing empties", "lrs", RightModification::kReplace, "", ""},
      {"add normalises", "", RightModification::kAdd, "rl", "lr"},
      {"add to existing", "lr", RightModification::kAdd, "w", "lrw"},
      {"add drops foreign letters", "lr", RightModification::kAdd, "Zw", "lrw"},
      {"add normalises stored replace", "rlZ", RightModification::kAdd, "", "lr"},
      {"remove one", "lrw", RightModification::kRemove, "r", "lw"},
      {"remove keeps own order", "rlZl", RightModification::kRemove, "Z", "rll"},
      {"remove all", "lrswipkxtea", RightModification::kRemove, "lrswipkxtea", ""},
      {"remove absent", "lr", RightModification::kRemove, "a", "lr"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApplyRightModification(ACLRights(c.current), c.mod, c.given).String(), c.want)
        << c.name;
  }
}

TEST(RightsAlgebra, Predicates) {
  ACLRights r("lr");
  EXPECT_TRUE(r.HasLookup());
  EXPECT_FALSE(r.HasAdmin());
  EXPECT_TRUE(ACLRights("xa").HasAdmin());
  EXPECT_FALSE(ACLRights("A").HasAdmin());
  EXPECT_TRUE(ACLRights().empty());
}

}  // namespace
}  // namespace tavro::imap

namespace tavro::imap {
namespace {

class ACLStoreDB : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new testing::StoreDB();
    acme_ = db_->AddTenant("acme");
    other_tenant_ = db_->AddTenant("other");
    owner_ = db_->AddUser(acme_, "owner@acme", "owner");
    bob_ = db_->AddUser(acme_, "bob@acme", "bob");
    // carol's user name is dave's e-mail address; two users share the name "twin".
    carol_ = db_->AddUser(acme_, "carol@acme", "dave@acme");
    dave_ = db_->AddUser(acme_, "dave@acme", "dave");
    db_->AddUser(acme_, "twin1@acme", "twin");
    db_->AddUser(acme_, "twin2@acme", "twin");
    db_->AddUser(other_tenant_, "eve@other", "eve");
    inbox_ = db_->AddMailbox(owner_, "INBOX");
  }
  static void TearDownTestSuite() { delete db_; }

  const ent::Client& client() { return db_->client(); }
  const Context& ctx() { return db_->ctx(); }

  static testing::StoreDB* db_;
  static Uuid acme_, other_tenant_, owner_, bob_, carol_, dave_, inbox_;
};
testing::StoreDB* ACLStoreDB::db_ = nullptr;
Uuid ACLStoreDB::acme_, ACLStoreDB::other_tenant_, ACLStoreDB::owner_, ACLStoreDB::bob_,
    ACLStoreDB::carol_, ACLStoreDB::dave_, ACLStoreDB::inbox_;

TEST_F(ACLStoreDB, OwnerHoldsEveryRightUntilARowReplacesThem) {
  ACLManager acl = NewACLManager(client());
  Uuid box = db_->AddMailbox(owner_, "Implicit");
  EXPECT_EQ(acl.GetMyRights(ctx(), owner_, box)->String(), "lrswipkxtea");
  EXPECT_EQ(acl.GetMyRights(ctx(), bob_, box)->String(), "");

  ASSERT_FALSE(acl.SetACL(ctx(), box, owner_, ACLRights("lr")));
  EXPECT_EQ(acl.GetMyRights(ctx(), owner_, box)->String(), "lr");
  ASSERT_FALSE(acl.SetACL(ctx(), box, bob_, ACLRights("rl")));
  ASSERT_FALSE(acl.SetACL(ctx(), box, bob_, ACLRights("lrw")));  // updates the one row
  EXPECT_EQ(db_->Value("SELECT count(*) FROM ac_ls WHERE user_acl_entries = '" + bob_.String() +
                       "'"),
            "1");

  auto entries = acl.GetACL(ctx(), box);
  ASSERT_TRUE(entries) << entries.error().Message();
  std::map<std::string, std::string> got;
  for (const auto& e : *entries) got[e.Identifier] = e.Rights.String();
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"bob@acme", "lrw"}, {"owner@acme", "lr"}}));

  ASSERT_FALSE(acl.DeleteACL(ctx(), box, owner_));
  ASSERT_FALSE(acl.DeleteACL(ctx(), box, owner_));  // nothing left: no error
  EXPECT_EQ(acl.GetMyRights(ctx(), owner_, box)->String(), "lrswipkxtea");
}

TEST_F(ACLStoreDB, ResolvesIdentifiersWithinTheTenant) {
  struct Case {
    std::string id;
    Uuid want;          // nil: refused
    std::string error;  // the refusal's text
  };
  const std::vector<Case> cases = {
      {"bob@acme", bob_, ""},
      {"bob", bob_, ""},
      {"dave@acme", dave_, ""},  // e-mail first, although it is carol's user name
      {"eve@other", Uuid(), "user not found in tenant: eve@other"},
      {"Bob@acme", Uuid(), "user not found in tenant: Bob@acme"},
      {"twin", Uuid(), "user not found in tenant: twin"},
      {"anyone", Uuid(), "'anyone' identifier not supported"},
      {"-bob", Uuid(), "negative identifiers not supported"},
  };
  for (const Case& c : cases) {
    auto got = ResolveACLIdentifier(ctx(), client(), acme_, c.id);
    if (c.want.IsNil()) {
      ASSERT_FALSE(got) << c.id;
      EXPECT_EQ(got.error().Message(), c.error) << c.id;
    } else {
      ASSERT_TRUE(got) << c.id << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.id;
    }
  }
  auto no_tenant = ResolveACLIdentifier(ctx(), client(), Uuid(), "bob");
  ASSERT_FALSE(no_tenant);
  EXPECT_EQ(no_tenant.error().Message(), "no tenant context for ACL identifier resolution");
}

TEST_F(ACLStoreDB, SeveralRowsForAPairAreReported) {
  Uuid box = db_->AddMailbox(owner_, "Doubled");
  ACLManager acl = NewACLManager(client());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client().ACL().Create().SetMailboxID(box).SetUserID(bob_).SetRights("l").Save(
        ctx()));
  }
  auto rights = acl.GetMyRights(ctx(), bob_, box);
  ASSERT_FALSE(rights);
  EXPECT_EQ(rights.error().Message(), "failed to query ACL: ent: acl not singular");
}

}  // namespace
}  // namespace tavro::imap
