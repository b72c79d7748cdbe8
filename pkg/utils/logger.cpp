/*
 * Turns log entries into single JSON or text lines and hands each line to a sink. Log drops
 * entries below the level; write then asks the clock for the time, has FormatLine build the line,
 * and calls the sink under the mutex. Both layouts order and deduplicate their fields through the
 * same helper. A small registry at the end holds the installed process logger, which ProcessLogger
 * and DefaultLogger look up, each with its own fallback.
 */
#include "pkg/utils/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <vector>

#include "base/quote.h"

namespace tavro::utils {

namespace {

// Indexed by the value of Level, so the order must match the enum; ParseLevel turns an index back
// into a level.
constexpr std::string_view kLevelNames[] = {"trace", "debug", "info", "warning",
                                            "error", "fatal", "panic"};

std::string formatTime(SysTime t, TimeLayout layout) {
  switch (layout) {
    case TimeLayout::kRFC3339Millis:
      return FormatRFC3339(t, 3);
    case TimeLayout::kRFC3339Seconds:
      return FormatRFC3339(t, 0);
    case TimeLayout::kDateTime:
      break;
  }
  // Rounds down, so 05:44:25.9 is written as 05:44:25, and a time before the epoch goes to the
  // earlier second.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Shortest text that reads back the same double; non-finite values as words.
std::string formatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// A JSON string literal: quotes, backslashes and control characters escaped, "<", ">" and
// "&" as \u003c etc. so the output is safe to embed in HTML, U+2028 and U+2029 escaped for
// script contexts, and invalid UTF-8 replaced by \ufffd.
void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  // The step varies: one byte for ASCII, len bytes for a decoded sequence. DecodeRune must
  // therefore set len to at least 1 for invalid input too, or the loop would not advance.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += fmt::format("\\u{:04x}", c);
          break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    size_t len;
    int32_t cp = DecodeRune(s, i, len);
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void appendJsonValue(std::string& out, const Field::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendJsonString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no literal for NaN or infinity, so those are written as strings.
          if (std::isfinite(x)) {
            out += formatDouble(x);
          } else {
            appendJsonString(out, formatDouble(x));
          }
        } else {
          out += fmt::format("{}", x);
        }
      },
      v);
}

std::string plainText(const Field::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return formatDouble(x);
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

bool bareChar(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
         c == '+';
}

// An empty value passes the test and adds nothing after the "=". A path such as /var stays bare,
// while an RFC 3339 time is quoted because of its colons.
void appendTextValue(std::string& out, std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return bareChar(c); })) {
    out.append(s);
  } else {
    out += Quote(s);
  }
}

void appendTextPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out.append(key);
  out += '=';
  appendTextValue(out, value);
}

bool fixedKey(std::string_view k) { return k == "time" || k == "level" || k == "msg"; }

using NamedField = std::pair<std::string, const Field*>;

// The fields in the order they are written: a fixed key renamed to "fields.<key>", keys
// sorted, the later of two fields with one key kept. With `with_fixed`, the three fixed
// keys take their places among them with a null field.
std::vector<NamedField> orderedFields(std::span<const Field> fields, bool with_fixed) {
  std::vector<NamedField> named;
  named.reserve(fields.size() + 3);
  // Renaming comes before sorting, so "fields.time" is placed and deduplicated under its final
  // name, and no caller's field can collide with a fixed key. The pairs point into the caller's
  // span and must not outlive it.
  for (const Field& f : fields) named.emplace_back(fixedKey(f.key) ? "fields." + f.key : f.key, &f);
  if (with_fixed) {
    for (const char* k : {"level", "msg", "time"}) named.emplace_back(k, nullptr);
  }
  std::stable_sort(named.begin(), named.end(),
                   [](const NamedField& a, const NamedField& b) { return a.first < b.first; });
  std::vector<NamedField> out;
  out.reserve(named.size());
  for (size_t i = 0; i < named.size(); i++) {
    // The stable sort keeps equal keys in the order given, so the last of a run is the latest:
    // a=1, b=2, a=3 sorts to a=1, a=3, b=2, and a=1 is skipped.
    if (i + 1 < named.size() && named[i + 1].first == named[i].first) continue;
    out.push_back(std::move(named[i]));
  }
  return out;
}

}  // namespace

std::string_view LevelName(Level level) {
  // A negative value wraps to a huge index, so one comparison catches values out of range on both
  // sides.
  auto i = static_cast<size_t>(level);
  return i < std::size(kLevelNames) ? kLevelNames[i] : "unknown";
}

Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The table holds only "warning", so the short form needs its own test.
  if (lower == "warn") return Level::kWarning;
  for (size_t i = 0; i < std::size(kLevelNames); i++) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return Fail(Errorf("not a valid log level: {}", Quote(text)));
}

Field F(std::string key, const tavro::Error& err) {
  return {std::move(key), err.ok() ? std::string("<nil>") : err.Message()};
}

Logger::Logger(Format format, TimeLayout time_layout, std::FILE* out, Level level)
    : level_(level), format_(format), time_layout_(time_layout), clock_(&Now) {
  SetOutput(out);
}

void Logger::SetLayout(Format format, TimeLayout time_layout) {
  std::lock_guard lk(mu_);
  format_ = format;
  time_layout_ = time_layout;
}

