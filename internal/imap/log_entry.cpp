/*
 * Joins the fields an owner always logs with those of one call and passes them to the shared
 * logger, after a level check that spares a disabled line the copying.
 */
#include "internal/imap/log_entry.h"

namespace tavro::imap {

LogEntry LogEntry::With(utils::Field field) const {
  LogEntry out(logger_, fields_);
  for (auto& f : out.fields_) {
    if (f.key == field.key) {
      f = std::move(field);
      return out;
    }
  }
  out.fields_.push_back(std::move(field));
  return out;
}

void LogEntry::log(utils::Level level, std::string_view msg,
                   std::initializer_list<utils::Field> fields) const {
  if (!logger_ || !logger_->Enabled(level)) return;
  if (fields.size() == 0) {
    logger_->Log(level, msg, std::span<const utils::Field>(fields_));
    return;
  }
  // A key present in both lists is passed on twice; only With replaces.
  std::vector<utils::Field> all = fields_;
  all.insert(all.end(), fields.begin(), fields.end());
  logger_->Log(level, msg, std::span<const utils::Field>(all));
}

}  // namespace tavro::imap
