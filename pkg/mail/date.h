// Date-time values of header fields ("Tue, 1 Jul 2003 10:52:37 +0200").
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace tavro::mail {

// A header may carry any four-digit year, and the nanosecond clock of SysTime reaches only
// the years 1678 to 2261: unix_seconds is the exact instant, `time` its clock view.
struct DateTime {
  SysTime time;            // the instant, saturated at the clock's limits (SaturatedSysTime)
  int32_t offset_seconds;  // the zone written in the text, east of UTC
  int64_t unix_seconds;    // the instant, exactly: seconds since 1970-01-01T00:00:00Z
};

// Parses an RFC 5322 date-time with the obsolete forms: optional day name, one- or
// two-digit day, month name in any case, two- or three-digit years (below 50 is 20xx),
// optional seconds, numeric zones or the names UT, GMT, Z, EST, EDT, CST, CDT, MST, MDT,
// PST, PDT (military letters count as +0000), and comments. A missing zone counts as
// UTC. Fails on anything else or on values out of range.
Result<DateTime> ParseDate(std::string_view text);

}  // namespace tavro::mail
