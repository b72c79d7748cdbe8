// The ENABLE registry, the highest modification sequence and the expunge records.
#include "internal/imap/enable.h"

#include <gtest/gtest.h>

#include "internal/imap/imap_testing.h"
#include "internal/mailboxtx/message_ops.h"
#include "internal/mailboxtx/run_tx.h"

namespace tavro::imap {
namespace {

// Takes two connections through the registry side by side, to show that names are filtered, folded
// to upper case, reported once and kept apart by connection.
TEST(EnableRegistry, RecordsOnlyCondstoreAndQresyncPerConnection) {
  // The registry is shared by the whole process, so random ids keep this test clear of entries
  // made elsewhere.
  const std::string a = "conn-a-" + Uuid::NewV4().String();
  const std::string b = "conn-b-" + Uuid::NewV4().String();
  EXPECT_EQ(EnabledCaps().Get(a), nullptr);
  EXPECT_FALSE(IsCondstoreEnabled(a));

  EXPECT_EQ(ProcessEnableCommand(a, {"UTF8=ACCEPT", "IMAP4rev2"}), std::vector<std::string>{});
  EXPECT_NE(EnabledCaps().Get(a), nullptr);  // the entry exists from the first ENABLE
  EXPECT_FALSE(IsCondstoreEnabled(a));
  EXPECT_FALSE(IsQresyncEnabled(a));

  // The lower-case spelling is matched and comes back upper-cased, while the unsupported name is
  // dropped without an error.
  EXPECT_EQ(ProcessEnableCommand(a, {"condstore", "UTF8=ACCEPT"}),
            std::vector<std::string>{"CONDSTORE"});
  EXPECT_TRUE(IsCondstoreEnabled(a));
  EXPECT_FALSE(IsQresyncEnabled(a));
  EXPECT_FALSE(IsCondstoreEnabled(b));
  // An empty answer here means nothing new, not that the name is off.
  EXPECT_EQ(ProcessEnableCommand(a, {"CONDSTORE"}), std::vector<std::string>{});

  // Both spellings fold to one name, so the first insert reports it and the second finds it
  // present.
  EXPECT_EQ(ProcessEnableCommand(b, {"QRESYNC", "qresync"}), std::vector<std::string>{"QRESYNC"});
  EXPECT_TRUE(IsQresyncEnabled(b));
  EXPECT_FALSE(IsCondstoreEnabled(b));  // QRESYNC does not record CONDSTORE

  EnabledCaps().Remove(a);
  // Removing an entry that is already gone does nothing, and the other connection's record stays.
  EnabledCaps().Remove(a);
  EXPECT_FALSE(IsCondstoreEnabled(a));
  EXPECT_TRUE(IsQresyncEnabled(b));
  EnabledCaps().Remove(b);
}

class ChangeRecordsTest : public testing::ImapSuiteTest {};

// The answer is the higher of the mailbox's counter and its rows' largest modseq; the steps raise
// one and then the other, giving 0, 4, 4, 50 and 60.
TEST_F(ChangeRecordsTest, HighestModseqNeverGoesDown) {
  auto u = env()->CreateUser();
  auto mbox = env()->CreateMailbox(u, "M");
  auto other = env()->CreateMailbox(u, "Other");
  auto ctx = Context::Background();
  // An empty mailbox gives 0 rather than an error.
  EXPECT_EQ(GetHighestModseqForMailbox(ctx, env()->db(), mbox->ID).value(), 0u);
  env()->AddMessages(mbox->ID, 4);   // modseq 1..4
  env()->AddMessages(other->ID, 9);  // another mailbox's values do not count
  EXPECT_EQ(GetHighestModseqForMailbox(ctx, env()->db(), mbox->ID).value(), 4u);
  // Removing the message that held the highest value leaves it where it was.
  env()->database().Exec("DELETE FROM messages WHERE uid = 4 AND mailbox_messages = '" +
                         mbox->ID.String() + "'");
  // The remaining rows reach only 3, so this 4 has to come from the mailbox's counter.
  EXPECT_EQ(GetHighestModseqForMailbox(ctx, env()->db(), mbox->ID).value(), 4u);
  // The mailbox's counter moved on by an expunge counts; so does a row above it.
  env()->database().Exec("UPDATE mailboxes SET highest_modseq = 50 WHERE id = '" +
                         mbox->ID.String() + "'");
  EXPECT_EQ(GetHighestModseqForMailbox(ctx, env()->db(), mbox->ID).value(), 50u);
  env()->database().Exec("UPDATE messages SET modseq = 60 WHERE uid = 1 AND mailbox_messages = '" +
                         mbox->ID.String() + "'");
  // The counter still stands at 50, so here the row's value wins.
  EXPECT_EQ(GetHighestModseqForMailbox(ctx, env()->db(), mbox->ID).value(), 60u);

  // With the context cancelled before the call, the read fails, and the failure must come back as
  // a wrapped error and not as a modseq of 0.
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  auto r = GetHighestModseqForMailbox(cancelled, env()->db(), mbox->ID);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to query highest modseq: "));
}

// Each record call runs in a transaction of its own, so a failing batch can undo only its own rows
// and the earlier batch stays.
TEST_F(ChangeRecordsTest, ExpungeRecordsAreWrittenAllOrNone) {
  auto u = env()->CreateUser();
  auto mbox = env()->CreateMailbox(u, "X");
  auto ctx = Context::Background();
  auto record = [&](std::vector<int64_t> uids, int64_t modseq) {
    return mailboxtx::RunTx(ctx, env()->db(), {},
                            [&](ent::Tx& tx) {
                              return mailboxtx::RecordExpungedTx(ctx, tx, mbox->ID, uids, modseq);
                            })
        .error;
  };
  // An Error tests false when the transaction went through.
  ASSERT_FALSE(record({3, 5, 9}, 17));
  const std::string where =
      " FROM expunged_messages WHERE mailbox_id = '" + mbox->ID.String() + "'";
  EXPECT_EQ(env()->database().QueryValue("SELECT count(*)" + where), "3");
  EXPECT_EQ(env()->database().QueryValue("SELECT string_agg(uid::text, ',' ORDER BY uid)" + where),
            "3,5,9");
  // One distinct value, together with a minimum of 17, shows that all three rows carry the batch's
  // modseq.
  EXPECT_EQ(env()->database().QueryValue("SELECT count(DISTINCT modseq)" + where), "1");
  EXPECT_EQ(env()->database().QueryValue("SELECT min(modseq)" + where), "17");

  // UID 5 is on record already: the whole batch fails and writes nothing.
  Error e = record({11, 5}, 18);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().starts_with("failed to record expunged messages: ")) << e.Message();
  // Still 3 and not 4: UID 11 was new, but it went with the batch that failed on UID 5.
  EXPECT_EQ(env()->database().QueryValue("SELECT count(*)" + where), "3");
}

}  // namespace
}  // namespace tavro::imap
