// Tests of message-part records: JSON header maps (absent, empty, set), kind checks of
// the access by field name, increments and clears, create checks and the text form.
#include "pkg/ent/messagepart/messagepart.h"

#include <gtest/gtest.h>

#include "pkg/ent/flag/store_fixture.h"
#include "pkg/ent/message/message.h"

namespace tavro::ent {
namespace {

using messagepart::Headers;

// Fixture that stores one message before each test, because a part without a message fails the
// create checks.
class MessagePartTest : public storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    msg_ = message(1);
  }
  MessagePartClient parts() { return client_->MessagePart(); }
  // Returns an unsaved builder with the required values filled in. A later setter on the chain
  // replaces a value given here, which is how tests move a part to another message.
  MessagePartCreate part(const std::string& id) {
    return parts().Create().SetPartID(id).SetContentType("text").SetMessageID(msg_);
  }
  // Reads the column with SQL because the record shows NULL and {} alike, as an empty map. The
  // coalesce turns NULL into a text that can be compared.
  std::string headersOf(const std::shared_ptr<MessagePart>& p) {
    return db_->QueryValue(
        "SELECT coalesce(headers::text, 'NULL') FROM message_parts WHERE id = '" + p->ID.String() +
        "'");
  }
  Uuid msg_;
};

TEST_F(MessagePartTest, AbsentHeadersAreNullAndEmptyOnesAreKept) {
  auto absent = part("1").SaveX(ctx_);
  auto empty = part("2").SetHeaders(Headers{}).SaveX(ctx_);
  auto set = part("3").SetHeaders(Headers{{"Content-Type", {"text/plain", "x"}}}).SaveX(ctx_);
  EXPECT_EQ(headersOf(absent), "NULL");
  EXPECT_EQ(headersOf(empty), "{}");
  EXPECT_EQ(headersOf(set), "{\"Content-Type\": [\"text/plain\", \"x\"]}");
  // One row matches: {} is a stored JSON value, so the part with an empty map is not nil.
  EXPECT_EQ(*parts().Query().Where(messagepart::HeadersIsNil()).Count(ctx_), 1);
  auto back = parts().Get(ctx_, set->ID);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->Headers.at("Content-Type"), (std::vector<std::string>{"text/plain", "x"}));
  EXPECT_TRUE((*parts().Get(ctx_, absent->ID))->Headers.empty());

  // Bulk creates keep the same distinction.
  std::vector<int> n(3);
  // The callback runs per index of n and only index 1 sets a map, so rows 0 and 2 must store NULL
  // and row 1 {}.
  auto bulk = parts().MapCreateBulk(n, [&](MessagePartCreate& b, int i) {
    b.SetPartID("b" + std::to_string(i)).SetContentType("image").SetMessageID(msg_);
    if (i == 1) b.SetHeaders(Headers{});
  });
  auto rows = bulk.Save(ctx_);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(headersOf((*rows)[0]), "NULL");
  EXPECT_EQ(headersOf((*rows)[1]), "{}");

  auto cleared = parts().UpdateOne(set).ClearHeaders().SaveX(ctx_);
  // The lookup goes by id, so the older record still leads to the row as the update left it.
  EXPECT_EQ(headersOf(set), "NULL");
  EXPECT_TRUE(cleared->Headers.empty());
  EXPECT_EQ(headersOf((*rows)[2]), "NULL");
  // The four NULL rows are the absent one, the one just cleared, and bulk rows 0 and 2. The two
  // rows with {} stay out of the count.
  EXPECT_EQ(*parts().Query().Where(messagepart::HeadersIsNil()).Count(ctx_), 4);
}

