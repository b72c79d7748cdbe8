// Messages stored together into one mailbox, against a real database and real files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "internal/mailboxtx/message_store.h"
#include "internal/search/message_metadata.h"
#include "internal/storage/storage.h"
#include "pkg/ent/mailbox/test_fixture.h"
#include "pkg/pg/param.h"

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

// A small message of its own subject with the given flags, stored by StoreInGroup with the
// hooks into row.
Error storeMessage(const MessageStore& store, const Context& ctx, int i, Placement& row,
                   const StoreHooks& hooks, std::vector<std::string> flags = {}) {
  const std::string bytes = "Subject: m" + std::to_string(i) + "\r\n\r\nbody\r\n";
  const search::MessageMetadata md = search::ExtractMessageMetadata(mail::ParseStructure(bytes));
  const NewMessage msg{.bytes = bytes,
                       .metadata = &md,
                       .fallback_date = Now(),
                       .file_id = Uuid::NewV4(),
                       .flags = std::move(flags)};
  return store.StoreInGroup(ctx, msg, row, hooks);
}

// What the commit order's subscriber was given: the new UIDs of each record, in order. The
// first record is held until `release` holds, so that the first message's turn stays in
// flight meanwhile.
struct Told {
  std::mutex mu;
  std::vector<std::vector<int64_t>> records;
  std::function<bool()> release;

