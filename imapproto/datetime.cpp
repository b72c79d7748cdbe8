/*
 * Converts between civil dates in a zone and the stored UTC seconds with nanoseconds. The
 * constructor and FromCivil both end in FromUnix, which brings the nanoseconds into range; the
 * zone offset is added back when a local date is asked for.
 */
#include "imapproto/datetime.h"

#include <chrono>

namespace tavro::imapproto {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

}  // namespace

Time::Time(SysTime instant, int32_t zone_offset_seconds)
    : Time(FromUnix(0, instant.time_since_epoch().count(), zone_offset_seconds)) {}

Time Time::FromUnix(int64_t unix_seconds, int64_t nanos, int32_t zone_offset_seconds) {
  Time t;
  // Rounding down keeps nanos_ from going negative: 0 seconds and -1 nanos become second -1 with
  // 999999999.
  int64_t carry = FloorDiv(nanos, kNanosPerSecond);
  t.secs_ = unix_seconds + carry;
  t.nanos_ = static_cast<int32_t>(nanos - carry * kNanosPerSecond);
  t.offset_ = zone_offset_seconds;
  t.set_ = true;
  return t;
}

Time Time::FromCivil(int year, unsigned month, unsigned day, int hour, int minute, int second,
                     int64_t nanos, int32_t zone_offset_seconds) {
  // Local time minus the offset is UTC: 01:00 on 1970-01-01 at offset 3600 gives 0.
  int64_t secs =
      DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * kSecondsPerDay +
      int64_t{hour} * 3600 + int64_t{minute} * 60 + second - zone_offset_seconds;
  return FromUnix(secs, nanos, zone_offset_seconds);
}

SysTime Time::Instant() const { return SaturatedSysTime(secs_, nanos_); }

int64_t Time::LocalDays() const { return FloorDiv(secs_ + offset_, kSecondsPerDay); }

Time::Civil Time::ToCivil() const {
  int64_t days = LocalDays();
  // LocalDays rounds down, so this stays within 0 to 86399 before 1970 too: second -1 in UTC is
  // day -1, second 86399, or 23:59:59.
  int64_t tod = secs_ + offset_ - days * kSecondsPerDay;
  int64_t year = 0;
  int month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  return Civil{static_cast<int>(year),
               static_cast<unsigned>(month),
               static_cast<unsigned>(day),
               static_cast<int>(tod / 3600),
               static_cast<int>(tod / 60 % 60),
               static_cast<int>(tod % 60),
               nanos_};
}

}  // namespace tavro::imapproto