void Logger::SetFormat(Format format) {
  std::lock_guard lk(mu_);
  format_ = format;
}

void Logger::SetOutput(std::FILE* out) {
  // Captures the bare pointer and never closes it, so the stream must stay open while this sink is
  // in use. The flush pushes out each line at once instead of leaving it in the stdio buffer.
  SetSink([out](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  });
}

// An empty sink is allowed and discards the lines, as write checks for it.
void Logger::SetSink(Sink sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

void Logger::SetClock(ClockFn clock) {
  std::lock_guard lk(mu_);
  clock_ = std::move(clock);
}

std::string Logger::FormatLine(SysTime time, Level level, std::string_view msg,
                               std::span<const Field> fields) const {
  // Both settings are copied under one lock, so a concurrent SetLayout cannot mix the new format
  // with the old time layout. The formatting itself then runs unlocked.
  Format format;
  TimeLayout layout;
  {
    std::lock_guard lk(mu_);
    format = format_;
    layout = time_layout_;
  }
  std::string time_text = formatTime(time, layout);
  std::string line;
  line.reserve(64 + msg.size() + fields.size() * 24);

  if (format == Format::kText) {
    appendTextPair(line, "time", time_text);
    appendTextPair(line, "level", LevelName(level));
    appendTextPair(line, "msg", msg);
    for (const auto& [k, f] : orderedFields(fields, false)) {
      appendTextPair(line, k, plainText(f->value));
    }
    line += '\n';
    return line;
  }

  line += '{';
  bool first = true;
  for (const auto& [k, f] : orderedFields(fields, true)) {
    if (!first) line += ',';
    first = false;
    appendJsonString(line, k);
    line += ':';
    // Only the three fixed keys carry a null field, so the last branch can only be the time.
    if (f != nullptr) {
      appendJsonValue(line, f->value);
    } else if (k == "level") {
      appendJsonString(line, LevelName(level));
    } else if (k == "msg") {
      appendJsonString(line, msg);
    } else {
      appendJsonString(line, time_text);
    }
  }
  line += "}\n";
  return line;
}

void Logger::write(Level level, std::string_view msg, std::span<const Field> fields) {
  // The clock is copied and then called without the lock. The lock must also be free before
  // FormatLine, which takes the same non-recursive mutex.
  ClockFn clock;
  {
    std::lock_guard lk(mu_);
    clock = clock_;
  }
  std::string line = FormatLine(clock(), level, msg, fields);
  // Held during the sink call so that lines go out one at a time; a sink must therefore not log to
  // or reconfigure this logger.
  std::lock_guard lk(mu_);
  if (sink_) sink_(line);
}

void Logger::Log(Level level, std::string_view msg, std::span<const Field> fields) {
  if (!Enabled(level)) return;
  write(level, msg, fields);
}

void Logger::Fatal(std::string_view msg, std::initializer_list<Field> fields) {
  // Written whatever the level, then the process ends at once: other threads may still
  // be running, so no static destructors run.
  write(Level::kFatal, msg, std::span<const Field>(fields.begin(), fields.size()));
  // _Exit need not flush stdio buffers, so all output streams are flushed first.
  std::fflush(nullptr);
  std::_Exit(1);
}

std::shared_ptr<Logger> NewLogger() {
  return std::make_shared<Logger>(Format::kJson, TimeLayout::kRFC3339Millis, stdout);
}

std::shared_ptr<Logger> NewTextLogger() {
  return std::make_shared<Logger>(Format::kText, TimeLayout::kDateTime, stdout);
}

namespace {

// The process logger once installed. Every logger installed is kept until the process
// ends, so that a reference DefaultLogger() gave out stays valid.
struct ProcessLoggers {
  std::mutex mu;
  std::vector<std::shared_ptr<Logger>> kept;
  std::atomic<Logger*> current{nullptr};
};

// Never deleted, so logging still works from destructors that run while the process exits.
ProcessLoggers& processLoggers() {
  static auto* p = new ProcessLoggers;
  return *p;
}

}  // namespace

void SetProcessLogger(std::shared_ptr<Logger> logger) {
  ProcessLoggers& p = processLoggers();
  std::lock_guard lk(p.mu);
  // The raw pointer is taken before the move below empties logger. The release store pairs with
  // the acquire load in DefaultLogger, which reads without the mutex and must see a fully built
  // logger.
  p.current.store(logger.get(), std::memory_order_release);
  p.kept.push_back(std::move(logger));
}

std::shared_ptr<Logger> ProcessLogger() {
  ProcessLoggers& p = processLoggers();
  {
    std::lock_guard lk(p.mu);
    if (!p.kept.empty()) return p.kept.back();
  }
  // Each call before installation makes a separate logger, so a level set on one does not carry
  // over to the next.
  return NewLogger();
}

Logger& DefaultLogger() {
  if (Logger* l = processLoggers().current.load(std::memory_order_acquire)) return *l;
  // Built once, on the first call that finds nothing installed. A caller that keeps this reference
  // goes on writing to standard error after a process logger is installed, so call DefaultLogger
  // again to pick up the new one.
  static Logger* logger = new Logger(Format::kText, TimeLayout::kRFC3339Seconds, stderr);
  return *logger;
}

}  // namespace tavro::utils