  void Subscribe(CommitOrder& order) {
    order.Subscribe([this](const CommitRecord& r) {
      bool first = false;
      {
        std::lock_guard lk(mu);
        first = records.empty();
        records.emplace_back();
        for (const MailboxChange& c : r.mailboxes) {
          for (const AddedMessage& m : c.added) records.back().push_back(m.uid);
        }
      }
      for (int i = 0; first && release && i < 60000 && !release(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  std::vector<int64_t> UIDs() {
    std::lock_guard lk(mu);
    std::vector<int64_t> out;
    for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
  }
};

// The first message's turn stays in flight until every other message's file is written, so
// the others wait and are stored together: in fewer transactions than messages, each with its
// own UID and flags, the UIDs dense, told in UID order by fewer records than messages.
TEST_F(MessageGroupTest, WaitingMessagesAreStoredTogetherAndToldInUIDOrder) {
  constexpr int kMessages = 8;
  const MessageStore store(*client_, storage::NewFilesystem(dir_.string()), nullptr);
  CommitOrder order;
  Told told;
  told.release = [&] { return files() >= kMessages; };
  told.Subscribe(order);
  std::vector<Placement> rows(kMessages);
  std::vector<Error> errs(kMessages);
  auto storeOne = [&](int i) {
    rows[i] = Placement{.user_id = owner_, .mailbox_id = inbox_, .record_id = Uuid::NewV4()};
    std::vector<std::string> flags;
    if (i % 2 == 1) flags = {"$Odd", "\\Seen"};
    errs[i] = storeMessage(store, ctx_, i, rows[i], {.order = &order}, flags);
  };
  {
    std::vector<std::jthread> threads;
    threads.emplace_back(storeOne, 0);
    filesWritten(1);
    for (int i = 1; i < kMessages; i++) threads.emplace_back(storeOne, i);
  }
  std::vector<int64_t> dense(kMessages);
  std::iota(dense.begin(), dense.end(), 1);
  EXPECT_EQ(told.UIDs(), dense);
  EXPECT_LT(told.records.size(), size_t{kMessages});
  for (int i = 0; i < kMessages; i++) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(errs[i]) << errs[i].Message();
    EXPECT_TRUE(rows[i].stored);
    const std::string id = rows[i].record_id.String();
    EXPECT_EQ(value("SELECT uid FROM messages WHERE id = '" + id + "'"),
              std::to_string(rows[i].slot.UID));
    EXPECT_EQ(value("SELECT coalesce(string_agg(f.name, ' ' ORDER BY f.name), '') FROM "
                    "message_flags mf JOIN flags f ON f.id = mf.flag_id WHERE mf.message_id = '" +
                    id + "'"),
              i % 2 == 1 ? "$Odd \\Seen" : "");
  }
  EXPECT_EQ(value("SELECT concat_ws(',', messages_count, uid_next) FROM mailboxes"), "8,9");
  EXPECT_EQ(count("SELECT count(*) FROM messages"), kMessages);
  EXPECT_LT(count("SELECT count(DISTINCT xmin::text) FROM messages"), kMessages);
  EXPECT_EQ(files(), size_t{kMessages});
}

// A message whose context ends while it waits leaves at once with that error and its file
// removed; the turn in flight is not disturbed.
TEST_F(MessageGroupTest, WaitingMessageWhoseContextEndsLeavesAlone) {
  const MessageStore store(*client_, storage::NewFilesystem(dir_.string()), nullptr);
  CommitOrder order;
  Told told;
  std::atomic<bool> left{false};
  told.release = [&] { return left.load(); };
  told.Subscribe(order);
  Placement first{.user_id = owner_, .mailbox_id = inbox_, .record_id = Uuid::NewV4()};
  Placement second = first;
  second.record_id = Uuid::NewV4();
  Error first_err, second_err;
  auto [ctx, cancel] = WithCancel(ctx_);
  {
    std::jthread a([&] { first_err = storeMessage(store, ctx_, 0, first, {.order = &order}); });
    filesWritten(1);
    std::jthread b([&] {
      second_err = storeMessage(store, ctx, 1, second, {.order = &order});
      left.store(true);
    });
    filesWritten(2);
    cancel();
  }
  EXPECT_FALSE(first_err) << first_err.Message();
  EXPECT_TRUE(second_err.Is<CanceledError>()) << second_err.Message();
  EXPECT_TRUE(first.stored);
  EXPECT_FALSE(second.stored);
  EXPECT_EQ(told.UIDs(), std::vector<int64_t>{1});
  EXPECT_EQ(value("SELECT concat_ws(',', messages_count, uid_next) FROM mailboxes"), "1,2");
  EXPECT_EQ(files(), 1u);
}

// The first message of a group (the one whose thread writes it) loses its client while the
// group's transaction waits for the mailbox row: the group is no one member's, so it commits,
// every message of it in one transaction, the one whose client left too.
TEST_F(MessageGroupTest, GroupCommitsWhenAMemberLeavesMidGroup) {
  constexpr int kMessages = 4;  // the first alone, then a group of three
  const MessageStore store(*client_, storage::NewFilesystem(dir_.string()), nullptr);
  CommitOrder order;
  Told told;
  std::atomic<bool> locked{false};
  told.release = [&] { return locked.load(); };
  told.Subscribe(order);
  std::vector<Placement> rows(kMessages);
  std::vector<Error> errs(kMessages);
  auto [leaving, leave] = WithCancel(ctx_);
  auto storeOne = [&](int i) {
    rows[i] = Placement{.user_id = owner_, .mailbox_id = inbox_, .record_id = Uuid::NewV4()};
    errs[i] = storeMessage(store, i == 1 ? leaving : ctx_, i, rows[i], {.order = &order});
  };
  // Bounded waits, only against a hang.
  auto until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 60000 && !done(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.emplace_back(storeOne, 0);
    filesWritten(1);
    // Queued in this order: the second message leads the group.
    for (int i = 1; i < kMessages; i++) {
      threads.emplace_back(storeOne, i);
      until([&] { return store.WaitingForTesting(inbox_) == static_cast<size_t>(i); });
    }
    // The mailbox row held by another transaction, so that the group waits for it.
    auto holder = client_->Tx(ctx_);
    ASSERT_TRUE(holder) << holder.error().Message();
    const std::vector<pg::Param> params{pg::Param::Id(inbox_)};
    auto held = (*holder)->config().driver->Exec(
        ctx_, "SELECT id FROM mailboxes WHERE id = $1 FOR UPDATE", params);
    ASSERT_TRUE(held) << held.error().Message();
    locked.store(true);
    until([&] {
      return count(
                 "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                 "AND wait_event_type = 'Lock'") > 0;
    });
    leave();
    EXPECT_FALSE((*holder)->Rollback());
  }
  for (int i = 0; i < kMessages; i++) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(errs[i]) << errs[i].Message();
    EXPECT_TRUE(rows[i].stored);
  }
  EXPECT_EQ(told.UIDs(), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(told.records.size(), 2u);
  EXPECT_EQ(count("SELECT count(DISTINCT xmin::text) FROM messages WHERE uid > 1"), 1);
  EXPECT_EQ(files(), size_t{kMessages});
}

}  // namespace
}  // namespace tavro::mailboxtx
