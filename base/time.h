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
// Parses "2006-01-02T15:04:05[.frac](Z|±hh:mm)"; 't' and 'z' are accepted too.
Result<SysTime> ParseRFC3339(std::string_view text);

SysTime Now();
int64_t UnixSeconds(SysTime t);
SysTime FromUnixSeconds(int64_t s);

// Duration texts: a sign, then one or more decimal numbers with a unit each
// ("300ms", "-1.5h", "2h45m"); units ns, us, µs, μs, ms, s, m, h. "0" alone is zero.
// Errors read "time: invalid duration \"x\"", "time: missing unit in duration \"x\"" and
// "time: unknown unit \"u\" in duration \"x\"".
Result<Duration> ParseDuration(std::string_view text);
// The shortest form that reads back the same: "0s", "1.5µs", "300ms", "5m30s", "1h0m0s".
std::string FormatDuration(Duration d);

}  // namespace tavro
