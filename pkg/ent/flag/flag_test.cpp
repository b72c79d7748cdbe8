// Tests of the flag records, their change set and builders, and the message_flags links,
// against a real database.
#include "pkg/ent/flag/flag.h"

#include <gtest/gtest.h>

#include "pkg/ent/flag/store_fixture.h"
#include "pkg/ent/message/message.h"

namespace tavro::ent {
namespace {

using storetest::Texts;

// Helpers for the tests below. linked() reads message_flags with plain SQL, so the link checks do
// not rest on the edge queries of the layer.
class FlagTest : public storetest::StoreTest {
 protected:
  FlagClient flags() { return client_->Flag(); }
  // Stores a flag with only its name set; a failed save ends in a fault through SaveX.
  std::shared_ptr<Flag> flag(const std::string& name) {
    return flags().Create().SetName(name).SaveX(ctx_);
  }
  std::vector<std::string> linked(const std::shared_ptr<Flag>& f) {
    return ids("SELECT message_id FROM message_flags WHERE flag_id = '" + f->ID.String() + "'");
  }
};

TEST_F(FlagTest, CreateDefaultsChecksAndConstraints) {
  auto seen = flags().Create().SetName("\\Seen").SetSystem(true).SaveX(ctx_);
  EXPECT_EQ(seen->ID.Version(), 4);
  EXPECT_TRUE(seen->System);
  // Leaves system unset, unlike the row above, so the value read back is the default.
  auto plain = flag("$Forwarded");
  EXPECT_FALSE(plain->System) << "system defaults to false";
  EXPECT_FALSE(plain->MessagesOrErr()) << "a created record has no loaded edge";
  Uuid chosen = Uuid::NewV4();
  EXPECT_EQ(flags().Create().SetName("x").SetID(chosen).SaveX(ctx_)->ID, chosen);

  struct Case {
    std::function<void(FlagCreate&)> set;
    std::string field, text;
  };
  // The two cases differ in whether the name was set: an unset name is reported as missing, while
  // an empty one reaches the length validator.
  std::vector<Case> cases = {
      {[](FlagCreate&) {}, "name", "ent: missing required field \"Flag.name\""},
      {[](FlagCreate& c) { c.SetName(""); }, "name",
       "ent: validator failed for field \"Flag.name\": value is less than the required length"},
  };
  for (const auto& c : cases) {
    auto b = flags().Create();
    c.set(b);
    auto r = b.Save(ctx_);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.text);
    ASSERT_TRUE(r.error().As<ValidationError>());
    EXPECT_EQ(r.error().As<ValidationError>()->Name(), c.field);
    // A refused create leaves its change set open, in contrast to a delete, which is done even
    // after a failure.
    EXPECT_FALSE(b.Mutation()->done);
  }
  // The first row of this test already holds the name, so the refusal comes from the database and
  // not from a validator.
  auto dup = flags().Create().SetName("\\Seen").Save(ctx_);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsConstraintError(dup.error()));
  EXPECT_TRUE(dup.error().Message().starts_with("ent: constraint failed: "))
      << dup.error().Message();

  // The flag row itself is valid; the link to an unknown message is what breaks a foreign key. The
  // flag must go with it, or the name would stay taken by a half-made record.
  auto dangling = flags().Create().SetName("dangling").AddMessageIDs({Uuid::NewV4()}).Save(ctx_);
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(IsConstraintError(dangling.error())) << dangling.error().Message();
  EXPECT_EQ(count("SELECT count(*) FROM flags WHERE name = 'dangling'"), 0)
      << "the insert was undone";
  // Left are \\Seen, $Forwarded and x; none of the four refused creates added a row.
  EXPECT_EQ(count("SELECT count(*) FROM flags"), 3);
}

