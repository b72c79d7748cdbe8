/*
 * Pins down the logger's JSON and text lines byte by byte, along with its level filter, time
 * layouts, fatal exit and behaviour under several threads. Tests that compare output pass a new
 * logger through capture(), which sends its lines to a shared string and fixes its clock. Expected
 * times also depend on the local zone, which ZoneGuard sets for one scope. The fatal test runs in
 * a child process and is judged by stderr and exit code.
 */
#include "pkg/utils/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace tavro::utils {
namespace {

using namespace std::chrono_literals;

// 2026-03-04 05:06:07.080 UTC: the milliseconds carry a trailing zero.
const SysTime kTime = FromUnixSeconds(1772600767) + 80ms;

// Runs the test body with a fixed zone and restores the previous one.
class ZoneGuard {
 public:
  // The old value is copied before setenv, because the pointer from getenv may stop being valid
  // once the environment changes. tzset makes the C library read TZ again.
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An unset TZ and an empty one are different settings, so had_ decides between restoring the
  // text and removing the variable.
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// The string is shared with the logger's sink, so a Captured can be moved or copied and still see
// later lines.
struct Captured {
  std::shared_ptr<Logger> logger;
  std::shared_ptr<std::string> out = std::make_shared<std::string>();
};

// The sink holds its own reference to the string, which therefore lives as long as the sink. It
// appends without a lock and relies on the logger to pass one line at a time.
Captured capture(std::shared_ptr<Logger> logger) {
  Captured c{std::move(logger)};
  auto out = c.out;
  c.logger->SetSink([out](std::string_view line) { out->append(line); });
  c.logger->SetClock([] { return kTime; });
  return c;
}

struct LineCase {
  const char* name;
  const char* tz;
  Level level;
  std::string msg;
  std::vector<Field> fields;
  std::string json;
  std::string text;
};

// In JSON the standard keys are sorted among the fields, while text puts time, level and msg first
// and sorts only the fields after them. A field named msg or level becomes fields.msg or
// fields.level, and of two fields with the same key the later wins, so k=1 and k=2 give k=2. Zones
// use the POSIX sign, which counts west as positive: XST-5:30 is ahead of UTC and turns 05:06:07
// into 10:36:07, while XST5 turns it into 00:06:07.
TEST(LoggerTest, LayoutsByteForByte) {
  const std::vector<LineCase> cases = {
      {"plain info",
       "UTC0",
       Level::kInfo,
       "Server stopped",
       {},
       R"({"level":"info","msg":"Server stopped","time":"2026-03-04T05:06:07.080Z"})",
       R"(time="2026-03-04 05:06:07" level=info msg="Server stopped")"},
      {"warning level and sorted fields",
       "UTC0",
       Level::kWarning,
       "disk",
       {F("zeta", 1), F("alpha", "a b"), F("mid", true), F("neg", -5)},
       R"({"alpha":"a b","level":"warning","mid":true,"msg":"disk","neg":-5,)"
       R"("time":"2026-03-04T05:06:07.080Z","zeta":1})",
       R"(time="2026-03-04 05:06:07" level=warning msg=disk alpha="a b" mid=true neg=-5 zeta=1)"},
      {"html characters and escapes",
       "UTC0",
       Level::kError,
       "<a & b>",
       {F("q", "say \"hi\"\n\ttab\\"), F("ctl", std::string("\x01\x7f", 2))},
       R"({"ctl":"\u0001)"
       "\x7f"
       R"(","level":"error","msg":"\u003ca \u0026 b\u003e",)"
       R"("q":"say \"hi\"\n\ttab\\","time":"2026-03-04T05:06:07.080Z"})",
       R"(time="2026-03-04 05:06:07" level=error msg="<a & b>" ctl="\x01\x7f" )"
       R"(q="say \"hi\"\n\ttab\\")"},
      {"bare characters and empty value",
       "UTC0",
       Level::kInfo,
       "ok",
       {F("addr", "user@host.example/x-y_z^1+2"), F("empty", ""), F("colon", "a:b")},
       R"({"addr":"user@host.example/x-y_z^1+2","colon":"a:b","empty":"","level":"info",)"
       R"("msg":"ok","time":"2026-03-04T05:06:07.080Z"})",
       R"(time="2026-03-04 05:06:07" level=info msg=ok addr=user@host.example/x-y_z^1+2 )"
       R"(colon="a:b" empty=)"},
      {"error, duration and float fields",
       "UTC0",
       Level::kInfo,
       "done",
       {Err(Wrap(Error::New("boom"), "failed to open")), F("took", 5min + 30s), F("ratio", 0.25),
        F("none", tavro::Error())},
       R"({"error":"failed to open: boom","level":"info","msg":"done","none":"\u003cnil\u003e",)"
       R"("ratio":0.25,"time":"2026-03-04T05:06:07.080Z","took":"5m30s"})",
       R"(time="2026-03-04 05:06:07" level=info msg=done error="failed to open: boom" )"
       R"(none="<nil>" ratio=0.25 took=5m30s)"},
      {"clashing keys and duplicates",
       "UTC0",
       Level::kInfo,
       "m",
       {F("msg", "x"), F("level", 2), F("k", 1), F("k", 2)},
       R"({"fields.level":2,"fields.msg":"x","k":2,"level":"info","msg":"m",)"
       R"("time":"2026-03-04T05:06:07.080Z"})",
       R"(time="2026-03-04 05:06:07" level=info msg=m fields.level=2 fields.msg=x k=2)"},
      {"invalid utf-8 and line separator",
       "UTC0",
       Level::kInfo,
       "\xff\xe2\x80\xa8\xc3\xa9",
       {},
       "{\"level\":\"info\",\"msg\":\"\\ufffd\\u2028\xc3\xa9\","
       "\"time\":\"2026-03-04T05:06:07.080Z\"}",
       "time=\"2026-03-04 05:06:07\" level=info msg=\"\\xff\\u2028\xc3\xa9\""},
      {"positive offset",
       "XST-5:30",
       Level::kDebug,
       "x",
       {},
       R"({"level":"debug","msg":"x","time":"2026-03-04T10:36:07.080+05:30"})",
       R"(time="2026-03-04 10:36:07" level=debug msg=x)"},
      {"negative offset",
       "XST5",
       Level::kInfo,
       "x",
       {},
       R"({"level":"info","msg":"x","time":"2026-03-04T00:06:07.080-05:00"})",
       R"(time="2026-03-04 00:06:07" level=info msg=x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneGuard zone(c.tz);
    auto json = capture(NewLogger());
    auto text = capture(NewTextLogger());
    // The positive offset case logs at debug, which a new logger drops because it starts at info.
    json.logger->SetLevel(Level::kTrace);
    text.logger->SetLevel(Level::kTrace);
    json.logger->Log(c.level, c.msg, c.fields);
    text.logger->Log(c.level, c.msg, c.fields);
    EXPECT_EQ(*json.out, c.json + "\n");
    EXPECT_EQ(*text.out, c.text + "\n");
  }
}

