// Time: a point in time with the zone offset it was written in (APPEND dates, INTERNALDATE,
// envelope dates, SEARCH bounds). The default value is the zero time, which the records
// use for "no date" / "no bound". Comparison is by instant.
#pragma once

#include <compare>
#include <cstdint>

#include "base/time.h"

namespace tavro::imapproto {

class Time {
 public:
  Time() = default;  // the zero time
  explicit Time(SysTime instant, int32_t zone_offset_seconds = 0)
      : instant_(instant), offset_(zone_offset_seconds), set_(true) {}

  // The moment of a civil date and time written in the given zone (seconds east of UTC).
  // The fields are not checked; callers validate them.
  static Time FromCivil(int year, unsigned month, unsigned day, int hour, int minute, int second,
                        int64_t nanos, int32_t zone_offset_seconds);

  bool IsZero() const { return !set_; }
  SysTime Instant() const { return instant_; }
  // Seconds east of UTC.
  int32_t ZoneOffset() const { return offset_; }

  struct Civil {
    int year;
    unsigned month, day;
    int hour, minute, second;
    int64_t nanos;
  };
  // The date and time as written in the time's own zone.
  Civil ToCivil() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.set_ == b.set_ && a.instant_ == b.instant_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (a.set_ != b.set_) return a.set_ <=> b.set_;
    return a.instant_ <=> b.instant_;
  }

 private:
  SysTime instant_{};
  int32_t offset_ = 0;
  bool set_ = false;
};

}  // namespace tavro::imapproto
