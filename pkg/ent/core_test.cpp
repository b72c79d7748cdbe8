// Tests of the generic core on the test-only record types of testdata/records.h.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/ent/client.h"
#include "pkg/ent/schema/schema.h"
#include "pkg/ent/testdata/records.h"
#include "tests/support/test_db.h"

namespace tavro::ent::testdata {
namespace {

using Gadgets = SubClient<Gadget>;

// The value is moved into the lambda because the predicate runs later, when the query is built,
// after the parameter is gone. It travels as a text parameter, not as part of the SQL.
Predicate TitleEQ(std::string v) {
  return
      [v = std::move(v)](sql::Selector& s) { s.Where(sql::EQ(s.C("title"), pg::Param::Text(v))); };
}

// The database, its tables and the pool live for the whole suite; each test starts from empty
// tables with a new client and a new statement log. Tests therefore share no rows, but anything
// else they create in the database, such as a trigger, stays until it is dropped.
class CoreTest : public ::testing::Test {
 protected:
  // The order matters: the types are registered first, then the database exists before the pool is
  // made from its connection string, and the tables are migrated over that pool. A failed
  // migration ends the set-up with the migration's own text.
  static void SetUpTestSuite() {
    RegisterTestTypes();
    // Ownership passes to the static raw pointer; TearDownTestSuite deletes it.
    db_ = testing::TestDatabase::Create().release();
    auto cfg = pg::ParseConnString(db_->conninfo());
    // The shared_ptr itself lives on the heap, so the suite's reference to the pool ends at the
    // delete in the teardown and not at program exit.
    pool_ = new std::shared_ptr<pg::Pool>(pg::Pool::New(*cfg));
    sql::PgDriver drv(*pool_);
    Error e = sql::Migrate(Context::Background(), drv, TestTables());
    ASSERT_FALSE(e) << e.Message();
  }
  // The pool is closed and released before the database object goes, so the pool's own connections
  // are not still open when the database is taken away.
  static void TearDownTestSuite() {
    (*pool_)->Close();
    delete pool_;
    delete db_;
  }
  void SetUp() override {
    // Sent through db_ and not through the client's driver, so it does not appear in statements_.
    // CASCADE lets tables that refer to each other be emptied together.
    db_->Exec("TRUNCATE gadget_labels, labels, gadgets, owners CASCADE");
    statements_ = std::make_shared<std::vector<std::string>>();
    auto log = statements_;
    // The mutex is a local of SetUp that lives on through the lambda's copy of the shared_ptr. It
    // is needed because ConcurrentIncrementsLoseNothing logs from eight threads; tests read
    // statements_ without it, so they must do so when no statement is running.
    auto mu = std::make_shared<std::mutex>();
    auto drv = std::make_shared<sql::LogDriver>(std::make_shared<sql::PgDriver>(*pool_),
                                                [log, mu](std::string_view l) {
                                                  std::lock_guard lk(*mu);
                                                  log->emplace_back(l);
                                                });
    // NewClient starts with registries of its own, so a hook or interceptor that one test
    // registers on client_ does not reach the next test.
    client_ = std::make_unique<Client>(NewClient({Driver(drv)}));
  }
  Gadgets gadgets() { return client_->Sub<Gadget>(); }
  std::shared_ptr<Owner> owner(const std::string& name) {
    auto o = client_->Sub<Owner>().Create().Set("name", name).Save(ctx_);
    EXPECT_TRUE(o) << o.error().Message();
    return *o;
  }
  // The owner is a parameter because a gadget without that edge is refused. Callers give different
  // ranks for one owner: a second gadget with the same owner and rank breaks a unique constraint,
  // as ConstraintsBySqlState shows.
  std::shared_ptr<Gadget> gadget(const std::shared_ptr<Owner>& o, const std::string& title,
                                 int64_t rank) {
    auto g =
        gadgets().Create().Set("title", title).Set("rank", rank).SetEdge("owner", o->ID).Save(ctx_);
    EXPECT_TRUE(g) << g.error().Message();
    return *g;
  }
  std::shared_ptr<Label> label(const std::string& name) {
    auto l = client_->Sub<Label>().Create().Set("name", name).Save(ctx_);
    EXPECT_TRUE(l) << l.error().Message();
    return *l;
  }
  // Asks the database directly, past the client, its interceptors and its statement log, so it can
  // confirm what the client claims without changing what a test counts.
  int64_t count(const std::string& table) {
    return std::stoll(db_->QueryValue("SELECT count(*) FROM " + table));
  }

