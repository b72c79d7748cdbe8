// Tests of the Mailbox record type against a real PostgreSQL.
#include "pkg/ent/mailbox/mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/ent/expungedmessage/expungedmessage.h"
#include "pkg/ent/mailbox/test_fixture.h"
#include "pkg/ent/message/message.h"
#include "pkg/ent/user/user.h"

namespace tavro::ent {
namespace {

using MailboxTest = testing::StoreTest;

// Follows one mailbox from creation through a locked read and a transactional update to the
// record's own update. The parts build on each other: the row committed with uid_next 2 supplies
// the old values checked later, and the same row then takes the changes made by column name.
TEST_F(MailboxTest, CreateQueryAndUpdateUnderRowLock) {
  Uuid owner = user("a@example.org");
  auto created = client_->Mailbox()
                     .Create()
                     .SetName("INBOX")
                     .SetPath("INBOX")
                     .SetType("inbox")
                     .SetUserID(owner)
                     .SetAttributes({"\\HasNoChildren"})
                     .Save(ctx_);
  ASSERT_TRUE(created) << created.error().Message();
  const Mailbox& m = **created;
  // The create named only name, path, type, owner and attributes, so the id and the counters
  // checked here come from defaults. UIDNext, UIDValidity and FirstRecentUID start at 1,
  // HighestModseq at 0.
  EXPECT_EQ(m.ID.Version(), 4);
  EXPECT_EQ(m.Delimiter, "/");
  EXPECT_EQ(m.UIDNext, 1);
  EXPECT_EQ(m.UIDValidity, 1);
  EXPECT_EQ(m.FirstRecentUID, 1);
  EXPECT_EQ(m.HighestModseq, 0);
  EXPECT_FALSE(m.Subscribed);
  EXPECT_EQ(m.Type, "inbox");

  // Emptying the captured statements first makes the size check below count this read alone. A
  // lock taken by a separate statement would give 2.
  statements_->clear();
  auto locked = client_->Mailbox().Query().Where(mailbox::IDEQ(m.ID)).ForUpdate().Only(ctx_);
  ASSERT_TRUE(locked) << locked.error().Message();
  ASSERT_EQ(statements_->size(), 1u);
  EXPECT_NE(statements_->front().find("FOR UPDATE"), std::string::npos) << statements_->front();
  EXPECT_NE(statements_->front().find("LIMIT"), std::string::npos) << statements_->front();

  auto tx = client_->Tx(ctx_);
  ASSERT_TRUE(tx);
  auto row = (*tx)->Mailbox().Query().Where(mailbox::ID(m.ID)).ForUpdate().Only(ctx_);
  ASSERT_TRUE(row) << row.error().Message();
  // SetUIDNext writes a value computed from the locked row, 1 + 1 = 2, while the Add setters hand
  // over increments: size goes from 0 to 0 + 120.
  auto saved = (*tx)
                   ->Mailbox()
                   .UpdateOneID(m.ID)
                   .SetUIDNext((*row)->UIDNext + 1)
                   .AddMessagesCount(1)
                   .AddHighestModseq(1)
                   .AddSize(120)
                   .AddUnseenCount(1)
                   .Save(ctx_);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ((*saved)->UIDNext, 2);
  EXPECT_EQ((*saved)->Size, 120);
  EXPECT_GE((*saved)->UpdatedAt, m.UpdatedAt);
  // Despite its name, count() returns the integer its SQL selects, here the column itself. The
  // query runs outside the open transaction, so it still sees the 1 from before the update.
  EXPECT_EQ(count("SELECT uid_next FROM mailboxes"), 1) << "not visible before commit";
  // An Error tests true when it holds a failure, so ASSERT_FALSE is the success check for calls
  // that return one, such as Commit and Exec. A Result is the other way round: true means it has a
  // value.
  ASSERT_FALSE((*tx)->Commit());
  auto after = client_->Mailbox().Get(ctx_, m.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->UIDNext, 2);
  EXPECT_EQ((*after)->MessagesCount, 1);
  EXPECT_EQ((*after)->HighestModseq, 1);
  EXPECT_EQ((*after)->UnseenCount, 1);
  EXPECT_EQ((*after)->Attributes, (std::vector<std::string>{"\\HasNoChildren"}));

  // The record's own update takes its old values from the record, without a read.
  auto upd = (*after)->Update();
  // From here to the empty() check no statement may run; one read for an old value would make that
  // check fail.
  statements_->clear();
  EXPECT_EQ(*upd.mutation().OldField(ctx_, "uid_next"), Value(IntValue{2}));
  const Mailbox plain = **after;  // owned by no shared pointer: the update works on a copy
  EXPECT_EQ(*plain.Update().Mutation()->OldUIDNext(ctx_), 2);
  EXPECT_EQ(*upd.mutation().OldField(ctx_, "size"), Value(int64_t{120}));
  EXPECT_EQ(*upd.mutation().OldField(ctx_, "type"), Value(EnumValue{"inbox"}));
  EXPECT_TRUE(statements_->empty());
  // By name, a value must be of the field's exact kind.
  struct Case {
    std::string column;
    Value v;
    std::string err;  // empty: accepted
  };
  // IntValue and int64_t count as different kinds: uid_next accepts only the first and
  // highest_modseq only the second. "parent" is refused as unknown because it names an edge, not a
  // field.
  for (const auto& c : std::vector<Case>{
           {"type", Value(EnumValue{"trash"}), ""},
           {"type", Value(std::string("trash")), "unexpected type string for field type"},
           {"uid_next", Value(IntValue{9}), ""},
           {"uid_next", Value(int64_t{9}), "unexpected type int64 for field uid_next"},
           {"highest_modseq", Value(int64_t{9}), ""},
           {"highest_modseq", Value(IntValue{9}), "unexpected type int for field highest_modseq"},
           {"name", Value(EnumValue{"x"}), "unexpected type enum for field name"},
           {"parent", Value(Uuid::NewV4()), "unknown Mailbox field parent"},
       }) {
    // Each case gets its own change set, so a value accepted earlier cannot show up in a later
    // case. Nothing is executed; only the pending state is tested.
    MailboxMutation one(client_->config(), OpUpdate, Mailbox::Info());
    Error e = one.SetField(c.column, c.v);
    EXPECT_EQ(e ? e.Message() : "", c.err) << c.column;
    if (c.err.empty()) {
      EXPECT_EQ(*one.Field(c.column), c.v) << c.column;
    }
  }
  // The builders' Set by column name takes the storage kinds as well.
  EXPECT_FALSE(client_->Mailbox()
                   .Update()
                   .Where(mailbox::ID(m.ID))
                   .Set("type", "trash")
                   .Set("uid_next", int64_t{3})
                   .Exec(ctx_));
  EXPECT_EQ((*client_->Mailbox().Get(ctx_, m.ID))->Type, "trash");
  ASSERT_FALSE(upd.SetSubscribed(true).Exec(ctx_));
  EXPECT_TRUE((*client_->Mailbox().Get(ctx_, m.ID))->Subscribed);
}

// Shows first that a held row lock keeps a second transaction out, then that the lock makes
// concurrent read-modify-write steps add up exactly.
TEST_F(MailboxTest, RowLockSerialisesTwoTransactions) {
  auto box = mailbox(user("a@example.org"), "INBOX");
  auto first = client_->Tx(ctx_);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Mailbox().Query().Where(mailbox::IDEQ(box->ID)).ForUpdate().Only(ctx_));
  {
    // While the first transaction holds the row, a second one cannot lock it.
    auto second = client_->Tx(ctx_);
    ASSERT_TRUE(second);
    // kNoWait makes the conflict an immediate error. With a plain ForUpdate this thread would wait
    // for a lock that it can itself release only further down, so the test would hang.
    auto busy = (*second)
                    ->Mailbox()
                    .Query()
                    .Where(mailbox::IDEQ(box->ID))
                    .ForUpdate(sql::LockWait::kNoWait)
                    .Only(ctx_);
    ASSERT_FALSE(busy);
    // 55P03 is PostgreSQL's lock_not_available, which tells a lock conflict from any other reason
    // for the read to fail.
    EXPECT_EQ(pg::SqlState(busy.error()), "55P03") << busy.error().Message();
    ASSERT_FALSE((*second)->Rollback());
  }
  // The first transaction must end before the threads start, since they all lock this same row and
  // would otherwise wait on it without end.
  ASSERT_FALSE((*first)->Commit());

