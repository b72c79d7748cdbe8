#include "pkg/pg/param.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <ctime>

#include "base/quote.h"

namespace tavro::pg {

std::string FormatTimestamp(SysTime t) { return FormatRFC3339UTC(t, 6); }

Result<SysTime> ParseTimestamp(std::string_view text) {
  // PostgreSQL's ISO form: "YYYY-MM-DD HH:MM:SS[.ffffff]+HH[:MM[:SS]]".
  auto bad = [&] { return Fail(Errorf("pg: cannot parse timestamp {}", Quote(text))); };
  if (text.size() < 19) return bad();
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > text.size()) return false;
    auto [p, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return ec == std::errc() && p == text.data() + pos + len;
  };
  int y, mo, d, h, mi, s;
  if (!num(0, 4, y) || text[4] != '-' || !num(5, 2, mo) || text[7] != '-' || !num(8, 2, d) ||
      (text[10] != ' ' && text[10] != 'T' && text[10] != 't') || !num(11, 2, h) ||
      text[13] != ':' || !num(14, 2, mi) || text[16] != ':' || !num(17, 2, s)) {
    return bad();
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      if (digits < 9) {
        nanos = nanos * 10 + (text[i] - '0');
        ++digits;
      }
      ++i;
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  if (i < text.size()) {
    char sign = text[i];
    if (sign == 'Z' || sign == 'z') {
      ++i;
    } else if (sign == '+' || sign == '-') {
      ++i;
      int oh = 0, om = 0, os = 0;
      if (!num(i, 2, oh)) return bad();
      i += 2;
      if (i < text.size() && text[i] == ':') ++i;
      if (i + 2 <= text.size() && num(i, 2, om)) i += 2;
      if (i < text.size() && text[i] == ':') ++i;
      if (i + 2 <= text.size() && num(i, 2, os)) i += 2;
      offset = (oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
    } else {
      return bad();
    }
  }
  if (i != text.size()) return bad();
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  int64_t secs = timegm(&tm) - offset;
  return SysTime(std::chrono::seconds(secs)) + std::chrono::nanoseconds(nanos);
}

Param Param::Float(double v) { return Param{fmt::format("{}", v), oid::kFloat8}; }

std::string ArrayLiteral(std::span<const std::optional<std::string>> elems) {
  std::string out = "{";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i) out += ',';
    if (!elems[i]) {
      out += "NULL";
      continue;
    }
    out += '"';
    for (char c : *elems[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

Param Param::Array(std::span<const std::optional<std::string>> elems, Oid array_type) {
  return Param{ArrayLiteral(elems), array_type};
}

Param Param::UuidArray(std::span<const Uuid> ids) {
  std::string out = "{";
  out.reserve(ids.size() * 37 + 2);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += ids[i].String();
  }
  out += '}';
  return Param{std::move(out), oid::kUuidArray};
}

Param Param::IntArray(std::span<const int64_t> v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(v[i]);
  }
  out += '}';
  return Param{std::move(out), oid::kInt8Array};
}

Param Param::TextArray(std::span<const std::string> v) {
  std::vector<std::optional<std::string>> elems(v.begin(), v.end());
  return Array(elems, oid::kTextArray);
}

}  // namespace tavro::pg