  static testing::TestDatabase* db_;
  static std::shared_ptr<pg::Pool>* pool_;
  std::shared_ptr<std::vector<std::string>> statements_;
  std::unique_ptr<Client> client_;
  Context ctx_ = Context::Background();
};
testing::TestDatabase* CoreTest::db_ = nullptr;
std::shared_ptr<pg::Pool>* CoreTest::pool_ = nullptr;

// Runs each error kind through the same five predicates, so a case shows both that its own
// predicate says yes and that the other four say no. It needs no database, hence TEST and not the
// fixture.
TEST(Errors, KindsThroughWrappedChains) {
  // The text passed in has no SQLSTATE; Message() adds it, which is why the constraint case below
  // expects "(SQLSTATE 23505)" at the end.
  Error db = Error::Make<pg::PgError>(
      "23505", "duplicate key value violates unique constraint \"x\"", "", "x");
  struct Case {
    Error err;
    std::string text;
    bool not_found, not_singular, constraint, validation, not_loaded;
  };
  std::vector<Case> cases = {
      {MakeNotFound("mailbox"), "ent: mailbox not found", true, false, false, false, false},
      {MakeNotSingular("user"), "ent: user not singular", false, true, false, false, false},
      {MakeNotLoaded("parent"), "ent: parent edge was not loaded", false, false, false, false,
       true},
      {MakeConstraintError(db),
       "ent: constraint failed: duplicate key value violates unique constraint \"x\" (SQLSTATE "
       "23505)",
       false, false, true, false, false},
      {MakeValidationError("name", Error::New("ent: missing required field \"Mailbox.name\"")),
       "ent: missing required field \"Mailbox.name\"", false, false, false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    // Two layers, so that a predicate looking just one cause deep would fail. The outermost text
    // comes first: "outer: failed to find mailbox: " and then the original message.
    Error wrapped = Wrap(Wrap(c.err, "failed to find mailbox"), "outer");
    EXPECT_EQ(wrapped.Message(), "outer: failed to find mailbox: " + c.text);
    EXPECT_EQ(IsNotFound(wrapped), c.not_found) << c.text;
    EXPECT_EQ(IsNotSingular(wrapped), c.not_singular) << c.text;
    EXPECT_EQ(IsConstraintError(wrapped), c.constraint) << c.text;
    EXPECT_EQ(IsValidationError(wrapped), c.validation) << c.text;
    EXPECT_EQ(IsNotLoaded(wrapped), c.not_loaded) << c.text;
  }
  // An empty Error means success and has no kind.
  EXPECT_FALSE(IsNotFound(Error()));
  EXPECT_EQ(MakeConstraintError(db).As<ConstraintError>()->msg(), db.Message());
  EXPECT_EQ(pg::SqlState(MakeConstraintError(db)), "23505") << "the database error is the cause";
  EXPECT_EQ(MakeValidationError("name", Error::New("x")).As<ValidationError>()->Name(), "name");
  // 3 is kCreate | kUpdate (1 | 2), which equals no single enumerator, so the number is printed.
  // The next check holds because 3 & 2 is 2, which is not zero.
  EXPECT_EQ(OpString(Op(3)), "Op(3)");
  EXPECT_TRUE(Is(Op(3), OpUpdate));
}

TEST(Errors, CheckColumn) {
  // Registers the types itself: this test does not use the fixture and may run alone or before the
  // suite's set-up has done so.
  RegisterTestTypes();
  // An empty Error means the column is known, so EXPECT_FALSE reads as accepted here. The same
  // column name is judged per table: mailbox_id is refused for messages and accepted for
  // expunged_messages.
  EXPECT_FALSE(CheckColumn("messages", "size"));
  EXPECT_EQ(CheckColumn("messages", "mailbox_id").Message(),
            "unknown column \"mailbox_id\" for table \"messages\"");
  EXPECT_FALSE(CheckColumn("expunged_messages", "mailbox_id"));
  EXPECT_FALSE(CheckColumn("mailboxes", "user_mailboxes"));
  // The name is taken as spelled: a capital first letter is enough to have it refused.
  EXPECT_TRUE(CheckColumn("mailboxes", "Name"));
  EXPECT_EQ(CheckColumn("nope", "x").Message(), "unknown table \"nope\"");
  // Link columns count as columns too, even when records keep them as hidden members, as Gadget
  // does with owner_gadgets.
  EXPECT_FALSE(CheckColumn("gadgets", "owner_gadgets"));
}

// Makes two gadgets: one with explicit values of many kinds, read back together with its owner,
// and one with nothing beyond the required input, to show the defaults and which optional members
// stay unset.
TEST_F(CoreTest, CreateFillsDefaultsAndReadsBackEveryKind) {
  auto o = owner("acme");
  EXPECT_EQ(o->Quota, 100);
  EXPECT_EQ(o->ID.Version(), 4);
  EXPECT_LE(o->CreatedAt, o->UpdatedAt) << "two clock readings, created_at first";

  Uuid id = Uuid::NewV4();
  SysTime seen = *ParseRFC3339("2026-05-06T07:08:09.123456Z");
  Json settings = {{"theme", "dark"}, {"n", 3}};
  // The settings are written after o was read, so o itself does not hold them; the eager-loaded
  // owner further down is what proves that they were stored.
  ASSERT_FALSE(client_->Sub<Owner>().UpdateOneID(o->ID).Set("settings", settings).Exec(ctx_));
  // The values are picked for their edges: a two-byte UTF-8 character in the title, a body of
  // 100000 bytes, and an empty note that must stay apart from no note.
  auto g = gadgets()
               .Create()
               .Set("id", id)
               .Set("title", std::string("t\xc3\xa9"))
               .Set("body", std::string(100000, 'b'))
               .Set("kind", std::string("large"))
               .Set("rank", int64_t{5})
               .Set("seen_at", seen)
               .Set("note", std::string(""))
               .Set("tags", std::vector<std::string>{"x", "y"})
               .Set("headers", std::map<std::string, std::vector<std::string>>{{"To", {"a", "b"}}})
               .SetEdge("owner", o->ID)
               .Save(ctx_);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ((*g)->ID, id) << "an explicit identifier is kept";
  auto q = gadgets().Query();
  // Asking for the owner also makes the query read the link column owner_gadgets, which a plain
  // read leaves unset. The member pointer names the slot of Edges that receives the loaded record.
  q.WithEdge<Query<Owner>>("owner", &Gadget::EdgesType::Owner);
  q.Where(IDEQ(id));
  // A new query, so the checks see what the database stored and not the values that the create
  // builder still had in memory.
  auto read = q.Only(ctx_);
  ASSERT_TRUE(read) << read.error().Message();
  const Gadget& r = **read;
  EXPECT_EQ(r.Title, "t\xc3\xa9");
  EXPECT_EQ(r.Body.size(), 100000u);
  EXPECT_EQ(r.Kind, "large");
  EXPECT_EQ(r.Rank, 5);
  // Count and Active were not set above, so 0 and true are their defaults.
  EXPECT_EQ(r.Count, 0);
  EXPECT_TRUE(r.Active);
  EXPECT_EQ(r.SeenAt, seen);
  // An empty text is a present value: the optional holds "" and is not nullopt.
  EXPECT_EQ(r.Note, std::optional<std::string>(""));
  EXPECT_EQ(r.Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.Headers.at("To"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.owner_gadgets, o->ID) << "the hidden link is read for the eager load";
  auto owner_edge = r.Edges.Owner.OrErr("owner");
  ASSERT_TRUE(owner_edge);
  EXPECT_EQ((*owner_edge)->Settings, settings);

  auto plain = gadget(o, "plain", 6);
  // Read without WithEdge, so both the hidden link and the owner edge stay unloaded on this
  // record.
  auto back = gadgets().Get(ctx_, plain->ID);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->Kind, "small");
  EXPECT_FALSE((*back)->SeenAt.has_value());
  EXPECT_FALSE((*back)->Note.has_value());
  EXPECT_TRUE((*back)->Tags.empty());
  EXPECT_FALSE((*back)->owner_gadgets.has_value()) << "hidden links are read only when asked";
  // An edge that was not asked for answers "not loaded". An edge that was loaded and found no
  // neighbour answers "not found" instead, as EagerLoadingAndTraversal checks.
  EXPECT_TRUE(IsNotLoaded((*back)->Edges.Owner.OrErr("owner").error()));
}

TEST_F(CoreTest, JsonColumnsKeepAbsenceAndRefuseWrongShapes) {
  auto o = owner("acme");
  auto g = gadget(o, "json", 1);
  // Writes the column with plain SQL, past the client's encoding. The json argument is pasted as
  // an SQL expression, so NULL is the SQL null while 'null', with its quotes, is the JSON literal
  // null.
  auto set = [&](const std::string& column, const std::string& json) {
    db_->Exec("UPDATE gadgets SET " + column + " = " + json + " WHERE id = '" + g->ID.String() +
              "'");
  };
  // Absent (NULL or the JSON literal null) and empty are told apart once read.
  struct Presence {
    std::string tags, headers;
    bool tags_present, headers_present;
  };
  // Four pairs of stored values: both nulls must read as absent, and an empty list or object must
  // read as present although it has no elements.
  for (const auto& c : std::vector<Presence>{{"NULL", "NULL", false, false},
                                             {"'null'", "'null'", false, false},
                                             {"'[]'", "'{}'", true, true},
                                             {"'[\"a\"]'", "'{\"To\": []}'", true, true}}) {
    set("tags", c.tags);
    set("headers", c.headers);
    auto r = gadgets().Get(ctx_, g->ID);
    ASSERT_TRUE(r) << c.tags << ": " << r.error().Message();
    EXPECT_EQ((*r)->Tags.Present(), c.tags_present) << c.tags;
    EXPECT_EQ((*r)->Headers.Present(), c.headers_present) << c.headers;
    // When the record's row has no entry for tags, an empty Value stands in for it, so an absent
    // list must convert to an empty Value for the two sides to match.
    EXPECT_EQ(ToValue((*r)->Tags), (*r)->ToRow().Get("tags") ? *(*r)->ToRow().Get("tags") : Value())
        << "the record's row keeps the difference";
  }
  set("tags", "NULL");
  set("headers", "NULL");

  // A JSON column of the wrong shape fails the read and names the column.
  struct Shape {
    std::string table, column, json, text;
  };
  // One wrong shape for each row. The expected text names the column and then the place of the
  // mismatch, such as element 0 of '[1]' or key To of the object.
  for (const auto& c : std::vector<Shape>{
           {"owners", "settings", "'[]'",
            "unmarshal field settings: json: cannot decode array "
            "into an object"},
           {"gadgets", "tags", "'[1]'",
            "unmarshal field tags: json: cannot decode number into a "
            "text (element 0)"},
           {"gadgets", "tags", "'{}'",
            "unmarshal field tags: json: cannot decode object into a "
            "list of texts"},
           {"gadgets", "headers", "'{\"To\": \"a\"}'",
            "unmarshal field headers: json: cannot decode string into a list of texts of key To"},
       }) {
    // No WHERE is needed, as owners and gadgets hold one row each here.
    db_->Exec("UPDATE " + c.table + " SET " + c.column + " = " + c.json);
    Error e = c.table == "owners" ? client_->Sub<Owner>().Query().All(ctx_).error()
                                  : gadgets().Query().All(ctx_).error();
    EXPECT_EQ(e.Message(), c.text);
    // The column is reset before the next case. Otherwise the '{}' left in tags would still be in
    // the row when the headers case reads it, and two columns would be wrong at once.
    db_->Exec("UPDATE " + c.table + " SET " + c.column + " = NULL");
  }
  EXPECT_TRUE(gadgets().Query().All(ctx_)) << "the rows read again once repaired";
}

// Each case has one thing wrong and everything else right, so the error can come from that one
// input. The final count shows that none of the refused saves left a row.
TEST_F(CoreTest, CreateRefusesInvalidInputBeforeWriting) {
  auto o = owner("acme");
  using Set = std::function<void(Gadgets::CreateB&)>;
  struct Case {
    Set set;
    std::string name, text;
  };
  // In order: title absent, title present but empty, rank 0 below its range, and a kind that
  // differs from the stored spelling "large" by its capital letter.
  std::vector<Case> cases = {
      {[](auto& c) { c.Set("rank", int64_t{1}); }, "title",
       "ent: missing required field \"Gadget.title\""},
      {[](auto& c) { c.Set("title", std::string("")).Set("rank", int64_t{1}); }, "title",
       "ent: validator failed for field \"Gadget.title\": value is less than the required length"},
      {[](auto& c) { c.Set("title", std::string("t")).Set("rank", int64_t{0}); }, "rank",
       "ent: validator failed for field \"Gadget.rank\": value out of range"},
      {[](auto& c) {
         c.Set("title", std::string("t")).Set("rank", int64_t{1}).Set("kind", std::string("Large"));
       },
       "kind",
       "ent: validator failed for field \"Gadget.kind\": gadget: invalid enum value for kind "
       "field: \"Large\""},
  };
  for (const auto& c : cases) {
    auto b = gadgets().Create();
    c.set(b);
    // The required owner is added in every case, so that a missing edge cannot be the reason for
    // the refusal.
    b.SetEdge("owner", o->ID);
    auto r = b.Save(ctx_);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.text);
    ASSERT_TRUE(r.error().As<ValidationError>()) << c.text;
    // Name() is the bare field name, without the "Gadget." that the message carries.
    EXPECT_EQ(r.error().As<ValidationError>()->Name(), c.name);
  }
  // The fields are right this time and the edge is missing; the validation error then names the
  // edge, not the column behind it.
  auto no_owner =
      gadgets().Create().Set("title", std::string("t")).Set("rank", int64_t{1}).Save(ctx_);
  ASSERT_FALSE(no_owner);
  EXPECT_EQ(no_owner.error().Message(), "ent: missing required edge \"Gadget.owner\"");
  EXPECT_EQ(no_owner.error().As<ValidationError>()->Name(), "owner");
  // Set gives the builder back, not an error, so a value of the wrong kind is reported by Save. It
  // is reported ahead of the missing rank and owner, which this builder lacks as well.
  auto wrong_kind = gadgets().Create().Set("title", int64_t{1}).Save(ctx_);
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().Message(), "unexpected type int64 for field title");
  EXPECT_EQ(count("gadgets"), 0);
}

// Three refusals by the database are told apart by their SQLSTATE: 23505 for a duplicate and 23503
// for a broken reference are constraint errors, 23502 for a forbidden NULL is not.
TEST_F(CoreTest, ConstraintsBySqlState) {
  auto o = owner("acme");
  gadget(o, "a", 1);
  auto dup = client_->Sub<Owner>().Create().Set("name", std::string("acme")).Save(ctx_);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsConstraintError(dup.error()));
  EXPECT_TRUE(
      dup.error().Message().starts_with("ent: constraint failed: duplicate key value violates "
                                        "unique constraint \"owners_name_key\""));
  auto dup_rank = gadgets()
                      .Create()
                      .Set("title", std::string("b"))
                      .Set("rank", int64_t{1})
                      .SetEdge("owner", o->ID)
                      .Save(ctx_);
  ASSERT_FALSE(dup_rank);
  EXPECT_TRUE(IsConstraintError(dup_rank.error()));
  // The gadget made above still refers to this owner, so the foreign key stops the delete.
  Error fk = client_->Sub<Owner>().DeleteOneID(o->ID).Exec(ctx_);
  EXPECT_TRUE(IsConstraintError(fk)) << fk.Message();
  EXPECT_EQ(pg::SqlState(fk), "23503");

