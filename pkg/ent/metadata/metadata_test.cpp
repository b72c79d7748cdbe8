// Tests of METADATA entries: the two clear marks of the edge fields, what updates write
// for them, absent and empty values, checks and the text form.
#include "pkg/ent/metadata/metadata.h"

#include <gtest/gtest.h>

#include "pkg/ent/flag/store_fixture.h"
#include "pkg/ent/user/user.h"

namespace tavro::ent {
namespace {

// Fixture with a tenant, a user of that tenant and a mailbox of that user. SetUp creates them in
// this order because each one needs the id of the one before.
class MetadataTest : public storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    tenant_ = tenant();
    user_ = user(tenant_, "u@x");
    mbox_ = mailbox(user_, "INBOX");
  }
  MetadataClient entries() { return client_->Metadata(); }
  // Returns an unsaved entry with just the two required values. Mailbox and user stay unset, so it
  // is a server-level entry until a test links it, and the scope falls to its default.
  MetadataCreate entry(const std::string& name) {
    return entries().Create().SetEntry(name).SetTenantID(tenant_);
  }
  // Reads the stored column with SQL, where NULL comes back as the text NULL and an empty text as
  // nothing, so tests can tell them apart.
  std::string column(const std::shared_ptr<Metadata>& m, const std::string& col) {
    return db_->QueryValue("SELECT coalesce(" + col + "::text, 'NULL') FROM metadata WHERE id = '" +
                           m->ID.String() + "'");
  }
  Uuid tenant_, user_, mbox_;
};

