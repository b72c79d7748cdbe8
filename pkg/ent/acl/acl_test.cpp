// Tests of access-right entries: checks of the required edges, hidden link columns,
// eager loading with shared users, one-row updates and the text form.
#include "pkg/ent/acl/acl.h"

#include <gtest/gtest.h>

#include "pkg/ent/flag/store_fixture.h"
#include "pkg/ent/user/user.h"

namespace tavro::ent {
namespace {

// Every test starts from one tenant, two users and one mailbox made for alice. The tests add their
// own entries with grant() and further mailboxes where they need them.
class ACLTest : public storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    tenant_ = tenant();
    alice_ = user(tenant_, "alice@x");
    bob_ = user(tenant_, "bob@x");
    inbox_ = mailbox(alice_, "INBOX");
  }
  ACLClient acls() { return client_->ACL(); }
  // SaveX throws on failure, so a grant that fails ends the test there instead of handing back a
  // null record.
  std::shared_ptr<ACL> grant(const Uuid& u, const Uuid& m, const std::string& rights) {
    return acls().Create().SetRights(rights).SetUserID(u).SetMailboxID(m).SaveX(ctx_);
  }
  Uuid tenant_, alice_, bob_, inbox_;
};

TEST_F(ACLTest, CreateChecksRightsThenEdges) {
  // `set` fills a fresh builder, `name` is the field or edge the ValidationError must carry, and
  // `text` is the whole message.
  struct Case {
    std::function<void(ACLCreate&)> set;
    std::string name, text;
  };
  // Each case gets one step further, which pins the order of the checks: rights present, rights
  // long enough, user, mailbox. The first case lacks all three but reports only rights. The second
  // sets both edges and an empty string, so a value that is set but empty counts as invalid, not
  // as missing.
  std::vector<Case> cases = {
      {[](auto&) {}, "rights", "ent: missing required field \"ACL.rights\""},
      {[&](auto& c) { c.SetRights("").SetUserID(alice_).SetMailboxID(inbox_); }, "rights",
       "ent: validator failed for field \"ACL.rights\": value is less than the required length"},
      {[](auto& c) { c.SetRights("lr"); }, "user", "ent: missing required edge \"ACL.user\""},
      {[&](auto& c) { c.SetRights("lr").SetUserID(alice_); }, "mailbox",
       "ent: missing required edge \"ACL.mailbox\""},
  };
  for (const auto& c : cases) {
    // A builder keeps its change set between saves, so each case needs its own.
    auto b = acls().Create();
    c.set(b);
    auto r = b.Save(ctx_);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_EQ(r.error().As<ValidationError>()->Name(), c.name);
  }
  // The edge check passes because a user id is given. Only the insert can find that no such user
  // exists, hence a constraint error and not a validation error.
  auto dangling =
      acls().Create().SetRights("lr").SetUserID(Uuid::NewV4()).SetMailboxID(inbox_).Save(ctx_);
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(IsConstraintError(dangling.error()));

  // The second builder has no user. Bulk create checks every builder before its single INSERT, so
  // the valid first and third rows are not written either and the count stays 0.
  std::vector<ACLCreate> bulk;
  bulk.push_back(acls().Create().SetRights("a").SetUserID(alice_).SetMailboxID(inbox_));
  bulk.push_back(acls().Create().SetRights("b").SetMailboxID(inbox_));
  bulk.push_back(acls().Create().SetRights("c").SetUserID(bob_).SetMailboxID(inbox_));
  auto saved = acls().CreateBulk(std::move(bulk)).Save(ctx_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "ent: missing required edge \"ACL.user\"");
  EXPECT_EQ(count("SELECT count(*) FROM ac_ls"), 0);

  auto a = grant(alice_, inbox_, "lrswi");
  EXPECT_EQ(a->user_acl_entries, alice_) << "a create holds the links it wrote";
  EXPECT_EQ(a->mailbox_acl_entries, inbox_);
  // Holding the link id is not the same as having loaded the edge: the user record itself still
  // counts as not loaded.
  EXPECT_TRUE(IsNotLoaded(a->UserOrErr().error()));
  auto plain = acls().Get(ctx_, a->ID);
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->user_acl_entries) << "hidden links are read only when asked";
  EXPECT_EQ(acls().Query().WithFKs().OnlyX(ctx_)->user_acl_entries, alice_);
}

