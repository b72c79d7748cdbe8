// Messages stored together into one mailbox, against a real database and real files.
#include <gtest/gtest.h>

#include <atomic>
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

// A small message of its own subject, stored by StoreInGroup with the hooks into rows[i].
Error storeMessage(const MessageStore& store, const Context& ctx, int i, Placement& row,
                   const StoreHooks& hooks) {
  const std::string bytes = "Subject: m" + std::to_string(i) + "\r\n\r\nbody\r\n";
  const search::MessageMetadata md = search::ExtractMessageMetadata(mail::ParseStructure(bytes));
  const NewMessage msg{
      .bytes = bytes, .metadata = &md, .fallback_date = Now(), .file_id = Uuid::NewV4()};
  return store.StoreInGroup(ctx, msg, row, hooks);
}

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
    errs[i] = storeMessage(store, ctx_, i, rows[i], hooks);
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

// A message whose context ends while it waits leaves at once with that error and its file
// removed; the transaction in flight is not disturbed.
TEST_F(MessageGroupTest, WaitingMessageWhoseContextEndsLeavesAlone) {
  const MessageStore store(*client_, storage::NewFilesystem(dir_.string()), nullptr);
  std::atomic<bool> left{false};
  bool left_in_flight = false;  // the second had left while the first's transaction waited
  Placement first{.user_id = owner_, .mailbox_id = inbox_, .record_id = Uuid::NewV4()};
  Placement second = first;
  second.record_id = Uuid::NewV4();
  Error first_err, second_err;
  StoreHooks held{.in_tx = [&](ent::Tx&, std::span<const Placement>) {
    for (int i = 0; i < 60000 && !left.load(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    left_in_flight = left.load();
    return Error();
  }};
  auto [ctx, cancel] = WithCancel(ctx_);
  {
    std::jthread a([&] { first_err = storeMessage(store, ctx_, 0, first, held); });
    filesWritten(1);
    std::jthread b([&] {
      second_err = storeMessage(store, ctx, 1, second, {});
      left.store(true);
    });
    filesWritten(2);
    cancel();
  }
  EXPECT_TRUE(left_in_flight);
  EXPECT_FALSE(first_err) << first_err.Message();
  EXPECT_TRUE(second_err.Is<CanceledError>()) << second_err.Message();
  EXPECT_TRUE(first.stored);
  EXPECT_FALSE(second.stored);
  EXPECT_EQ(value("SELECT concat_ws(',', messages_count, uid_next) FROM mailboxes"), "1,2");
  EXPECT_EQ(files(), 1u);
}

}  // namespace
}  // namespace tavro::mailboxtx
