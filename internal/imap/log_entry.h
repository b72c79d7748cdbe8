// A structured log entry: the process logger plus fields that every line of one owner
// carries (a session's conn_id and, after LOGIN, user). Copies are cheap enough for one
// per session; With gives a new entry and leaves this one unchanged.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/utils/logger.h"

namespace tavro::imap {

class LogEntry {
 public:
  LogEntry() = default;
  explicit LogEntry(std::shared_ptr<utils::Logger> logger, std::vector<utils::Field> fields = {})
      : logger_(std::move(logger)), fields_(std::move(fields)) {}

  // This entry's fields with `field` added (replacing one of the same key).
  LogEntry With(utils::Field field) const;

  void Debug(std::string_view msg, std::initializer_list<utils::Field> fields = {}) const {
    log(utils::Level::kDebug, msg, fields);
  }
  void Info(std::string_view msg, std::initializer_list<utils::Field> fields = {}) const {
    log(utils::Level::kInfo, msg, fields);
  }
  void Warn(std::string_view msg, std::initializer_list<utils::Field> fields = {}) const {
    log(utils::Level::kWarning, msg, fields);
  }
  void Error(std::string_view msg, std::initializer_list<utils::Field> fields = {}) const {
    log(utils::Level::kError, msg, fields);
  }

  const std::shared_ptr<utils::Logger>& logger() const { return logger_; }

 private:
  void log(utils::Level level, std::string_view msg,
           std::initializer_list<utils::Field> fields) const;

  std::shared_ptr<utils::Logger> logger_;  // null: nothing is written
  std::vector<utils::Field> fields_;
};

}  // namespace tavro::imap
