/*
 * Tests the SQL text that the builder writes, the reduction of catalog defaults, schema migration
 * and graph traversal. The first two tests only compare strings. The SqlDbTest cases need a
 * PostgreSQL server: raw SQL sent through db_ arranges and inspects the state, while the code
 * under test works through drv_. An Error converts to true on failure, so ASSERT_FALSE around
 * Migrate expects success.
 */
#include <gtest/gtest.h>

#include "pkg/sql/builder.h"
#include "pkg/sql/driver.h"
#include "pkg/sql/graph.h"
#include "pkg/sql/schema.h"
#include "tests/support/test_db.h"

namespace tavro::sql {
namespace {

// Placeholders are numbered in the order the text is written: the 1 compared with a is $1, the
// pattern $2, the limit $3 and the offset $4, while IS NULL takes none.
TEST(Builder, Statements) {
  Selector s("t");
  s.Columns({"id", "na\"me"})
      .Where(And({EQ(s.C("a"), Param::Int(1)), Or({IsNull(s.C("b")), HasPrefix(s.C("c"), "x%_")})}))
      .OrderBy(s.C("a"), true)
      .Limit(2)
      .Offset(3)
      .ForUpdate(LockWait::kSkipLocked);
  auto q = s.Query();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->text,
            "SELECT \"t\".\"id\", \"t\".\"na\"\"me\" FROM \"t\" WHERE (\"t\".\"a\" = $1 AND "
            "(\"t\".\"b\" IS NULL OR \"t\".\"c\" LIKE $2)) ORDER BY \"t\".\"a\" DESC LIMIT $3 "
            "OFFSET $4 FOR UPDATE SKIP LOCKED");
  ASSERT_EQ(q->args.size(), 4u);
  // The wildcards in the prefix are escaped before the closing % is added, so LIKE matches only
  // texts that begin with the literal x%_.
  EXPECT_EQ(*q->args[1].text, "x\\%\\_%");

  Selector d("t");
  d.Columns({"id"}).Distinct();
  EXPECT_EQ(d.CountQuery()->text, "SELECT COUNT(DISTINCT \"t\".\"id\") FROM \"t\"");

  // The callback writes the assigned value into the same statement, so its argument takes $1
  // before the condition takes $2.
  std::vector<Assignment> set = {
      {"n",
       [](Builder& b) { b.Raw("COALESCE(").Column("t", "n").Raw(", 0) + ").Arg(Param::Int(5)); }}};
  auto u = Update("t", set, EQ(ColRef{"t", "id"}, Param::Int(1)), std::vector<std::string>{"id"});
  EXPECT_EQ(u->text,
            "UPDATE \"t\" SET \"n\" = COALESCE(\"t\".\"n\", 0) + $1 WHERE \"t\".\"id\" = $2 "
            "RETURNING \"id\"");
  EXPECT_EQ(Delete("t", P())->text, "DELETE FROM \"t\"");

  // Added errors stay pending until Query, which fails with all of them joined by "; ".
  Selector bad("t");
  bad.AddError(Error::New("one"));
  bad.AddError(Error::New("two"));
  auto failed = bad.Query();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "one; two");
}

// The cast after a literal is cut, but the "::" inside 'a::b' is data and must stay. In these
// cases a quoted number cast to a number type also loses its quotes, so that it can equal a
// declared default such as 0.
TEST(Schema, NormalizeDefault) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"'/'::character varying", "'/'"},
                                         {"'10737418240'::bigint", "10737418240"},
                                         {"1", "1"},
                                         {"false", "false"},
                                         {"'a::b'::text", "'a::b'"},
                                         {"'-5'::integer", "-5"}}) {
    EXPECT_EQ(NormalizeDefault(c.in), c.want) << c.in;
  }
}

class SqlDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::TestDatabase::Create();
    auto cfg = pg::ParseConnString(db_->conninfo());
    drv_ = std::make_shared<PgDriver>(pg::Pool::New(*cfg));
  }
  // Members are destroyed in reverse order, so drv_ lets go of its pool before db_ goes; keep db_
  // declared first.
  std::unique_ptr<testing::TestDatabase> db_;
  std::shared_ptr<PgDriver> drv_;
  Context ctx_ = Context::Background();
};

