// Messages stored together into one mailbox, against a real database and real files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "internal/mailboxtx/message_store.h"
#include "internal/search/message_metadata.h"
#include "internal/storage/storage.h"
#include "pkg/ent/mailbox/test_fixture.h"

namespace tavro::mailboxtx {
namespace {

class MessageGroupTest : public ent::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("tavro-group-" + Uuid::NewV4().String());
    owner_ = user("g@example.org");
    db_->Exec("UPDATE users SET storage_quota = 0");
    inbox_ = mailbox(owner_, "INBOX")->ID;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  size_t files() const {
    if (!std::filesystem::exists(dir_)) return 0;
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      if (e.is_regular_file()) n++;
    }
    return n;
  }
  // Waits until n files were written; a bound only against a hang.
  void filesWritten(size_t n) const {
    for (int i = 0; i < 60000 && files() < n; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::filesystem::path dir_;
  Uuid owner_, inbox_;
};

// The first message's transaction stays in flight until every other message's file is
// written, so the others wait and are stored together: in fewer transactions than messages,
// each with its own UID, the UIDs dense, each after-commit step run in UID order.
TEST_F(MessageGroupTest, WaitingMessagesAreStoredTogetherAndToldInUIDOrder) {
  constexpr int kMessages = 8;
  const MessageStore store(*client_, storage::NewFilesystem(dir_.string()), nullptr);
  CommitOrder order;
  std::mutex mu;
  std::vector<int64_t> told;
  std::vector<Placement> rows(kMessages);
  std::vector<Error> errs(kMessages);
  auto storeOne = [&](int i) {
    const std::string bytes = "Subject: m" + std::to_string(i) + "\r\n\r\nbody\r\n";
    const search::MessageMetadata md = search::ExtractMessageMetadata(nullptr, bytes);
    const NewMessage msg{
        .bytes = bytes, .metadata = &md, .fallback_date = Now(), .file_id = Uuid::NewV4()};
    StoreHooks hooks{.after_commit =
                         [&, i] {
                           std::lock_guard lk(mu);
                           told.push_back(rows[i].slot.UID);
                         },
                     .order = &order};
    if (i == 0) {
      hooks.in_tx = [&](ent::Tx&, std::span<const Placement>) {
        filesWritten(kMessages);
        return Error();
      };
    }
    rows[i] = Placement{.user_id = owner_, .mailbox_id = inbox_, .record_id = Uuid::NewV4()};
    errs[i] = store.StoreInGroup(ctx_, msg, rows[i], hooks);
  };
  {
    std::vector<std::jthread> threads;
    threads.emplace_back(storeOne, 0);
    filesWritten(1);
    for (int i = 1; i < kMessages; i++) threads.emplace_back(storeOne, i);
  }
  std::vector<int64_t> dense(kMessages);
  std::iota(dense.begin(), dense.end(), 1);
  EXPECT_EQ(told, dense);
  for (int i = 0; i < kMessages; i++) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(errs[i]) << errs[i].Message();
    EXPECT_TRUE(rows[i].stored);
    EXPECT_EQ(value("SELECT uid FROM messages WHERE id = '" + rows[i].record_id.String() + "'"),
              std::to_string(rows[i].slot.UID));
  }
  EXPECT_EQ(value("SELECT concat_ws(',', messages_count, uid_next) FROM mailboxes"), "8,9");
  EXPECT_EQ(count("SELECT count(*) FROM messages"), kMessages);
  EXPECT_LT(count("SELECT count(DISTINCT xmin::text) FROM messages"), kMessages);
  EXPECT_EQ(files(), size_t{kMessages});
}

}  // namespace
}  // namespace tavro::mailboxtx