  // A NOT NULL violation is no constraint error.
  auto u = gadgets().Update();
  // Clears the title on the change set itself. The update carries no condition and goes to the one
  // gadget row, where the database refuses the NULL.
  u.mutation().Clear(Gadget::Info().Field("title"));
  auto n = u.Save(ctx_);
  ASSERT_FALSE(n);
  EXPECT_FALSE(IsConstraintError(n.error()));
  EXPECT_EQ(pg::SqlState(n.error()), "23502");
}

// Each case starts from a row with count 10, note "old" and tags ["a"], and applies calls on the
// same column to one builder. The builder must fold them into one assignment, because SQL refuses
// an UPDATE that sets a column twice.
TEST_F(CoreTest, UpdateAssignsEachColumnOnce) {
  auto o = owner("acme");
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  using Apply = std::function<void(Gadgets::UpdateOneB&)>;
  struct Case {
    std::string name;
    Apply apply;
    std::function<void(const Gadget&)> check;
  };
  // Order decides the result: Set 5 then Add 2 gives 7, because the increment joins the pending
  // value, while Add 2 then Set 5 gives 5, because the set replaces the pending increment. A lone
  // Add works on the stored value, 10 + 3 = 13.
  std::vector<Case> cases = {
      {"add", [](auto& u) { u.Add("count", 3); }, [](const Gadget& g) { EXPECT_EQ(g.Count, 13); }},
      {"set then add", [](auto& u) { u.Set("count", int64_t{5}).Add("count", 2); },
       [](const Gadget& g) { EXPECT_EQ(g.Count, 7); }},
      {"add then set", [](auto& u) { u.Add("count", 2).Set("count", int64_t{5}); },
       [](const Gadget& g) { EXPECT_EQ(g.Count, 5); }},
      {"increments wrap", [&](auto& u) { u.Add("count", kMax).Add("count", 2); },
       [&](const Gadget& g) { EXPECT_EQ(g.Count, WrapAdd(10, WrapAdd(kMax, 2))); }},
      {"clear", [](auto& u) { u.ClearField("note"); },
       [](const Gadget& g) { EXPECT_FALSE(g.Note); }},
      {"clear then set", [](auto& u) { u.ClearField("note").Set("note", std::string("n")); },
       [](const Gadget& g) { EXPECT_EQ(g.Note, std::optional<std::string>("n")); }},
      {"append", [](auto& u) { u.Append("tags", Json({"b"})); },
       [](const Gadget& g) { EXPECT_EQ(g.Tags, (std::vector<std::string>{"a", "b"})); }},
      {"set then append",
       [](auto& u) { u.Set("tags", std::vector<std::string>{"x"}).Append("tags", Json({"y"})); },
       [](const Gadget& g) { EXPECT_EQ(g.Tags, (std::vector<std::string>{"x", "y"})); }},
  };
  // All the gadgets belong to one owner, so each takes the next rank to stay clear of the unique
  // constraint.
  int64_t rank = 1;
  for (const auto& c : cases) {
    auto g = gadgets()
                 .Create()
                 .Set("title", c.name)
                 .Set("rank", rank++)
                 .Set("count", int64_t{10})
                 .Set("note", std::string("old"))
                 .Set("tags", std::vector<std::string>{"a"})
                 .SetEdge("owner", o->ID)
                 .Save(ctx_);
    ASSERT_TRUE(g) << c.name;
    auto u = gadgets().UpdateOneID((*g)->ID);
    c.apply(u);
    auto saved = u.Save(ctx_);
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().Message();
    SCOPED_TRACE(c.name);
    // Checked twice: on the record that Save returned and on a new read of the row, so a result
    // computed in memory cannot hide a wrong statement.
    c.check(**saved);
    c.check(**gadgets().Get(ctx_, (*g)->ID));
  }
}

TEST_F(CoreTest, UpdateDefaultsSelectionAndMissingRows) {
  auto o = owner("acme");
  // updated_at is compared with a strict greater-than below, so some time has to pass between the
  // owner's creation and its update.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // UpdateOne takes just the identifier and the old values from o. Save returns a new record, and
  // o keeps its quota of 100 while the row now holds 101.
  auto moved = client_->Sub<Owner>().UpdateOne(o).Add("quota", 1).Save(ctx_);
  ASSERT_TRUE(moved);
  EXPECT_GT((*moved)->UpdatedAt, o->UpdatedAt) << "an update moves updated_at";
  EXPECT_EQ(o->Quota, 100) << "the record given to UpdateOne is not changed";
  SysTime fixed = *ParseRFC3339("2020-01-01T00:00:00Z");
  // An explicit updated_at takes the place of the clock reading that an update fills in by
  // default.
  auto kept = client_->Sub<Owner>().UpdateOneID(o->ID).Set("updated_at", fixed).Save(ctx_);
  EXPECT_EQ((*kept)->UpdatedAt, fixed);

  // Values for created_at and id are dropped without an error: the save succeeds and the row keeps
  // both.
  auto immutable = client_->Sub<Owner>()
                       .UpdateOneID(o->ID)
                       .Set("created_at", fixed)
                       .Set("id", Uuid::NewV4())
                       .Save(ctx_);
  ASSERT_TRUE(immutable) << immutable.error().Message();
  EXPECT_EQ((*immutable)->ID, o->ID) << "no update changes the identifier";
  EXPECT_EQ((*immutable)->CreatedAt, o->CreatedAt) << "or the creation time";
  // By now the stored quota is 102, from 100 and two increments. The returned record shows 0
  // because the column was not read back and the member kept its initial value.
  auto sel = client_->Sub<Owner>().UpdateOneID(o->ID).Add("quota", 1).Select({"name"}).Save(ctx_);
  ASSERT_TRUE(sel) << sel.error().Message();
  EXPECT_EQ((*sel)->Name, "acme");
  EXPECT_EQ((*sel)->Quota, 0) << "only id and the selected columns are read back";
  auto bad = client_->Sub<Owner>().UpdateOneID(o->ID).Add("quota", 1).Select({"nope"}).Save(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "ent: invalid field \"nope\" for query");

  // A new random identifier matches no row; for an update of one row that is an error, whereas the
  // bulk updates below report a count.
  auto gone = gadgets().UpdateOneID(Uuid::NewV4()).Add("count", 1).Save(ctx_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "ent: gadget not found");
  // Client::Mutate passes the change set to the Gadget sub-client, whose switch hands it to the
  // one-row update builder. With no identifier set, Save refuses it as a validation error on "id".
  Mutation no_id(client_->config(), OpUpdateOne, Gadget::Info());
  auto r = client_->Mutate(ctx_, no_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ent: missing \"Gadget.id\" for update");
  EXPECT_EQ(r.error().As<ValidationError>()->Name(), "id");

  gadget(o, "a", 1);
  gadget(o, "b", 2);
  auto n = gadgets().Update().Where(TitleEQ("a")).Add("count", 5).Save(ctx_);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(*gadgets().Update().Add("count", 1).Save(ctx_), 2) << "no condition: every row";
  // The owner edge is required, so the bulk update refuses to clear it.
  auto cleared = gadgets().Update().ClearEdge("owner").Save(ctx_);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().Message(), "ent: clearing a required unique edge \"Gadget.owner\"");
  // The log is emptied so that the check below sees just the next save.
  statements_->clear();
  // A row titled "a" exists, yet the count is 0. Gadget gets no default assignment on update, so
  // without a Set or Add there is nothing to write and the save ends early.
  EXPECT_EQ(*gadgets().Update().Where(TitleEQ("a")).Save(ctx_), 0) << "nothing to assign";
  EXPECT_TRUE(statements_->empty()) << "sends no statement";
}