TEST_F(ACLTest, EagerLoadsShareRecordsAndCountStatements) {
  // Alice gets entries a and b, bob gets c. Ordering by rights then fixes the rows: 0 and 1 belong
  // to alice, 2 to bob.
  Uuid other = mailbox(bob_, "Shared");
  grant(alice_, inbox_, "a");
  grant(alice_, other, "b");
  grant(bob_, other, "c");
  // The grants above were recorded as well; clearing leaves only the query's own statements to
  // count.
  statements_->clear();
  auto rows = acls().Query().Order(Asc({"rights"})).WithUser().All(ctx_);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(statements_->size(), 2u) << "one statement for the entries, one for all their users";
  ASSERT_EQ(rows->size(), 3u);
  auto u0 = (*rows)[0]->UserOrErr(), u1 = (*rows)[1]->UserOrErr(), u2 = (*rows)[2]->UserOrErr();
  ASSERT_TRUE(u0 && u1 && u2);
  // This compares pointers, so two equal copies of alice's record would fail.
  EXPECT_EQ(u0->get(), u1->get()) << "entries of one user share one record";
  EXPECT_EQ((*u0)->Email, "alice@x");
  EXPECT_EQ((*u2)->Email, "bob@x");
  EXPECT_TRUE(IsNotLoaded((*rows)[0]->MailboxOrErr().error()));
  EXPECT_EQ((*rows)[0]->mailbox_acl_entries, inbox_) << "loading one edge reads both links";

  statements_->clear();
  auto none = acls().Query().Where(acl::RightsEQ("none")).WithUser().All(ctx_);
  ASSERT_TRUE(none);
  EXPECT_EQ(statements_->size(), 1u) << "no user statement without entries";

  // The mailbox `other` has entries b (alice) and c (bob); the condition on the link column leaves
  // only b.
  auto two =
      acls().Query().Where(acl::HasMailboxWith({IDEQ(other)}), acl::UserIDEQ(alice_)).OnlyX(ctx_);
  EXPECT_EQ(two->Rights, "b");
  // Alice now has both b and d on `other`, so the same pair of conditions matches two rows and
  // Only refuses to choose.
  grant(alice_, other, "d");
  auto dup = acls()
                 .Query()
                 .Where(acl::HasMailboxWith({IDEQ(other)}), acl::HasUserWith({IDEQ(alice_)}))
                 .Only(ctx_);
  EXPECT_EQ(dup.error().Message(), "ent: acl not singular") << "nothing keeps one entry per pair";
  // Four entries exist by now, a, b and d of alice and c of bob, yet the traversal returns two
  // users.
  EXPECT_EQ(acls().Query().QueryUser().Order(Asc({"email"})).AllX(ctx_).size(), 2u)
      << "a traversal gives each user once";
  EXPECT_EQ(two->QueryUser().OnlyX(ctx_)->Email, "alice@x") << "from the record, no eager load";
  EXPECT_EQ(two->Update().SetRights("lr").SaveX(ctx_)->Rights, "lr");
}

// A user load whose options exclude a user leaves that entry's user edge loaded and empty,
// and the query succeeds.
TEST_F(ACLTest, FilteredUserLoadLeavesTheEdgeEmpty) {
  grant(alice_, inbox_, "a");
  grant(bob_, inbox_, "b");
  // The condition applies to the user statement, not to the entries, so both entries come back.
  // Row 1 is bob's; its edge was asked for but found nobody, which reads as "not found" rather
  // than "not loaded".
  auto rows = acls()
                  .Query()
                  .Order(Asc({"rights"}))
                  .WithUser([&](UserQuery& q) { q.Where(IDEQ(alice_)); })
                  .All(ctx_);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_TRUE((*rows)[0]->UserOrErr());
  EXPECT_EQ((*rows)[1]->UserOrErr().error().Message(), "ent: user not found");
}

