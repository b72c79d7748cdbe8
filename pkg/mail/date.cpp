/*
 * Parses a mail date from left to right into an exact count of seconds since 1970 and the zone
 * offset. The scanner holds the cursor, and comments or blanks are skipped between the fields.
 * Ranges are checked only after the whole text is read, since the length of a month depends on the
 * year that follows it. Every failure gives the same error with the start of the text quoted.
 */
#include "pkg/mail/date.h"

#include <array>

#include "base/quote.h"
#include "pkg/mail/text.h"

namespace tavro::mail {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so that a leap day falls at its end, and January and February
  // belong to the year before. For 1970-01-01 y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4
  // * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int m) {
  // The month must be 1 to 12, as it indexes the table; ParseDate rejects an unknown month name
  // before it calls this.
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kLen[m - 1];
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Blanks and (nested) comments.
  bool SkipCfws() {
    while (pos_ < s_.size()) {
      if (IsAsciiSpace(s_[pos_])) {
        ++pos_;
      } else if (s_[pos_] == '(') {
        size_t end = SkipComment(s_, pos_);
        if (end == std::string_view::npos) return false;
        pos_ = end;
      } else {
        break;
      }
    }
    return true;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  bool Consume(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Setting bit 0x20 folds upper case onto lower case, so one range test covers both. The result
  // may be empty.
  std::string_view Letters() {
    size_t b = pos_;
    while (pos_ < s_.size() && ((s_[pos_] | 0x20) >= 'a' && (s_[pos_] | 0x20) <= 'z')) ++pos_;
    return s_.substr(b, pos_ - b);
  }
  // Up to `max` digits; -1 when there are fewer than `min`.
  int64_t Number(size_t min, size_t max, size_t* count = nullptr) {
    size_t b = pos_;
    int64_t v = 0;
    while (pos_ < s_.size() && pos_ - b < max && s_[pos_] >= '0' && s_[pos_] <= '9') {
      v = v * 10 + (s_[pos_++] - '0');
    }
    // The count tells "03" from "003", which have the same value but are expanded differently as
    // years.
    if (count != nullptr) *count = pos_ - b;
    return pos_ - b < min ? -1 : v;
  }
  // Gives NUL at the end of the text, so callers can compare without testing AtEnd first.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Zone names of the obsolete syntax, in minutes east of UTC.
bool namedZone(std::string_view name, int* minutes) {
  static constexpr std::pair<std::string_view, int> kZones[] = {
      {"ut", 0},        {"gmt", 0},       {"utc", 0},       {"z", 0},
      {"est", -5 * 60}, {"edt", -4 * 60}, {"cst", -6 * 60}, {"cdt", -5 * 60},
      {"mst", -7 * 60}, {"mdt", -6 * 60}, {"pst", -8 * 60}, {"pdt", -7 * 60},
  };
  std::string lower = AsciiLowerCopy(name);
  for (auto [n, m] : kZones) {
    if (lower == n) {
      *minutes = m;
      return true;
    }
  }
  // "z" was already found in the table; the other single letters except "j" count as UTC.
  if (lower.size() == 1 && lower[0] != 'j') {  // military zones carry no information
    *minutes = 0;
    return true;
  }
  return false;
}

}  // namespace

Result<DateTime> ParseDate(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("mail: invalid date {}", Quote(text.substr(0, 128)))); };
  Scanner sc(text);
  if (!sc.SkipCfws()) return bad();
  if (sc.Peek() > '9') {  // a day name
    std::string lower = AsciiLowerCopy(sc.Letters());
    bool known = false;
    // Three letters are enough and longer names match by prefix, so "Tue" and "Tuesday" both pass.
    // The name is not compared with the date itself.
    for (auto d : kDays) known = known || (lower.size() >= 3 && lower.starts_with(d));
    if (!known) return bad();
    if (!sc.SkipCfws()) return bad();
    sc.Consume(',');
    if (!sc.SkipCfws()) return bad();
  }
  int64_t day = sc.Number(1, 2);
  if (day < 0) return bad();
  if (!sc.SkipCfws()) return bad();
  sc.Consume('-');  // "1-Jan-2020" is seen now and then
  std::string month_name = AsciiLowerCopy(sc.Letters());
  int month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (month_name.size() >= 3 && month_name.starts_with(kMonths[i])) month = int(i) + 1;
  }
  if (month == 0) return bad();
  if (!sc.SkipCfws()) return bad();
  sc.Consume('-');
  size_t year_digits = 0;
  int64_t year = sc.Number(2, 4, &year_digits);
  if (year < 0) return bad();
  // 49 becomes 2049, 50 becomes 1950, and the three-digit 103 becomes 2003.
  if (year_digits == 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (year_digits == 3) {
    year += 1900;
  }
  if (!sc.SkipCfws()) return bad();
  int64_t hour = sc.Number(1, 2);
  if (hour < 0 || !sc.SkipCfws() || !sc.Consume(':') || !sc.SkipCfws()) return bad();
  int64_t minute = sc.Number(2, 2);
  if (minute < 0 || !sc.SkipCfws()) return bad();
  int64_t second = 0;
  if (sc.Consume(':')) {
    if (!sc.SkipCfws()) return bad();
    second = sc.Number(2, 2);
    if (second < 0 || !sc.SkipCfws()) return bad();
  }
  int zone_minutes = 0;
  if (sc.Peek() == '+' || sc.Peek() == '-') {
    bool negative = sc.Peek() == '-';
    sc.Consume(sc.Peek());
    int64_t hhmm = sc.Number(4, 4);
    if (hhmm < 0 || hhmm % 100 > 59) return bad();
    // "-0530" is read as 530, then 5 * 60 + 30 is 330, and the sign makes it -330 minutes.
    zone_minutes = int(hhmm / 100 * 60 + hhmm % 100) * (negative ? -1 : 1);
  } else if (!sc.AtEnd()) {
    std::string_view name = sc.Letters();
    if (name.empty() || !namedZone(name, &zone_minutes)) return bad();
  }
  // Only blanks and comments may follow the zone; other text makes the date invalid.
  if (!sc.SkipCfws() || !sc.AtEnd()) return bad();
  if (day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 60) {
    return bad();
  }
  if (second == 60) second = 59;  // a leap second is held at the minute's last second
  // The written time is local, so the offset is subtracted. For 1 Jul 2003 10:52:37 +0200 the day
  // number is 12234, and 12234 * 86400 + 39157 - 7200 gives 1057049557.
  int64_t secs = daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 +
                 minute * 60 + second - int64_t(zone_minutes) * 60;
  return DateTime{SaturatedSysTime(secs), zone_minutes * 60, secs};
}

}  // namespace tavro::mail
