#include "imapproto/datetime.h"

#include <chrono>

namespace tavro::imapproto {

namespace chr = std::chrono;

Time Time::FromCivil(int year, unsigned month, unsigned day, int hour, int minute, int second,
                     int64_t nanos, int32_t zone_offset_seconds) {
  chr::sys_days date{chr::year{year} / chr::month{month} / chr::day{day}};
  SysTime t = SysTime(chr::duration_cast<chr::nanoseconds>(date.time_since_epoch())) +
              chr::hours(hour) + chr::minutes(minute) + chr::seconds(second) +
              chr::nanoseconds(nanos) - chr::seconds(zone_offset_seconds);
  return Time(t, zone_offset_seconds);
}

Time::Civil Time::ToCivil() const {
  SysTime local = instant_ + chr::seconds(offset_);
  auto days = chr::floor<chr::days>(local);
  chr::year_month_day ymd{chr::sys_days(days)};
  chr::hh_mm_ss<chr::nanoseconds> tod{local - days};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<int>(tod.hours().count()),
               static_cast<int>(tod.minutes().count()),
               static_cast<int>(tod.seconds().count()),
               static_cast<int64_t>(tod.subseconds().count())};
}

}  // namespace tavro::imapproto