std::vector<Table> sampleTables() {
  Table parent{"parents",
               {{"id", ColType::kUuid}, {"name", ColType::kVarchar, false, true}},
               {"id"},
               {},
               {}};
  Table child{
      "children",
      {{"id", ColType::kUuid},
       {"size", ColType::kBigint, false, false, "0"},
       {"label", ColType::kVarchar, true, false, "'x'"},
       {"parent_children", ColType::kUuid, true}},
      {"id"},
      {{"child_size", false, {"size"}},
       {"child_label_size", true, {"label", "size"}},
       {"child_parent_size", false, {"parent_children"}, {"size"}}},
      {{"children_parents_children", "parent_children", "parents", "id", OnDelete::kSetNull}}};
  // The child comes first although its foreign key refers to parents. PostgreSQL needs the
  // referenced table to exist, so migrating this list works only if the key is added after both
  // tables are created.
  return {child, parent};
}

TEST_F(SqlDbTest, MigrateCreatesRepairsAndKeepsExtras) {
  auto tables = sampleTables();
  ASSERT_FALSE(Migrate(ctx_, *drv_, tables));
  auto live = ReadCatalog(ctx_, *drv_, {"parents", "children"});
  ASSERT_TRUE(live);
  // The catalog's spelling of types and defaults must compare equal to the declared one, or every
  // migration would alter the same columns again.
  EXPECT_TRUE(Plan(tables, *live).empty()) << "a migrated database needs nothing";
  EXPECT_EQ(live->at("parents").indexes.at("parents_name_key").unique, true);
  EXPECT_EQ(live->at("children").foreign_keys.at("children_parents_children").on_delete,
            OnDelete::kSetNull);

  EXPECT_EQ(live->at("children").indexes.at("child_parent_size").include,
            std::vector<std::string>{"size"});

  // Damage: an index dropped, one made again without its included column, a default and a
  // nullability changed, an extra column and index of someone else's added, and an
  // undeclared table.
  db_->Exec("DROP INDEX child_size");
  db_->Exec("DROP INDEX child_parent_size");
  db_->Exec("CREATE INDEX child_parent_size ON children (parent_children)");
  db_->Exec(
      "ALTER TABLE children ALTER COLUMN size SET DEFAULT 7, ALTER COLUMN label SET NOT NULL");
  db_->Exec("ALTER TABLE children ADD COLUMN extra tsvector");
  db_->Exec("CREATE INDEX children_extra ON children USING gin (extra)");
  db_->Exec("CREATE TABLE other (x int)");
  live = ReadCatalog(ctx_, *drv_, {"parents", "children"});
  std::vector<std::string> plan = Plan(tables, *live);
  // The order is part of the expectation: column changes in declaration order, then indexes. The
  // rebuilt index has the right name but lacks INCLUDE, so it is dropped first to free the name.
  // The foreign column and index produce no statement.
  std::vector<std::string> want = {"ALTER TABLE \"children\" ALTER COLUMN \"size\" SET DEFAULT 0",
                                   "ALTER TABLE \"children\" ALTER COLUMN \"label\" DROP NOT NULL",
                                   "CREATE INDEX \"child_size\" ON \"children\" (\"size\")",
                                   "DROP INDEX \"child_parent_size\"",
                                   std::string("CREATE INDEX \"child_parent_size\" ON ") +
                                       "\"children\" (\"parent_children\") INCLUDE (\"size\")"};
  EXPECT_EQ(plan, want);
  ASSERT_FALSE(Migrate(ctx_, *drv_, tables));
  live = ReadCatalog(ctx_, *drv_, {"parents", "children"});
  EXPECT_TRUE(Plan(tables, *live).empty());
  EXPECT_TRUE(live->at("children").FindColumn("extra"));
  EXPECT_TRUE(live->at("children").indexes.contains("children_extra"));
  EXPECT_EQ(db_->QueryValue("SELECT count(*) FROM pg_tables WHERE tablename = 'other'"), "1");
}