// Eight threads of 25 increments each must leave the count at 200. Adding in the client to a value
// read earlier would lose updates when two threads read the same one.
TEST_F(CoreTest, ConcurrentIncrementsLoseNothing) {
  auto o = owner("acme");
  auto g = gadget(o, "counter", 1);
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failures = 0;
  {
    // A jthread joins in its destructor, and the vector dies at the end of this inner block. All
    // the threads are thus done before failures and the row are read.
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          // Exec returns an Error that is true on failure; the threads count failures in an atomic
          // and leave the assertion to the main thread.
          if (gadgets().UpdateOneID(g->ID).Add("count", 1).Exec(ctx_)) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ((*gadgets().Get(ctx_, g->ID))->Count, kThreads * kEach);
}

// Four blocks: a commit with hooks, a roll-back, a commit after its context was cancelled, and a
// save whose session ends midway. Each block checks through the outer client what became visible.
TEST_F(CoreTest, Transactions) {
  auto o = owner("acme");
  // Asks through client_, outside the transactions opened below, so it sees a row once it is
  // committed.
  auto exists = [&](const std::string& title) {
    return *gadgets().Query().Where(TitleEQ(title)).Exist(ctx_);
  };
  {
    auto tx = client_->Tx(ctx_);
    ASSERT_TRUE(tx);
    auto g = (*tx)
                 ->Sub<Gadget>()
                 .Create()
                 .Set("title", std::string("c"))
                 .Set("rank", int64_t{1})
                 .SetEdge("owner", o->ID)
                 .Save(ctx_);
    ASSERT_TRUE(g);
    EXPECT_TRUE((*tx)->Sub<Gadget>().Get(ctx_, (*g)->ID)) << "the transaction sees its own write";
    // The same identifier read over another connection: the uncommitted row is not visible there.
    EXPECT_TRUE(IsNotFound(gadgets().Get(ctx_, (*g)->ID).error())) << "others do not";
    auto again = client_->Sub<Gadget>().Query();  // unaffected by the transaction
    (void)again;
    const Client& inner = (*tx)->Client();
    // The client is made once and kept by the Tx, so both calls return the same address. The
    // reference is valid while the Tx lives.
    EXPECT_EQ(&inner, &(*tx)->Client());
    // The inner client's driver is the transaction's own, which is how the client can tell and
    // refuse a second begin.
    auto nested = inner.Tx(ctx_);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().Message(), "ent: cannot start a transaction within a transaction");
    EXPECT_FALSE(inner.Close()) << "closing the transaction's client does nothing";
    EXPECT_EQ(inner.DialectName(), "postgres");
    // A write that needs a transaction of its own joins this one.
    ASSERT_FALSE(inner.Sub<Gadget>().UpdateOneID((*g)->ID).Add("count", 1).Exec(ctx_));
    std::vector<std::string> order;
    (*tx)->OnCommit([&](Committer next) -> Committer {
      // next is moved into the returned function because the hook's parameter ends when the hook
      // returns. The order list is captured by reference and outlives the commit.
      return [&, next = std::move(next)](const Context& c, Tx& t) {
        order.push_back("first");
        return next(c, t);
      };
    });
    (*tx)->OnCommit([&](Committer next) -> Committer {
      return [&, next = std::move(next)](const Context& c, Tx& t) {
        order.push_back("second");
        return next(c, t);
      };
    });
    // The hook registered first is outermost, so it records its name and then calls the second
    // one, which in turn leads to the database commit.
    EXPECT_FALSE((*tx)->Commit());
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(exists("c"));
  }
  {
    auto tx = client_->Tx(ctx_);
    ASSERT_FALSE((*tx)
                     ->Sub<Gadget>()
                     .Create()
                     .Set("title", std::string("r"))
                     .Set("rank", int64_t{2})
                     .SetEdge("owner", o->ID)
                     .Exec(ctx_));
    EXPECT_FALSE((*tx)->Rollback());
    // Taken together with the first block: the same kind of create leaves no row when the
    // transaction is rolled back.
    EXPECT_FALSE(exists("r"));
  }
  {
    auto [cctx, cancel] = WithCancel(ctx_);
    // The transaction keeps this context. Commit() takes none of its own, so the cancel below
    // reaches it through the stored one.
    auto tx = client_->Tx(cctx);
    ASSERT_TRUE(tx);
    ASSERT_FALSE((*tx)
                     ->Sub<Gadget>()
                     .Create()
                     .Set("title", std::string("x"))
                     .Set("rank", int64_t{3})
                     .SetEdge("owner", o->ID)
                     .Exec(cctx));
    cancel();
    Error e = (*tx)->Commit();
    // The cancelled commit reports the cancellation, and the next check shows that the row was not
    // kept.
    EXPECT_TRUE(e.Is<CanceledError>()) << e.Message();
    EXPECT_FALSE(exists("x"));
    // Open equals idle when no connection is lent out, so the failed commit did not hold on to the
    // transaction's connection. The tx object is still alive here, so this is not the work of its
    // destructor.
    pg::PoolStats s = (*pool_)->Stats();
    EXPECT_EQ(s.open, s.idle) << "the connection went back to the pool";
  }
  {
    // The session ends under a save that runs in a transaction of its own: the link
    // statement fails, then the roll-back; both are reported, the first one reachable.
    auto lone = owner("lone");
    auto doomed = gadget(lone, "doomed", 4);
    // The trigger ends the session that fires it. pg_terminate_backend sends a signal and returns,
    // so the sleep keeps the statement running until the signal takes effect; without it the
    // update might finish first.
    db_->Exec(
        "CREATE FUNCTION end_session() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(60); RETURN NEW; "
        "END $$");
    // The WHEN clause limits the trigger to the row titled "doomed", so other gadgets can still be
    // updated while it exists.
    db_->Exec(
        "CREATE TRIGGER end_session BEFORE UPDATE ON gadgets FOR EACH ROW "
        "WHEN (OLD.title = 'doomed') EXECUTE FUNCTION end_session()");
    // Clearing the owner's gadgets writes to the gadgets table, where the link column is, and so
    // fires the trigger on the doomed row.
    Error e = client_->Sub<Owner>().UpdateOne(lone).ClearEdge("gadgets").Exec(ctx_);
    // Dropped over another session, and before the assertions: a failed ASSERT leaves the test at
    // once, and TRUNCATE would not remove the trigger for later tests.
    db_->Exec("DROP TRIGGER end_session ON gadgets; DROP FUNCTION end_session()");
    ASSERT_TRUE(e);
    // The full message is the first failure, then ": " and the roll-back's failure. Comparing the
    // two texts shows that neither was lost.
    const Error& first = sql::FirstFailure(e);
    EXPECT_TRUE(first.Message().starts_with("add O2M edge for table gadgets: ")) << e.Message();
    EXPECT_TRUE(e.Message().starts_with(first.Message() + ": ")) << e.Message();
    EXPECT_NE(e.Message(), first.Message()) << "the roll-back's failure is kept";
    EXPECT_EQ(db_->QueryValue("SELECT owner_gadgets FROM gadgets WHERE title = 'doomed'"),
              lone->ID.String())
        << "nothing changed";
  }
}