TEST_F(FlagTest, LookUpByNameThenCreate) {
  auto q = flags().Query().Where(flag::NameEQ("\\Seen"));
  // On no match FirstX returns a null pointer, so callers must test it before use; First reports
  // the same case as a NotFoundError.
  EXPECT_EQ(q.FirstX(ctx_), nullptr) << "no row: an absent record, no fault";
  EXPECT_TRUE(IsNotFound(flags().Query().Where(flag::NameEQ("\\Seen")).First(ctx_).error()));
  flags().Create().SetName("\\Seen").SetSystem(flag::IsSystemName("\\Seen")).ExecX(ctx_);
  // A second row that differs only in case. OnlyX below would fail if the name comparison ignored
  // case.
  flag("\\seen");
  auto found = flags().Query().Where(flag::NameEQ("\\Seen")).OnlyX(ctx_);
  EXPECT_TRUE(found->System);
  // Two of the three names exist; the unknown one is simply not matched.
  EXPECT_EQ(*flags().Query().Where(flag::NameIn({"\\seen", "\\Seen", "other"})).Count(ctx_), 2);
  EXPECT_FALSE(flag::IsSystemName("\\seen")) << "system names compare byte for byte";
  EXPECT_FALSE(flag::IsSystemName("$Junk"));
  // Only \\Seen is a system flag and no row is named none, so the Or gives one row; the Not below
  // leaves \\seen.
  EXPECT_EQ(
      *flags().Query().Where(flag::Or({flag::SystemEQ(true), flag::NameEQ("none")})).Count(ctx_),
      1);
  EXPECT_EQ(*flags().Query().Where(flag::Not(flag::SystemEQ(true))).Count(ctx_), 1);
}

