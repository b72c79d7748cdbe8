// Tests of the Message record type against a real PostgreSQL.
#include "pkg/ent/message/message.h"

#include <gtest/gtest.h>

#include "pkg/ent/flag/flag.h"
#include "pkg/ent/mailbox/test_fixture.h"
#include "pkg/ent/messagepart/messagepart.h"

namespace tavro::ent {
namespace {

// Gives each test an INBOX owned by a new user, and a builder that already holds what a message
// needs in order to be saved.
class MessageTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // Must run first: it empties the tables and makes the client that mailbox() uses.
    StoreTest::SetUp();
    box_ = mailbox(user("a@example.org"), "INBOX");
  }
  // Returns the builder unsaved so that a test can add to it or spoil it. The uid also forms the
  // other texts: 7 gives "<7@x>" and "blob/7".
  MessageCreate create(int64_t uid) {
    return client_->Message()
        .Create()
        .SetMailboxID(box_->ID)
        .SetUID(uid)
        .SetMessageID("<" + std::to_string(uid) + "@x>")
        .SetStorageLocation("blob/" + std::to_string(uid));
  }
  std::shared_ptr<Flag> flag(const std::string& name) {
    auto f = client_->Flag().Create().SetName(name).Save(ctx_);
    EXPECT_TRUE(f) << f.error().Message();
    return *f;
  }
  std::shared_ptr<Mailbox> box_;
};

// Writes one message with many fields set and reads it back with a new query, so the checks see
// what was stored. A second message with nothing optional then shows the defaults.
TEST_F(MessageTest, CreateStoresEveryFieldAndValidUtf8) {
  SysTime date = *ParseRFC3339("2024-03-05T09:07:03Z");
  Uuid id = Uuid::NewV4(), thread = Uuid::NewV4();
  // The bad bytes cover a list element, a header name and a header value. \xc3 opens a two-byte
  // sequence that never ends, and \xff and \xfe occur nowhere in UTF-8, so each becomes one
  // U+FFFD, the bytes ef bf bd.
  auto m = create(7)
               .SetID(id)
               .SetSubject("Hello")
               .SetFromAddress("a@x")
               .SetToAddresses({"b@x", "bad\xc3"})
               .SetCcAddresses({})
               .SetReferences({"<r@x>"})
               .SetHeaders({{"Subject", {"Hello"}}, {"X-Bad\xff", {"v\xfe"}}})
               .SetBodyPlain(std::string(200000, 'p'))
               .SetDate(date)
               .SetSize(1234)
               .SetModseq(9)
               .SetThreadID(thread)
               .SetContentHash("h")
               .SetSearchLanguage("english")
               .Save(ctx_);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->ID, id);
  auto q = client_->Message().Query().Where(message::IDEQ(id)).WithMailbox();
  auto back = q.Only(ctx_);
  ASSERT_TRUE(back) << back.error().Message();
  const Message& r = **back;
  EXPECT_EQ(r.UID, 7);
  EXPECT_EQ(r.ToAddresses, (std::vector<std::string>{"b@x", "bad\xef\xbf\xbd"}));
  EXPECT_TRUE(r.CcAddresses.empty());
  EXPECT_EQ(r.Headers.at("Subject"), std::vector<std::string>{"Hello"});
  EXPECT_EQ(r.Headers.at("X-Bad\xef\xbf\xbd"), std::vector<std::string>{"v\xef\xbf\xbd"});
  EXPECT_EQ(r.BodyPlain.size(), 200000u);
  EXPECT_EQ(r.Date, date);
  EXPECT_EQ(r.Size, 1234);
  EXPECT_EQ(r.Modseq, 9);
  EXPECT_EQ(r.ThreadID, thread);
  EXPECT_EQ(r.SearchLanguage, "english");
  EXPECT_EQ((*r.MailboxOrErr())->ID, box_->ID);
  EXPECT_EQ(r.mailbox_messages, box_->ID);
  // Needs no WHERE because the table holds one row until create(8) runs below.
  EXPECT_EQ(value("SELECT cc_addresses::text FROM messages"), "[]") << "an empty list is no NULL";

  auto plain = *create(8).Save(ctx_);
  EXPECT_EQ(plain->SearchLanguage, "simple");
  EXPECT_FALSE(plain->HasAttachments);
  EXPECT_FALSE(plain->ThreadID);
  // A list that was not set is stored as NULL, unlike the empty list given for uid 7. coalesce
  // makes the NULL visible as text.
  EXPECT_EQ(value("SELECT coalesce(to_addresses::text, 'NULL') FROM messages WHERE uid = 8"),
            "NULL");
  // The edge was not asked for, so reading it is an error and not an empty list.
  EXPECT_TRUE(IsNotLoaded(plain->FlagsOrErr().error()));
  // thread_id is nillable and absent, so only its separator is left between modseq and
  // in_reply_to. in_reply_to is empty but still prints its name.
  EXPECT_NE(plain->String().find(", modseq=0, , in_reply_to=, "), std::string::npos)
      << "an absent thread id keeps its place: " << plain->String();
  EXPECT_TRUE(plain->String().starts_with("Message(id=" + plain->ID.String() +
                                          ", uid=8, message_id=<8@x>, "))
      << plain->String();
}