// Runs clears and resets on a change set in memory and compares both marks and the pending ids
// after each sequence. The update test below shows what the same marks write to the row.
TEST_F(MetadataTest, TwoClearMarksOfAnEdgeField) {
  const Uuid id = Uuid::NewV4();
  // Expected state: the combined answer of MailboxCleared, then the edge flag and the field mark
  // it is made of, then the pending ids.
  struct Marks {
    bool mailbox_cleared, edge_cleared, field_cleared;
    std::vector<Uuid> ids;
  };
  using Steps = std::function<void(MetadataMutation&)>;
  struct Case {
    std::string name;
    Steps steps;
    Marks want;
  };
  std::vector<Case> cases = {
      {"field clear", [](auto& m) { m.ClearMailboxID(); }, {true, false, true, {}}},
      {"edge clear", [](auto& m) { m.ClearMailbox(); }, {true, true, true, {}}},
      {"set, edge clear keeps the id",
       [&](auto& m) {
         // The pending id survives the edge clear, so the change set holds both marks and an id at
         // once.
         m.SetMailboxID(id);
         m.ClearMailbox();
       },
       {true, true, true, {id}}},
      {"set, field clear drops the id",
       [&](auto& m) {
         // Same start as the case above, but the field clear removes the id and leaves the edge
         // flag unset.
         m.SetMailboxID(id);
         m.ClearMailboxID();
       },
       {true, false, true, {}}},
      {"edge clear, edge reset keeps the field mark",
       [](auto& m) {
         m.ClearMailbox();
         // Undoing the edge clear alone is not enough: the field mark remains and MailboxCleared
         // stays true. The next case adds the field reset that removes it.
         m.ResetMailbox();
       },
       {true, false, true, {}}},
      {"edge clear, both resets",
       [](auto& m) {
         m.ClearMailbox();
         m.ResetMailbox();
         m.ResetMailboxID();
       },
       {false, false, false, {}}},
      {"edge clear, field reset keeps the edge flag",
       [](auto& m) {
         m.ClearMailbox();
         // The reverse half: the field mark goes, yet MailboxCleared stays true through the edge
         // flag.
         m.ResetMailboxID();
       },
       {true, true, false, {}}},
      {"by name",
       [](auto& m) {
         // The calls by name leave the same state as the typed ones; the field clear adds nothing
         // that the edge clear does not also set.
         ASSERT_FALSE(m.ClearField("mailbox_id"));
         ASSERT_FALSE(m.ClearEdge("mailbox"));
       },
       {true, true, true, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataMutation m(client_->config(), OpUpdate, Metadata::Info());
    c.steps(m);
    EXPECT_EQ(m.MailboxCleared(), c.want.mailbox_cleared);
    EXPECT_EQ(m.EdgeCleared("mailbox"), c.want.edge_cleared);
    EXPECT_EQ(m.ClearedEdges().size(), c.want.edge_cleared ? 1u : 0u);
    EXPECT_EQ(m.FieldCleared("mailbox_id"), c.want.field_cleared);
    // Counting is enough because the steps touch no edge but mailbox, so the list holds one name
    // or none.
    EXPECT_EQ(m.ClearedFields().size(), c.want.field_cleared ? 1u : 0u);
    EXPECT_EQ(m.MailboxIDs(), c.want.ids);
    EXPECT_FALSE(m.UserCleared()) << "the other edges are untouched";
  }

  // A required edge can still be cleared in the change set; the refusal comes at save, as the
  // update test shows.
  MetadataMutation t(client_->config(), OpUpdate, Metadata::Info());
  t.ClearTenant();
  EXPECT_TRUE(t.TenantCleared());
  EXPECT_TRUE(t.FieldCleared("tenant_id"));
  EXPECT_EQ(t.ClearedEdges(), std::vector<std::string>{"tenant"});
  EXPECT_TRUE(t.ClearedFields().empty()) << "tenant_id is never listed";
  struct ErrCase {
    Error err;
    std::string text;
  };
  // Each call is refused because the type has no such edge or the field does not allow the
  // operation. tenant_id can be cleared through its edge but not as a field.
  std::vector<ErrCase> errs = {
      {t.ClearField("entry"), "unknown Metadata nullable field entry"},
      {t.ClearField("tenant_id"), "unknown Metadata nullable field tenant_id"},
      {t.ClearEdge("messages"), "unknown Metadata unique edge messages"},
      {t.ResetEdge("messages"), "unknown Metadata edge messages"},
      {t.AddField("entry", 1), "unknown Metadata numeric field entry"},
  };
  for (const auto& e : errs) EXPECT_EQ(e.err.Message(), e.text);
  MetadataMutation order(client_->config(), OpCreate, Metadata::Info());
  order.SetTenantID(tenant_);
  order.SetMailboxID(mbox_);
  order.SetEntry("/shared/comment");
  // The setters ran as tenant, mailbox, entry, so the listing does not follow the order of the
  // calls.
  EXPECT_EQ(order.Fields(), (std::vector<std::string>{"entry", "mailbox_id", "tenant_id"}));
}

// Starts each case from a row linked to one mailbox, applies the steps and checks what mailbox_id
// holds after the save.
TEST_F(MetadataTest, UpdatesWriteTheEdgeFieldsMarks) {
  using Steps = std::function<void(MetadataUpdateOne&)>;
  struct Case {
    std::string name;
    Steps steps;
    std::string want;  // mailbox_id afterwards
  };
  const Uuid other = mailbox(user_, "Other");
  // An id still pending at the save wins over the clear marks. Setting the other mailbox and
  // clearing the field drops that id and writes NULL; clearing the edge instead keeps it, so it is
  // written. A set after either clear also writes its id.
  std::vector<Case> cases = {
      {"set then field clear", [&](auto& u) { u.SetMailboxID(other).ClearMailboxID(); }, "NULL"},
      {"set then edge clear: the id is written",
       [&](auto& u) { u.SetMailboxID(other).ClearMailbox(); }, other.String()},
      {"field clear then set", [&](auto& u) { u.ClearMailboxID().SetMailboxID(other); },
       other.String()},
      {"edge clear then set", [&](auto& u) { u.ClearMailbox().SetMailboxID(other); },
       other.String()},
      {"edge clear", [&](auto& u) { u.ClearMailbox(); }, "NULL"},
      {"untouched", [&](auto& u) { u.SetValue("v"); }, mbox_.String()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own entry name, so no case sees a row changed by another.
    auto m =
        entry("/shared/e" + std::to_string(n++)).SetMailboxID(mbox_).SetScope("shared").SaveX(ctx_);
    auto u = entries().UpdateOne(m);
    c.steps(u);
    auto saved = u.Save(ctx_);
    ASSERT_TRUE(saved) << saved.error().Message();
    // The row is checked as well as the returned record, so a record that disagrees with the
    // database would show.
    EXPECT_EQ(column(m, "mailbox_id"), c.want);
    EXPECT_EQ((*saved)->MailboxID ? (*saved)->MailboxID->String() : "NULL", c.want);
  }
  auto m = entry("/shared/t").SaveX(ctx_);
  // The save fails with something other than a constraint error, and the row keeps its tenant.
  auto cleared = entries().UpdateOne(m).ClearTenant().Save(ctx_);
  ASSERT_FALSE(cleared) << "tenant_id is required";
  EXPECT_FALSE(IsConstraintError(cleared.error()));
  EXPECT_EQ(column(m, "tenant_id"), tenant_.String());
}

// Follows a missing value and an empty one through the column, the record and the text form, then
// looks at lookups that match no row or two.
TEST_F(MetadataTest, AbsentAndEmptyValuesStayApart) {
  auto none = entry("/shared/none").SetScope("shared").SaveX(ctx_);
  auto empty = entry("/shared/empty").SetScope("shared").SetValue("").SaveX(ctx_);
  EXPECT_EQ(column(none, "value"), "NULL");
  EXPECT_EQ(column(empty, "value"), "");
  // Both nil predicates narrow the lookup to server-level entries, since an entry of the same name
  // may also exist for a mailbox or a user.
  auto q = [&](const std::string& e) {
    return entries().Query().Where(metadata::TenantIDEQ(tenant_), metadata::EntryEQ(e),
                                   metadata::MailboxIDIsNil(), metadata::UserIDIsNil());
  };
  auto none_back = q("/shared/none").OnlyX(ctx_);
  auto empty_back = q("/shared/empty").OnlyX(ctx_);
  EXPECT_FALSE(none_back->Value.has_value());
  EXPECT_EQ(empty_back->Value, std::optional<std::string>(""));
  EXPECT_FALSE(none_back->MailboxID.has_value());
  EXPECT_EQ(none_back->TenantID, tenant_);
  const std::string tail = ", tenant_id=" + tenant_.String() + ", created_at=";
  // An absent optional field prints nothing, not even its name, but its separator stays: one gap
  // for value before scope, then two for mailbox and user before tenant_id.
  EXPECT_TRUE(none_back->String().starts_with("Metadata(id=" + none->ID.String() +
                                              ", entry=/shared/none, , scope=shared, , " + tail))
      << none_back->String();
  // The empty value is present, so its name is printed with nothing after it, unlike the gap
  // above.
  EXPECT_NE(empty_back->String().find(", value=, scope=shared, , , tenant_id="), std::string::npos)
      << empty_back->String();

  // Clearing turns the empty text into NULL, so the record goes from an empty value to no value.
  auto cleared = entries().UpdateOne(empty_back).ClearValue().SaveX(ctx_);
  EXPECT_FALSE(cleared->Value.has_value());
  EXPECT_EQ(column(empty, "value"), "NULL");
  EXPECT_TRUE(IsNotFound(q("/shared/missing").Only(ctx_).error()));
  // This second entry of the same name is accepted because its mailbox and user are NULL, and the
  // unique index does not treat NULLs as equal.
  entry("/shared/none").SetScope("shared").ExecX(ctx_);
  Error two = q("/shared/none").Only(ctx_).error();
  EXPECT_EQ(two.Message(), "ent: metadata not singular")
      << "server-level entries are not unique by index";
  // With no matching row First gives a null pointer, where Only gives a not-found error.
  EXPECT_EQ(q("/shared/missing").FirstX(ctx_), nullptr);
}

// Checks how many statements eager loads take, which records they share and how an empty edge
// differs from one that was not loaded.
TEST_F(MetadataTest, EagerLoadsOfTheEdgeFields) {
  entry("/private/a").SetUserID(user_).SaveX(ctx_);
  entry("/private/b").SetUserID(user_).SetMailboxID(mbox_).SaveX(ctx_);
  entry("/shared/c").SetScope("shared").SaveX(ctx_);
  // Forgets the statements of the setup so that the count covers the query and its loads alone.
  statements_->clear();
  auto rows = entries().Query().Order(Asc({"entry"})).WithUser().WithTenant().All(ctx_);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(statements_->size(), 3u) << "entries, then one statement per edge";
  ASSERT_EQ(rows->size(), 3u);
  // Ordered by entry, rows 0 and 1 are the two private entries of the same user, and row 2 is the
  // shared one without a user.
  EXPECT_EQ((*rows)[0]->UserOrErr()->get(), (*rows)[1]->UserOrErr()->get())
      << "one shared user record";
  EXPECT_EQ((*(*rows)[0]->UserOrErr())->Email, "u@x");
  EXPECT_EQ((*rows)[2]->UserOrErr().error().Message(), "ent: user not found") << "loaded, no user";
  EXPECT_EQ((*rows)[0]->TenantOrErr()->get(), (*rows)[2]->TenantOrErr()->get());
  // The mailbox was not asked for, so the error is not-loaded, even though this entry has no
  // mailbox. Row 2 was loaded for its user and found none, which gives not-found.
  EXPECT_TRUE(IsNotLoaded((*rows)[0]->MailboxOrErr().error()));

  statements_->clear();
  // The filter leaves the shared entry alone, so there is no user id to look up and the load is
  // skipped. The edge still counts as loaded.
  auto server = entries().Query().Where(metadata::UserIDIsNil()).WithUser().All(ctx_);
  ASSERT_TRUE(server);
  EXPECT_EQ(statements_->size(), 1u) << "no user statement when no entry has a user";
  EXPECT_EQ((*server)[0]->UserOrErr().error().Message(), "ent: user not found");

  // The traversal gives each tenant once, however many entries lead to it.
  auto tenants = entries().Query().QueryTenant().AllX(ctx_);
  ASSERT_EQ(tenants.size(), 1u) << "one tenant for many entries";
  EXPECT_EQ(tenants[0]->ID, tenant_);
  EXPECT_EQ(entries().QueryUser((*rows)[2]).AllX(ctx_).size(), 0u);
  EXPECT_TRUE((*rows)[2]->QueryUser().AllX(ctx_).empty()) << "no user: no row";
  EXPECT_EQ((*rows)[0]->QueryTenant().OnlyX(ctx_)->ID, tenant_);
  EXPECT_EQ((*rows)[0]->Update().SetValue("v").SaveX(ctx_)->Value, std::optional<std::string>("v"));
  // Metadata has no column of this name, so the selection fails with a validation error.
  auto sel = entries().Query().Select({"name"}).Strings(ctx_);
  ASSERT_FALSE(sel);
  EXPECT_TRUE(IsValidationError(sel.error()));
}

// Covers the checks made before an insert, the constraints of the table, and the old values and
// deletes of a stored entry.
TEST_F(MetadataTest, CreateChecksAndConstraints) {
  struct Case {
    std::function<void(MetadataCreate&)> set;
    std::string field, text;
  };
  // Each case breaks one rule, so the reported field is certain. A missing tenant is reported as a
  // missing field, tenant_id, because that column is a field of the record.
  std::vector<Case> cases = {
      {[&](auto& c) { c.SetTenantID(tenant_); }, "entry",
       "ent: missing required field \"Metadata.entry\""},
      {[&](auto& c) { c.SetTenantID(tenant_).SetEntry(""); }, "entry",
       "ent: validator failed for field \"Metadata.entry\": value is less than the required "
       "length"},
      {[&](auto& c) { c.SetTenantID(tenant_).SetEntry("/e").SetScope("Shared"); }, "scope",
       "ent: validator failed for field \"Metadata.scope\": metadata: invalid enum value for scope "
       "field: \"Shared\""},
      {[&](auto& c) { c.SetEntry("/e"); }, "tenant_id",
       "ent: missing required field \"Metadata.tenant_id\""},
  };
  for (const auto& c : cases) {
    auto b = entries().Create();
    c.set(b);
    auto r = b.Save(ctx_);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.text);
    ASSERT_TRUE(r.error().As<ValidationError>()) << c.text;
    EXPECT_EQ(r.error().As<ValidationError>()->Name(), c.field);
  }
  // A false Error means the scope was accepted. The capital letter alone makes the next call fail.
  EXPECT_FALSE(metadata::ScopeValidator("private"));
  EXPECT_TRUE(metadata::ScopeValidator("Private"));
  EXPECT_EQ(metadata::ScopeValidator("public").Message(),
            "metadata: invalid enum value for scope field: \"public\"");

  auto priv = entry("/private/x").SetMailboxID(mbox_).SetUserID(user_).SaveX(ctx_);
  EXPECT_EQ(priv->Scope, "private") << "the default scope";
  // The names the IMAP backend reads entries by.
  EXPECT_EQ((*entries()
                  .Query()
                  .Where(metadata::TenantID(tenant_), metadata::EntryEQ("/private/x"),
                         metadata::MailboxIDEQ(mbox_), metadata::UserIDEQ(user_))
                  .Only(ctx_))
                ->ID,
            priv->ID);
  // The single stored entry has the default private scope, so none is shared.
  EXPECT_EQ(*entries().Query().Where(metadata::ScopeIn({"shared"})).Count(ctx_), 0);
  // Tenant, entry, mailbox and user all repeat those of the first row, so the unique index refuses
  // this one, unlike the server-level duplicate in the test above.
  auto dup = entry("/private/x").SetMailboxID(mbox_).SetUserID(user_).Save(ctx_);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsConstraintError(dup.error())) << "all four key columns are set";
  // The mailbox id belongs to no mailbox, so the link is refused as a constraint error.
  auto dangling = entry("/private/y").SetMailboxID(Uuid::NewV4()).Save(ctx_);
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(IsConstraintError(dangling.error()));

  // This builder knows just the id, so the old values have to come from the stored row and are
  // read before the delete below. The entry was created without a value, so its old value is
  // empty.
  auto old = entries().UpdateOneID(priv->ID);
  EXPECT_EQ(*old.Mutation()->OldEntry(ctx_), "/private/x");
  EXPECT_EQ(*old.Mutation()->OldMailboxID(ctx_), std::optional<Uuid>(mbox_));
  EXPECT_EQ(*old.Mutation()->OldValue(ctx_), std::nullopt);
  EXPECT_FALSE(entries().DeleteOne(priv).Exec(ctx_));
  // The row is already gone, and deleting one entry by id reports that as not found.
  EXPECT_EQ(entries().DeleteOneID(priv->ID).Exec(ctx_).Message(), "ent: metadata not found");
}

}  // namespace
}  // namespace tavro::ent