TEST_F(SqlDbTest, FailedMigrationChangesNothing) {
  auto tables = sampleTables();
  tables[0].indexes.push_back({"broken", false, {"no_such_column"}});
  // The tables must exist before the index statement can fail on its missing column, so a count of
  // 0 shows that the rollback undid their creation too.
  EXPECT_TRUE(Migrate(ctx_, *drv_, tables));
  EXPECT_EQ(
      db_->QueryValue("SELECT count(*) FROM pg_tables WHERE tablename IN ('parents', 'children')"),
      "0");
}

TEST_F(SqlDbTest, Neighbors) {
  // The link columns carry no foreign keys, so rows of a can name rows of b that are inserted
  // later.
  db_->Exec("CREATE TABLE a (id uuid PRIMARY KEY, b_link uuid)");
  db_->Exec("CREATE TABLE b (id uuid PRIMARY KEY, a_link uuid)");
  db_->Exec("CREATE TABLE a_b (a_id uuid, b_id uuid, PRIMARY KEY (a_id, b_id))");
  Uuid a1 = Uuid::NewV4(), a2 = Uuid::NewV4(), b1 = Uuid::NewV4(), b2 = Uuid::NewV4();
  auto q = [](const Uuid& u) { return "'" + u.String() + "'"; };
  db_->Exec("INSERT INTO a VALUES (" + q(a1) + ", " + q(b1) + "), (" + q(a2) + ", NULL)");
  db_->Exec("INSERT INTO b VALUES (" + q(b1) + ", " + q(a1) + "), (" + q(b2) + ", " + q(a1) + ")");
  db_->Exec("INSERT INTO a_b VALUES (" + q(a1) + ", " + q(b2) + "), (" + q(a2) + ", " + q(b2) +
            ")");
  // Takes the selector by value, so adding the id column leaves the caller's selector alone. The
  // set makes row order irrelevant.
  auto ids = [&](Selector s) {
    s.Columns({"id"});
    auto st = s.Query();
    EXPECT_TRUE(st);
    auto r = drv_->Exec(ctx_, *st);
    EXPECT_TRUE(r) << r.error().Message();
    std::set<Uuid> out;
    for (int i = 0; i < r->RowCount(); ++i) out.insert(*r->Id(i, 0));
    return out;
  };
  struct Case {
    Step step;
    std::set<Uuid> want;
  };
  // The link column sits in a for M2O and in b for O2M. The two M2M cases name the join columns in
  // the same order and set the flag to true when going from b to a: b2 is paired with a1 and a2,
  // so both come back.
  std::vector<Case> cases = {
      {NewStep("a", "id", a1, "b", "id", Rel::kM2O, true, "a", {"b_link"}), {b1}},
      {NewStep("a", "id", a2, "b", "id", Rel::kM2O, true, "a", {"b_link"}), {}},
      {NewStep("a", "id", a1, "b", "id", Rel::kO2M, false, "b", {"a_link"}), {b1, b2}},
      {NewStep("a", "id", a1, "b", "id", Rel::kM2M, false, "a_b", {"a_id", "b_id"}), {b2}},
      {NewStep("b", "id", b2, "a", "id", Rel::kM2M, true, "a_b", {"a_id", "b_id"}), {a1, a2}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ids(Neighbors(cases[i].step)), cases[i].want) << "case " << i;
  }
  // Sources with a neighbour that satisfies a condition.
  Selector s("a");
  // The step has no source id because the condition filters all rows of s instead of starting from
  // one.
  HasNeighborsWith(
      s, NewStep("a", "id", std::nullopt, "b", "id", Rel::kM2M, false, "a_b", {"a_id", "b_id"}),
      [&](Selector& t) { t.Where(EQ(t.C("id"), Param::Id(b2))); });
  EXPECT_EQ(ids(s), (std::set<Uuid>{a1, a2}));
  Selector o("a");
  // Without a condition, having a neighbour is enough: a2 has a NULL b_link and drops out.
  HasNeighborsWith(o,
                   NewStep("a", "id", std::nullopt, "b", "id", Rel::kM2O, true, "a", {"b_link"}));
  EXPECT_EQ(ids(o), (std::set<Uuid>{a1}));
}

}  // namespace
}  // namespace tavro::sql