// Goes from values the validators refuse, through a missing edge, to rows the database refuses.
TEST_F(MessageTest, CreateRefusesBadInputAndDuplicates) {
  struct Case {
    // Takes the builder by reference and runs after create(1) has filled it, so SetUID(0) replaces
    // the valid uid 1.
    std::function<void(MessageCreate&)> set;
    std::string text;
  };
  std::vector<Case> cases = {
      {[](auto& c) { c.SetUID(0); },
       "ent: validator failed for field \"Message.uid\": value out of range"},
      {[](auto& c) { c.SetMessageID(""); },
       "ent: validator failed for field \"Message.message_id\": value is less than the required "
       "length"},
      {[](auto& c) { c.SetStorageLocation(""); },
       "ent: validator failed for field \"Message.storage_location\": value is less than the "
       "required length"},
  };
  for (const auto& c : cases) {
    // A new builder for each case keeps one bad value from reaching the next case.
    auto b = create(1);
    c.set(b);
    auto r = b.Save(ctx_);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_TRUE(IsValidationError(r.error()));
  }
  // Built without create(), which would have set the mailbox.
  auto orphan =
      client_->Message().Create().SetUID(1).SetMessageID("<m>").SetStorageLocation("b").Save(ctx_);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Message(), "ent: missing required edge \"Message.mailbox\"");
  // Has to come before the first valid save, to show that the refused creates left no row.
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
  ASSERT_TRUE(create(1).Save(ctx_));
  auto dup = create(1).Save(ctx_);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsConstraintError(dup.error())) << dup.error().Message();
  // The edge is set, so the check for a missing edge passes; the error comes from the constraint,
  // as no mailbox has this new id.
  auto gone = client_->Message()
                  .Create()
                  .SetMailboxID(Uuid::NewV4())
                  .SetUID(2)
                  .SetMessageID("<m>")
                  .SetStorageLocation("b")
                  .Save(ctx_);
  EXPECT_TRUE(IsConstraintError(gone.error())) << "a mailbox that does not exist";
}

