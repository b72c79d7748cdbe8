/*
 * Turns the flag, mailbox-attribute, capability and date text of IMAP commands into one settled
 * form. The readers take text from the wire decoder and pass it to functions that work on plain
 * strings and need no decoder. Flag and attribute lookup lower-cases the text and uses it as the
 * key of a shared table, filled once and only read after that. Dates go through a cursor that
 * moves from left to right, so the calls on it must follow the order of the date's fields. A
 * failed date step returns at once with an error that quotes the text.
 */
#include "imapproto/internal/canonical.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <mutex>
#include <unordered_map>

#include "base/quote.h"

namespace tavro::imapproto::internal {

namespace {

using Table = std::unordered_map<std::string, std::string>;

// Both maps go from the lower-case form of a name to its canonical spelling, so keys must be made
// by the same changeCase call that lookup uses.
struct Tables {
  Table flags;
  Table attrs;
};

bool isASCII(std::string_view s) {
  for (char c : s) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and count
    // as below 0x80.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Lower or upper case by the full Unicode mappings (plain ASCII change for ASCII text).
std::string changeCase(std::string_view s, bool upper) {
  // ASCII text keeps its length and skips ICU. The two letter ranges lie 32 apart, so 'a' (97)
  // becomes 'A' (65).
  if (isASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the process's locale; under Turkish rules 'i'
  // would become a dotted capital and names would stop matching.
  if (upper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Full case folding can match strings of different length, so the sizes must not be used as a
// shortcut.
bool equalFold(std::string_view a, std::string_view b) {
  icu::UnicodeString ua =
      icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  icu::UnicodeString ub =
      icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

const Tables& tables() {
  // Concurrent first callers wait here until both maps are filled. Nothing writes to them
  // afterwards, so the returned reference can be read without a lock.
  static std::once_flag once;
  static Tables t;
  std::call_once(once, [] {
    for (std::string_view f :
         {kFlagSeen, kFlagAnswered, kFlagFlagged, kFlagDeleted, kFlagDraft, kFlagForwarded,
          kFlagMDNSent, kFlagJunk, kFlagNotJunk, kFlagPhishing, kFlagImportant}) {
      t.flags.emplace(changeCase(f, false), std::string(f));
    }
    for (std::string_view a :
         {kMailboxAttrNonExistent, kMailboxAttrNoInferiors, kMailboxAttrNoSelect,
          kMailboxAttrHasChildren, kMailboxAttrHasNoChildren, kMailboxAttrMarked,
          kMailboxAttrUnmarked, kMailboxAttrSubscribed, kMailboxAttrRemote, kMailboxAttrAll,
          kMailboxAttrArchive, kMailboxAttrDrafts, kMailboxAttrFlagged, kMailboxAttrJunk,
          kMailboxAttrSent, kMailboxAttrTrash, kMailboxAttrImportant}) {
      t.attrs.emplace(changeCase(a, false), std::string(a));
    }
  });
  return t;
}

std::string lookup(const Table& table, std::string_view text) {
  // A miss returns the caller's text and not the lower-cased key, so a client's own keyword such
  // as "Work" keeps its spelling.
  auto it = table.find(changeCase(text, false));
  return it == table.end() ? std::string(text) : it->second;
}

// ---- dates ----

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

// A cursor over the text of a date with the parse error's wording.
class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  bool accept(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Between min and max decimal digits.
  bool number(size_t min, size_t max, int* out) {
    // Reading stops at max even if more digits follow, and leaves them for the next step. Too few
    // digits put the cursor back and leave out untouched, so failAt quotes the field from its
    // start. Callers ask for at most four digits, which keeps v far from overflow.
    size_t start = pos_;
    int v = 0;
    while (pos_ < text_.size() && pos_ - start < max && text_[pos_] >= '0' && text_[pos_] <= '9') {
      v = v * 10 + (text_[pos_++] - '0');
    }
    if (pos_ - start < min) {
      pos_ = start;
      return false;
    }
    *out = v;
    return true;
  }
  bool month(unsigned* out) {
    // The cursor never passes the end of the text, so this subtraction cannot wrap.
    if (text_.size() - pos_ < 3) return false;
    std::string m = changeCase(text_.substr(pos_, 3), false);
    for (size_t i = 0; i < kMonths.size(); ++i) {
      if (m == kMonths[i]) {
        *out = static_cast<unsigned>(i + 1);
        pos_ += 3;
        return true;
      }
    }
    return false;
  }
  // For a value that was read but is not allowed, or text left over; failAt is for a field of the
  // wrong form and also quotes the rest from the cursor on.
  Error fail(std::string_view what) const {
    return Error::Make<BadDateError>(fmt::format("parsing time {}: {}", Quote(text_), what));
  }
  Error failAt(std::string_view expected) const {
    return Error::Make<BadDateError>(fmt::format("parsing time {}: cannot parse {} as {}",
                                                 Quote(text_), Quote(text_.substr(pos_)),
                                                 Quote(expected)));
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

unsigned daysIn(int year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 and 2000 are leap years, 1900 is not. The month must be 1 to 12, since month - 1 indexes
  // the table.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

struct Day {
  int year;
  unsigned month, day;
};

// "d-Mon-yyyy" (the day with one or two digits).
Result<Day> scanDay(DateScanner& s) {
  int day = 0, year = 0;
  unsigned month = 0;
  if (!s.number(1, 2, &day)) return Fail(s.failAt("day"));
  if (!s.accept('-')) return Fail(s.failAt("-"));
  if (!s.month(&month)) return Fail(s.failAt("month"));
  if (!s.accept('-')) return Fail(s.failAt("-"));
  // Exactly four digits: "24" fails here, and a fifth digit would stay unread and fail the
  // caller's next check.
  if (!s.number(4, 4, &year)) return Fail(s.failAt("year"));
  // The day can be judged only once month and year are known: 31-Apr fails, and 29-Feb passes just
  // in leap years.
  if (day < 1 || static_cast<unsigned>(day) > daysIn(year, month)) {
    return Fail(s.fail("day out of range"));
  }
  return Day{year, month, static_cast<unsigned>(day)};
}

}  // namespace

std::string canonicalFlag(std::string_view text) { return lookup(tables().flags, text); }

std::string canonicalMailboxAttr(std::string_view text) { return lookup(tables().attrs, text); }

std::string canonicalCap(std::string_view text) {
  for (std::string_view c : {kCapIMAP4rev1, kCapIMAP4rev2}) {
    // ASCII text is compared after plain lower-casing, which spares the conversion to UTF-16;
    // other text needs case folding.
    bool same =
        isASCII(text) ? changeCase(text, false) == changeCase(c, false) : equalFold(text, c);
    if (same) {
      return std::string(c);
    }
  }
  return changeCase(text, true);
}

Result<Flag> ExpectFlag(imapwire::Decoder& dec) {
  bool backslash = dec.Special('\\');
  // The star has to be tried before the atom, because the atom reader refuses it.
  if (backslash && dec.Special('*')) return Flag(kFlagWildcard);
  std::string atom;
  if (!dec.ExpectAtom(&atom)) return Fail(Wrap(dec.Err(), "in flag"));
  return canonicalFlag(backslash ? "\\" + atom : atom);
}

Result<MailboxAttr> ExpectMailboxAttr(imapwire::Decoder& dec) {
  // The text passes through both tables: "\flagged" first gets the flag spelling, then is
  // lower-cased again as the attribute key. A known flag that is no known attribute keeps the flag
  // table's spelling.
  auto flag = ExpectFlag(dec);
  if (!flag) return flag;
  return canonicalMailboxAttr(*flag);
}

Result<std::vector<MailboxAttr>> ExpectMailboxAttrList(imapwire::Decoder& dec) {
  std::vector<MailboxAttr> attrs;
  Error err = dec.ExpectList([&]() -> Error {
    auto attr = ExpectMailboxAttr(dec);
    if (!attr) return attr.error();
    attrs.push_back(std::move(*attr));
    return Error();
  });
  // One bad element fails the whole list, and the attributes gathered so far are dropped.
  if (!err.ok()) return Fail(err);
  return attrs;
}

Result<Cap> ExpectCap(imapwire::Decoder& dec) {
  std::string atom;
  if (!dec.ExpectAtom(&atom)) return Fail(dec.Err());
  return canonicalCap(atom);
}

Result<Time> ParseDateTime(std::string_view text) {
  DateScanner s(text);
  // A one-digit day may be padded with a space, as in " 1-Jan-2024".
  s.accept(' ');
  auto day = scanDay(s);
  if (!day) return Fail(day.error());
  int hour = 0, minute = 0, second = 0, zh = 0, zm = 0;
  int64_t nanos = 0;
  if (!s.accept(' ')) return Fail(s.failAt(" "));
  if (!s.number(1, 2, &hour)) return Fail(s.failAt("hour"));
  if (!s.accept(':')) return Fail(s.failAt(":"));
  if (!s.number(2, 2, &minute)) return Fail(s.failAt("minute"));
  if (!s.accept(':')) return Fail(s.failAt(":"));
  if (!s.number(2, 2, &second)) return Fail(s.failAt("second"));
  if (s.accept('.') || s.accept(',')) {
    int digit = 0;
    // The first fractional digit is worth 100,000,000 ns and each further one a tenth of the one
    // before: ".25" gives 200,000,000 + 50,000,000. After nine digits the scale is 0, so later
    // digits are read but add nothing.
    int64_t scale = 100000000;
    if (!s.number(1, 1, &digit)) return Fail(s.failAt("fractional second"));
    do {
      nanos += digit * scale;
      scale /= 10;
    } while (s.number(1, 1, &digit));
  }
  if (!s.accept(' ')) return Fail(s.failAt(" "));
  bool minus = false;
  // A sign is required, so a zone name such as "CET" fails here.
  if (s.accept('-')) {
    minus = true;
  } else if (!s.accept('+')) {
    return Fail(s.failAt("-0700"));
  }
  if (!s.number(2, 2, &zh) || !s.number(2, 2, &zm)) return Fail(s.failAt("-0700"));
  if (!s.done()) return Fail(s.fail("extra text after the zone"));
  // These ranges are checked after the whole text is scanned, so trailing text is reported before
  // an hour of 24 is. A second of 60 is refused too.
  if (hour > 23) return Fail(s.fail("hour out of range"));
  if (minute > 59) return Fail(s.fail("minute out of range"));
  if (second > 59) return Fail(s.fail("second out of range"));
  if (zh > 23 || zm > 59) return Fail(s.fail("time zone offset out of range"));
  // "-0230" gives (2 * 3600 + 30 * 60) * -1 = -9000 seconds. The clock fields are passed on as
  // written, with the offset beside them.
  int32_t offset = (zh * 3600 + zm * 60) * (minus ? -1 : 1);
  return Time::FromCivil(day->year, day->month, day->day, hour, minute, second, nanos, offset);
}

Result<Time> ParseDate(std::string_view text) {
  DateScanner s(text);
  auto day = scanDay(s);
  if (!day) return Fail(day.error());
  // Nothing may follow the year. Unlike ParseDateTime, this parser takes no leading space either.
  if (!s.done()) return Fail(s.fail("extra text after the date"));
  return Time::FromCivil(day->year, day->month, day->day, 0, 0, 0, 0, 0);
}

Result<Time> DecodeDateTime(imapwire::Decoder& dec) {
  // Taken before the attempt, since Quoted returns false both for a missing string and for a
  // broken one.
  int64_t before = dec.ReadBytes();
  std::string text;
  if (!dec.Quoted(&text)) {
    // A string that began and broke off is the decoder's failure; no string is no date.
    if (dec.ReadBytes() != before || !dec.Err().ok()) return Fail(dec.Err());
    return Time();
  }
  auto t = ParseDateTime(text);
  if (!t) return Fail(Wrap(t.error(), "in date-time"));
  return t;
}

Result<Time> ExpectDate(imapwire::Decoder& dec) {
  std::string text;
  // A missing string returns the decoder's error as it is; only a string that was read but is no
  // date gets the "in date" prefix.
  if (!dec.ExpectAString(&text)) return Fail(dec.Err());
  auto t = ParseDate(text);
  if (!t) return Fail(Wrap(t.error(), "in date"));
  return t;
}

}  // namespace tavro::imapproto::internal
