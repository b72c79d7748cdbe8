/*
 * Checks that a migration state survives the way through JSON and disk unchanged, that its time
 * type keeps instant and offset apart, and that the run summary and the importer log and count as
 * expected. The file tests build a state, pass it through EncodeState or SaveState, and compare
 * what LoadState or DecodeState gives back as a whole struct. The logging tests share a fixture
 * whose logger appends its lines to a vector, from which the message texts are cut out. Counters
 * and errors in the statistics are touched under the mutex that the statistics carry.
 */
#include "cmd/migrate/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cmd/migrate/migrator.h"

namespace tavro::migratetool {
namespace {

// The names are fixed, so files of an earlier run may still be there; tests that depend on absence
// remove them.
std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "/migrate_state_test_" + name;
}

TEST(StateFile, EncodesKeysInOrderWithEscapes) {
  MigrationState st;
  st.tenant_name = "a<b>&c";
  st.last_uid = 42;
  // Fields left at their defaults are still written: the zero time appears in full and the empty
  // list as null.
  EXPECT_EQ(EncodeState(st),
            "{\n"
            "  \"tenant_name\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"last_user_email\": \"\",\n"
            "  \"last_mailbox_path\": \"\",\n"
            "  \"last_uid\": 42,\n"
            "  \"last_sync_time\": \"0001-01-01T00:00:00Z\",\n"
            "  \"completed_users\": null\n"
            "}");
  st.completed_users = {"u1@example.com", "u2@example.com"};
  std::string text = EncodeState(st);
  EXPECT_NE(
      text.find("\"completed_users\": [\n    \"u1@example.com\",\n    \"u2@example.com\"\n  ]"),
      std::string::npos)
      << text;
}

TEST(StateFile, SaveWritesPrivateFileThatLoadsBack) {
  std::string path = tempPath("roundtrip.json");
  // With a leftover file in place, the stat below would succeed even if SaveState wrote nothing.
  std::filesystem::remove(path);
  MigrationState st;
  st.tenant_name = "default";
  st.last_user_email = "x@example.com";
  st.last_mailbox_path = "INBOX/Sent & Old";
  st.last_uid = 7;
  st.last_sync_time = *StateTime::Parse("2026-03-04T05:06:07.25+01:00");
  st.completed_users = {"a@example.com"};
  // Under umask 022 a file created with mode 0666 would end up 0644, so finding 0600 shows that
  // SaveState asks for the private mode itself.
  mode_t old = umask(022);
  ASSERT_FALSE(SaveState(path, st));
  umask(old);
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  auto back = LoadState(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, st);
  // The time keeps the offset it was parsed with instead of moving to UTC, and .25 is written
  // without padding zeros.
  EXPECT_EQ(back->last_sync_time.Format(), "2026-03-04T05:06:07.25+01:00");

  // A rename that cannot happen (a directory is in the way) is reported; the .tmp stays.
  std::string dir = tempPath("dir");
  // The ".tmp" file lies beside the directory, so writing it succeeds and the rename is the step
  // that fails.
  std::filesystem::create_directories(dir + "/inner");
  EXPECT_TRUE(SaveState(dir, st));
  EXPECT_TRUE(std::filesystem::exists(dir + ".tmp"));
  std::filesystem::remove(dir + ".tmp");
}

TEST(StateFile, Decoding) {
  struct Case {
    std::string json;
    bool ok;
    MigrationState want;
  };
  // Missing keys, null values and an explicitly written zero time must all decode to this same
  // state.
  MigrationState only_tenant;
  only_tenant.tenant_name = "t";
  MigrationState with_time = only_tenant;
  with_time.last_sync_time = *StateTime::Parse("2026-12-15T05:44:25.123456789Z");
  // Keys match regardless of case, and a bare null is an empty state. Wrong types, a fraction in
  // last_uid, a date such as February 30, cut-off text and a top-level array are errors; want is
  // not looked at for those.
  const std::vector<Case> cases = {
      {R"({"tenant_name":"t"})", true, only_tenant},
      {R"({"tenant_name":"t","unknown":[1,2],"last_uid":null,"completed_users":null})", true,
       only_tenant},
      {R"({"Tenant_Name":"t"})", true, only_tenant},
      {R"({"tenant_name":"t","last_sync_time":"2026-12-15T05:44:25.123456789Z"})", true, with_time},
      {R"({"tenant_name":"t","last_sync_time":"0001-01-01T00:00:00Z"})", true, only_tenant},
      {"null", true, {}},
      {R"({"last_sync_time":"yesterday"})", false, {}},
      {R"({"last_sync_time":"2026-02-30T00:00:00Z"})", false, {}},
      {R"({"last_uid":"7"})", false, {}},
      {R"({"last_uid":1.5})", false, {}},
      {R"({"completed_users":["a",3]})", false, {}},
      {R"({"tenant_name":)", false, {}},
      {R"(["a"])", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto st = DecodeState(c.json);
    // This has to stop the test on a mismatch, because the comparison below dereferences the
    // result.
    ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Message());
    if (c.ok) {
      EXPECT_EQ(*st, c.want);
    }
  }
  // A missing file is an error, not an empty state.
  EXPECT_FALSE(LoadState(tempPath("missing.json")));
}

TEST(StateTime, ParseAndFormat) {
  struct Case {
    std::string text, formatted;
    bool zero;
  };
  // The second row is 01:00 at +01:00, the same instant as the zero time, so IsZero holds although
  // the offset stays in the text. One nanosecond later is no longer zero. Lower-case "t" and "z"
  // are accepted, .500 shortens to .5, and +00:00 becomes "Z".
  const std::vector<Case> cases = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", true},
      {"0001-01-01T01:00:00+01:00", "0001-01-01T01:00:00+01:00", true},
      {"0001-01-01T00:00:00.000000001Z", "0001-01-01T00:00:00.000000001Z", false},
      {"2026-12-15t05:44:25.500z", "2026-12-15T05:44:25.5Z", false},
      {"1969-12-31T23:59:59-05:30", "1969-12-31T23:59:59-05:30", false},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", false},
      {"2024-02-29T12:00:00+00:00", "2024-02-29T12:00:00Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = StateTime::Parse(c.text);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->Format(), c.formatted);
    EXPECT_EQ(t->IsZero(), c.zero);
  }
  for (std::string bad :
       {"2026-12-15", "2026-12-15T05:44:25", "2026-13-01T00:00:00Z", "2026-12-15T05:44:25.Z",
        "2026-12-15T05:44:25.1234567890Z", "2026-12-15T05:44:25+0100", "2026-12-15T24:00:00Z"}) {
    EXPECT_FALSE(StateTime::Parse(bad)) << bad;
  }
  EXPECT_TRUE(StateTime().IsZero());
  SysTime now = Now();
  StateTime st = StateTime::FromSys(now);
  EXPECT_FALSE(st.IsZero());
  // Equality covers seconds, nanoseconds and offset, so Format may lose none of them.
  EXPECT_EQ(*StateTime::Parse(st.Format()), st);
}

// The run summary as the tool's logger writes it.
class StatsPrint : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = utils::NewTextLogger();
    logger_->SetSink([this](std::string_view line) { lines_.emplace_back(line); });
    // A constant clock keeps the captured lines independent of when the test runs.
    logger_->SetClock([] { return SysTime(); });
  }
  std::vector<std::string> msgs() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      size_t at = l.find(" msg=");
      // A quoted text runs through its closing quote, a bare one up to the next space or line
      // feed. The quotes stay in the result, and a text with an escaped quote inside would be cut
      // there.
      size_t end = l[at + 5] == '"' ? l.find('"', at + 6) + 1 : l.find_first_of(" \n", at + 5);
      out.push_back(l.substr(at + 5, end - at - 5));
    }
    return out;
  }
  std::shared_ptr<utils::Logger> logger_;
  std::vector<std::string> lines_;
};