TEST_F(CoreTest, QueriesReadWhatTheyAskFor) {
  auto o = owner("acme");
  for (int i = 1; i <= 5; ++i) gadget(o, "g" + std::to_string(i), i);
  // Takes the query by value, so a chain of builder calls can be passed straight in, and returns
  // the titles in the order in which the rows were read.
  auto titles = [&](Query<Gadget> q) {
    std::vector<std::string> out;
    auto all = q.All(ctx_);
    EXPECT_TRUE(all);
    for (const auto& g : *all) out.push_back(g->Title);
    return out;
  };
  EXPECT_EQ(titles(gadgets().Query().Order(Desc({"rank"})).Limit(2)),
            (std::vector<std::string>{"g5", "g4"}));
  EXPECT_EQ(titles(gadgets().Query().Order(Asc({"rank"})).Offset(3)),
            (std::vector<std::string>{"g4", "g5"}));
  EXPECT_EQ((*gadgets().Query().Order(Asc({"rank"})).First(ctx_))->Title, "g1");
  EXPECT_EQ(*gadgets().Query().Count(ctx_), 5);
  // Only needs exactly one row: five rows are "not singular", no row is "not found". First accepts
  // several rows and fails just on none.
  EXPECT_EQ(gadgets().Query().Only(ctx_).error().Message(), "ent: gadget not singular");
  EXPECT_EQ(gadgets().Query().Where(TitleEQ("none")).Only(ctx_).error().Message(),
            "ent: gadget not found");
  EXPECT_EQ(gadgets().Query().Where(TitleEQ("none")).First(ctx_).error().Message(),
            "ent: gadget not found");
  EXPECT_EQ((*gadgets().Query().Where(TitleEQ("g3")).OnlyID(ctx_)),
            (*gadgets().Query().Where(TitleEQ("g3")).Only(ctx_))->ID);
  EXPECT_EQ(gadgets().Query().IDs(ctx_)->size(), 5u);
  EXPECT_FALSE(*gadgets().Query().Where(TitleEQ("none")).Exist(ctx_));
  EXPECT_TRUE(*gadgets().Query().Where(TitleEQ("g2")).Exist(ctx_));
  EXPECT_EQ(gadgets().Query().Where(TitleEQ("g3")).OnlyIDX(ctx_),
            gadgets().Query().Where(TitleEQ("g3")).FirstIDX(ctx_));
  // The X forms throw where the plain forms return an error. FirstIDX is the exception checked
  // next: with no row it gives the zero identifier, while OnlyIDX throws in that case too.
  EXPECT_THROW(gadgets().Query().OnlyIDX(ctx_), FaultError);
  EXPECT_EQ(gadgets().Query().Where(TitleEQ("none")).FirstIDX(ctx_), Uuid()) << "no row: zero id";
  EXPECT_THROW(gadgets().Query().Where(TitleEQ("none")).OnlyIDX(ctx_), FaultError);

  // A limit of 0 is no limit for a read of records and LIMIT 0 for a read of ids; an offset
  // without a limit reads to the end.
  statements_->clear();
  EXPECT_EQ(titles(gadgets().Query().Limit(0)).size(), 5u);
  EXPECT_EQ(gadgets().Query().Limit(0).IDs(ctx_)->size(), 0u);
  EXPECT_EQ(titles(gadgets().Query().Offset(0)).size(), 5u);
  EXPECT_EQ(gadgets().Query().Offset(0).IDs(ctx_)->size(), 5u);
  // In call order: [0] records with limit 0, [1] identifiers with limit 0, [2] records with offset
  // 0, [3] identifiers with offset 0. The record reads leave a zero out of the statement; the
  // identifier reads write it, and the offset brings a LIMIT along.
  ASSERT_EQ(statements_->size(), 4u);
  EXPECT_EQ((*statements_)[0].find(" LIMIT "), std::string::npos) << (*statements_)[0];
  EXPECT_NE((*statements_)[1].find(" LIMIT "), std::string::npos) << (*statements_)[1];
  EXPECT_EQ((*statements_)[2].find(" OFFSET "), std::string::npos) << (*statements_)[2];
  EXPECT_NE((*statements_)[3].find(" LIMIT $1 OFFSET $2"), std::string::npos) << (*statements_)[3];

  // Extra selected columns are kept by the records that read them.
  auto extra = gadgets().Query().Where(TitleEQ("g2"));
  // A modifier changes the selector of this query and adds a column that Gadget has no member for.
  // The gadget g2 has rank 2, so tenfold reads 20.
  extra.modifiers.push_back([](sql::Selector& s) {
    s.AppendSelect([](sql::Builder& b) { b.Raw("rank * 10 AS tenfold"); });
  });
  auto with_extra = extra.Only(ctx_);
  ASSERT_TRUE(with_extra) << with_extra.error().Message();
  EXPECT_EQ(*(*with_extra)->GetValue("tenfold"), Value(int64_t{20}));
  EXPECT_EQ((*with_extra)->GetValue("title").error().Message(), "title value was not selected")
      << "columns of the type are members, not extra values";

  // A select builder is its query as well: Where gives the query builder.
  auto sel = gadgets().Query().Select({"title"});
  // Where and Order are called on the select builder and act on its own query, so the Strings and
  // Count calls that follow both see the filter.
  sel.Where(TitleEQ("g4")).Order(Asc({"title"}));
  EXPECT_EQ(*sel.Strings(ctx_), (std::vector<std::string>{"g4"}));
  EXPECT_EQ(*sel.Count(ctx_), 1);
  // A FOR UPDATE lock lasts until its transaction ends, so the read runs inside one and the
  // roll-back releases the row.
  auto locked = client_->Tx(ctx_);
  auto row = (*locked)->Sub<Gadget>().Query().Where(TitleEQ("g1")).ForUpdate().Only(ctx_);
  EXPECT_TRUE(row) << row.error().Message();
  EXPECT_FALSE((*locked)->Rollback());

  // The outermost operation names the read.
  std::vector<std::string> ops;
  // Registered on the shared list of Gadget, so it reaches the builders made from here on. The
  // three reads below must give three entries, each with the name of the call that the test made,
  // even where one read runs another inside.
  gadgets().Intercept({InterceptFunc([&](Querier next) -> Querier {
    return [&, next = std::move(next)](const Context& c, QueryBase& q) {
      // The mark is null when no read is running on this thread; an empty name would then show up
      // in the comparison.
      ops.push_back(CurrentQueryContext() ? CurrentQueryContext()->Op : "");
      return next(c, q);
    };
  })});
  (void)gadgets().Query().First(ctx_);
  (void)gadgets().Query().Exist(ctx_);
  (void)gadgets().Query().Count(ctx_);
  EXPECT_EQ(ops, (std::vector<std::string>{"First", "Exist", "Count"}));
}

