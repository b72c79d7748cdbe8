// Time helpers: RFC 3339 texts and duration texts ("5m30s") held as nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tavro {

using SysClock = std::chrono::system_clock;
using SysTime = std::chrono::time_point<SysClock, std::chrono::nanoseconds>;

// RFC 3339 in the process's local zone ("Z" when that is UTC), with `fraction_digits`
// digits of fractional seconds (0 for none; trailing zeros kept).
std::string FormatRFC3339(SysTime t, int fraction_digits = 0);
// The same in UTC.
std::string FormatRFC3339UTC(SysTime t, int fraction_digits = 0);
// Parses "2006-01-02T15:04:05[.frac](Z|±hh:mm)"; 't' and 'z' are accepted too. Times outside
// the range of a nanosecond clock (years before 1678 or after 2261) are refused.
Result<SysTime> ParseRFC3339(std::string_view text);

// An RFC 3339 time over the whole range of its years (0000–9999): seconds since
// 1970-01-01T00:00:00Z, the fraction in nanoseconds and the zone offset in seconds.
struct RFC3339Time {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;
  int32_t offset_seconds = 0;
};
// Parses like ParseRFC3339 (at most nine fraction digits, days checked against the month)
// without the clock's range limit. Errors read "parsing time \"x\": invalid RFC 3339 time".
Result<RFC3339Time> ParseRFC3339Time(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, int month, int day);
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day);
// Floor division (rounds toward negative infinity).
int64_t FloorDiv(int64_t a, int64_t b);

SysTime Now();
int64_t UnixSeconds(SysTime t);
// The whole seconds either side of 1970 that a SysTime holds with a second to spare, so
// that its value survives any rounding to micro- or whole seconds and back (from
// 1677-09-21T00:12:44Z to 2262-04-11T23:47:15Z).
inline constexpr int64_t kSysTimeSecondsLimit = INT64_MAX / 1000000000 - 1;
// Overflows outside the clock's years (1678-2261); see SaturatedSysTime.
SysTime FromUnixSeconds(int64_t s);
// The instant `unix_seconds` + `nanos` on the nanosecond clock: exact within
// ±kSysTimeSecondsLimit seconds, outside them the nearer of those two bounds (never an
// overflow, and safe to format and parse again).
SysTime SaturatedSysTime(int64_t unix_seconds, int64_t nanos = 0);

// Duration texts: a sign, then one or more decimal numbers with a unit each
// ("300ms", "-1.5h", "2h45m"); units ns, us, µs, μs, ms, s, m, h. "0" alone is zero.
// Errors read "time: invalid duration \"x\"", "time: missing unit in duration \"x\"" and
// "time: unknown unit \"u\" in duration \"x\"".
Result<Duration> ParseDuration(std::string_view text);
// The shortest form that reads back the same: "0s", "1.5µs", "300ms", "5m30s", "1h0m0s".
std::string FormatDuration(Duration d);

}  // namespace tavro