TEST_F(StatsPrint, SummaryAndFirstTenErrors) {
  MigrationStats stats;
  stats.start_time = SysTime(std::chrono::seconds(100));
  // From 100 s to 102.5 s is 2.5 s, and 5 messages in that time make 2 per second. The trailing
  // spaces in the searched texts pin the end of each number.
  stats.end_time = SysTime(std::chrono::milliseconds(102500));
  {
    MutexLock lk(stats.mu);
    stats.messages_imported = 5;
  }
  stats.Print(*logger_);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(msgs()[0], "\"======= Migration Summary =======\"");
  EXPECT_NE(lines_[1].find("duration_seconds=2.5 "), std::string::npos) << lines_[1];
  EXPECT_NE(lines_[1].find("messages_per_second=2 "), std::string::npos) << lines_[1];
  EXPECT_NE(lines_[1].find("users_processed=0"), std::string::npos) << lines_[1];

  lines_.clear();
  {
    MutexLock lk(stats.mu);
    for (int i = 1; i <= 12; i++) stats.errors.push_back("failure " + std::to_string(i));
  }
  stats.Print(*logger_);
  std::vector<std::string> m = msgs();
  // Two summary lines, the total, the heading and ten of the twelve errors make 14, so m[13] is
  // the tenth error.
  ASSERT_EQ(m.size(), 14u);
  EXPECT_EQ(m[2], "\"Total errors: 12\"");
  EXPECT_NE(lines_[2].find("level=error"), std::string::npos);
  EXPECT_EQ(m[3], "\"First 10 errors:\"");
  EXPECT_EQ(m[4], "\"  1: failure 1\"");
  EXPECT_EQ(m[13], "\"  10: failure 10\"");
}

int64_t usersProcessed(MigrationStats& stats) {
  MutexLock lk(stats.mu);
  return stats.users_processed;
}

TEST_F(StatsPrint, MigratorCountsOnlyDryRunUserImports) {
  MigrationStats stats;
  MigrationState state;
  // The first two arguments are null, so a dry run has to finish without using them.
  Migrator dry(nullptr, nullptr, logger_, std::nullopt, &stats, &state, {.dry_run = true});
  EXPECT_FALSE(dry.ImportUser(Context::Background(), "/src", "u@example.com"));
  EXPECT_EQ(usersProcessed(stats), 1);
  EXPECT_EQ(msgs(), (std::vector<std::string>{"\"ImportUser: Starting import\"",
                                              "\"DRY RUN: Would import user\""}));

  // This one shares the statistics with the dry run; the count of 1 at the end shows that the
  // failing calls add nothing.
  Migrator real(nullptr, nullptr, logger_, std::nullopt, &stats, &state, {});
  Context ctx = Context::Background();
  EXPECT_EQ(real.ImportUser(ctx, "/src", "u@example.com").Message(),
            "ImportUser not yet implemented - requires internal/maildir parser");
  EXPECT_EQ(real.ImportAll(ctx, "/src").Message(),
            "ImportAll not yet implemented - requires internal/maildir parser");
  EXPECT_EQ(real.SyncAll(ctx, "/src", StateTime()).Message(),
            "SyncAll not yet implemented - requires internal/maildir parser");
  EXPECT_EQ(real.SyncUser(ctx, "/src", "u@example.com", StateTime()).Message(),
            "SyncUser not yet implemented - requires internal/maildir parser");
  EXPECT_EQ(usersProcessed(stats), 1);
}

}  // namespace
}  // namespace tavro::migratetool