// Sets fields by name with values of right and wrong kinds, then checks which names allow
// increments and clears. Nothing is saved; the change sets are inspected in memory.
TEST_F(MessagePartTest, AccessByNameChecksKinds) {
  struct Case {
    std::string column;
    Value v;
    std::string err;  // empty: accepted
  };
  // Kinds must match exactly, without conversion between integer widths: size takes int64_t and
  // refuses IntValue, while lines does the reverse. The link column message_parts is not reachable
  // as a field.
  std::vector<Case> cases = {
      {"part_id", Value(std::string("1.1")), ""},
      {"part_id", Value(int64_t{1}), "unexpected type int64 for field part_id"},
      {"size", Value(int64_t{10}), ""},
      {"size", Value(std::string("10")), "unexpected type string for field size"},
      {"size", Value(1.5), "unexpected type float64 for field size"},
      {"size", Value(IntValue{10}), "unexpected type int for field size"},
      {"lines", Value(IntValue{3}), ""},
      {"lines", Value(int64_t{3}), "unexpected type int64 for field lines"},
      {"lines", Value(true), "unexpected type bool for field lines"},
      {"headers", ToValue(Headers{{"X", {"y"}}}), ""},
      {"headers", Value(std::string("{}")), "unexpected type string for field headers"},
      {"created_at", Value(Now()), ""},
      {"created_at", Value(std::string("2024-01-01")),
       "unexpected type string for field created_at"},
      {"message_parts", Value(Uuid::NewV4()), "unknown MessagePart field message_parts"},
      {"id", Value(Uuid::NewV4()), ""},
  };
  for (const auto& c : cases) {
    // A new change set per case keeps a value accepted earlier for the same column from hiding a
    // refusal.
    MessagePartMutation one(client_->config(), OpUpdate, MessagePart::Info());
    Error e = one.SetField(c.column, c.v);
    EXPECT_EQ(e ? e.Message() : "", c.err) << c.column;
    EXPECT_EQ(one.Field(c.column).has_value(), c.err.empty())
        << c.column << ": a refused value changes nothing";
    if (c.err.empty()) {
      EXPECT_EQ(*one.Field(c.column), c.v) << c.column << ": read back in its kind";
    }
  }
  MessagePartMutation m(client_->config(), OpUpdate, MessagePart::Info());
  EXPECT_EQ(m.AddField("part_id", 1).Message(), "unknown MessagePart numeric field part_id");
  EXPECT_EQ(m.ClearField("size").Message(), "unknown MessagePart nullable field size");
  EXPECT_EQ(m.ClearField("part_id").Message(), "unknown MessagePart nullable field part_id");
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the call
  // was accepted.
  EXPECT_FALSE(m.ClearField("lines"));
  EXPECT_FALSE(m.AddField("size", 2));
  EXPECT_FALSE(m.AddField("lines", 2));
  // A plain integer literal suits both numeric fields, but a typed Value must have the field's own
  // kind.
  EXPECT_EQ(m.AddField("lines", Value(int64_t{1})).Message(),
            "unexpected type int64 for field lines");
  EXPECT_EQ(m.AddField("size", Value(IntValue{1})).Message(), "unexpected type int for field size");
  EXPECT_FALSE(m.AddField("lines", Value(IntValue{1})));
  // The accepted increments 2 and 1 add up to 3; the refused int64 one left the sum alone.
  EXPECT_EQ(m.AddedField("lines"), 3);
  // The increments did not remove the clear mark set on lines before them, so that field appears
  // in both lists.
  EXPECT_EQ(m.AddedFields(), (std::vector<std::string>{"size", "lines"}));
  EXPECT_EQ(m.ClearedFields(), (std::vector<std::string>{"lines"}));
}

TEST_F(MessagePartTest, IncrementsClearsAndChecks) {
  auto p = part("1").SetSize(100).SetLines(10).SetCharset("utf-8").SaveX(ctx_);
  // Increments add up in the change set before the save: 3 + 4 gives 7, so size goes from 100 to
  // 107. A negative one subtracts, taking lines from 10 to 9.
  auto u = parts().UpdateOne(p).AddSize(3).AddSize(4).AddLines(-1).ClearCharset();
  EXPECT_EQ(u.Mutation()->AddedSize(), std::optional<int64_t>(7));
  auto saved = u.SaveX(ctx_);
  EXPECT_EQ(saved->Size, 107);
  EXPECT_EQ(saved->Lines, 9);
  EXPECT_EQ(saved->Charset, "") << "NULL reads as the empty text";
  EXPECT_EQ(count("SELECT count(*) FROM message_parts WHERE charset IS NULL"), 1);
  // The set comes after the increment, so the result is 1, neither 107 + 5 nor 1 + 5.
  auto reset = parts().UpdateOne(saved).AddSize(5).SetSize(1).SaveX(ctx_);
  EXPECT_EQ(reset->Size, 1) << "a set drops the pending increment";

  struct Case {
    std::function<void(MessagePartCreate&)> set;
    std::string name, text;
  };
  // Each case has one thing missing or wrong, so the reported name can come from that check alone.
  // A missing message is reported under the edge name, not the column name.
  std::vector<Case> cases = {
      {[&](auto& c) { c.SetContentType("text").SetMessageID(msg_); }, "part_id",
       "ent: missing required field \"MessagePart.part_id\""},
      {[&](auto& c) { c.SetPartID("1").SetContentType("").SetMessageID(msg_); }, "content_type",
       "ent: validator failed for field \"MessagePart.content_type\": value is less than the "
       "required length"},
      {[](auto& c) { c.SetPartID("1").SetContentType("text"); }, "message",
       "ent: missing required edge \"MessagePart.message\""},
  };
  for (const auto& c : cases) {
    auto b = parts().Create();
    c.set(b);
    auto r = b.Save(ctx_);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_EQ(r.error().As<ValidationError>()->Name(), c.name);
  }
  // The id is well formed but belongs to no message, so the create checks pass and the failure
  // comes back as a constraint error.
  auto dangling = part("9").SetMessageID(Uuid::NewV4()).Save(ctx_);
  EXPECT_TRUE(IsConstraintError(dangling.error()));
  // Just the first part is counted, which also shows that none of the failed creates left a row.
  EXPECT_EQ(parts().Query().Where(messagepart::MessageIDEQ(msg_)).CountX(ctx_), 1);
  // WithFKs asks for the hidden link column, so message_parts can be compared with the message id.
  EXPECT_EQ(parts().Query().WithFKs().OnlyX(ctx_)->message_parts, msg_);
  EXPECT_EQ(parts().DeleteOneID(Uuid::NewV4()).Exec(ctx_).Message(), "ent: message_part not found");
}

