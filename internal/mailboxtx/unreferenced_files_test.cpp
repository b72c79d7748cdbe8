// The reclaiming of what a crash leaves in the message folder, against a real database and
// real files whose ages are set on disk.
#include "internal/mailboxtx/unreferenced_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/mailboxtx/message_store.h"
#include "pkg/ent/mailbox/test_fixture.h"

namespace tavro::mailboxtx {
namespace {

namespace fs = std::filesystem;

class ReclaimTest : public ent::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    dir_ = fs::temp_directory_path() / ("reclaim-" + Uuid::NewV4().String());
    storage_ = storage::NewFilesystem(dir_.string());
    store_ = std::make_unique<MessageStore>(*client_, storage_, nullptr);
    owner_ = user("u@example.org");
    db_->Exec("UPDATE users SET storage_quota = 1000000 WHERE id = '" + owner_.String() + "'");
    box_ = mailbox(owner_, "INBOX")->ID;
    logger_ = std::make_shared<utils::Logger>(
        utils::Format::kJson, utils::TimeLayout::kRFC3339Seconds, stderr, utils::Level::kInfo);
    logger_->SetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      log_ += line;
    });
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Stores a message as APPEND does; the key of its file.
  std::string stored() {
    search::MessageMetadata md;
    md.MessageID = "<" + Uuid::NewV4().String() + "@example.org>";
    Placement row{.user_id = owner_, .mailbox_id = box_, .record_id = Uuid::NewV4()};
    const Uuid file = Uuid::NewV4();
    Error err =
        store_->Store(ctx_, {.bytes = "Subject: x\r\n\r\nx\r\n", .metadata = &md, .file_id = file},
                      std::span(&row, 1), {});
    EXPECT_FALSE(err) << err.Message();
    return MessageStore::FileKey(row, file);
  }
  // A file no row names, as a crash leaves it, with its key.
  std::string planted(std::string_view suffix = "") {
    std::string key = storage::MessageKey(owner_, box_, Uuid::NewV4()) + std::string(suffix);
    fs::create_directories((dir_ / key).parent_path());
    std::ofstream(dir_ / key) << "leftover";
    return key;
  }
  // Dates the file's last write `age` back.
  void age(const std::string& key, Duration age) {
    const auto then =
        std::chrono::duration_cast<std::chrono::nanoseconds>((Now() - age).time_since_epoch());
    const timespec times[2] = {{then.count() / 1000000000, then.count() % 1000000000},
                               {then.count() / 1000000000, then.count() % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / key).c_str(), times, 0), 0) << key;
  }
  bool exists(const std::string& key) { return fs::exists(dir_ / key); }
  bool inLog(std::string_view part) {
    std::lock_guard lk(mu_);
    return log_.find(part) != std::string::npos;
  }

  fs::path dir_;
  std::shared_ptr<storage::Storage> storage_;
  std::unique_ptr<MessageStore> store_;
  std::shared_ptr<utils::Logger> logger_;
  std::mutex mu_;
  std::string log_;
  Uuid owner_, box_;
};

