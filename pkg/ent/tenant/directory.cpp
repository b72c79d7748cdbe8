/*
 * Holds small helpers for directory records: lookups that turn column and edge names into indexes,
 * builders of query predicates, and printers for times and JSON maps. A predicate captures its
 * column and converted value when it is made, and adds its condition only when it is applied to a
 * selector.
 */
#include "pkg/ent/tenant/directory.h"

#include <fmt/format.h>

#include <stdexcept>

namespace tavro::ent::directory {

// Field gives -1 for an unknown column; throwing here keeps that from being used as a vector
// index.
int FieldIndex(const TypeInfo& info, std::string_view column) {
  int f = info.Field(column);
  if (f < 0) throw std::logic_error("ent: " + info.name + " has no field " + std::string(column));
  return f;
}

int EdgeIndex(const TypeInfo& info, std::string_view edge) {
  int e = info.Edge(edge);
  if (e < 0) throw std::logic_error("ent: " + info.name + " has no edge " + std::string(edge));
  return e;
}

// Any ids after the first are ignored; an empty list gives no value rather than a nil UUID.
std::optional<Uuid> FirstID(const std::vector<Uuid>& ids) {
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

// The value is converted by kind once, here, so one predicate can be applied to several selectors.
// The column is qualified through the selector it is applied to, not in advance.
Predicate FieldEQ(std::string column, Kind kind, Value v) {
  return [column = std::move(column), p = ToParam(kind, v)](sql::Selector& s) {
    s.Where(sql::EQ(s.C(column), p));
  };
}

Predicate FieldNEQ(std::string column, Kind kind, Value v) {
  return [column = std::move(column), p = ToParam(kind, v)](sql::Selector& s) {
    s.Where(sql::NEQ(s.C(column), p));
  };
}

Predicate FieldIsNull(std::string column) {
  return [column = std::move(column)](sql::Selector& s) { s.Where(sql::IsNull(s.C(column))); };
}

Predicate FieldNotNull(std::string column) {
  return [column = std::move(column)](sql::Selector& s) { s.Where(sql::NotNull(s.C(column))); };
}

std::string FormatTime(SysTime t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the time of day non-negative before the epoch: one
  // second before it falls on the previous day at 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const weekday wd(day);
  const hh_mm_ss hms(floor<seconds>(t - day));
  // Weekdays count from Sunday as 0, which matches kDays, but months count from 1, hence the
  // subtraction. The day is padded with a space, so the fourth prints as " 4".
  return fmt::format("{} {} {:2} {:02}:{:02}:{:02} {:04}", kDays[wd.c_encoding()],
                     kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count(), static_cast<int>(ymd.year()));
}

std::string FormatMap(const Json& m) {
  std::string out = "map[";
  if (m.is_object()) {
    bool first = true;
    for (const auto& [k, v] : m.items()) {  // nlohmann objects iterate in key order
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      // Strings print without quotes and other values as JSON: {"a":"x","b":[1,2]} gives map[a:x
      // b:[1,2]].
      out += v.is_string() ? v.get<std::string>() : v.dump();
    }
  }
  return out + "]";
}


}  // namespace tavro::ent::directory