TEST_F(MessagePartTest, MessageEdgeLoadsAndTraversals) {
  Uuid other = message(2);
  part("1").ExecX(ctx_);
  part("2").ExecX(ctx_);
  part("1").SetMessageID(other).ExecX(ctx_);
  // Drops the statements of the setup so that the count below covers the query and its eager load
  // alone.
  statements_->clear();
  auto rows = parts().Query().Order(Asc({"part_id"})).WithMessage().All(ctx_);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(statements_->size(), 2u) << "parts, then one statement for their messages";
  // Keeps the first record address seen for each message id; emplace leaves it in place when the
  // id comes again, so a second copy of the same message would fail the comparison.
  std::map<Uuid, const Message*> seen;
  for (const auto& p : *rows) {
    auto m = p->MessageOrErr();
    ASSERT_TRUE(m);
    auto [it, fresh] = seen.emplace((*m)->ID, m->get());
    EXPECT_EQ(it->second, m->get()) << "parts of one message share its record";
  }
  EXPECT_EQ(seen.size(), 2u);
  // Without WithMessage the accessor reports that the edge is not loaded instead of returning a
  // message.
  EXPECT_TRUE(IsNotLoaded(parts().Query().FirstX(ctx_)->MessageOrErr().error()));
  // The eager load fills message_parts too, so this query needs no WithFKs.
  EXPECT_EQ((*rows)[0]->QueryMessage().OnlyX(ctx_)->ID, (*rows)[0]->message_parts);
  // Part id 1 exists once under each of the two messages, so the traversal reaches both.
  EXPECT_EQ(parts().Query().Where(messagepart::PartIDEQ("1")).QueryMessage().CountX(ctx_), 2);
  EXPECT_EQ(*parts().Query().Where(messagepart::HasMessageWith({IDEQ(other)})).Count(ctx_), 1);

  // The by-name edge calls accept message, the edge of this type, and refuse parts with an error
  // that names it.
  MessagePartMutation m(client_->config(), OpUpdate, MessagePart::Info());
  EXPECT_FALSE(m.ClearEdge("message"));
  EXPECT_TRUE(m.EdgeCleared("message"));
  EXPECT_EQ(m.ClearEdge("parts").Message(), "unknown MessagePart unique edge parts");
  EXPECT_EQ(m.ResetEdge("parts").Message(), "unknown MessagePart edge parts");
}

TEST_F(MessagePartTest, TextForm) {
  // A fixed creation time makes the whole text predictable. The single-digit day is padded with a
  // space, hence the two blanks before the 5.
  SysTime t = *ParseRFC3339("2024-03-05T09:07:03Z");
  auto p = part("1.2")
               .SetContentSubtype("plain")
               .SetSize(42)
               .SetHeaders(Headers{{"A", {"b"}}})
               .SetCreatedAt(t)
               .SaveX(ctx_);
  // Unset text fields still print their name with nothing after it and unset lines prints 0, so
  // every field keeps its place.
  EXPECT_EQ(p->String(), "MessagePart(id=" + p->ID.String() +
                             ", part_id=1.2, content_type=text, content_subtype=plain, charset=, "
                             "encoding=, size=42, lines=0, filename=, content_id=, "
                             "content_disposition=, headers=map[A:[b]], storage_location=, "
                             "created_at=Tue Mar  5 09:07:03 2024)");
}

}  // namespace
}  // namespace tavro::ent