TEST_F(ReclaimTest, RemovesOnlyOldLeftoversThatNoRowNames) {
  using std::chrono::hours;
  using std::chrono::minutes;
  struct Case {
    const char* what;
    std::string key;
    Duration age;
    bool kept;
  };
  const std::string hex_tmp = ".0123456789abcdef.tmp";
  std::vector<Case> cases = {
      {"a file a row names, however old", stored(), hours(30 * 24), true},
      {"a young file a row names", stored(), Duration::zero(), true},
      {"an old file no row names", planted(), hours(2), false},
      {"another old file no row names", planted(), minutes(61), false},
      {"a young file no row names: its transaction may be on its way", planted(), minutes(50),
       true},
      {"an old temporary file", planted(hex_tmp), hours(3), false},
      {"an old temporary file of the older form", planted(".tmp"), hours(3), false},
      {"a young temporary file: a store in progress", planted(hex_tmp), minutes(5), true},
      {"a file dated ahead of the clock", planted(), -hours(2), true},
  };
  // What the message store never writes stays, whatever its age.
  for (const char* other : {"notes.txt", "lost+found/x", "a/b/c"}) {
    fs::create_directories((dir_ / other).parent_path());
    std::ofstream(dir_ / other) << "operator's";
    cases.push_back({other, other, hours(48), true});
  }
  for (const Case& c : cases) age(c.key, c.age);

  // Two files a check, so that the rows are read in several batches.
  const ReclaimCounts counts = ReclaimLeftoverFiles(ctx_, *client_, *storage_, logger_.get(),
                                                    {.batch = 2, .pause = Duration::zero()});

  for (const Case& c : cases) EXPECT_EQ(exists(c.key), c.kept) << c.what;
  EXPECT_EQ(counts.temporary, 2);
  EXPECT_EQ(counts.unreferenced, 2);
  for (const Case& c : cases) {
    if (c.kept) continue;
    const bool temporary = c.key.ends_with(".tmp");
    EXPECT_TRUE(inLog(fmt::format(R"("location":"{}","msg":"{}")", c.key,
                                  temporary ? "Removed leftover temporary file"
                                            : "Removed message file that no message names")))
        << c.what << "\n"
        << log_;
  }
  EXPECT_TRUE(inLog(R"("msg":"Reclaimed files left by a crash","temporary":2,)")) << log_;
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 2) << "no row is touched";

  // A second pass finds nothing more to do.
  const ReclaimCounts again =
      ReclaimLeftoverFiles(ctx_, *client_, *storage_, logger_.get(), {.pause = Duration::zero()});
  EXPECT_EQ(again.temporary + again.unreferenced, 0);
}

// The pass runs off the caller's thread; stopping it is safe at any point.
TEST_F(ReclaimTest, ReclaimerRunsOnItsOwnThreadAndStops) {
  const std::string orphan = planted();
  age(orphan, std::chrono::hours(2));
  {
    LeftoverFileReclaimer reclaimer(*client_, storage_, logger_);
    for (int i = 0; i < 2000 && exists(orphan); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(exists(orphan));
  }
  LeftoverFileReclaimer stopped_at_once(*client_, storage_, logger_);
  stopped_at_once.Stop();
  stopped_at_once.Stop();
}

// The files handed to the remover go off the caller's thread once no row names them; one a
// row still names stays. Past its queue limit, and once shut down, the caller removes them
// itself, before Enqueue returns.
TEST_F(ReclaimTest, RemoverDeletesOnlyUnnamedFilesOnItsThreadOrInline) {
  auto within = [](Duration d) { return WithTimeout(Context::Background(), d); };
  {
    FileRemover remover(*client_, storage_);
    const std::string named = stored();
    const std::vector<std::string> orphans = {planted(), planted(), planted()};
    remover.Enqueue({orphans[0], named, orphans[0]}, nullptr);  // duplicates are one file
    remover.Enqueue({orphans[1], orphans[2]}, nullptr);
    auto [ctx, cancel] = within(std::chrono::seconds(30));
    ASSERT_FALSE(remover.WaitIdle(ctx));
    cancel();
    for (const std::string& key : orphans) EXPECT_FALSE(exists(key)) << key;
    EXPECT_TRUE(exists(named));

    // Shutdown lets what waits finish; afterwards the caller does the work.
    const std::string queued = planted(), late = planted();
    remover.Enqueue({queued}, nullptr);
    auto [stop_ctx, stop_cancel] = within(std::chrono::seconds(30));
    EXPECT_EQ(remover.Shutdown(stop_ctx), 0u);
    stop_cancel();
    EXPECT_FALSE(exists(queued));
    remover.Enqueue({late}, nullptr);
    EXPECT_FALSE(exists(late));
    EXPECT_EQ(remover.Shutdown(stop_ctx), 0u);
  }
  FileRemover full(*client_, storage_, {.queue_limit = 1});
  const std::string a = planted(), b = planted();
  full.Enqueue({a, b}, nullptr);  // more keys than may wait
  EXPECT_FALSE(exists(a));
  EXPECT_FALSE(exists(b));
}

}  // namespace
}  // namespace tavro::mailboxtx
