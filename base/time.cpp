/*
 * Converts time points and durations to and from text, and calendar dates to and from day counts.
 * ParseRFC3339Time validates the fields, gets the days from DaysFromCivil and returns UTC seconds
 * with nanoseconds and the offset; ParseRFC3339 narrows that to a SysTime or fails if it is out of
 * range. ParseDuration sums number-and-unit pairs as unsigned nanoseconds, while FormatDuration
 * fills a buffer from its end. Parse errors quote the input.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "base/quote.h"

namespace tavro {

namespace {

std::string formatWith(SysTime t, int digits, bool utc) {
  // Integer division: chrono's floor to seconds and back overflows within a second of the
  // clock's first instant.
  const int64_t ns = t.time_since_epoch().count();
  int64_t nanos = ns % 1000000000;
  int64_t secs = ns / 1000000000;
  // Division truncates toward zero, so times before 1970 borrow a second: -1 ns becomes second -1
  // with 999999999 ns, printed as 23:59:59.999999999.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (digits > 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    out += '.';
    // Extra digits are cut off, not rounded, and requests above nine give nine.
    out += frac.substr(0, std::min(digits, 9));
  }
  long off = utc ? 0 : tm.tm_gmtoff;
  // A local zone with zero offset is also written as Z.
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that both parts divide as positive numbers: -12600 gives
    // -03:30.
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

// Reads exactly n decimal digits; out is left untouched on failure.
bool digitsAt(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// m must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::string FormatRFC3339(SysTime t, int fraction_digits) {
  return formatWith(t, fraction_digits, false);
}
std::string FormatRFC3339UTC(SysTime t, int fraction_digits) {
  return formatWith(t, fraction_digits, true);
}

// Rounds toward negative infinity: -7 / 2 truncates to -3 and is corrected to -4. b must not be
// zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Counts days from 1970-01-01, with years starting in March so that the leap day comes last. For
// 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468
// is 0.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil. For z = 0, doe is 135080, yoe 369, doy 306 and mp 10, which maps to
// January 1; the final increment for January and February turns 1969 into 1970.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

Result<RFC3339Time> ParseRFC3339Time(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time {}: invalid RFC 3339 time", Quote(s))); };
  int y, mo, d, h, mi, sec;
  // The length test comes first: 19 characters of date and time plus at least one for the zone
  // make the fixed indexes below valid.
  if (s.size() < 20 || !digitsAt(s, 0, 4, y) || s[4] != '-' || !digitsAt(s, 5, 2, mo) ||
      s[7] != '-' || !digitsAt(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !digitsAt(s, 11, 2, h) || s[13] != ':' || !digitsAt(s, 14, 2, mi) || s[16] != ':' ||
      !digitsAt(s, 17, 2, sec)) {
    return bad();
  }
  // The month is checked before daysInMonth uses it. Second 60 is refused, so leap seconds do not
  // parse.
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // A tenth fraction digit is an error, not truncated. Each digit is scaled by its place, so
      // ".5" gives 500000000.
      if (pos - start >= 9) return bad();
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digitsAt(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digitsAt(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The offset is subtracted to reach UTC: 02:00:00+02:00 on 1970-01-01 gives 0 seconds.
  return RFC3339Time{DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset, nanos,
                     offset};
}

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto t = ParseRFC3339Time(s);
  if (!t) return Fail(t.error());
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
  if (t->unix_seconds > kSysTimeSecondsLimit || t->unix_seconds < -kSysTimeSecondsLimit) {
    return Fail(Errorf("parsing time {}: year out of range", Quote(s)));
  }
  // The nanoseconds count forward even before 1970: second -1 with 500000000 is half a second
  // before the epoch.
  return SysTime(std::chrono::nanoseconds(t->unix_seconds * 1000000000 + t->nanos));
}

SysTime Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(SysClock::now()); }

int64_t UnixSeconds(SysTime t) {
  // Floors instead of truncating, so half a second before 1970 gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

SysTime FromUnixSeconds(int64_t s) { return SysTime(std::chrono::seconds(s)); }

SysTime SaturatedSysTime(int64_t unix_seconds, int64_t nanos) {
  constexpr __int128 kLimit = static_cast<__int128>(kSysTimeSecondsLimit) * 1000000000;
  // The product of a 64-bit second count and a billion needs 128 bits; clamping then makes the
  // narrowing cast fit.
  __int128 ns = static_cast<__int128>(unix_seconds) * 1000000000 + nanos;
  ns = std::clamp(ns, -kLimit, kLimit);
  return SysTime(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

namespace {

// 2^63 is the magnitude of the most negative Duration, one more than the largest positive one.
constexpr uint64_t kMaxDur = uint64_t{1} << 63;

bool unitOf(std::string_view u, uint64_t& out) {
  static const std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xc2\xb5s", 1000},  // U+00B5 micro sign
      {"\xce\xbcs", 1000},  // U+03BC Greek mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ull * 1000000000},
      {"h", 3600ull * 1000000000},
  };
  for (auto& [name, v] : kUnits) {
    if (name == u) {
      out = v;
      return true;
    }
  }
  return false;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail(Error::New("time: invalid duration " + Quote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, with or without a sign, is the only number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  // Each pass consumes one number and its unit. "1h30m" adds 3600 and 1800 seconds; units may come
  // in any order and repeat.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Testing before the multiplication keeps v * 10 plus a digit within 64 bits.
      if (v > (kMaxDur - 1) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxDur) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        // Fraction digits beyond the precision are consumed but ignored, so f and scale still
        // match.
        if (overflow) continue;
        if (f > (kMaxDur - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxDur) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "5.s" and ".5s" are accepted, but a lone dot has no digits on either side.
    if (!pre && !post) return invalid();
    size_t k = 0;
    for (; k < s.size(); k++) {
      if (s[k] == '.' || (s[k] >= '0' && s[k] <= '9')) break;
    }
    if (k == 0) return Fail(Error::New("time: missing unit in duration " + Quote(orig)));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (!unitOf(u, unit)) {
      return Fail(Error::New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig)));
    }
    if (v > kMaxDur / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, adding 1800 seconds. Parts below a nanosecond are
      // dropped.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxDur) return invalid();
    }
    total += v;
    if (total > kMaxDur) return invalid();
  }
  // Unsigned negation lets a total of 2^63 become the minimum Duration; the next check refuses
  // that total when positive.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kMaxDur - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes v/10^prec with the fraction's trailing zeros dropped into the end of buf.
size_t fmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t& rest) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Digits come out right to left, so zeros are skipped until the first nonzero one. With v =
    // 1500 and prec = 3 this writes ".5" and leaves 1 in rest.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  rest = v;
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below would write nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  // Negating as unsigned gives the right magnitude even for the minimum value, which has no
  // positive counterpart.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  bool neg = n < 0;
  if (u < 1000000000) {
    int prec = 0;
    w--;
    buf[w] = 's';
    // Reserves the slot for the unit's prefix before it is chosen; 1500 ns becomes "1.5µs".
    w--;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      w--;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec, u);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // The fraction is split off and u becomes whole seconds: 90.5 s leaves 90, written as "30.5s"
    // and then "1m".
    w = fmtFrac(buf, w, u, 9, u);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        // Hours are the largest unit, so a day prints as "24h0m0s".
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace tavro