// Builds a small graph: acme owns g1, g2 and L1; g1 is the parent of g2; g1 carries L1 and L2, g2
// carries L2. The expected counts below follow from these links until the update near the end
// changes them.
TEST_F(CoreTest, EagerLoadingAndTraversal) {
  auto o = owner("acme");
  auto other = owner("other");
  auto l1 = label("L1"), l2 = label("L2");
  // L2 is left without an owner on purpose; the check on an unset optional link uses it.
  ASSERT_FALSE(client_->Sub<Label>().UpdateOne(l1).SetEdge("owner", o->ID).Exec(ctx_));
  auto g1 = gadget(o, "g1", 1);
  auto g2 = *gadgets()
                 .Create()
                 .Set("title", std::string("g2"))
                 .Set("rank", int64_t{2})
                 .SetEdge("owner", o->ID)
                 .SetEdge("parent", g1->ID)
                 .AddEdge("labels", {l2->ID})
                 .Save(ctx_);
  ASSERT_FALSE(gadgets().UpdateOne(g1).AddEdge("labels", {l1->ID, l2->ID}).Exec(ctx_));
  // Linking L1 a second time is accepted and adds nothing, which the later count of two labels on
  // g1 confirms.
  ASSERT_FALSE(gadgets().UpdateOne(g1).AddEdge("labels", {l1->ID}).Exec(ctx_))
      << "an existing link stays";

  auto q = gadgets().Query().Order(Asc({"rank"}));
  // Loads four kinds of link at once: an owner and a parent through columns of the gadget,
  // children through a column of other gadgets, and labels through a join table. The labels are
  // sorted by name so that the index checks below are stable.
  q.WithEdge<Query<Owner>>("owner", &Gadget::EdgesType::Owner)
      .WithEdge<Query<Gadget>>("parent", &Gadget::EdgesType::Parent)
      .WithEdge<Query<Gadget>>("children", &Gadget::EdgesType::Children)
      .WithEdge<Query<Label>>("labels", &Gadget::EdgesType::Labels,
                              [](Query<Label>& lq) { lq.Order(Asc({"name"})); });
  auto all = q.All(ctx_);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  const Gadget &a = *(*all)[0], &b = *(*all)[1];
  EXPECT_EQ(a.Edges.Owner.value->Name, "acme");
  // The edge was loaded and g1 has no parent, so the answer is "not found" and not "not loaded".
  EXPECT_EQ(a.Edges.Parent.OrErr("parent").error().Message(), "ent: gadget not found");
  EXPECT_EQ(b.Edges.Parent.value->ID, g1->ID);
  ASSERT_EQ(a.Edges.Children.values.size(), 1u);
  EXPECT_EQ(a.Edges.Children.values[0]->ID, g2->ID);
  ASSERT_EQ(a.Edges.Labels.values.size(), 2u);
  EXPECT_EQ(a.Edges.Labels.values[0]->Name, "L1");
  ASSERT_EQ(b.Edges.Labels.values.size(), 1u);
  EXPECT_EQ(b.Edges.Labels.values[0]->Name, "L2");
  // Compares pointers: L2 hangs on both gadgets, and both lists share one record, so a change made
  // through one gadget would be seen through the other.
  EXPECT_EQ(a.Edges.Labels.values[1], b.Edges.Labels.values[0]) << "one record per label";

  // Asking for an edge twice replaces the first request instead of loading twice.
  auto twice = gadgets().Query().Where(TitleEQ("g1"));
  // g1 has two labels. The second request replaces the first and keeps just L2, giving one; the
  // unfiltered third request replaces that in turn and gives two.
  twice.WithEdge<Query<Label>>("labels", &Gadget::EdgesType::Labels)
      .WithEdge<Query<Label>>("labels", &Gadget::EdgesType::Labels, [](Query<Label>& lq) {
        lq.Where([](sql::Selector& s) { s.Where(sql::EQ(s.C("name"), pg::Param::Text("L2"))); });
      });
  EXPECT_EQ((*twice.Only(ctx_))->Edges.Labels.values.size(), 1u) << "the second request holds";
  twice.WithEdge<Query<Label>>("labels", &Gadget::EdgesType::Labels);
  EXPECT_EQ((*twice.Only(ctx_))->Edges.Labels.values.size(), 2u) << "not four";

  // A neighbour that the load's options filter out leaves the slot loaded and empty.
  auto filtered = gadgets().Query().Order(Asc({"rank"}));
  filtered.WithEdge<Query<Gadget>>("parent", &Gadget::EdgesType::Parent,
                                   [](Query<Gadget>& pq) { pq.Where(TitleEQ("none")); });
  auto fl = filtered.All(ctx_);
  ASSERT_TRUE(fl) << fl.error().Message();
  // Index 1 is g2, which does have a parent, but the filter matched none. The slot is marked as
  // loaded with a null value, so callers must test value as well as loaded.
  EXPECT_TRUE((*fl)[1]->Edges.Parent.loaded);
  EXPECT_FALSE((*fl)[1]->Edges.Parent.value);

  // Sorted by name, so [0] is acme and [1] is other.
  auto oq = client_->Sub<Owner>().Query().Order(Asc({"name"}));
  oq.WithEdge<Query<Label>>("labels", &Owner::EdgesType::Labels)
      .WithEdge<Query<Gadget>>("gadgets", &Owner::EdgesType::Gadgets);
  auto owners = *oq.All(ctx_);
  EXPECT_EQ(owners[0]->Edges.Labels.values.size(), 1u) << "O2M over a link field";
  EXPECT_EQ(owners[0]->Edges.Gadgets.values.size(), 2u);
  // An owner without gadgets still gets its slot marked as loaded, so an empty list can be told
  // from one that was not asked for.
  EXPECT_TRUE(owners[1]->Edges.Gadgets.loaded);
  EXPECT_TRUE(owners[1]->Edges.Gadgets.values.empty());

  // Traversals read no source row and resolve the link inside one SELECT.
  EXPECT_EQ((*QueryEdgeOf<Query<Gadget>>(g2, "parent").Only(ctx_))->ID, g1->ID);
  // g1 is the top of the tree: following its unset parent link gives no row, which Only turns into
  // "not found".
  EXPECT_TRUE(IsNotFound(QueryEdgeOf<Query<Gadget>>(g1, "parent").Only(ctx_).error()));
  EXPECT_EQ(QueryEdgeOf<Query<Label>>(g1, "labels").All(ctx_)->size(), 2u);
  EXPECT_EQ(QueryEdgeOf<Query<Gadget>>(l2, "gadgets").All(ctx_)->size(), 2u);
  EXPECT_EQ(*QueryEdgeOf<Query<Gadget>>(l2, "gadgets").Count(ctx_), 2);
  // Traversals read DISTINCT unless Unique(false) was asked for, in every terminal.
  statements_->clear();
  (void)QueryEdgeOf<Query<Gadget>>(l2, "gadgets").IDs(ctx_);
  (void)QueryEdgeOf<Query<Gadget>>(l2, "gadgets").Unique(false).IDs(ctx_);
  (void)QueryEdgeOf<Query<Gadget>>(l2, "gadgets").Unique(false).All(ctx_);
  (void)QueryEdgeOf<Query<Gadget>>(l2, "gadgets").Unique(false).Count(ctx_);
  // The log holds one SELECT for each call above. The first used the default and is DISTINCT; the
  // loop checks that Unique(false) reached the other three, which end in IDs, All and Count.
  ASSERT_EQ(statements_->size(), 4u);
  EXPECT_NE((*statements_)[0].find("SELECT DISTINCT"), std::string::npos) << (*statements_)[0];
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ((*statements_)[i].find("DISTINCT"), std::string::npos) << (*statements_)[i];
  }
  EXPECT_TRUE(QueryEdgeOf<Query<Owner>>(l2, "owner").All(ctx_)->empty()) << "unset optional link";
  EXPECT_EQ(
      (*QueryEdgeFrom<Query<Owner>>(gadgets().Query().Where(TitleEQ("g2")), "owner").Only(ctx_))
          ->ID,
      o->ID);
  // A copy, so that g1 itself is not altered. The traversal is made while held has the identifier
  // of g1, which has the child g2, and is run after the identifier became that of g2, which has
  // none; an identifier captured early would have found g2.
  auto held = std::make_shared<Gadget>(*g1);
  auto trav = QueryEdgeOf<Query<Gadget>>(held, "children");
  held->ID = g2->ID;
  EXPECT_TRUE(trav.All(ctx_)->empty()) << "the record's id is read when the query runs";

  // L1 hangs on g1 alone at this point, so Only finds exactly one gadget. Likewise just g2 has a
  // parent, which gives the count of 1 below.
  auto with_l1 = gadgets().Query().Where(HasEdgeWith(
      Gadget::Info(), "labels",
      {[](sql::Selector& s) { s.Where(sql::EQ(s.C("name"), pg::Param::Text("L1"))); }}));
  EXPECT_EQ((*with_l1.Only(ctx_))->ID, g1->ID);
  EXPECT_EQ(*gadgets().Query().Where(HasEdge(Gadget::Info(), "parent")).Count(ctx_), 1);

  // Link changes on update: M2O cleared, M2M removed, an O2M target already linked.
  ASSERT_FALSE(gadgets()
                   .UpdateOne(g2)
                   .ClearEdge("parent")
                   .RemoveEdge("labels", {l2->ID})
                   .AddEdge("labels", {l1->ID})
                   .Exec(ctx_));
  // g2 had L2; the update removed it and added L1, so exactly L1 must remain.
  auto g2now = QueryEdgeOf<Query<Label>>(g2, "labels").All(ctx_);
  ASSERT_EQ(g2now->size(), 1u);
  EXPECT_EQ((*g2now)[0]->ID, l1->ID);
  EXPECT_TRUE(QueryEdgeOf<Query<Gadget>>(g2, "parent").All(ctx_)->empty());
  // g1 already belongs to acme. Adding it to another owner must fail and not move it over, and the
  // failure is reported as a constraint error.
  Error taken = client_->Sub<Owner>().UpdateOne(other).AddEdge("gadgets", {g1->ID}).Exec(ctx_);
  EXPECT_TRUE(IsConstraintError(taken)) << taken.Message();
  EXPECT_NE(taken.Message().find("is already connected to a different owner_gadgets"),
            std::string::npos);
}

