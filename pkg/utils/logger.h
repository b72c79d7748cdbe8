// The process logger: structured entries written as one line each.
//
// An entry has a time (the process's local time when it is made), a level, a message and
// named fields. Entries less severe than the logger's level are dropped. A logger has one
// output and one layout, both replaceable while other threads log; lines never interleave.
//
// JSON layout: one object per line, keys "time", "level", "msg" and one per field, all in
// alphabetical order, no blanks between tokens; "<", ">" and "&" in texts are written as
// \u003c, \u003e and \u0026, invalid UTF-8 as \ufffd.
//   {"level":"info","msg":"Using config file","time":"2026-12-15T05:44:25.012Z"}
// Text layout: key=value pairs separated by one blank, time, level and msg first, then the
// fields in alphabetical order. A value made only of letters, digits and - . _ / @ ^ + is
// bare, an empty value is written as nothing, any other value in double quotes with
// backslash escapes.
//   time="2026-12-15 05:44:25" level=warning msg="disk almost full" free=1024 path=/var
//
// A field key "time", "level" or "msg" is written as "fields.time" etc.; when two fields
// share a key the later wins.
//
// API:
//   Level: kTrace < kDebug < kInfo < kWarning < kError < kFatal < kPanic
//   LevelName(Level) -> "trace" ... "warning" ... "panic"
//   ParseLevel(text) -> Result<Level>: "panic","fatal","error","warn","warning","info",
//     "debug","trace" in any case; otherwise the error text is
//     not a valid log level: "x"
//   F(key, value): value may be text, any integer, floating point, bool, tavro::Error (its
//     text, "<nil>" for success) or a std::chrono duration (duration text, "5m30s").
//   Err(error) == F("error", error).
//   Logger::Debug/Info/Warn/Error(msg, {fields...}); Log(level, msg, span of fields);
//   Logger::Fatal(msg, {fields...}) writes the line (whatever the level) and ends the
//     process with exit status 1 (stdio flushed, no destructors run).
//   Enabled(level), SetLevel(level) (atomic), level();
//   SetLayout(Format, TimeLayout) replaces both at once; SetFormat(Format) keeps the time
//     layout; SetOutput(FILE*) or SetSink(fn) (tests); SetClock(fn) (tests).
//   NewLogger()      JSON, stdout, info, time with milliseconds.
//   NewTextLogger()  text, stdout, info, time "2006-01-02 15:04:05" (no zone).
//   DefaultLogger()  the process logger once one is installed (SetProcessLogger), before
//     that the platform default: text, stderr, info, RFC 3339 seconds.
//   SetProcessLogger(logger) installs the one logger of the process: from then on every
//     part that has no logger of its own (DefaultLogger(), ProcessLogger()) writes through
//     it, in its level and layout, so one stream holds one format.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/time.h"

namespace tavro::utils {

enum class Level { kTrace, kDebug, kInfo, kWarning, kError, kFatal, kPanic };
enum class Format { kJson, kText };
// How an entry's time is written.
enum class TimeLayout {
  kRFC3339Millis,   // 2006-01-02T15:04:05.000Z07:00 (exactly three fraction digits)
  kRFC3339Seconds,  // 2006-01-02T15:04:05Z07:00
  kDateTime,        // 2006-01-02 15:04:05 (local, no zone)
};

std::string_view LevelName(Level level);
Result<Level> ParseLevel(std::string_view text);

// One named field of an entry.
struct Field {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool>;
  std::string key;
  Value value;
};

inline Field F(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
inline Field F(std::string key, std::string_view value) {
  return {std::move(key), std::string(value)};
}
inline Field F(std::string key, const char* value) {
  return {std::move(key), std::string(value ? value : "")};
}
inline Field F(std::string key, bool value) { return {std::move(key), value}; }
template <std::integral T>
  requires(!std::same_as<T, bool>)
Field F(std::string key, T value) {
  if constexpr (std::is_signed_v<T>) {
    return {std::move(key), static_cast<int64_t>(value)};
  } else {
    return {std::move(key), static_cast<uint64_t>(value)};
  }
}
template <std::floating_point T>
Field F(std::string key, T value) {
  return {std::move(key), static_cast<double>(value)};
}
Field F(std::string key, const tavro::Error& err);
template <class Rep, class Period>
Field F(std::string key, std::chrono::duration<Rep, Period> d) {
  return {std::move(key), FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))};
}
// The "error" field of an entry.
inline Field Err(const tavro::Error& err) { return F("error", err); }

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;  // line ends with '\n'
  using ClockFn = std::function<SysTime()>;

  Logger(Format format, TimeLayout time_layout, std::FILE* out, Level level = Level::kInfo);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) {
    Log(Level::kDebug, msg, fields);
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) {
    Log(Level::kInfo, msg, fields);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) {
    Log(Level::kWarning, msg, fields);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) {
    Log(Level::kError, msg, fields);
  }
  [[noreturn]] void Fatal(std::string_view msg, std::initializer_list<Field> fields = {});

  void Log(Level level, std::string_view msg, std::span<const Field> fields);
  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields) {
    Log(level, msg, std::span<const Field>(fields.begin(), fields.size()));
  }

  bool Enabled(Level level) const { return level >= level_.load(std::memory_order_relaxed); }
  Level level() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }

  void SetLayout(Format format, TimeLayout time_layout);
  void SetFormat(Format format);
  void SetOutput(std::FILE* out);
  void SetSink(Sink sink);
  void SetClock(ClockFn clock);

  // The line an entry would be written as (with its trailing newline); for tests and
  // benchmarks.
  std::string FormatLine(SysTime time, Level level, std::string_view msg,
                         std::span<const Field> fields) const;

 private:
  void write(Level level, std::string_view msg, std::span<const Field> fields);

  std::atomic<Level> level_;
  mutable std::mutex mu_;  // guards everything below and serialises writes
  Format format_;
  TimeLayout time_layout_;
  Sink sink_;
  ClockFn clock_;
};

// JSON lines on standard output at level info, time with milliseconds.
std::shared_ptr<Logger> NewLogger();
// Text lines on standard output at level info, time as "2006-01-02 15:04:05".
std::shared_ptr<Logger> NewTextLogger();
// The process logger once installed; before that the platform default logger: text on
// standard error, level info, RFC 3339 seconds.
Logger& DefaultLogger();
// Installs the process logger (kept for the rest of the process).
void SetProcessLogger(std::shared_ptr<Logger> logger);
// The process logger once installed, otherwise a fresh NewLogger().
std::shared_ptr<Logger> ProcessLogger();

}  // namespace tavro::utils
