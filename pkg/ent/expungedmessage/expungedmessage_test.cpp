// Tests of the ExpungedMessage record type against a real PostgreSQL.
#include "pkg/ent/expungedmessage/expungedmessage.h"

#include <gtest/gtest.h>

#include "pkg/ent/mailbox/test_fixture.h"

namespace tavro::ent {
namespace {

// Gives each test a user with one mailbox, box_, for its records to belong to.
class ExpungedMessageTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    box_ = mailbox(user("a@example.org"), "INBOX");
  }
  std::shared_ptr<Mailbox> box_;
};

// The String() form shows five columns, so 20000 records hold 100000 values. PostgreSQL binds at
// most 65535 parameters to a statement, so the one statement expected here cannot carry each value
// as a parameter of its own.
TEST_F(ExpungedMessageTest, BulkInsertOfManyRecordsIsOneStatement) {
  constexpr int kRecords = 20000;
  std::vector<ExpungedMessageCreate> builders;
  builders.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    // Integer division gives every hundred uids one modseq: uids 1 to 100 get 0, and uids 19901 to
    // 20000 get 199.
    builders.push_back(
        client_->ExpungedMessage().Create().SetMailboxID(box_->ID).SetUID(i + 1).SetModseq(i /
                                                                                           100));
  }
  // Drops the statements logged during set-up, so the size below counts those of the save alone.
  statements_->clear();
  auto saved = client_->ExpungedMessage().CreateBulk(std::move(builders)).Save(ctx_);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(statements_->size(), 1u);
  ASSERT_EQ(saved->size(), static_cast<size_t>(kRecords));
  EXPECT_EQ((*saved)[kRecords - 1]->UID, kRecords) << "records in builder order";
  EXPECT_EQ(count("SELECT count(*) FROM expunged_messages"), kRecords);

  // The changes since a modseq, in uid order.
  auto since = client_->ExpungedMessage()
                   .Query()
                   .Where(expungedmessage::MailboxIDEQ(box_->ID), expungedmessage::ModseqGT(198))
                   .Order(expungedmessage::ByUID())
                   .Select({"uid"})
                   .Ints(ctx_);
  ASSERT_TRUE(since) << since.error().Message();
  // Modseq above 198 leaves just 199, which i has from 19900 to 19999; with uid i + 1 that is 100
  // rows starting at 19901.
  ASSERT_EQ(since->size(), 100u);
  EXPECT_EQ(since->front(), 19901);
  auto rec =
      client_->ExpungedMessage().Query().Where(expungedmessage::UIDEQ(5)).WithMailbox().Only(ctx_);
  ASSERT_TRUE(rec) << rec.error().Message();
  // Reads the mailbox that WithMailbox loaded with the record, while QueryMailbox below goes back
  // to the database for it.
  EXPECT_EQ((*(*rec)->MailboxOrErr())->Name, "INBOX");
  EXPECT_EQ(*box_->QueryExpungedMessages().Count(ctx_), kRecords);
  EXPECT_EQ((*(*rec)->QueryMailbox().Only(ctx_))->ID, box_->ID);

  auto n =
      client_->ExpungedMessage().Delete().Where(expungedmessage::MailboxIDEQ(box_->ID)).Exec(ctx_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kRecords);
}