  // Read-modify-write of the counters under the lock loses no step.
  constexpr int kThreads = 6, kEach = 10;
  // Shared by the worker threads, hence atomic. Workers count their failures here and carry on
  // with the next step; the total is checked once after they have ended.
  std::atomic<int> failures = 0;
  {
    // A jthread joins in its destructor, so the end of this scope waits for the workers. The
    // vector has to stay inside the scope, or the checks after it would run while updates are
    // still under way.
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto tx = client_->Tx(ctx_);
          if (!tx) {
            ++failures;
            continue;
          }
          // The lock has to come with the read, because the new counters are computed from this
          // row. Without it two transactions could both read 5 and both write 6, and one step
          // would be lost.
          auto row = (*tx)->Mailbox().Query().Where(mailbox::IDEQ(box->ID)).ForUpdate().Only(ctx_);
          // Exec returns an Error, so the negation means success. When the read failed, && stops
          // before *row is touched and no update is sent.
          bool ok = row && !(*tx)
                                ->Mailbox()
                                .UpdateOneID(box->ID)
                                .SetUIDNext((*row)->UIDNext + 1)
                                .SetMessagesCount((*row)->MessagesCount + 1)
                                .Exec(ctx_);
          // Commit runs only when ok is true. A failed step and a failed commit both end in the
          // branch that counts the failure and rolls back.
          if (!ok || (*tx)->Commit()) {
            ++failures;
            (void)(*tx)->Rollback();
          }
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  auto final_row = *client_->Mailbox().Get(ctx_, box->ID);
  // Six threads with ten steps each add 60, so uid_next goes from 1 to 61 and messages_count from
  // 0 to 60.
  EXPECT_EQ(final_row->UIDNext, 1 + kThreads * kEach);
  EXPECT_EQ(final_row->MessagesCount, kThreads * kEach);
}

// Covers refusals at increasing depth: required fields and validators on create, a required edge
// on update, then the database's unique index, and last an update whose row does not exist.
TEST_F(MailboxTest, CreateAndUpdateRefuseBadInputBeforeAnyStatement) {
  Uuid owner = user("a@example.org");
  // Each setter leaves exactly one defect in an otherwise complete create, so the expected text
  // does not depend on the order in which the builder checks its fields and edges.
  struct Case {
    std::function<void(MailboxCreate&)> set;
    std::string text;
  };
  std::vector<Case> cases = {
      {[&](auto& c) { c.SetPath("p").SetUserID(owner); },
       "ent: missing required field \"Mailbox.name\""},
      {[&](auto& c) { c.SetName("n").SetPath("").SetUserID(owner); },
       "ent: validator failed for field \"Mailbox.path\": value is less than the required length"},
      {[&](auto& c) { c.SetName("n").SetPath("p").SetType("INBOX").SetUserID(owner); },
       "ent: validator failed for field \"Mailbox.type\": mailbox: invalid enum value for type "
       "field: \"INBOX\""},
      {[&](auto& c) { c.SetName("n").SetPath("p"); },
       "ent: missing required edge \"Mailbox.user\""},
  };
  statements_->clear();
  for (const auto& c : cases) {
    auto b = client_->Mailbox().Create();
    c.set(b);
    auto r = b.Save(ctx_);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_TRUE(IsValidationError(r.error())) << c.text;
  }
  auto box = mailbox(owner, "INBOX");
  statements_->clear();
  // Clearing the required owner without a new one is refused before any statement.
  auto cleared = client_->Mailbox().UpdateOneID(box->ID).ClearUser().Save(ctx_);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().Message(), "ent: clearing a required unique edge \"Mailbox.user\"");
  // The bulk update has to refuse the same clear as the single-row one; the statement check below
  // covers both calls.
  auto many = client_->Mailbox().Update().Where(mailbox::NameEQ("INBOX")).ClearUser().Save(ctx_);
  ASSERT_FALSE(many);
  // The streamed front() is evaluated only when the expectation fails, which means the list has an
  // entry; on an empty list it would be undefined.
  EXPECT_TRUE(statements_->empty()) << statements_->front();
  // A new owner with the clear re-points the mailbox.
  Uuid other = user("b@example.org");
  auto moved = client_->Mailbox().UpdateOneID(box->ID).ClearUser().SetUserID(other).Save(ctx_);
  ASSERT_TRUE(moved) << moved.error().Message();
  // The owner is kept in the mailbox row itself, in the foreign key column user_mailboxes, so
  // moving the mailbox changes this one value.
  EXPECT_EQ(value("SELECT user_mailboxes FROM mailboxes"), other.String());

