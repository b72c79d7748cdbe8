#include "pkg/pg/param.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/quote.h"

namespace tavro::pg {

std::string FormatTimestamp(SysTime t) { return FormatRFC3339UTC(t, 6); }

Result<SysTime> ParseTimestamp(std::string_view text) {
  // PostgreSQL's ISO form: "YYYY-MM-DD HH:MM:SS[.ffffff]+HH[:MM[:SS]][ BC]", where the year
  // has four or more digits and " BC" marks years before 1 AD (1 BC is year 0). A time
  // outside the nanosecond clock's years is read as the nearer bound of the clock, so a row
  // another program stored with such a date stays readable.
  auto bad = [&] { return Fail(Errorf("pg: cannot parse timestamp {}", Quote(text))); };
  constexpr std::string_view kBC = " BC";
  bool bc = false;
  if (text.size() > kBC.size() && text.ends_with(kBC)) {
    bc = true;
    text.remove_suffix(kBC.size());
  }
  size_t year_len = 0;
  while (year_len < text.size() && std::isdigit(static_cast<unsigned char>(text[year_len]))) {
    ++year_len;
  }
  if (year_len < 4 || year_len > 9) return bad();
  const std::string_view rest = text.substr(year_len);
  if (rest.size() < 15) return bad();
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > rest.size()) return false;
    auto [p, ec] = std::from_chars(rest.data() + pos, rest.data() + pos + len, out);
    return ec == std::errc() && p == rest.data() + pos + len;
  };
  int y = 0, mo, d, h, mi, s;
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): from_chars takes the end
  std::from_chars(text.data(), text.data() + year_len, y);
  if (rest[0] != '-' || !num(1, 2, mo) || rest[3] != '-' || !num(4, 2, d) ||
      (rest[6] != ' ' && rest[6] != 'T' && rest[6] != 't') || !num(7, 2, h) || rest[9] != ':' ||
      !num(10, 2, mi) || rest[12] != ':' || !num(13, 2, s)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 24 || mi > 59 || s > 60) return bad();
  if (bc) {
    if (y == 0) return bad();
    y = 1 - y;
  }
  size_t i = 15;
  int64_t nanos = 0;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    int digits = 0;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) {
      if (digits < 9) {
        nanos = nanos * 10 + (rest[i] - '0');
        ++digits;
      }
      ++i;
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  if (i < rest.size()) {
    char sign = rest[i];
    if (sign == 'Z' || sign == 'z') {
      ++i;
    } else if (sign == '+' || sign == '-') {
      ++i;
      int oh = 0, om = 0, os = 0;
      if (!num(i, 2, oh)) return bad();
      i += 2;
      if (i < rest.size() && rest[i] == ':') ++i;
      if (i + 2 <= rest.size() && num(i, 2, om)) i += 2;
      if (i < rest.size() && rest[i] == ':') ++i;
      if (i + 2 <= rest.size() && num(i, 2, os)) i += 2;
      offset = (oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
    } else {
      return bad();
    }
  }
  if (i != rest.size()) return bad();
  const int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  return SaturatedSysTime(secs, nanos);
}

Param Param::Float(double v) { return Param{fmt::format("{}", v), oid::kFloat8}; }

Param Param::Json(const nlohmann::json& j) { return Param{j.dump(), oid::kJsonb}; }

std::string ArrayLiteral(std::span<const std::optional<std::string>> elems) {
  size_t size = 2;
  for (const auto& e : elems) size += (e ? e->size() : 4) + 3;
  std::string out;
  out.reserve(size);
  out += '{';
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i) out += ',';
    if (!elems[i]) {
      out += "NULL";
      continue;
    }
    // Runs without a quote or backslash are copied whole: elements can be whole message
    // texts.
    out += '"';
    const std::string& e = *elems[i];
    size_t run = 0;
    for (size_t k = 0; k < e.size(); ++k) {
      if (e[k] == '"' || e[k] == '\\') {
        out.append(e, run, k - run);
        out += '\\';
        run = k;
      }
    }
    out.append(e, run, std::string::npos);
    out += '"';
  }
  out += '}';
  return out;
}

Param Param::Array(std::span<const std::optional<std::string>> elems, Oid array_type) {
  return Param{ArrayLiteral(elems), array_type};
}

namespace {
// Appends the 32-bit value in network byte order, as the binary forms write their integers.
void putInt32(std::string& out, uint32_t v) {
  const char bytes[] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                        static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(bytes, sizeof bytes);
}
}  // namespace

Param Param::BinaryArray(std::span<const std::optional<std::string>> elems, Oid element_type,
                         Oid array_type) {
  // Dimensions, whether any element is NULL, the element type, then per dimension its
  // length and lower bound; each element is its length (-1 for NULL) and its bytes.
  size_t size = 20;
  bool nulls = false;
  for (const auto& e : elems) {
    size += 4 + (e ? e->size() : 0);
    nulls = nulls || !e;
  }
  std::string out;
  out.reserve(size);
  putInt32(out, 1);
  putInt32(out, nulls ? 1 : 0);
  putInt32(out, element_type);
  putInt32(out, static_cast<uint32_t>(elems.size()));
  putInt32(out, 1);
  for (const auto& e : elems) {
    putInt32(out, e ? static_cast<uint32_t>(e->size()) : 0xFFFFFFFFu);
    if (e) out += *e;
  }
  return Binary(std::move(out), array_type);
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
