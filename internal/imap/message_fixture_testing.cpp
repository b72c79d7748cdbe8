/*
 * Fills a mailbox for tests by writing rows, flag links and files directly instead of going
 * through a mail command. Each message is stored in turn, and the mailbox row is adjusted once at
 * the end from what the loop gathered. There is no surrounding transaction, so a failed assertion
 * leaves the earlier messages stored and the mailbox row unadjusted.
 */
#include "internal/imap/message_fixture_testing.h"

#include <algorithm>

#include "internal/imap/sql_exec.h"
#include "internal/storage/storage.h"
#include "pkg/ent/message/message.h"

namespace tavro::imap::testing {

void StoreMessages(ImapTestEnv& env, const TestUser& user, const Uuid& mailbox_id,
                   const std::vector<StoredMessage>& messages) {
  auto ctx = Context::Background();
  auto storage = storage::NewFilesystem(env.storageDir() + "/messages");
  int64_t max_uid = 0;
  for (const StoredMessage& m : messages) {
    // Every row gets its own random key, even without raw bytes; such a row then names a file that
    // was never written.
    std::string key = storage::MessageKey(user.user_id, mailbox_id, Uuid::NewV4());
    if (m.raw) {
      ASSERT_FALSE(storage->Put(key, *m.raw));
    }
    // An explicit size wins, even over the real length: raw of 120 bytes with size 5000 stores
    // 5000, with -1 it stores 120.
    int64_t size = m.size >= 0 ? m.size : (m.raw ? static_cast<int64_t>(m.raw->size()) : 0);
    auto row =
        env.db()
            .Message()
            .Create()
            .SetMailboxID(mailbox_id)
            .SetUID(m.uid)
            .SetMessageID(m.message_id.empty() ? "<" + std::to_string(m.uid) + "@t>" : m.message_id)
            .SetSubject(m.subject)
            .SetFromAddress(m.from)
            .SetToAddresses(m.to)
            .SetCcAddresses(m.cc)
            .SetBccAddresses(m.bcc)
            .SetHeaders(m.headers)
            .SetInReplyTo(m.in_reply_to)
            .SetReferences(m.references)
            .SetBodyPlain(m.body_plain)
            .SetBodyHTML(m.body_html)
            .SetDate(m.date)
            .SetReceivedAt(m.received_at)
            .SetSize(size)
            .SetModseq(m.modseq)
            .SetStorageLocation(key)
            .Save(ctx);
    ASSERT_TRUE(row) << row.error().Message();
    for (const std::string& f : m.flags) {
      // Flag names are shared between messages, so an existing name is left alone. The link below
      // therefore looks the id up by name.
      auto made = ExecSQL(ctx, env.db(),
                          R"(INSERT INTO "flags" ("id", "name", "system", "created_at"))"
                          R"( VALUES (gen_random_uuid(), $1, false, now()))"
                          R"( ON CONFLICT ("name") DO NOTHING)",
                          {pg::Param::Text(f)});
      ASSERT_TRUE(made) << made.error().Message();
      auto linked = ExecSQL(ctx, env.db(),
                            R"(INSERT INTO "message_flags" ("message_id", "flag_id"))"
                            R"( SELECT $1, "id" FROM "flags" WHERE "name" = $2)",
                            {pg::Param::Id((*row)->ID), pg::Param::Text(f)});
      ASSERT_TRUE(linked) << linked.error().Message();
    }
    max_uid = std::max(max_uid, m.uid);
  }
  auto mb = env.Mailbox(mailbox_id);
  // uid_next is never lowered: UIDs 3 and 9 turn 5 into 10 but leave 20 as it is. The other
  // counters are not touched by this update.
  auto saved = env.db()
                   .Mailbox()
                   .UpdateOneID(mailbox_id)
                   .SetUIDNext(std::max(mb->UIDNext, max_uid + 1))
                   .AddMessagesCount(static_cast<int64_t>(messages.size()))
                   .Save(ctx);
  ASSERT_TRUE(saved) << saved.error().Message();
}

}  // namespace tavro::imap::testing