TEST_F(ExpungedMessageTest, BatchIsStoredWholeOrNotAtAll) {
  auto make = [&](int64_t uid) {
    return client_->ExpungedMessage().Create().SetMailboxID(box_->ID).SetUID(uid);
  };
  struct Case {
    std::string name;
    std::vector<ExpungedMessageCreate> builders;
    // validation marks a batch refused by the layer's own checks, constraint one refused by the
    // database; each case expects exactly one of them.
    bool validation, constraint;
  };
  std::vector<Case> cases;
  cases.push_back({"uid 0 in the middle", {make(1), make(0), make(2)}, true, false});
  cases.push_back(
      {"no mailbox", {make(1), client_->ExpungedMessage().Create().SetUID(3)}, true, false});
  // Each record is valid alone, so the repeat shows up only when the database checks uniqueness.
  cases.push_back({"repeated uid", {make(1), make(1)}, false, true});
  // The mailbox id is well formed but names no row, so the foreign key refuses it.
  cases.push_back(
      {"unknown mailbox",
       {make(1), client_->ExpungedMessage().Create().SetMailboxID(Uuid::NewV4()).SetUID(2)},
       false,
       true});
  for (auto& c : cases) {
    auto r = client_->ExpungedMessage().CreateBulk(std::move(c.builders)).Save(ctx_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(IsValidationError(r.error()), c.validation) << c.name << ": " << r.error().Message();
    EXPECT_EQ(IsConstraintError(r.error()), c.constraint) << c.name << ": " << r.error().Message();
    // Each batch starts with a good uid 1. Were it left behind, this count would fail and the next
    // case would collide with it.
    EXPECT_EQ(count("SELECT count(*) FROM expunged_messages"), 0) << c.name;
  }
  // Uid 1 is still free after four failed batches; the second save of it is the one refused.
  ASSERT_TRUE(make(1).Save(ctx_));
  auto again = make(1).Save(ctx_);
  EXPECT_TRUE(IsConstraintError(again.error())) << "one record per uid of a mailbox";
  // An empty batch succeeds with an empty list.
  EXPECT_TRUE(client_->ExpungedMessage().CreateBulk({}).Save(ctx_)->empty());
}

TEST_F(ExpungedMessageTest, UpdatesAndDeletes) {
  auto rec =
      *client_->ExpungedMessage().Create().SetMailboxID(box_->ID).SetUID(3).SetModseq(4).Save(ctx_);
  EXPECT_EQ(rec->ID.Version(), 4);
  // The increment applies to the stored value: 4 + 2 = 6.
  auto upd = client_->ExpungedMessage().UpdateOne(rec).AddModseq(2).Save(ctx_);
  ASSERT_TRUE(upd) << upd.error().Message();
  EXPECT_EQ((*upd)->Modseq, 6);
  EXPECT_EQ((*upd)->ExpungedAt, rec->ExpungedAt) << "immutable";
  auto bad = rec->Update().SetUID(0).Save(ctx_);
  EXPECT_EQ(bad.error().Message(),
            "ent: validator failed for field \"ExpungedMessage.uid\": value out of range");
  // The refused update above left the row at modseq 6, so it is the one row below 10.
  EXPECT_EQ(*client_->ExpungedMessage()
                 .Update()
                 .Where(expungedmessage::ModseqLT(10))
                 .SetModseq(1)
                 .Save(ctx_),
            1);
  EXPECT_TRUE(IsNotFound(client_->ExpungedMessage().DeleteOneID(Uuid::NewV4()).Exec(ctx_)));
  // An empty Error converts to false, so EXPECT_FALSE here means that the delete succeeded.
  EXPECT_FALSE(client_->ExpungedMessage().DeleteOne(rec).Exec(ctx_));
  EXPECT_TRUE(expungedmessage::ValidColumn("mailbox_id"));
  EXPECT_FALSE(expungedmessage::ValidColumn("mailbox_messages"));
  // rec still prints modseq=4 although its row went to 6, then to 1, and was deleted: updates
  // return a new record and leave the one in hand as it was.
  EXPECT_TRUE(rec->String().starts_with("ExpungedMessage(id=" + rec->ID.String() + ", mailbox_id=" +
                                        box_->ID.String() + ", uid=3, modseq=4, expunged_at="))
      << rec->String();

  // The mailbox edge's clear mark and the NULL mark of its link field.
  ExpungedMessageMutation m(client_->config(), OpUpdate, ExpungedMessage::Info());
  // This change set is filled by hand and not saved. Clearing the edge also marks its link field,
  // which FieldCleared reports but ClearedFields leaves out.
  EXPECT_FALSE(m.ClearEdge("mailbox"));
  EXPECT_EQ(m.ClearedEdges(), std::vector<std::string>{"mailbox"});
  EXPECT_TRUE(m.FieldCleared("mailbox_id"));
  EXPECT_TRUE(m.ClearedFields().empty()) << "mailbox_id is not a nullable field";
  EXPECT_TRUE(m.MailboxCleared());
  m.SetMailboxID(box_->ID);
  m.ResetMailbox();
  EXPECT_FALSE(m.MailboxCleared());
  EXPECT_FALSE(m.MailboxID().has_value());
  EXPECT_TRUE(m.FieldCleared("mailbox_id")) << "the field mark stays";
  EXPECT_EQ(m.ClearField("uid").Message(), "unknown ExpungedMessage nullable field uid");
  EXPECT_EQ(m.ClearEdge("parts").Message(), "unknown ExpungedMessage unique edge parts");
  // Values must have the exact type of the field: int64 for modseq, IntValue for uid. Neither is
  // converted to the other, as the next check shows.
  EXPECT_EQ(m.AddField("modseq", Value(std::string("1"))).Message(),
            "unexpected type string for field modseq");
  EXPECT_EQ(m.AddField("uid", Value(int64_t{2})).Message(), "unexpected type int64 for field uid");
  EXPECT_FALSE(m.AddField("uid", Value(IntValue{2})));
  EXPECT_FALSE(m.AddField("uid", Value(IntValue{3})));
  // Increments add up: 2 + 3 = 5.
  EXPECT_EQ(m.AddedUID(), 5);
  EXPECT_EQ(m.SetField("uid", Value(int64_t{7})).Message(), "unexpected type int64 for field uid");
  EXPECT_EQ(m.AddedUID(), 5) << "a refused value changes nothing";
  EXPECT_FALSE(m.SetField("uid", Value(IntValue{7})));
  EXPECT_FALSE(m.AddedUID().has_value()) << "a set drops the pending increment";
  EXPECT_EQ(*m.Field("uid"), Value(IntValue{7}));
  EXPECT_FALSE(m.SetField("modseq", Value(int64_t{8})));
  EXPECT_EQ(*m.Field("modseq"), Value(int64_t{8}));
}

}  // namespace
}  // namespace tavro::ent