// Covers when a registration takes effect, the order in which entries run, which clients share
// them, and what a read or write does with a faulty entry. The faulty ones are put on new clients,
// so client_ keeps just A and B.
TEST_F(CoreTest, HooksAndInterceptors) {
  auto o = owner("acme");
  std::vector<std::string> log;
  // Makes a hook that logs its name and the operation before it calls the next step, so the log
  // shows the order from the outside in.
  auto named = [&](std::string name) -> Hook {
    return [&, name = std::move(name)](Mutator next) -> Mutator {
      return [&, name, next = std::move(next)](const Context& c, Mutation& m) {
        log.push_back(name + ":" + OpString(m.op()));
        return next(c, m);
      };
    };
  };
  // The builder copies the hook list when Create is called, at which time it is empty; that it is
  // saved after Use makes no difference.
  auto before = gadgets()
                    .Create()
                    .Set("title", std::string("early"))
                    .Set("rank", int64_t{1})
                    .SetEdge("owner", o->ID);
  gadgets().Use({named("A"), named("B")});
  ASSERT_TRUE(before.Save(ctx_));
  EXPECT_TRUE(log.empty()) << "a builder made before Use keeps its hook list";
  auto g = gadgets()
               .Create()
               .Set("title", std::string("late"))
               .Set("rank", int64_t{2})
               .SetEdge("owner", o->ID)
               .Save(ctx_);
  ASSERT_TRUE(g);
  ASSERT_FALSE(gadgets().UpdateOne(*g).Add("count", 1).Exec(ctx_));
  // A was registered first and runs outermost, so it logs first for both operations.
  EXPECT_EQ(log, (std::vector<std::string>{"A:OpCreate", "B:OpCreate", "A:OpUpdateOne",
                                           "B:OpUpdateOne"}));
  log.clear();
  ASSERT_FALSE(client_->Sub<Owner>().UpdateOne(o).Add("quota", 1).Exec(ctx_));
  EXPECT_TRUE(log.empty()) << "hooks are per record type";
  // The registries are shared with transactions.
  auto tx = client_->Tx(ctx_);
  ASSERT_FALSE((*tx)->Sub<Gadget>().UpdateOneID((*g)->ID).Add("count", 1).Exec(ctx_));
  // One update inside the transaction adds two entries, one from each hook.
  EXPECT_EQ(log.size(), 2u);
  ASSERT_FALSE((*tx)->Rollback());

  // A hook that hands down a change set of another type; a null hook.
  Client fresh = NewClient({Driver(client_->config().driver)});
  // NewClient gives this client its own registries over the same driver: A and B do not run here,
  // and this hook does not reach client_.
  fresh.Sub<Gadget>().Use({[&](Mutator next) -> Mutator {
    return [&, next = std::move(next)](const Context& c, Mutation&) {
      // The hook drops the change set it was given and passes on one of another record type. The
      // builder's last step notices the swap and refuses before writing.
      Mutation other(fresh.config(), OpCreate, Owner::Info());
      return next(c, other);
    };
  }});
  auto swapped = fresh.Sub<Gadget>()
                     .Create()
                     .Set("title", std::string("s"))
                     .Set("rank", int64_t{3})
                     .SetEdge("owner", o->ID)
                     .Save(ctx_);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().Message(), "unexpected mutation type tavro::ent::Mutation");
  Client nulls = NewClient({Driver(client_->config().driver)});
  // A default-made Hook is an empty std::function, and calling it would throw
  // std::bad_function_call. The save reports it as an error instead.
  nulls.Sub<Gadget>().Use({Hook()});
  auto null_hook = nulls.Sub<Gadget>()
                       .Create()
                       .Set("title", std::string("n"))
                       .Set("rank", int64_t{4})
                       .SetEdge("owner", o->ID)
                       .Save(ctx_);
  EXPECT_EQ(null_hook.error().Message(), "ent: uninitialized hook (forgotten import ent/runtime?)");
  // The two rows are "early" and "late"; the two failed saves added none.
  EXPECT_EQ(*gadgets().Query().Count(ctx_), 2) << "nothing was written";

  // Interceptors: a wrong result kind, a null entry, a traverser, a replaced scan result.
  Client ic = NewClient({Driver(client_->config().driver)});
  // Answers with an int64_t and does not call the next step, so no read is made. All expects a
  // list and reports the kind it got, while Count expects just such a number and returns 7.
  ic.Sub<Gadget>().Intercept({InterceptFunc([](const Querier&) -> Querier {
    return [](const Context&, QueryBase&) -> Result<AnyValue> { return std::any(int64_t{7}); };
  })});
  auto wrong = ic.Sub<Gadget>().Query().All(ctx_);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(
      wrong.error().Message().starts_with("unexpected type long returned from tavro::ent::Query<"))
      << wrong.error().Message();
  EXPECT_EQ(*ic.Sub<Gadget>().Query().Count(ctx_), 7);
  Client in = NewClient({Driver(client_->config().driver)});
  // A null pointer in the list gives an error from the read and is not dereferenced.
  in.Sub<Gadget>().Intercept({nullptr});
  EXPECT_EQ(in.Sub<Gadget>().Query().All(ctx_).error().Message(),
            "ent: uninitialized interceptor (forgotten import ent/runtime?)");
  Client tr = NewClient({Driver(client_->config().driver)});
  // The traverser sets a limit before the query is prepared, so All returns one of the two gadgets
  // although its caller set no limit.
  tr.Sub<Gadget>().Intercept({TraverseFunc([](const Context&, QueryBase& q) -> Error {
    q.QueryCtx().Limit = 1;
    return Error();
  })});
  EXPECT_EQ(tr.Sub<Gadget>().Query().All(ctx_)->size(), 1u);
  Client sc = NewClient({Driver(client_->config().driver)});
  // Runs the real query first and then puts one row of its own in place of the result. For a scan
  // the result in the chain is a list of rows, so the replacement must be a std::vector<Row>.
  sc.Sub<Gadget>().Intercept({InterceptFunc([](Querier next) -> Querier {
    return [next = std::move(next)](const Context& c, QueryBase& q) -> Result<AnyValue> {
      auto r = next(c, q);
      // A failed read is passed on as it is, so the replacement cannot hide an error.
      if (!r) return r;
      Row row;
      row.Set("title", Value(std::string("replaced")));
      return std::any(std::vector<Row>{row});
    };
  })});
  EXPECT_EQ(*sc.Sub<Gadget>().Query().Select({"title"}).Strings(ctx_),
            (std::vector<std::string>{"replaced"}));
}

TEST_F(CoreTest, RejectedColumnNamesNeverReachSql) {
  auto o = owner("acme");
  gadget(o, "a", 1);
  // Emptied after the set-up, so a statement found in the log later must come from one of the
  // calls below.
  statements_->clear();
  // The double quote would end a quoted identifier, and the rest would then read as a second
  // statement. The same name goes to ordering, selecting, aggregating, creating and updating.
  const std::string evil = "rank\"; DROP TABLE owners; --";
  auto ordered = gadgets().Query().Order(Asc({evil})).All(ctx_);
  ASSERT_FALSE(ordered);
  // The message prints the name in quoted form, with its inner double quote escaped; the error for
  // the unknown field below appends it unchanged.
  EXPECT_EQ(ordered.error().Message(),
            "ent: unknown column \"rank\\\"; DROP TABLE owners; --\" for table \"gadgets\"");
  auto selected = gadgets().Query().Select({evil}).Strings(ctx_);
  ASSERT_FALSE(selected);
  EXPECT_TRUE(IsValidationError(selected.error()));
  auto summed = gadgets().Query().Aggregate(Sum(evil)).Int(ctx_);
  ASSERT_FALSE(summed);
  auto created = gadgets()
                     .Create()
                     .Set(evil, int64_t{1})
                     .Set("title", std::string("t"))
                     .Set("rank", int64_t{9})
                     .SetEdge("owner", o->ID)
                     .Save(ctx_);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(), "unknown Gadget field " + evil);
  // The owner's identifier matches no gadget, but that does not matter: the selected column is
  // refused before a row is looked up.
  auto updated = gadgets().UpdateOneID(o->ID).Select({evil}).Add("count", 1).Save(ctx_);
  ASSERT_FALSE(updated);
  // The streamed text is evaluated when the check fails, which means that the list is not empty
  // and front() is valid.
  EXPECT_TRUE(statements_->empty())
      << "no statement reached the database: " << statements_->front();
  EXPECT_EQ(count("owners"), 1);
  // Values are parameters, whatever they hold.
  auto g = gadget(o, "x'); DROP TABLE owners; --", 2);
  EXPECT_EQ((*gadgets().Get(ctx_, g->ID))->Title, "x'); DROP TABLE owners; --");
  // Here the same kind of text is a value. It comes back unchanged from the read, while the logged
  // statements hold a placeholder in its place.
  for (const auto& s : *statements_) EXPECT_EQ(s.find("DROP"), std::string::npos) << s;
}

TEST_F(CoreTest, LargeListsStayOneStatement) {
  // More than 65535, the most parameters that one PostgreSQL statement can carry. One parameter
  // for each row would therefore not fit, and the insert, the count and the delete below must pass
  // their lists in another way.
  constexpr int kRows = 70000;
  // The element values do not matter; the index given to the callback makes the names l0 to
  // l69999.
  std::vector<int> items(kRows);
  statements_->clear();
  auto bulk = client_->Sub<Label>().MapCreateBulk(
      items, [](auto& b, int i) { b.Set("name", "l" + std::to_string(i)); });
  auto labels = bulk.Save(ctx_);
  ASSERT_TRUE(labels) << labels.error().Message();
  ASSERT_EQ(labels->size(), static_cast<size_t>(kRows));
  EXPECT_EQ(statements_->size(), 1u) << "one INSERT for all rows";
  // The records come back in the order of the builders: the last one carries the last name.
  EXPECT_EQ((*labels)[kRows - 1]->Name, "l69999");
  std::vector<Uuid> ids;
  for (const auto& l : *labels) ids.push_back(l->ID);
  // Counting all 70000 identifiers shows that the list was not cut short.
  EXPECT_EQ(*client_->Sub<Label>().Query().Where(IDIn(ids)).Count(ctx_), kRows);
  statements_->clear();
  EXPECT_EQ(*client_->Sub<Label>().Delete().Where(IDIn(ids)).Exec(ctx_), kRows);
  EXPECT_EQ(statements_->size(), 1u);

  // With no elements the callback does not run, and Save succeeds with an empty list.
  auto empty =
      client_->Sub<Label>().MapCreateBulk(std::vector<int>{}, [](auto&, int) { ADD_FAILURE(); });
  EXPECT_TRUE(empty.Save(ctx_)->empty());
  // A std::string is a sequence but not a std::vector, so MapCreateBulk takes its other branch. It
  // returns a bulk that carries the error, which then comes out of Save.
  auto wrong =
      client_->Sub<Label>().MapCreateBulk(std::string("x"), [](auto&, int) { ADD_FAILURE(); });
  auto r = wrong.Save(ctx_);
  ASSERT_FALSE(r);
  // Just the start and the end are compared, because the demangled name of std::string differs
  // between standard libraries.
  EXPECT_TRUE(r.error().Message().starts_with(
      "calling to LabelClient.MapCreateBulk with wrong type std::"));
  EXPECT_TRUE(r.error().Message().ends_with(", need slice"));
}