TEST_F(FlagTest, MessageLinkChanges) {
  Uuid m1 = message(1), m2 = message(2), m3 = message(3);
  using Change = std::function<void(FlagUpdateOne&)>;
  struct Case {
    std::string name;
    Change change;
    // The messages expected to be linked after the change, starting from links to m1 and m2.
    std::vector<Uuid> want;
  };
  // Removing m1 and then adding it keeps both calls, and with removals run first m1 ends up
  // linked. Adding m3 and then removing it withdraws the pending add, so m3 is not linked. A clear
  // and an add give the same result in either order.
  std::vector<Case> cases = {
      {"add", [&](auto& u) { u.AddMessageIDs({m3}); }, {m1, m2, m3}},
      {"add an existing link", [&](auto& u) { u.AddMessageIDs({m1}); }, {m1, m2}},
      {"remove", [&](auto& u) { u.RemoveMessageIDs({m1}); }, {m2}},
      {"remove then add the same",
       [&](auto& u) { u.RemoveMessageIDs({m1}).AddMessageIDs({m1}); },
       {m1, m2}},
      {"remove an absent link", [&](auto& u) { u.RemoveMessageIDs({m3}); }, {m1, m2}},
      {"clear", [&](auto& u) { u.ClearMessages(); }, {}},
      {"clear then add: removals first",
       [&](auto& u) { u.ClearMessages().AddMessageIDs({m3}); },
       {m3}},
      {"add then clear: removals first",
       [&](auto& u) { u.AddMessageIDs({m1}).ClearMessages(); },
       {m1}},
      {"clear wins over removed ids",
       [&](auto& u) { u.RemoveMessageIDs({m1}).ClearMessages(); },
       {}},
      {"add then remove the same",
       [&](auto& u) { u.AddMessageIDs({m3}).RemoveMessageIDs({m3}); },
       {m1, m2}},
      {"remove one, add another",
       [&](auto& u) { u.RemoveMessageIDs({m2}).AddMessageIDs({m3}); },
       {m1, m3}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Flag names are unique and earlier rows stay, so each case takes a new name: f0, f1 and so
    // on.
    auto f =
        flags().Create().SetName("f" + std::to_string(n++)).AddMessageIDs({m1, m2}).SaveX(ctx_);
    // Checks the starting links, so that a wrong result below can be put down to the change.
    ASSERT_EQ(linked(f), Texts({m1, m2}));
    auto u = flags().UpdateOne(f);
    c.change(u);
    auto saved = u.Save(ctx_);
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_EQ(linked(f), Texts(c.want));
  }
  // Many-row updates: the links of every matched row change; no match changes nothing.
  auto a = flags().Create().SetName("a").AddMessageIDs({m1}).SaveX(ctx_);
  auto b = flags().Create().SetName("b").AddMessageIDs({m2}).SaveX(ctx_);
  // The clear drops a's link to m1 and b's link to m2, then m3 is added to both. The result counts
  // matched flags, 2, and not changed links.
  EXPECT_EQ(*flags()
                 .Update()
                 .Where(flag::NameIn({"a", "b"}))
                 .ClearMessages()
                 .AddMessageIDs({m3})
                 .Save(ctx_),
            2);
  EXPECT_EQ(linked(a), Texts({m3}));
  EXPECT_EQ(linked(b), Texts({m3}));
  // With no flag matched there is nothing to link m1 to: the update succeeds with 0 and raises no
  // NotFoundError.
  EXPECT_EQ(*flags().Update().Where(flag::NameEQ("none")).AddMessageIDs({m1}).Save(ctx_), 0);
  EXPECT_EQ(linked(a), Texts({m3}));
  // Deleting flags removes their links.
  EXPECT_GT(*flags().Delete().Exec(ctx_), 0);
  // The delete had no predicate, so it took every flag, including those the cases above left
  // linked.
  EXPECT_EQ(count("SELECT count(*) FROM message_flags"), 0);
}

// Adding a link that already exists leaves it in place (a STORE +FLAGS of a flag the
// message already has).
TEST_F(FlagTest, AddingAnExistingLinkKeepsIt) {
  Uuid m1 = message(1);
  auto f = flags().Create().SetName("f").AddMessageIDs({m1}).SaveX(ctx_);
  // The pair of m1 and f is already stored. The add must pass over it without a constraint error,
  // and the list below must still hold m1 once.
  Error e = flags().UpdateOne(f).AddMessageIDs({m1}).Exec(ctx_);
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(linked(f), Texts({m1}));
  // Here the pair is removed and added within one save, so the link is there again at the end.
  e = flags().UpdateOne(f).RemoveMessageIDs({m1}).AddMessageIDs({m1}).Exec(ctx_);
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(linked(f), Texts({m1}));
}

TEST_F(FlagTest, UpdatesAndDeletesOfOneRow) {
  auto f = flag("old");
  auto u = flags().UpdateOneID(f->ID);
  // Asks for the old name before the save, while the row still holds it. The later call gives the
  // same answer although the row then reads new.
  EXPECT_EQ(*u.Mutation()->OldName(ctx_), "old");
  auto renamed = u.SetName("new").SaveX(ctx_);
  EXPECT_EQ(renamed->Name, "new");
  // A rename leaves the creation time alone.
  EXPECT_EQ(renamed->CreatedAt, flags().Get(ctx_, f->ID).value()->CreatedAt);
  EXPECT_EQ(*u.Mutation()->OldName(ctx_), "old") << "the first read is kept";

  auto sel = flags().UpdateOneID(f->ID).SetSystem(true).Select({"system"}).SaveX(ctx_);
  EXPECT_TRUE(sel->System);
  // An unselected field holds its empty default, so a record read this way must not be taken for
  // the whole row.
  EXPECT_EQ(sel->Name, "") << "only id and the selected column are read back";
  // A name that is no column of flags is refused with a ValidationError that carries the name.
  auto bad = flags().UpdateOneID(f->ID).SetSystem(true).Select({"label"}).Save(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().As<ValidationError>()->Name(), "label");
  // An update of one row needs that row: an unknown id is a NotFoundError, while a many-row update
  // reports 0.
  EXPECT_TRUE(IsNotFound(flags().UpdateOneID(Uuid::NewV4()).SetName("x").Save(ctx_).error()));
  auto empty = flags().UpdateOneID(f->ID).SetName("").Save(ctx_);
  EXPECT_EQ(
      empty.error().Message(),
      "ent: validator failed for field \"Flag.name\": value is less than the required length");
  // The refused updates above left the stored name as it was.
  EXPECT_EQ(flags().Get(ctx_, f->ID).value()->Name, "new");
  // A nullopt sets nothing, so the name keeps its stored value. f still holds old in memory; new
  // therefore comes from the row read back.
  EXPECT_EQ(f->Update().SetNillableName(std::nullopt).SetNillableSystem(false).SaveX(ctx_)->Name,
            "new");

  auto gone = flags().DeleteOneID(Uuid::NewV4());
  Error nf = gone.Exec(ctx_);
  EXPECT_EQ(nf.Message(), "ent: flag not found");
  EXPECT_TRUE(gone.mutation().done) << "a delete is done after a failure too";
  EXPECT_FALSE(flags().DeleteOne(f).Exec(ctx_));
  // f was the only row of this test, so the table is empty.
  EXPECT_EQ(count("SELECT count(*) FROM flags"), 0);
}

// Drives a change set directly, without a builder or a save, through both its typed and its
// by-name accessors.
TEST_F(FlagTest, ChangeSetByName) {
  FlagMutation m(client_->config(), OpCreate, Flag::Info());
  m.SetSystem(true);
  m.SetName("x");
  EXPECT_EQ(m.Fields(), (std::vector<std::string>{"name", "system"}))
      << "field order, not call order";
  m.ResetName();
  EXPECT_EQ(m.Fields(), (std::vector<std::string>{"system"}));
  // After the reset the field counts as unset, not as empty.
  EXPECT_FALSE(m.Name());
  EXPECT_FALSE(m.Field("label"));
  struct Case {
    Error err;
    std::string text;
  };
  // The calls run in order while this list is built, so all seven have been refused before the
  // check of System below. The name field exists but cannot be null, and messages exists but is
  // not a unique edge, so both get the unknown text of the narrower group.
  std::vector<Case> cases = {
      {m.AddField("system", 1), "unknown Flag numeric field system"},
      {m.ClearField("name"), "unknown Flag nullable field name"},
      {m.SetField("system", Value(std::string("yes"))), "unexpected type string for field system"},
      {m.SetField("label", Value(true)), "unknown Flag field label"},
      {m.ResetField("label"), "unknown Flag field label"},
      {m.ClearEdge("messages"), "unknown Flag unique edge messages"},
      {m.ResetEdge("label"), "unknown Flag edge label"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.text);
  EXPECT_EQ(m.System(), std::optional<bool>(true)) << "a refused value changes nothing";
  // An old value belongs to one stored row, which a create does not have yet.
  EXPECT_EQ(m.OldName(ctx_).error().Message(), "OldName is only allowed on UpdateOne operations");
  EXPECT_EQ(m.IDs(ctx_).error().Message(), "IDs is not allowed on OpCreate operations");

  Uuid a = Uuid::NewV4(), b = Uuid::NewV4();
  m.AddMessageIDs({a, b});
  m.RemoveMessageIDs({a});
  // Removing a withdraws it from the pending adds and still records it as removed, since the link
  // may already be stored.
  EXPECT_EQ(m.MessagesIDs(), std::vector<Uuid>{b});
  EXPECT_EQ(m.RemovedMessagesIDs(), std::vector<Uuid>{a});
  m.ClearMessages();
  EXPECT_TRUE(m.MessagesCleared());
  // One reset drops the pending adds, the removed ids and the clear mark together.
  m.ResetMessages();
  EXPECT_TRUE(m.AddedEdges().empty());
  EXPECT_TRUE(m.RemovedEdges().empty());
  EXPECT_TRUE(m.ClearedEdges().empty());
  EXPECT_FALSE(m.Tx()) << "not in a transaction";

  // Making the builder for an unknown id does not fail; the missing row is noticed when the old
  // value is read.
  auto old = flags().UpdateOneID(Uuid::NewV4());
  Error nf = old.Mutation()->OldName(ctx_).error();
  EXPECT_EQ(nf.Message(), "querying old value for OldName: ent: flag not found");
  // The added text in front does not hide the kind, because IsNotFound searches the whole chain.
  EXPECT_TRUE(IsNotFound(nf));
}

TEST_F(FlagTest, EagerLoadOfMessages) {
  Uuid m1 = message(1), m2 = message(2), m3 = message(3);
  (void)m3;
  // Links for the checks below: a has m1 and m2, b has m2, c has none, and m3 carries no flag.
  flags().Create().SetName("a").AddMessageIDs({m1, m2}).ExecX(ctx_);
  flags().Create().SetName("b").AddMessageIDs({m2}).ExecX(ctx_);
  flags().Create().SetName("c").ExecX(ctx_);
  statements_->clear();
  auto rows = flags().Query().Order(Asc({"name"})).WithMessages().All(ctx_);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(statements_->size(), 2u) << "flags, then one statement joined with message_flags";
  ASSERT_EQ(rows->size(), 3u);
  // Sorts the uids, so the comparison does not depend on the order in which the links were read.
  auto uids = [](const std::shared_ptr<Flag>& f) {
    std::vector<int64_t> out;
    auto ms = f->MessagesOrErr();
    for (const auto& m : *ms) out.push_back(m->UID);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(uids((*rows)[0]), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(uids((*rows)[1]), (std::vector<int64_t>{2}));
  EXPECT_TRUE((*rows)[2]->MessagesOrErr()->empty()) << "loaded and empty";
  // Without WithMessages the edge is not loaded, which is an error and not an empty list as for c
  // above.
  EXPECT_TRUE(IsNotLoaded(flags().Query().FirstX(ctx_)->MessagesOrErr().error()));

  statements_->clear();
  EXPECT_TRUE(flags().Query().Where(flag::NameEQ("none")).WithMessages().All(ctx_)->empty());
  EXPECT_EQ(statements_->size(), 1u) << "no rows: no eager-load statement";

  // The same links seen from the messages.
  auto msgs = client_->Message().Query().Order(Asc({"uid"})).WithFlags().All(ctx_);
  ASSERT_TRUE(msgs) << msgs.error().Message();
  // In uid order, index 1 is m2 with flags a and b, and index 2 is m3 with none.
  EXPECT_EQ((*msgs)[1]->Edges.Flags.values.size(), 2u);
  EXPECT_TRUE((*msgs)[2]->Edges.Flags.values.empty());
  // There are three links but two flags: a is reached from both m1 and m2 and is counted once.
  EXPECT_EQ(client_->Message().Query().QueryFlags().CountX(ctx_), 2) << "each flag once";
  auto b = flags().Query().Where(flag::NameEQ("b")).OnlyX(ctx_);
  EXPECT_EQ(b->QueryMessages().OnlyX(ctx_)->ID, m2);
  // The same holds the other way: a and b lead to m2 twice, and the count is the two messages m1
  // and m2.
  EXPECT_EQ(flags().Query().Where(flag::NameIn({"a", "b"})).QueryMessages().CountX(ctx_), 2);
  // Both a and b are linked to m2; in the next check only c has no message.
  EXPECT_EQ(*flags().Query().Where(flag::HasMessagesWith({IDEQ(m2)})).Count(ctx_), 2);
  EXPECT_EQ(*flags().Query().Where(flag::Not(flag::HasMessages())).Count(ctx_), 1);
}

// A message carrying two of the flags read is one record in both lists.
TEST_F(FlagTest, EagerLoadSharesMessageRecords) {
  Uuid m = message(1);
  flags().Create().SetName("a").AddMessageIDs({m}).ExecX(ctx_);
  flags().Create().SetName("b").AddMessageIDs({m}).ExecX(ctx_);
  auto rows = flags().Query().Order(Asc({"name"})).WithMessages().AllX(ctx_);
  ASSERT_EQ(rows.size(), 2u);
  // Compares addresses, not contents: both flags point to the same Message object, so a change
  // made through one list shows in the other.
  EXPECT_EQ(rows[0]->Edges.Messages.values.at(0).get(), rows[1]->Edges.Messages.values.at(0).get());
  auto copy = flags().Query().Order(Asc({"name"})).WithMessages().Clone();
  auto again = copy.AllX(ctx_);
  EXPECT_EQ(again[0]->Edges.Messages.values.at(0).get(),
            again[1]->Edges.Messages.values.at(0).get())
      << "a clone keeps the shared form";
}

TEST_F(FlagTest, FindOrCreateInsideATransaction) {
  auto tx = client_->Tx(ctx_);
  ASSERT_TRUE(tx);
  // Builders from this client run in the transaction, while flags() still runs outside it.
  FlagClient in = (*tx)->Flag();
  ASSERT_EQ(in.Query().Where(flag::NameEQ("$Junk")).FirstX(ctx_), nullptr);
  auto create = in.Create().SetName("$Junk").SetSystem(flag::IsSystemName("$Junk"));
  EXPECT_TRUE(create.Mutation()->Tx()) << "the change set knows its transaction";
  auto f = create.SaveX(ctx_);
  EXPECT_EQ(in.Query().Where(flag::NameEQ("$Junk")).OnlyX(ctx_)->ID, f->ID);
  // The row is not committed yet, so a read outside the transaction does not find it.
  EXPECT_EQ(flags().Query().Where(flag::NameEQ("$Junk")).FirstX(ctx_), nullptr)
      << "not seen outside";
  // Run outside the transaction, this update would find no row and fail with a NotFoundError.
  EXPECT_FALSE(f->Update().SetSystem(true).Exec(ctx_))
      << "the record keeps the transaction's driver";
  ASSERT_FALSE((*tx)->Rollback());
  EXPECT_EQ(count("SELECT count(*) FROM flags"), 0);
  auto outside = flag("\\Seen");
  // Unwrap reports misuse by throwing a FaultError, not by returning an Error; the line after it
  // is reached only if nothing was thrown.
  try {
    outside->Unwrap();
    ADD_FAILURE() << "a record read outside a transaction cannot be unwrapped";
  } catch (const FaultError& e) {
    EXPECT_STREQ(e.what(), "ent: Flag is not a transactional entity");
  }
}

TEST_F(FlagTest, UnwrapLeavesTheTransaction) {
  auto tx = client_->Tx(ctx_);
  ASSERT_TRUE(tx);
  auto kept = (*tx)->Flag().Create().SetName("$Kept").SaveX(ctx_);
  // Moves the record off the transaction's driver before the commit ends that transaction, so that
  // the update below can still run.
  kept->Unwrap();
  ASSERT_FALSE((*tx)->Commit());
  EXPECT_FALSE(kept->Update().SetSystem(true).Exec(ctx_)) << "writes after the commit";
  // Counting system flags shows that the create was committed and that the later update reached
  // the same row.
  EXPECT_EQ(count("SELECT count(*) FROM flags WHERE system"), 1);
}

TEST_F(FlagTest, TextForm) {
  // A fixed creation time makes the whole text predictable. The one-digit day is padded with a
  // space, hence the two blanks before 5, and the hour stays the 09 given in UTC.
  auto f = flags()
               .Create()
               .SetName("\\Seen")
               .SetSystem(true)
               .SetCreatedAt(*ParseRFC3339("2024-03-05T09:07:03Z"))
               .SaveX(ctx_);
  EXPECT_EQ(f->String(), "Flag(id=" + f->ID.String() +
                             ", name=\\Seen, system=true, created_at=Tue Mar  5 09:07:03 2024)");
}

}  // namespace
}  // namespace tavro::ent
