// Time: a point in time with the zone offset it was written in (APPEND dates, INTERNALDATE,
// envelope dates, SEARCH bounds). The default value is the zero time, which the records
// use for "no date" / "no bound". Comparison is by instant.
//
// The instant is held as seconds since 1970-01-01T00:00:00Z and nanoseconds within the
// second, so every date a client or a message header can write (years 0000 to 9999, and
// far beyond) is held exactly; the nanosecond clock of SysTime reaches only 1678 to 2261.
#pragma once

#include <compare>
#include <cstdint>

#include "base/time.h"

namespace tavro::imapproto {

class Time {
 public:
  Time() = default;  // the zero time
  explicit Time(SysTime instant, int32_t zone_offset_seconds = 0);

  // The moment `unix_seconds` + `nanos` (any value; carried into the seconds) since
  // 1970-01-01T00:00:00Z, written in the given zone (seconds east of UTC).
  static Time FromUnix(int64_t unix_seconds, int64_t nanos, int32_t zone_offset_seconds);
  // The moment of a civil date and time written in the given zone (seconds east of UTC).
  // The fields are not checked; callers validate them. Any year an int holds is exact.
  static Time FromCivil(int year, unsigned month, unsigned day, int hour, int minute, int second,
                        int64_t nanos, int32_t zone_offset_seconds);

  bool IsZero() const { return !set_; }
  // Seconds since 1970-01-01T00:00:00Z (negative before) and nanoseconds within that
  // second (0 to 999999999): exact for every time.
  int64_t UnixSeconds() const { return secs_; }
  int32_t Nanos() const { return nanos_; }
  // The instant on the nanosecond clock: exact from 1678 to 2261, outside those years the
  // nearer bound of the clock (SaturatedSysTime). A store that must keep the date exactly
  // uses UnixSeconds and Nanos.
  SysTime Instant() const;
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
  // Days since 1970-01-01 of the date as written in the time's own zone.
  int64_t LocalDays() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.set_ == b.set_ && a.secs_ == b.secs_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (a.set_ != b.set_) return a.set_ <=> b.set_;
    if (a.secs_ != b.secs_) return a.secs_ <=> b.secs_;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  int64_t secs_ = 0;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
  bool set_ = false;
};

}  // namespace tavro::imapproto