// SetLayout switches the format of the same logger between the calls, so both lines land in one
// string. The seconds layout drops the 80 ms.
TEST(LoggerTest, TimeLayouts) {
  ZoneGuard zone("UTC0");
  auto c = capture(NewLogger());
  c.logger->SetLayout(Format::kJson, TimeLayout::kRFC3339Seconds);
  c.logger->Info("a");
  c.logger->SetLayout(Format::kText, TimeLayout::kRFC3339Seconds);
  c.logger->Info("b");
  EXPECT_EQ(*c.out,
            "{\"level\":\"info\",\"msg\":\"a\",\"time\":\"2026-03-04T05:06:07Z\"}\n"
            "time=\"2026-03-04T05:06:07Z\" level=info msg=b\n");
}

TEST(LoggerTest, LevelsDropLessSevereEntries) {
  auto c = capture(NewTextLogger());
  c.logger->SetLayout(Format::kText, TimeLayout::kDateTime);
  EXPECT_EQ(c.logger->level(), Level::kInfo);
  c.logger->Debug("hidden");
  c.logger->Info("shown-info");
  c.logger->SetLevel(Level::kError);
  c.logger->Warn("hidden");
  c.logger->Error("shown-error");
  c.logger->SetLevel(Level::kDebug);
  c.logger->Debug("shown-debug");
  EXPECT_EQ(c.out->find("hidden"), std::string::npos);
  EXPECT_NE(c.out->find("msg=shown-info"), std::string::npos);
  EXPECT_NE(c.out->find("level=error msg=shown-error"), std::string::npos);
  EXPECT_NE(c.out->find("level=debug msg=shown-debug"), std::string::npos);
  EXPECT_TRUE(c.logger->Enabled(Level::kFatal));
  EXPECT_FALSE(c.logger->Enabled(Level::kTrace));
}

TEST(LoggerTest, ParseLevel) {
  const std::vector<std::pair<std::string, Level>> ok = {
      {"panic", Level::kPanic},  {"FATAL", Level::kFatal},     {"error", Level::kError},
      {"warn", Level::kWarning}, {"Warning", Level::kWarning}, {"info", Level::kInfo},
      {"debug", Level::kDebug},  {"trace", Level::kTrace}};
  for (const auto& [text, level] : ok) {
    auto r = ParseLevel(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, level) << text;
  }
  auto bad = ParseLevel("verbose");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "not a valid log level: \"verbose\"");
  EXPECT_FALSE(ParseLevel("").has_value());
}

// EXPECT_EXIT matches its pattern against the child's stderr, so the output has to go there. The
// fatal line is expected even with the level at kPanic.
TEST(LoggerTest, FatalWritesTheLineAndExitsWithOne) {
  EXPECT_EXIT(
      {
        auto l = NewTextLogger();
        l->SetOutput(stderr);
        l->SetLevel(Level::kPanic);
        l->Fatal("Failed to load configuration", {Err(Error::New("bad"))});
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"Failed to load configuration\" error=bad");
}

TEST(LoggerTest, ConcurrentLinesNeverInterleave) {
  auto c = capture(NewLogger());
  std::vector<std::jthread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) c.logger->Info("line", {F("t", t), F("i", i)});
    });
  }
  // Destroying the jthreads joins them, so all writes are over before the string is read without a
  // lock.
  threads.clear();
  size_t lines = 0;
  // Walks the text line by line. Had a second entry cut into a first, as in {ab{cd}, the leftover
  // closing brace would start a line of its own and fail the check on front().
  for (size_t pos = 0; pos < c.out->size();) {
    size_t nl = c.out->find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string_view line(c.out->data() + pos, nl - pos);
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.back(), '}');
    pos = nl + 1;
    lines++;
  }
  // 4 threads with 200 entries each give 800 lines.
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace tavro::utils
