// The removal of a mailbox against a real database and real message files.
#include "internal/mailboxtx/mailbox_ops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/mailboxtx/message_store.h"
#include "internal/mailboxtx/run_tx.h"
#include "pkg/ent/mailbox/test_fixture.h"

namespace tavro::mailboxtx {
namespace {

namespace fs = std::filesystem;

// One owner with the mailbox to remove and another one; messages stored through the store,
// their files in a directory of the test's own.
class DeleteMailboxTest : public ent::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    dir_ = fs::temp_directory_path() / ("mailbox-ops-" + Uuid::NewV4().String());
    storage_ = storage::NewFilesystem(dir_.string());
    store_ = std::make_unique<MessageStore>(*client_, storage_, nullptr);
    owner_ = user("u@example.org");
    db_->Exec("UPDATE users SET storage_quota = 1000000 WHERE id = '" + owner_.String() + "'");
    doomed_ = mailbox(owner_, "Doomed")->ID;
    keep_ = mailbox(owner_, "Keep")->ID;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Stores a message of `size` bytes into the mailbox; its row and file key.
  std::pair<Uuid, std::string> stored(const Uuid& box, size_t size) {
    search::MessageMetadata md;
    md.MessageID = "<" + Uuid::NewV4().String() + "@example.org>";
    const std::string bytes(size, 'x');
    Placement row{.user_id = owner_, .mailbox_id = box, .record_id = Uuid::NewV4()};
    const Uuid file = Uuid::NewV4();
    Error err = store_->Store(ctx_, {.bytes = bytes, .metadata = &md, .file_id = file},
                              std::span(&row, 1), {});
    EXPECT_FALSE(err) << err.Message();
    return {row.record_id, MessageStore::FileKey(row, file)};
  }
  // Copies the rows into the mailbox as COPY does.
  void copy(const std::vector<Uuid>& rows, const Uuid& dest) {
    std::vector<CopySource> sources;
    sources.reserve(rows.size());
    for (const Uuid& id : rows) {
      sources.push_back(
          {.id = id,
           .size = count("SELECT size FROM messages WHERE id = '" + id.String() + "'"),
           .seen = false});
    }
    Error err =
        RunTx(ctx_, *client_, {.mailboxes = {dest}, .user = owner_}, [&](ent::Tx& tx) -> Error {
          auto copied = store_->CopyRowsTx(ctx_, tx, dest, sources);
          return copied ? Error() : copied.error();
        }).error;
    EXPECT_FALSE(err) << err.Message();
  }
  bool exists(const std::string& key) { return fs::exists(dir_ / key); }
  int64_t rowsOf(const std::string& table_and_column, const Uuid& box) {
    return count("SELECT count(*) FROM " + table_and_column + " = '" + box.String() + "'");
  }

  fs::path dir_;
  std::shared_ptr<storage::Storage> storage_;
  std::unique_ptr<MessageStore> store_;
  Uuid owner_, doomed_, keep_;
};

// The files of the removed rows go unless a row elsewhere still names them, and the owner's
// usage is debited by exactly the removed rows: it ends equal to a recount of the rows left.
TEST_F(DeleteMailboxTest, RemovesOnlyUnreferencedFilesAndDebitsExactly) {
  const auto alone = stored(doomed_, 100);   // only in the mailbox
  const auto shared = stored(doomed_, 250);  // copied into Keep
  const auto twice = stored(doomed_, 40);    // copied within the mailbox itself
  const auto elsewhere = stored(keep_, 70);  // never in the mailbox
  copy({shared.first}, keep_);
  copy({twice.first}, doomed_);
  db_->Exec(
      "INSERT INTO expunged_messages (id, mailbox_id, uid, modseq, expunged_at) VALUES"
      " (gen_random_uuid(), '" +
      doomed_.String() + "', 9, 4, now())");
  db_->Exec(
      "INSERT INTO ac_ls (id, rights, created_at, updated_at, mailbox_acl_entries,"
      " user_acl_entries) VALUES (gen_random_uuid(), 'lr', now(), now(), '" +
      doomed_.String() + "', '" + owner_.String() + "')");
  const std::string keep_counters =
      value("SELECT concat_ws(',', messages_count, size, uid_next) FROM mailboxes WHERE id = '" +
            keep_.String() + "'");
  ASSERT_EQ(count("SELECT storage_used FROM users"), 100 + 250 + 40 + 40 + 70 + 250);

  Error err = DeleteMailbox(ctx_, *client_, storage_.get(), owner_, "Doomed");
  ASSERT_FALSE(err) << err.Message();

  for (const char* rows : {"messages WHERE mailbox_messages", "expunged_messages WHERE mailbox_id",
                           "ac_ls WHERE mailbox_acl_entries", "mailboxes WHERE id"}) {
    EXPECT_EQ(rowsOf(rows, doomed_), 0) << rows;
  }
  EXPECT_FALSE(exists(alone.second));
  EXPECT_FALSE(exists(twice.second));
  EXPECT_TRUE(exists(shared.second));
  EXPECT_TRUE(exists(elsewhere.second));
  EXPECT_EQ(count("SELECT storage_used FROM users"), 70 + 250);
  EXPECT_EQ(count("SELECT storage_used FROM users"),
            count("SELECT coalesce(sum(size), 0) FROM messages"));
  EXPECT_EQ(
      value("SELECT concat_ws(',', messages_count, size, uid_next) FROM mailboxes WHERE id = '" +
            keep_.String() + "'"),
      keep_counters);

  // A mailbox that is gone: nothing changes, and the answer says so.
  err = DeleteMailbox(ctx_, *client_, storage_.get(), owner_, "Doomed");
  EXPECT_TRUE(err.Is<NoSuchMailboxError>()) << err.Message();
  EXPECT_EQ(count("SELECT storage_used FROM users"), 70 + 250);
}

}  // namespace
}  // namespace tavro::mailboxtx