TEST_F(ACLTest, UpdatesOfOneEntry) {
  auto a = grant(alice_, inbox_, "lr");
  // The refusal is not a database constraint error, and the count below shows that the row still
  // links to alice.
  auto cleared = acls().UpdateOne(a).ClearUser().Save(ctx_);
  ASSERT_FALSE(cleared) << "the user is required";
  EXPECT_FALSE(IsConstraintError(cleared.error())) << cleared.error().Message();
  EXPECT_EQ(count("SELECT count(*) FROM ac_ls WHERE user_acl_entries = '" + alice_.String() + "'"),
            1);

  Uuid other = mailbox(bob_, "Other");
  // Setting a new mailbox needs no clear first; the link column simply takes the new id.
  auto moved = acls().UpdateOne(a).SetMailboxID(other).SetRights("lrs").SaveX(ctx_);
  EXPECT_EQ(moved->Rights, "lrs");
  EXPECT_EQ(
      count("SELECT count(*) FROM ac_ls WHERE mailbox_acl_entries = '" + other.String() + "'"), 1);
  // Select limits the columns read back and accepts a link column by its column name. created_at
  // is not listed, so CreatedAt keeps its default value.
  auto sel =
      acls().UpdateOneID(a->ID).SetRights("l").Select({"rights", "user_acl_entries"}).SaveX(ctx_);
  EXPECT_EQ(sel->Rights, "l");
  EXPECT_EQ(sel->user_acl_entries, alice_);
  EXPECT_EQ(sel->CreatedAt, SysTime{});
  // "user" names the edge, not a column, so Select rejects it.
  auto bad = acls().UpdateOneID(a->ID).SetRights("l").Select({"user"}).Save(ctx_);
  EXPECT_EQ(bad.error().Message(), "ent: invalid field \"user\" for query");
  // When nothing matches, the one-row operations return a not-found error, while the bulk update
  // and delete succeed with 0.
  EXPECT_EQ(acls().UpdateOneID(Uuid::NewV4()).SetRights("x").Save(ctx_).error().Message(),
            "ent: acl not found");
  EXPECT_EQ(*acls().Update().Where(acl::RightsEQ("none")).SetRights("x").Save(ctx_), 0);
  EXPECT_EQ(*acls().Delete().Where(acl::RightsEQ("none")).Exec(ctx_), 0);
  EXPECT_EQ(acls().DeleteOneID(Uuid::NewV4()).Exec(ctx_).Message(), "ent: acl not found");
  // Without conditions the delete takes the whole table. The result 1 also shows that none of the
  // failed writes above left a row.
  EXPECT_EQ(*acls().Delete().Exec(ctx_), 1);
}

TEST_F(ACLTest, ChangeSetAndTextForm) {
  // The change set is used directly, without a builder, so nothing here is written to the
  // database.
  ACLMutation m(client_->config(), OpUpdateOne, ACL::Info());
  m.SetUserID(bob_);
  m.ClearUser();
  // Clearing after setting does not drop the new target: both marks stand side by side until
  // ResetUser removes them together.
  EXPECT_EQ(m.UserIDs(), std::vector<Uuid>{bob_});
  EXPECT_TRUE(m.UserCleared());
  EXPECT_EQ(m.AddedEdges(), std::vector<std::string>{"user"});
  EXPECT_EQ(m.ClearedEdges(), std::vector<std::string>{"user"});
  m.ResetUser();
  EXPECT_TRUE(m.AddedEdges().empty());
  EXPECT_TRUE(m.ClearedEdges().empty());
  EXPECT_EQ(m.ClearEdge("users").Message(), "unknown ACL unique edge users");
  EXPECT_EQ(m.ResetEdge("tenant").Message(), "unknown ACL edge tenant");
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the call
  // succeeded.
  EXPECT_FALSE(m.ClearEdge("mailbox"));
  EXPECT_TRUE(m.EdgeCleared("mailbox"));
  EXPECT_FALSE(m.ResetEdge("mailbox"));
  EXPECT_FALSE(m.MailboxCleared());
  EXPECT_EQ(m.ClearField("rights").Message(), "unknown ACL nullable field rights");
  EXPECT_EQ(m.AddField("rights", 1).Message(), "unknown ACL numeric field rights");
  // Reading an old value needs the row's id, and none has been set yet.
  EXPECT_EQ(m.OldRights(ctx_).error().Message(), "OldRights requires an ID field in the mutation");
  // Any id will do: alice's is no entry's id, and IDs() returns it without looking for a row.
  m.SetID(alice_);
  EXPECT_EQ(*m.IDs(ctx_), std::vector<Uuid>{alice_}) << "its own id, no read";
  // Link columns are valid column names; edge names are not.
  EXPECT_TRUE(acl::ValidColumn("user_acl_entries"));
  EXPECT_FALSE(acl::ValidColumn("user"));

  // A fixed id and fixed times make the text the same on every run. The day is padded with a space
  // to two places ("Mar  5"), and the links, though set, are not printed.
  SysTime t = *ParseRFC3339("2024-03-05T09:04:07Z");
  Uuid id = *Uuid::Parse("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");
  auto a = acls()
               .Create()
               .SetID(id)
               .SetRights("lrs")
               .SetCreatedAt(t)
               .SetUpdatedAt(t)
               .SetUserID(alice_)
               .SetMailboxID(inbox_)
               .SaveX(ctx_);
  EXPECT_EQ(a->String(),
            "ACL(id=a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d, rights=lrs, "
            "created_at=Tue Mar  5 09:04:07 2024, updated_at=Tue Mar  5 09:04:07 2024)");
}

}  // namespace
}  // namespace tavro::ent