  // The unique (name, owner) index: a ConstraintError, also on rename.
  auto dup =
      client_->Mailbox().Create().SetName("INBOX").SetPath("INBOX").SetUserID(other).Save(ctx_);
  // The name clashes only because the mailbox called INBOX was moved to this owner above. Under
  // the first owner the name is free again.
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsConstraintError(dup.error())) << dup.error().Message();
  auto second = mailbox(other, "Sent");
  // Here the clash comes from an update: "Sent" has the same owner, and renaming it to "INBOX"
  // would repeat an existing (name, owner) pair.
  Error rename = client_->Mailbox().UpdateOne(second).SetName("INBOX").Exec(ctx_);
  EXPECT_TRUE(IsConstraintError(rename)) << rename.Message();
  EXPECT_TRUE(
      IsNotFound(client_->Mailbox().UpdateOneID(Uuid::NewV4()).SetSubscribed(true).Exec(ctx_)));
}

// For each case the column is put into a known state, the builder calls are applied and saved, and
// the stored jsonb text is compared. This pins down how set, append and clear combine within one
// update and what an append does to a column without a list.
TEST_F(MailboxTest, AttributeAppendsAndMerges) {
  Uuid owner = user("a@example.org");
  using Apply = std::function<void(MailboxUpdateOne&)>;
  struct Case {
    std::string name;
    std::string stored;  // SQL literal of the column before the update
    Apply apply;
    std::string want;  // the column's jsonb text afterwards, "" for NULL
  };
  // SQL NULL, an empty list and JSON null all count as an empty list for an append, so each ends
  // as ["a"]. When calls are combined, their order decides: an append after a set extends the new
  // list to ["y", "a"], while a set or clear after an append discards it. The space after each
  // comma in the expected texts is how PostgreSQL prints jsonb.
  std::vector<Case> cases = {
      {"append to NULL", "NULL", [](auto& u) { u.AppendAttributes({"a"}); }, "[\"a\"]"},
      {"append to empty", "'[]'", [](auto& u) { u.AppendAttributes({"a"}); }, "[\"a\"]"},
      {"append to JSON null", "'null'", [](auto& u) { u.AppendAttributes({"a"}); }, "[\"a\"]"},
      {"append to list", "'[\"x\"]'", [](auto& u) { u.AppendAttributes({"a", "b"}); },
       "[\"x\", \"a\", \"b\"]"},
      {"appends accumulate", "'[\"x\"]'",
       [](auto& u) { u.AppendAttributes({"a"}).AppendAttributes({"b"}); }, "[\"x\", \"a\", \"b\"]"},
      {"empty append keeps", "'[\"x\"]'",
       [](auto& u) { u.AppendAttributes({}).SetSubscribed(true); }, "[\"x\"]"},
      {"set then append", "'[\"x\"]'",
       [](auto& u) { u.SetAttributes({"y"}).AppendAttributes({"a"}); }, "[\"y\", \"a\"]"},
      {"append then set", "'[\"x\"]'",
       [](auto& u) { u.AppendAttributes({"a"}).SetAttributes({"y"}); }, "[\"y\"]"},
      {"clear", "'[\"x\"]'", [](auto& u) { u.ClearAttributes(); }, ""},
      {"append then clear", "'[\"x\"]'",
       [](auto& u) { u.AppendAttributes({"a"}).ClearAttributes(); }, ""},
      {"set empty", "'[\"x\"]'", [](auto& u) { u.SetAttributes({}); }, "[]"},
      {"invalid UTF-8", "NULL",
       [](auto& u) {
         // The literal is split because a hex escape takes every hex digit that follows, and "b"
         // is one. The lone 0xff byte is not valid UTF-8 and is stored as U+FFFD, the bytes EF BF
         // BD.
         u.AppendAttributes(
             {"a\xff"
              "b"});
       },
       "[\"a\xef\xbf\xbd"
       "b\"]"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number gives box0, box1 and so on; all cases share one owner, and a repeated
    // name would break the unique (name, owner) index.
    auto box = mailbox(owner, "box" + std::to_string(n++));
    // The stored text is pasted in as an SQL literal and so brings its own quotes. That lets the
    // table tell NULL, the missing value, from 'null', a JSON value.
    db_->Exec("UPDATE mailboxes SET attributes = " + c.stored + " WHERE id = '" + box->ID.String() +
              "'");
    auto u = client_->Mailbox().UpdateOneID(box->ID);
    c.apply(u);
    auto r = u.Save(ctx_);
    ASSERT_TRUE(r) << r.error().Message();
    // coalesce turns NULL into an empty string, which is what "" in the table stands for. An empty
    // list still reads as "[]", so "clear" and "set empty" cannot be mistaken for each other.
    EXPECT_EQ(value("SELECT coalesce(attributes::text, '') FROM mailboxes WHERE id = '" +
                    box->ID.String() + "'"),
              c.want);
  }
  // An absent list and an empty one stay apart when read.
  auto none = mailbox(owner, "none");
  auto empty = *client_->Mailbox()
                    .Create()
                    .SetName("empty")
                    .SetPath("empty")
                    .SetUserID(owner)
                    .SetAttributes({})
                    .Save(ctx_);
  // A mailbox created without attributes keeps NULL in the column, while one created with an empty
  // list stores "[]".
  EXPECT_EQ(value("SELECT coalesce(attributes::text, 'NULL') FROM mailboxes WHERE id = '" +
                  none->ID.String() + "'"),
            "NULL");
  EXPECT_EQ(value("SELECT attributes::text FROM mailboxes WHERE id = '" + empty->ID.String() + "'"),
            "[]");
}

// Treats awkward text in two roles. As a value, such as a prefix or a name, it is accepted and
// matched literally; as a column name it is refused before a statement is sent.
TEST_F(MailboxTest, HostileNamesAndValuesNeverReachSqlText) {
  Uuid owner = user("a@example.org");
  // The paths are picked so that an unescaped LIKE wildcard would match too much: "a%b" would find
  // all five, and "a_b" every one but "ab/x".
  for (std::string path : {"a%b/x", "a_b/x", "a\\b/x", "aXb/x", "ab/x"}) {
    ASSERT_TRUE(
        client_->Mailbox().Create().SetName(path).SetPath(path).SetUserID(owner).Save(ctx_));
  }
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  // An unescaped "%" would return all rows instead of none. A raw backslash would escape the "b"
  // after it and find "ab/x" instead of the path with the backslash. The empty prefix matches
  // every path.
  std::vector<Case> cases = {
      {"a%b", {"a%b/x"}},
      {"a_b", {"a_b/x"}},
      {"a\\b", {"a\\b/x"}},
      {"a", {"a%b/x", "a\\b/x", "a_b/x", "aXb/x", "ab/x"}},
      {"%", {}},
      {"", {"a%b/x", "a\\b/x", "a_b/x", "aXb/x", "ab/x"}},
  };
  for (auto& c : cases) {
    auto paths = client_->Mailbox()
                     .Query()
                     .Where(mailbox::PathHasPrefix(c.prefix))
                     .Order(mailbox::ByPath())
                     .Select({"path"})
                     .Strings(ctx_);
    ASSERT_TRUE(paths) << paths.error().Message();
    // Both sides are sorted by bytes before comparing, since the database may order punctuation
    // and capitals by its own collation. Only the set of paths is under test.
    std::sort(paths->begin(), paths->end());
    std::sort(c.want.begin(), c.want.end());
    EXPECT_EQ(*paths, c.want) << c.prefix;
  }

  const std::string evil = "name\"; DROP TABLE mailboxes; --";
  statements_->clear();
  std::vector<Error> errs;
  // The calls from here on put the same text wherever a column name can be given: ordering,
  // selection, aggregate, grouping, an aggregate within a grouping, a set by name, and the columns
  // selected on an update.
  errs.push_back(client_->Mailbox().Query().Order(Asc({evil})).All(ctx_).error());
  errs.push_back(client_->Mailbox().Query().Select({evil}).Strings(ctx_).error());
  errs.push_back(client_->Mailbox().Query().Aggregate(Sum(evil)).Int(ctx_).error());
  std::vector<Row> rows;
  errs.push_back(client_->Mailbox().Query().GroupBy({evil}).Aggregate(CountAgg()).Scan(ctx_, rows));
  errs.push_back(
      client_->Mailbox().Query().GroupBy({"type"}).Aggregate(Sum(evil)).Scan(ctx_, rows));
  errs.push_back(client_->Mailbox()
                     .Create()
                     .Set(evil, std::string("x"))
                     .SetName("n")
                     .SetPath("p")
                     .SetUserID(owner)
                     .Exec(ctx_));
  // No row has this random id, so an error alone could also mean "not found". The empty statement
  // list checked below settles it: finding out that a row is missing would have taken a statement.
  errs.push_back(
      client_->Mailbox().UpdateOneID(Uuid::NewV4()).Select({evil}).SetSubscribed(true).Exec(ctx_));
  for (const auto& e : errs) EXPECT_TRUE(e) << "refused";
  EXPECT_TRUE(statements_->empty()) << statements_->front();

  // As a value the text is legal: the query succeeds and finds nothing. It must not appear in the
  // statement text, which the search for "DROP" confirms.
  auto found = client_->Mailbox()
                   .Query()
                   .Where(mailbox::NameEQ(evil), mailbox::NameContains(evil))
                   .All(ctx_);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  for (const auto& s : *statements_) EXPECT_EQ(s.find("DROP"), std::string::npos) << s;
  // The five mailboxes created at the start are still there, so the table has survived.
  EXPECT_EQ(count("SELECT count(*) FROM mailboxes"), 5);
}

// Builds a parent with two children, then reads the hierarchy by traversal, which runs a new
// query, and by eager load, which fills the edges of the records read. After that it changes links
// from the parent's side.
TEST_F(MailboxTest, HierarchyTraversalsAndEagerLoads) {
  Uuid owner = user("a@example.org");
  auto parent = mailbox(owner, "Work");
  auto child = *client_->Mailbox()
                    .Create()
                    .SetName("Work/A")
                    .SetPath("Work/A")
                    .SetUserID(owner)
                    .SetParent(parent)
                    .Save(ctx_);
  auto child2 = *client_->Mailbox()
                     .Create()
                     .SetName("Work/B")
                     .SetPath("Work/B")
                     .SetUserID(owner)
                     .SetParentID(parent->ID)
                     .Save(ctx_);

  EXPECT_EQ((*child->QueryParent().Only(ctx_))->ID, parent->ID);
  EXPECT_TRUE(IsNotFound(parent->QueryParent().Only(ctx_).error())) << "no parent, no rows";
  EXPECT_EQ(*parent->QueryChildren().Count(ctx_), 2);

  statements_->clear();
  // Both children match and share one parent, so a plain join would return that parent twice.
  auto via =
      client_->Mailbox().Query().Where(mailbox::NameHasPrefix("Work/")).QueryParent().All(ctx_);
  ASSERT_TRUE(via);
  EXPECT_EQ(via->size(), 1u) << "a traversal reads distinct rows";
  ASSERT_EQ(statements_->size(), 1u);
  EXPECT_NE(statements_->front().find("DISTINCT"), std::string::npos);
  statements_->clear();
  // PostgreSQL refuses FOR UPDATE together with SELECT DISTINCT, so the locked form of the
  // traversal can only succeed if it leaves DISTINCT out.
  auto locked = client_->Mailbox()
                    .Query()
                    .Where(mailbox::NameHasPrefix("Work/"))
                    .QueryParent()
                    .ForUpdate()
                    .All(ctx_);
  ASSERT_TRUE(locked) << locked.error().Message();
  EXPECT_EQ(statements_->front().find("DISTINCT"), std::string::npos) << "row locks drop DISTINCT";

  statements_->clear();
  auto q = client_->Mailbox()
               .Query()
               .Order(mailbox::ByName())
               .WithParent()
               .WithChildren([](MailboxQuery& cq) { cq.Order(mailbox::ByName(true)); });
  auto all = q.All(ctx_);
  ASSERT_TRUE(all) << all.error().Message();
  // One statement reads the mailboxes, one the parents and one the children. The number does not
  // grow with the three rows read.
  EXPECT_EQ(statements_->size(), 3u) << "one statement per edge";
  ASSERT_EQ(all->size(), 3u);
  // Sorted by name the rows are Work, Work/A, Work/B. An edge has three outcomes to keep apart:
  // loaded with a record, loaded but without one, which is "not found" for Work's parent, and
  // never requested, which is "not loaded" as for messages and user below.
  EXPECT_EQ((*all)[0]->ParentOrErr().error().Message(), "ent: mailbox not found");
  ASSERT_EQ((*(*all)[0]->ChildrenOrErr()).size(), 2u);
  // The option passed to WithChildren sorts by name in descending order, so Work/B comes before
  // Work/A.
  EXPECT_EQ((*(*all)[0]->ChildrenOrErr())[0]->ID, child2->ID);
  EXPECT_EQ((*(*all)[1]->ParentOrErr())->ID, parent->ID);
  EXPECT_TRUE((*(*all)[1]->ChildrenOrErr()).empty());
  EXPECT_TRUE(IsNotLoaded((*all)[1]->MessagesOrErr().error()));
  EXPECT_EQ((*all)[1]->UserOrErr().error().Message(), "ent: user edge was not loaded");

  // Linking children from the parent's side: free mailboxes only.
  auto loose = mailbox(owner, "Loose");
  auto other = mailbox(owner, "Other");
  // Loose has no parent yet, so it can be linked. The next call names a child that already belongs
  // to Work; it fails with a constraint error instead of taking the child away from its parent.
  ASSERT_FALSE(client_->Mailbox().UpdateOne(other).AddChildIDs({loose->ID}).Exec(ctx_));
  EXPECT_EQ((*loose->QueryParent().Only(ctx_))->ID, other->ID);
  Error taken = client_->Mailbox().UpdateOne(other).AddChildren({child}).Exec(ctx_);
  EXPECT_TRUE(IsConstraintError(taken)) << taken.Message();
  // Removing a child only cuts the link: the mailbox stays and its parent query comes back empty.
  ASSERT_FALSE(client_->Mailbox().UpdateOne(other).RemoveChildIDs({loose->ID}).Exec(ctx_));
  EXPECT_TRUE(loose->QueryParent().All(ctx_)->empty());

  statements_->clear();
  auto none = client_->Mailbox().Query().Where(mailbox::NameEQ("nope")).WithChildren().All(ctx_);
  ASSERT_TRUE(none);
  EXPECT_EQ(statements_->size(), 1u) << "no edge statement without rows";
}

// Separates what blocks a mailbox delete from what does not: messages and expunge records hold it
// back, child mailboxes do not. Later steps count on the rows that the earlier deletes left.
TEST_F(MailboxTest, DeleteRules) {
  Uuid owner = user("a@example.org");
  auto parent = mailbox(owner, "P");
  auto child = *client_->Mailbox()
                    .Create()
                    .SetName("P/C")
                    .SetPath("P/C")
                    .SetUserID(owner)
                    .SetParent(parent)
                    .Save(ctx_);
  auto full = mailbox(owner, "Full");
  ASSERT_TRUE(client_->Message()
                  .Create()
                  .SetMailbox(full)
                  .SetUID(1)
                  .SetMessageID("<m@x>")
                  .SetStorageLocation("blob/1")
                  .Save(ctx_));
  auto expunged = mailbox(owner, "Expunged");
  ASSERT_TRUE(client_->ExpungedMessage().Create().SetMailboxID(expunged->ID).SetUID(1).Save(ctx_));

  // The two flags name the expected kind of error; both false means that the delete must succeed.
  struct Case {
    std::string name;
    Uuid id;
    bool not_found, constraint;
  };
  std::vector<Case> cases = {
      {"missing row", Uuid::NewV4(), true, false},
      {"mailbox with messages", full->ID, false, true},
      {"mailbox with expunge records", expunged->ID, false, true},
      {"parent of a child", parent->ID, false, false},
  };
  for (const auto& c : cases) {
    Error e = client_->Mailbox().DeleteOneID(c.id).Exec(ctx_);
    EXPECT_EQ(IsNotFound(e), c.not_found) << c.name << ": " << e.Message();
    EXPECT_EQ(IsConstraintError(e), c.constraint) << c.name << ": " << e.Message();
    // The checks above would let an error of some third kind pass, so a case that expects success
    // also needs the Error to be empty.
    if (!c.not_found && !c.constraint) {
      EXPECT_FALSE(e) << c.name;
    }
  }
  // The child outlives its parent; its foreign key mailbox_children becomes NULL, which makes it a
  // top-level mailbox.
  EXPECT_EQ(value("SELECT coalesce(mailbox_children::text, 'NULL') FROM mailboxes WHERE id = '" +
                  child->ID.String() + "'"),
            "NULL")
      << "children lose their parent";
  // Deleting the messages first (all of one mailbox), then the mailbox.
  auto n = client_->Message()
               .Delete()
               .Where(message::HasMailboxWith(mailbox::IDEQ(full->ID)))
               .Exec(ctx_);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  // The same delete failed in the table above; with its one message gone, nothing refers to the
  // mailbox any more.
  EXPECT_FALSE(client_->Mailbox().DeleteOne(full).Exec(ctx_));
  auto gone = client_->ExpungedMessage()
                  .Delete()
                  .Where(expungedmessage::MailboxIDEQ(expunged->ID))
                  .Exec(ctx_);
  EXPECT_EQ(*gone, 1);
  // This mailbox of a second user has to survive the delete by owner that follows. That delete
  // removes 2 rows, P/C and Expunged, because P and Full are already gone.
  auto kept = mailbox(user("b@example.org"), "INBOX");
  // The mailboxes of one owner: the id predicate applies to the users row.
  EXPECT_EQ(
      *client_->Mailbox().Delete().Where(mailbox::HasUserWith(mailbox::IDEQ(owner))).Exec(ctx_), 2);
  EXPECT_EQ(*client_->Mailbox().Query().IDs(ctx_), std::vector<Uuid>{kept->ID});
  // A bulk delete that matches nothing reports 0 rows, unlike DeleteOneID, which turns a missing
  // row into a "not found" error.
  EXPECT_EQ(*client_->Mailbox().Delete().Where(mailbox::NameEQ("nothing")).Exec(ctx_), 0);
}

TEST_F(MailboxTest, TextForm) {
  Uuid owner = user("a@example.org");
  auto box = *client_->Mailbox()
                  .Create()
                  .SetName("INBOX")
                  .SetPath("INBOX")
                  .SetUIDNext(5)
                  .SetCreatedAt(*ParseRFC3339("2006-01-02T15:04:05Z"))
                  .SetUserID(owner)
                  .Save(ctx_);
  // The creation time is set by hand so that the text can be compared up to "updated_at=". That
  // last value is not fixed by the test, so only the closing bracket after it is checked.
  // Attributes that were never set print as [].
  std::string s = box->String();
  EXPECT_TRUE(
      s.starts_with("Mailbox(id=" + box->ID.String() +
                    ", name=INBOX, path=INBOX, delimiter=/, type=custom, uid_next=5, "
                    "uid_validity=1, highest_modseq=0, messages_count=0, first_recent_uid=1, "
                    "recent_count=0, unseen_count=0, size=0, subscribed=false, attributes=[], "
                    "created_at=Mon Jan  2 15:04:05 2006, updated_at="))
      << s;
  EXPECT_TRUE(s.ends_with(")"));
  // ValidColumn goes by the table's column names, foreign keys included. The member name "Name" is
  // no column, as the column is "name".
  EXPECT_TRUE(mailbox::ValidColumn("mailbox_children"));
  EXPECT_FALSE(mailbox::ValidColumn("Name"));
  EXPECT_FALSE(mailbox::ValidColumn("mailbox_id"));
  // An Error without a failure has an empty message, so a message that is not empty proves the
  // refusal; capitals count in type names.
  EXPECT_FALSE(mailbox::TypeValidator("Inbox").Message().empty());
  EXPECT_FALSE(mailbox::TypeValidator("trash"));
}

// Walks from mailboxes to their owners by traversal, eager load and edge predicate, and checks
// that a record read in a transaction can be used after it. Two users both own an "INBOX", so a
// filter by name alone would not tell them apart.
TEST_F(MailboxTest, OwnerLoadsTraversalsAndUnwrap) {
  Uuid owner = user("a@example.org"), other = user("b@example.org");
  auto inbox = mailbox(owner, "INBOX");
  mailbox(owner, "Sent");
  mailbox(other, "INBOX");

  // The counter steps: lock the row, then walk to the owner in one statement.
  auto tx = client_->Tx(ctx_);
  ASSERT_TRUE(tx);
  auto q = (*tx)->Mailbox().Query().Where(mailbox::IDEQ(inbox->ID));
  // The lock goes on a clone, so q stays unlocked and can be used again for the walk to the owner.
  auto locked = q.Clone().ForUpdate().Only(ctx_);
  ASSERT_TRUE(locked) << locked.error().Message();
  auto who = q.QueryUser().Only(ctx_);
  ASSERT_TRUE(who) << who.error().Message();
  EXPECT_EQ((*who)->ID, owner);
  EXPECT_EQ((*(*locked)->QueryUser().Only(ctx_))->Email, "a@example.org");
  ASSERT_FALSE((*tx)->Commit());
  (*locked)->Unwrap();
  EXPECT_EQ(*(*locked)->QueryUser().Count(ctx_), 1) << "usable after its transaction";
  // This record was made outside any transaction, so there is nothing to unwrap from. That is
  // reported by an exception, not by a returned Error.
  EXPECT_THROW(inbox->Unwrap(), FaultError);

  statements_->clear();
  auto all = client_->Mailbox().Query().Order(mailbox::ByName()).WithUser().All(ctx_);
  ASSERT_TRUE(all) << all.error().Message();
  // One statement reads the mailboxes and a second one the owners of all three rows together.
  EXPECT_EQ(statements_->size(), 2u);
  ASSERT_EQ(all->size(), 3u);
  for (const auto& m : *all) {
    auto u = m->UserOrErr();
    ASSERT_TRUE(u) << u.error().Message();
    // Comparing the two tests with each other covers both users at once: the loaded user is the
    // first owner exactly when the row's foreign key says so.
    EXPECT_EQ((*u)->ID == owner, m->user_mailboxes == owner);
  }
  auto mine = client_->Mailbox()
                  .Query()
                  .Where(mailbox::HasUserWith(user::EmailEQ("b@example.org")))
                  .All(ctx_);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  // Predicates in one Where must all hold. The first user has INBOX and Sent, so 1 row is left;
  // joined by "or" they would give 2.
  EXPECT_EQ(
      *client_->Mailbox()
           .Query()
           .Where(mailbox::HasUserWith(user::EmailEQ("a@example.org")), mailbox::NameNEQ("INBOX"))
           .Count(ctx_),
      1);
  EXPECT_EQ((*client_->Mailbox().QueryUser(inbox).Only(ctx_))->ID, owner);
}

// Builds change sets directly and hands them to the client, which must run them as the builders
// would and return the result as a std::any whose type depends on the operation.
TEST_F(MailboxTest, ChangeSetsRunThroughClientMutate) {
  Uuid owner = user("a@example.org");
  MailboxMutation create(client_->config(), OpCreate, Mailbox::Info());
  create.SetName("Drafts");
  create.SetPath("Drafts");
  create.SetType("drafts");
  create.SetUserID(owner);
  auto made = client_->Mutate(ctx_, create);
  ASSERT_TRUE(made) << made.error().Message();
  // The cast must name the exact type held, otherwise std::any_cast throws. A create yields the
  // shared record, while the update below yields the number of changed rows as int64_t, not int.
  auto box = std::any_cast<std::shared_ptr<Mailbox>>(*made);
  EXPECT_EQ(box->Type, "drafts");
  EXPECT_EQ(box->UIDNext, 1) << "defaults as with the builder";
  MailboxMutation update(client_->config(), OpUpdate, Mailbox::Info());
  update.Where(mailbox::TypeEQ("drafts"));
  update.AddUnseenCount(3);
  auto n = client_->Mutate(ctx_, update);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::any_cast<int64_t>(*n), 1);
  EXPECT_EQ((*client_->Mailbox().Get(ctx_, box->ID))->UnseenCount, 3);
  // The update changed only the counter, so its type predicate still selects the same mailbox
  // after it has run.
  EXPECT_EQ(*update.IDs(ctx_), std::vector<Uuid>{box->ID});
  EXPECT_EQ(update.Tx().error().Message(), "ent: mutation is not running in a transaction");
}