// Follows one message through the flag and mailbox changes of a mail store. Exec of a one-row
// update or delete returns an error value, so an expected false means success there, while the
// result of Save is true on success.
TEST_F(MessageTest, FlagLinksFollowStoreCopyMoveAndDelete) {
  auto seen = flag("\\Seen"), flagged = flag("\\Flagged"), kw = flag("$Label1");
  // Mixes links by id, one of them repeated, with a link by record in the same builder.
  auto m = *create(1).AddFlagIDs({seen->ID, seen->ID}).AddFlags({flagged}).Save(ctx_);
  // Queries the links anew on each call, so it does not depend on what msg had loaded. The names
  // are sorted because the query sets no order; '$' sorts before the backslash.
  auto names = [&](const std::shared_ptr<Message>& msg) {
    std::vector<std::string> out;
    auto flags = msg->QueryFlags().All(ctx_);
    EXPECT_TRUE(flags) << flags.error().Message();
    for (const auto& f : *flags) out.push_back(f->Name);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(m), (std::vector<std::string>{"\\Flagged", "\\Seen"}))
      << "a repeated id links once";

  // STORE: replace the flags and move the modseq in one write.
  ASSERT_FALSE(client_->Message()
                   .UpdateOneID(m->ID)
                   .ClearFlags()
                   .AddFlagIDs({kw->ID, seen->ID})
                   .SetModseq(5)
                   .Exec(ctx_));
  EXPECT_EQ(names(m), (std::vector<std::string>{"$Label1", "\\Seen"}));
  // Adding a link that exists, removing one that does not.
  ASSERT_FALSE(m->Update().AddFlagIDs({seen->ID}).RemoveFlagIDs({flagged->ID}).Exec(ctx_));
  EXPECT_EQ(names(m), (std::vector<std::string>{"$Label1", "\\Seen"}));
  auto one =
      client_->Message().Query().Where(message::HasFlagsWith(flag::NameEQ("$Label1"))).All(ctx_);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);

  // MOVE: another mailbox, a new uid.
  auto other = mailbox(user("b@example.org"), "Archive");
  auto moved = client_->Message().UpdateOne(m).SetMailboxID(other->ID).SetUID(40).Save(ctx_);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ((*moved->get()).UID, 40);
  // The traversal starts from m's id, so it finds the new mailbox although m was read before the
  // move.
  EXPECT_EQ((*m->QueryMailbox().Only(ctx_))->ID, other->ID);
  // A required edge may be replaced, as the move did, but not cleared with nothing in its place.
  auto cleared = client_->Message().UpdateOneID(m->ID).ClearMailbox().Save(ctx_);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().Message(), "ent: clearing a required unique edge \"Message.mailbox\"");
  // Updating an id that has no row is reported as not found and does not pass as a change of zero
  // rows.
  EXPECT_TRUE(IsNotFound(client_->Message().UpdateOneID(Uuid::NewV4()).SetModseq(1).Exec(ctx_)));

  // Deletes take the links with them.
  auto second = *create(2).AddFlagIDs({seen->ID}).Save(ctx_);
  EXPECT_FALSE(client_->Message().DeleteOneID(second->ID).Exec(ctx_));
  EXPECT_TRUE(IsNotFound(client_->Message().DeleteOneID(second->ID).Exec(ctx_)));
  // The many-row delete returns the number of rows removed. The moved message is the only one in
  // Archive, hence 1.
  EXPECT_EQ(*client_->Message()
                 .Delete()
                 .Where(message::HasMailboxWith(mailbox::IDEQ(other->ID)))
                 .Exec(ctx_),
            1);
  // Both messages are gone now, and no step removed their links explicitly.
  EXPECT_EQ(count("SELECT count(*) FROM message_flags"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM flags"), 3) << "flags outlive their messages";
}

TEST_F(MessageTest, EagerLoadOfFlagsForManyMessagesIsOneStatement) {
  // More rows than the 65535 parameters one PostgreSQL statement can bind, so neither the insert
  // nor the flag load could pass with a parameter for each message.
  constexpr int kMessages = 70000;
  auto seen = flag("\\Seen"), answered = flag("\\Answered");
  // The elements stay 0 and only their number counts: the callback's i is the index, so the uids
  // run from 1 to 70000.
  std::vector<int> uids(kMessages);
  auto bulk = client_->Message().MapCreateBulk(uids, [&](MessageCreate& c, int i) {
    c.SetMailboxID(box_->ID)
        .SetUID(i + 1)
        .SetMessageID("<" + std::to_string(i) + "@x>")
        .SetStorageLocation("blob")
        .SetSize(10);
  });
  // Drops the statements logged while the flags were made, so that the count covers the bulk save
  // alone.
  statements_->clear();
  auto made = bulk.Save(ctx_);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(statements_->size(), 1u);
  // The links are written through db_, which is not logged. Every message gets the first flag and
  // those with an even uid get the second as well.
  db_->Exec("INSERT INTO message_flags (message_id, flag_id) SELECT id, '" + seen->ID.String() +
            "' FROM messages");
  db_->Exec("INSERT INTO message_flags (message_id, flag_id) SELECT id, '" + answered->ID.String() +
            "' FROM messages WHERE uid % 2 = 0");
  statements_->clear();
  auto all = client_->Message()
                 .Query()
                 .Where(message::HasMailboxWith(mailbox::IDEQ(box_->ID)))
                 .Order(message::ByUID())
                 .WithFlags()
                 .All(ctx_);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(statements_->size(), 2u) << "the messages, then all their flags";
  ASSERT_EQ(all->size(), static_cast<size_t>(kMessages));
  // In uid order, element 0 is uid 1 with one flag and element 1 is uid 2 with two.
  EXPECT_EQ((*all)[0]->Edges.Flags.values.size(), 1u);
  EXPECT_EQ((*(*all)[1]->FlagsOrErr()).size(), 2u);
  EXPECT_EQ((*all)[kMessages - 1]->UID, kMessages);
  EXPECT_EQ(*client_->Message().Query().Aggregate(Sum("size")).Int(ctx_), 10 * kMessages);
}

// The five messages have uids 1 to 5, sizes 100 to 500 and a modseq equal to the uid, so the
// expected lists and sums can be worked out by hand.
TEST_F(MessageTest, SelectionsSumsAndUidRanges) {
  for (int uid = 1; uid <= 5; ++uid) {
    ASSERT_TRUE(create(uid).SetSize(uid * 100).SetModseq(uid).Save(ctx_));
  }
  struct Case {
    std::string name;
    Predicate p;
    std::vector<int64_t> uids;
  };
  // In the last case 9 matches no row and simply adds nothing to the result.
  std::vector<Case> cases = {
      {"uid at or above", message::UIDGTE(4), {4, 5}},
      {"uid below", message::UIDLT(3), {1, 2}},
      {"modseq above", message::ModseqGT(3), {4, 5}},
      {"storage key", message::StorageLocationEQ("blob/2"), {2}},
      {"uid in", message::UIDIn({1, 5, 9}), {1, 5}},
  };
  for (const auto& c : cases) {
    // The order is fixed so that the uids can be compared with the expected list element by
    // element.
    auto uids =
        client_->Message().Query().Where(c.p).Order(Asc({"uid"})).Select({"uid"}).Ints(ctx_);
    ASSERT_TRUE(uids) << c.name << ": " << uids.error().Message();
    EXPECT_EQ(*uids, c.uids) << c.name;
  }
  // 200 + 300 + 400 + 500 = 1400.
  EXPECT_EQ(*client_->Message().Query().Where(message::UIDGTE(2)).Aggregate(Sum("size")).Int(ctx_),
            1400);
  // SQL gives NULL for a sum over no rows, which has to be read as 0 here.
  EXPECT_EQ(*client_->Message().Query().Where(message::UIDGTE(9)).Aggregate(Sum("size")).Int(ctx_),
            0)
      << "a sum over no rows reads 0";
  EXPECT_EQ(*client_->Message()
                 .Query()
                 .Where(message::HasMailboxWith(mailbox::IDEQ(box_->ID)))
                 .Count(ctx_),
            5);
  EXPECT_TRUE(*client_->Message().Query().Where(message::UIDEQ(3)).Exist(ctx_));
  // The argument true reverses the order, so the highest uid comes first.
  EXPECT_EQ((*client_->Message().Query().Order(message::ByUID(true)).First(ctx_))->UID, 5);
  EXPECT_TRUE(IsNotFound(client_->Message().Query().Where(message::UIDEQ(9)).First(ctx_).error()));
  std::vector<Row> groups;
  ASSERT_FALSE(client_->Message()
                   .Query()
                   .GroupBy({"search_language"})
                   .Aggregate(Sum("size"), CountAgg())
                   .Scan(ctx_, groups));
  ASSERT_EQ(groups.size(), 1u);
  // The columns are the group key, the sum and the count. All five messages share the default
  // language, so the single group sums to 1500.
  EXPECT_EQ(std::get<int64_t>(groups[0].Values()[1]), 1500);

  // With the log emptied, the check below shows that unknown columns are refused before a
  // statement is sent.
  statements_->clear();
  EXPECT_FALSE(client_->Message().Query().Aggregate(Sum("sizes")).Int(ctx_));
  EXPECT_FALSE(client_->Message().Query().Select({"mailbox_id"}).Strings(ctx_))
      << "not a message column";
  // front() is evaluated only when the expectation fails, that is when the log has an entry, so
  // the empty list is not read.
  EXPECT_TRUE(statements_->empty()) << statements_->front();
  EXPECT_TRUE(message::ValidColumn("mailbox_messages"));
  EXPECT_FALSE(message::ValidColumn("mailbox_id"));
}

TEST_F(MessageTest, EdgeLoadsAndTraversalsOfFlagsPartsAndMailbox) {
  // Neither message has a flag or part yet. The first query must still mark both edges as loaded,
  // so that they read as empty and not as an error.
  auto a = *create(1).Save(ctx_), b = *create(2).Save(ctx_);
  statements_->clear();
  auto bare = client_->Message().Query().Order(message::ByUID()).WithFlags().WithParts().All(ctx_);
  ASSERT_TRUE(bare) << bare.error().Message();
  // One statement for the messages and one for each of the two edges.
  EXPECT_EQ(statements_->size(), 3u);
  for (const auto& m : *bare) {
    EXPECT_TRUE(m->FlagsOrErr()->empty());
    EXPECT_TRUE(m->PartsOrErr()->empty());
  }

  auto seen = flag("\\Seen");
  auto n =
      client_->Message().Update().Where(message::UIDIn({1, 2})).AddFlagIDs({seen->ID}).Save(ctx_);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(count("SELECT count(*) FROM message_flags"), 2)
      << "one flag linked to every row updated";
  // This builder is used through its generic setters, which take column and edge names as text.
  auto part = client_->MessagePart()
                  .Create()
                  .Set("part_id", std::string("1"))
                  .Set("content_type", std::string("text"))
                  .SetEdge("message", b->ID)
                  .Save(ctx_);
  ASSERT_TRUE(part) << part.error().Message();
  auto loaded = *client_->Message()
                     .Query()
                     .Order(message::ByUID())
                     .WithFlags()
                     .WithParts()
                     .WithMailbox()
                     .All(ctx_);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0]->Edges.Flags.values.size(), 1u);
  EXPECT_EQ(loaded[1]->Edges.Flags.values.size(), 1u);
  EXPECT_TRUE(loaded[0]->Edges.Parts.values.empty());
  ASSERT_EQ(loaded[1]->Edges.Parts.values.size(), 1u);
  EXPECT_EQ(loaded[1]->Edges.Parts.values[0]->ID, (*part)->ID);
  EXPECT_EQ(loaded[0]->Edges.Mailbox.value->ID, box_->ID);

  // The same query starts three traversals. Each returns distinct neighbours: two messages share
  // one mailbox and one flag, and a single part hangs on the second message.
  auto q = client_->Message().Query().Where(message::HasMailboxWith(mailbox::IDEQ(box_->ID)));
  EXPECT_EQ(q.QueryMailbox().All(ctx_)->size(), 1u) << "one mailbox for its many messages";
  EXPECT_EQ(q.QueryFlags().All(ctx_)->size(), 1u);
  EXPECT_EQ(q.QueryParts().All(ctx_)->size(), 1u);
  // Starting from no message gives an empty list and no error.
  EXPECT_TRUE(client_->Message().Query().Where(message::UIDEQ(9)).QueryParts().All(ctx_)->empty());
  EXPECT_EQ(b->QueryParts().All(ctx_)->size(), 1u);
}

