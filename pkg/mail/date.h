// Date-time values of header fields ("Tue, 1 Jul 2003 10:52:37 +0200").
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace tavro::mail {

struct DateTime {
  SysTime time;            // the instant
  int32_t offset_seconds;  // the zone written in the text, east of UTC
};

// Parses an RFC 5322 date-time with the obsolete forms: optional day name, one- or
// two-digit day, month name in any case, two- or three-digit years (below 50 is 20xx),
// optional seconds, numeric zones or the names UT, GMT, Z, EST, EDT, CST, CDT, MST, MDT,
// PST, PDT (military letters count as +0000), and comments. A missing zone counts as
// UTC. Fails on anything else or on values out of range.
Result<DateTime> ParseDate(std::string_view text);

}  // namespace tavro::mail