// Tests the pending state of a change set alone, without the database fixture: how set, add,
// clear, append, remove and reset act on each other.
TEST(MailboxMutationTest, FieldAndEdgeFamilies) {
  MailboxMutation m(Config{}, OpUpdate, Mailbox::Info());
  m.SetUIDNext(5);
  m.AddUIDNext(2);
  m.AddUIDNext(3);
  // The set value and the increment are kept apart. The first 5 is the value set; the second is 2
  // + 3, summed over both adds. A field that has both is still listed once.
  EXPECT_EQ(m.UIDNext(), 5);
  EXPECT_EQ(m.AddedUIDNext(), 5);
  EXPECT_EQ(m.Fields(), std::vector<std::string>{"uid_next"});
  EXPECT_EQ(m.AddedFields(), std::vector<std::string>{"uid_next"});
  m.SetUIDNext(7);
  EXPECT_FALSE(m.AddedUIDNext()) << "a set drops the pending increment";
  m.ClearAttributes();
  m.SetAttributes({"a", "b"});
  // Setting a value does not take back an earlier clear, so both are pending until the reset below
  // drops them together.
  EXPECT_TRUE(m.AttributesCleared());
  EXPECT_EQ(m.Attributes(), (std::vector<std::string>{"a", "b"}));
  m.AppendAttributes({});
  EXPECT_FALSE(m.AppendedAttributes());
  m.ResetAttributes();
  EXPECT_FALSE(m.Attributes());
  EXPECT_FALSE(m.AttributesCleared());
  m.SetType("trash");
  EXPECT_EQ(m.GetType(), "trash");
  EXPECT_EQ(m.Type(), "Mailbox");

  Uuid u = Uuid::NewV4(), a = Uuid::NewV4();
  m.SetUserID(u);
  m.ClearUser();
  // Clearing the edge keeps the new owner's id. An update relies on this pair to tell a move to
  // another owner from the refused removal of a required one.
  EXPECT_EQ(m.UserID(), u);
  EXPECT_TRUE(m.UserCleared());
  m.ResetUser();
  EXPECT_FALSE(m.UserID());
  m.AddMessageIDs({a});
  m.RemoveMessageIDs({a});
  // Removing an id also takes it out of the pending additions, yet it is still recorded as a
  // removal, since the row may already be linked in the database.
  EXPECT_TRUE(m.MessagesIDs().empty());
  EXPECT_EQ(m.RemovedMessagesIDs(), std::vector<Uuid>{a});
  // An old value belongs to one record, while OpUpdate may cover many rows, so the call is
  // refused.
  auto old = m.OldName(Context::Background());
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Message(), "OldName is only allowed on UpdateOne operations");
}

}  // namespace
}  // namespace tavro::ent