// Works on the change set in memory, with no client or database, and pins down how pending changes
// to one field or edge combine.
TEST(MessageMutationTest, IncrementsAppendsClearsAndLinks) {
  MessageMutation m(Config{}, OpUpdateOne, Message::Info());
  m.SetUID(7);
  // An increment after a set is kept beside it: the value stays 7 and is not raised to 9.
  m.AddUID(2);
  EXPECT_EQ(m.UID(), 7);
  EXPECT_EQ(m.AddedUID(), 2);
  // Increments add up, 2 + 3 = 5, and the later SetSize drops the pending sum.
  m.AddSize(2);
  m.AddSize(3);
  EXPECT_EQ(m.AddedSize(), 5);
  m.SetSize(10);
  EXPECT_FALSE(m.AddedSize());
  m.AddModseq(0);
  EXPECT_EQ(m.AddedModseq(), 0) << "an increment of 0 is pending";
  // Appending an empty list records nothing, unlike the increment of 0 above.
  m.AppendToAddresses({});
  EXPECT_FALSE(m.AppendedToAddresses());
  m.AppendReferences({"a"});
  m.AppendReferences({"b"});
  EXPECT_EQ(m.AppendedReferences(), (std::vector<std::string>{"a", "b"}));
  // Setting the list discards the appends that were pending.
  m.SetReferences({"x"});
  EXPECT_FALSE(m.AppendedReferences());
  // Setting after a clear keeps the cleared mark beside the new value. The thread id below takes
  // the opposite order, and there the clear removes the value.
  m.ClearSubject();
  m.SetSubject("s");
  EXPECT_EQ(m.Subject(), "s");
  EXPECT_TRUE(m.SubjectCleared());
  m.SetThreadID(Uuid::NewV4());
  m.ClearThreadID();
  EXPECT_FALSE(m.ThreadID());
  EXPECT_TRUE(m.ThreadIDCleared());
  EXPECT_EQ(m.ClearedFields(), (std::vector<std::string>{"subject", "thread_id"}));
  // An explicit false must be recorded; a field that was not set would read as nullopt, which does
  // not equal false.
  m.SetHasAttachments(false);
  EXPECT_EQ(m.HasAttachments(), false);

  Uuid a = Uuid::NewV4(), b = Uuid::NewV4(), box = Uuid::NewV4();
  m.RemoveFlagIDs({a});
  m.AddFlagIDs({a});
  EXPECT_EQ(m.FlagsIDs(), std::vector<Uuid>{a});
  m.ClearFlags();
  m.AddFlagIDs({b});
  EXPECT_TRUE(m.FlagsCleared());
  m.SetMailboxID(box);
  // Unlike a field, an edge keeps its pending id when it is cleared afterwards.
  m.ClearMailbox();
  EXPECT_EQ(m.MailboxID(), box);
  EXPECT_TRUE(m.MailboxCleared());
  // An old value is read from the stored row, and this change set has no id to find it by.
  EXPECT_EQ(m.OldSubject(Context::Background()).error().Message(),
            "OldSubject requires an ID field in the mutation");
  // The type must match exactly: uid takes an IntValue and refuses even an int64_t that holds a
  // fitting number.
  EXPECT_EQ(m.SetField("uid", Value(true)).Message(), "unexpected type bool for field uid");
  EXPECT_EQ(m.SetField("uid", Value(int64_t{4})).Message(), "unexpected type int64 for field uid");
  EXPECT_EQ(m.UID(), 7) << "a refused value changes nothing";
  EXPECT_EQ(m.SetField("size", Value(IntValue{4})).Message(), "unexpected type int for field size");
  EXPECT_FALSE(m.SetField("uid", Value(IntValue{4})));
  EXPECT_EQ(m.UID(), 4);
  // Increments by field name go through the same type check.
  EXPECT_EQ(m.AddField("attachment_count", Value(int64_t{1})).Message(),
            "unexpected type int64 for field attachment_count");
}

}  // namespace
}  // namespace tavro::ent