TEST_F(CoreTest, SelectionsAndAggregates) {
  // SQL gives NULL for a sum over no rows. The read turns it into 0, so callers need no special
  // case for an empty table.
  EXPECT_EQ(*gadgets().Query().Aggregate(Sum("count")).Int(ctx_), 0)
      << "a sum over no rows reads 0";
  auto o = owner("acme");
  // The counts are 10, 20 and 30, so the sum is 60 and the mean is 20.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_FALSE(gadgets()
                     .Create()
                     .Set("title", "g" + std::to_string(i))
                     .Set("rank", int64_t{i})
                     .Set("count", int64_t{i * 10})
                     .SetEdge("owner", o->ID)
                     .Exec(ctx_));
  }
  EXPECT_EQ(*gadgets().Query().Aggregate(Sum("count")).Int(ctx_), 60);
  EXPECT_DOUBLE_EQ(*gadgets().Query().Aggregate(Mean("count")).Float64(ctx_), 20.0);
  EXPECT_EQ(gadgets().Query().Order(Asc({"rank"})).Select({"title"}).Strings(ctx_)->at(2), "g3");
  // A list of texts has room for one column; asking for two is an error and does not drop one of
  // them.
  EXPECT_EQ(gadgets().Query().Select({"title", "rank"}).Strings(ctx_).error().Message(),
            "ent: Strings is not achievable when selecting more than 1 field");
  // The singular form needs exactly one row: three rows and no row are different errors, as with
  // Only.
  EXPECT_EQ(gadgets().Query().Select({"rank"}).Int(ctx_).error().Message(),
            "ent: Ints returned 3 results when one was expected");
  EXPECT_EQ(gadgets().Query().Where(TitleEQ("none")).Select({"rank"}).Int(ctx_).error().Message(),
            "ent: gadget not found");
  std::vector<Row> groups;
  // active is true by default on all three gadgets, so they form one group. Its values are the
  // grouping column at index 0, then the aggregates in the order asked for: the sum at 1 and the
  // count at 2.
  ASSERT_FALSE(
      gadgets().Query().GroupBy({"active"}).Aggregate(Sum("count"), CountAgg()).Scan(ctx_, groups));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(groups[0].Values()[1]), 60);
  EXPECT_EQ(std::get<int64_t>(groups[0].Values()[2]), 3);
}

TEST_F(CoreTest, DeletesMutateAndOldValues) {
  auto o = owner("acme");
  auto g = gadget(o, "a", 1);
  EXPECT_TRUE(IsNotFound(gadgets().DeleteOneID(Uuid::NewV4()).Exec(ctx_)));
  // The extra condition is joined to the identifier. The row exists but is titled "a", so nothing
  // matches, the delete counts as not found, and the gadget is still there for the checks below.
  EXPECT_TRUE(IsNotFound(gadgets().DeleteOneID(g->ID).Where(TitleEQ("b")).Exec(ctx_)));
  // Through Mutate a delete of one row is run by the plain delete builder, which returns the
  // number of rows. A missing row is thus a count of 0 here and not the error that DeleteOneID
  // gives.
  Mutation del(client_->config(), OpDeleteOne, Gadget::Info());
  del.Where(IDEQ(Uuid::NewV4()));
  auto zero = client_->Mutate(ctx_, del);
  ASSERT_TRUE(zero);
  EXPECT_EQ(std::any_cast<int64_t>(*zero), 0);
  // 3 matches no case of the sub-client's switch, so control falls through to the error after it.
  Mutation odd(client_->config(), Op(3), Gadget::Info());
  EXPECT_EQ(client_->Mutate(ctx_, odd).error().Message(),
            "ent: unknown Gadget mutation op: \"Op(3)\"");
  // A copy of the type description with the same name is refused. Change sets must refer to the
  // record type's own Info() object.
  TypeInfo stray = Gadget::Info();
  Mutation unknown(client_->config(), OpCreate, stray);
  EXPECT_EQ(client_->Mutate(ctx_, unknown).error().Message(),
            "ent: unknown mutation type tavro::ent::Mutation");

  // Old values: read at most once, never after a successful write.
  auto u = gadgets().UpdateOneID(g->ID);
  statements_->clear();
  // The first request reads the row and keeps the result for the builder's change set.
  auto old = u.mutation().OldField(ctx_, "title");
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ(std::get<std::string>(*old), "a");
  ASSERT_FALSE(u.Set("title", std::string("b")).Exec(ctx_));
  // Asked again after the write, it still gives "a" from the kept copy although the row now says
  // "b". That is why the log holds two statements and not three.
  EXPECT_EQ(std::get<std::string>(*u.mutation().OldField(ctx_, "title")), "a");
  EXPECT_EQ(statements_->size(), 2u) << "one read, one update";
  // Here the first request comes after the write. The row no longer holds the old values, so the
  // loader refuses, and it keeps that answer.
  auto late = gadgets().UpdateOneID(g->ID);
  ASSERT_FALSE(late.Add("count", 1).Exec(ctx_));
  EXPECT_EQ(late.mutation().OldField(ctx_, "title").error().Message(),
            "querying old value for OldTitle: querying old values post mutation is not allowed");
  auto missing = gadgets().UpdateOneID(Uuid::NewV4());
  // The loader's failure stays in the chain as the cause, so IsNotFound still recognises it under
  // the added text.
  Error nf = missing.mutation().OldField(ctx_, "title").error();
  EXPECT_EQ(nf.Message(), "querying old value for OldTitle: ent: gadget not found");
  EXPECT_TRUE(IsNotFound(nf));
  auto create = gadgets().Create();
  EXPECT_EQ(create.mutation().OldField(ctx_, "title").error().Message(),
            "OldTitle is only allowed on UpdateOne operations");
  // The field name is checked before the operation: a create reports an unknown field as unknown,
  // although old values are not allowed there at all.
  EXPECT_EQ(create.mutation().OldField(ctx_, "bogus").error().Message(),
            "unknown Gadget field bogus");
  // UpdateOne takes the old values from the record it was given. g was read before the title
  // changed to "b", so its old title is "a" and no statement is sent.
  auto rec = gadgets().UpdateOne(g);
  statements_->clear();
  EXPECT_EQ(std::get<std::string>(*rec.mutation().OldField(ctx_, "title")), "a")
      << "the record itself";
  EXPECT_TRUE(statements_->empty());
  EXPECT_FALSE(gadgets().DeleteOne(g).Exec(ctx_));
  // The table is empty by now; a bulk delete of nothing is a success with count 0.
  EXPECT_EQ(*gadgets().Delete().Exec(ctx_), 0);
}

TEST_F(CoreTest, ClientOptionsDebugAndRegistries) {
  auto pg_drv = std::make_shared<sql::PgDriver>(*pool_);
  // Options are applied in the order given, each writing to the same configuration, so the second
  // driver replaces the first.
  Client two = NewClient({Driver(client_->config().driver), Driver(pg_drv)});
  EXPECT_EQ(two.config().driver, pg_drv) << "the later driver wins";
  EXPECT_EQ(two.DialectName(), "postgres");
  EXPECT_EQ(two.Sub<Gadget>().config().DialectName(), "postgres");
  EXPECT_EQ((*two.Tx(ctx_))->DialectName(), "postgres");

  // Declared ahead of the clients, because the log function refers to it for as long as they run
  // statements.
  std::vector<std::string> lines;
  Client plain =
      NewClient({Driver(pg_drv), Log([&](std::string_view l) { lines.emplace_back(l); })});
  // Debug returns a second client with another driver and leaves plain as it was, so just the
  // statements sent through dbg are logged.
  Client dbg = plain.Debug();
  EXPECT_NE(dbg.config().driver, plain.config().driver);
  EXPECT_EQ(plain.config().driver, pg_drv) << "the client Debug was called on keeps its driver";
  ASSERT_TRUE(dbg.Sub<Owner>().Create().Set("name", std::string("secret-value")).Save(ctx_));
  ASSERT_FALSE(lines.empty());
  // The log shows the statement's text without its parameters, so the stored name must not appear
  // in any line.
  for (const auto& l : lines) EXPECT_EQ(l.find("secret-value"), std::string::npos) << l;
  auto dtx = dbg.Tx(ctx_);
  ASSERT_TRUE((*dtx)->Sub<Owner>().Query().Count(ctx_));
  ASSERT_FALSE((*dtx)->Commit());
  EXPECT_EQ(lines.back(), "Tx.Commit") << "transaction steps are logged too";
  Client already = NewClient({Driver(pg_drv), Debug()});
  // The same driver pointer comes back: a client that is already debugging is not wrapped again,
  // which would log each statement twice.
  EXPECT_EQ(already.Debug().config().driver, already.config().driver);

  // The hook returns the next step as it is and changes no write; the test just counts entries.
  dbg.Sub<Owner>().Use({[](Mutator next) { return next; }});
  EXPECT_EQ(plain.Sub<Owner>().Hooks().size(), 1u) << "registries are shared with Debug's client";
  // An empty list registers nothing, which the check on Mailbox confirms.
  plain.Use({});
  EXPECT_TRUE(plain.config().hooks->Get("Mailbox").empty());
  plain.Use({[](Mutator next) { return next; }, [](Mutator next) { return next; }});
  // Client::Use adds both hooks to every type that schema::All() lists. The count is exactly two
  // for each, since the earlier single hook went to Owner's list alone.
  for (const TypeInfo* t : schema::All())
    EXPECT_EQ(plain.config().hooks->Get(t->name).size(), 2u) << t->name;
}

}  // namespace
}  // namespace tavro::ent::testdata
