/*
 * Turns record data into forms that can be stored, printed or queried, guided by a TypeInfo
 * instead of code for one record type. ValidTexts repairs texts before a write, and SafeList
 * builds on it. RecordString walks the fields of a row and sends values through valueText, which
 * hands JSON to the recursive jsonText. The predicate makers convert their operands to parameters
 * at once and return closures that add a WHERE condition when a selector is passed in.
 */
#include "pkg/ent/mailbox/record_kit.h"

#include <ctime>
#include <stdexcept>

#include "base/quote.h"
#include "pkg/ent/client.h"

namespace tavro::ent::kit {

std::vector<std::string> ValidTexts(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& s : v) out.push_back(ValidUtf8(s) ? s : ToValidUtf8(s));
  return out;
}

// Keys that differ just in their bad bytes can become equal after repair, so values are appended
// to the slot, not assigned: "X\xff" with {"a"} and "X\xfe" with {"b"} end as one key holding both
// values.
std::map<std::string, std::vector<std::string>> ValidTexts(
    const std::map<std::string, std::vector<std::string>>& v) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, vals] : v) {
    auto& slot = out[ValidUtf8(k) ? k : ToValidUtf8(k)];
    for (auto& s : ValidTexts(vals)) slot.push_back(std::move(s));
  }
  return out;
}

Json SafeList(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (auto& s : ValidTexts(v)) out.push_back(std::move(s));
  return out;
}

int FieldIndex(const TypeInfo& info, std::string_view column) {
  int f = info.Field(column);
  // Field gives a negative number for an unknown column; throwing here keeps it from being used as
  // an index.
  if (f < 0) throw std::logic_error("ent: " + info.name + " has no field " + std::string(column));
  return f;
}

// 2024-03-05T09:07:03Z gives "Tue Mar  5 09:07:03 2024": %e pads a one-digit day with a space.
// gmtime_r fills the local tm, so concurrent calls share no buffer.
std::string AscTime(const SysTime& t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
  return std::string(buf, n);
}

namespace {

// Nested values recurse: ["a",["b",1]] gives "[a [b 1]]", and {"k":null} gives "map[k:]".
std::string jsonText(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < j.size(); ++i) {
      if (i) out += ' ';
      out += jsonText(j[i]);
    }
    return out + "]";
  }
  if (j.is_object()) {
    std::string out = "map[";
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ' ';
      first = false;
      out += it.key() + ":" + jsonText(it.value());
    }
    return out + "]";
  }
  if (j.is_null()) return "";
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string valueText(const FieldInfo& f, const Value& v) {
  if (auto* t = std::get_if<SysTime>(&v)) return AscTime(*t);
  if (auto* j = std::get_if<Json>(&v)) {
    if (j->is_null()) return f.kind == Kind::kStringLists ? "map[]" : "[]";
    return jsonText(*j);
  }
  if (IsNull(v)) {
    if (f.kind == Kind::kStrings) return "[]";
    if (f.kind == Kind::kStringLists) return "map[]";
    return "";
  }
  return ::tavro::ent::FormatValue(v);
}

}  // namespace

std::string RecordString(const TypeInfo& info, const Row& row) {
  std::string out = info.name + "(";
  for (size_t i = 0; i < info.fields.size(); ++i) {
    const FieldInfo& f = info.fields[i];
    const Value* v = row.Get(f.name);
    // The first field is printed as id whatever its name, so the identifier must lead info.fields.
    if (i == 0) {
      out += "id=" + (v ? ::tavro::ent::FormatValue(*v) : std::string());
      continue;
    }
    out += ", ";
    // This test precedes the sensitive one, so an absent nillable secret leaves its separator and
    // no mask.
    if (f.Nillable() && (v == nullptr || IsNull(*v))) continue;
    if (f.flags & kSensitive) {
      out += f.name + "=<sensitive>";
      continue;
    }
    out += f.name + "=" + (v ? valueText(f, *v) : std::string());
  }
  return out + ")";
}

namespace {

sql::P compare(sql::ColRef c, Cmp op, pg::Param p) {
  switch (op) {
    case Cmp::kEQ:
      return sql::EQ(std::move(c), std::move(p));
    case Cmp::kNEQ:
      return sql::NEQ(std::move(c), std::move(p));
    case Cmp::kGT:
      return sql::GT(std::move(c), std::move(p));
    case Cmp::kGTE:
      return sql::GTE(std::move(c), std::move(p));
    case Cmp::kLT:
      return sql::LT(std::move(c), std::move(p));
    case Cmp::kLTE:
      return sql::LTE(std::move(c), std::move(p));
  }
  return sql::P();
}

}  // namespace

// The closure owns its parameter and column, so the caller's value may go away before the query is
// built. It copies the parameter on each call and can therefore be applied to several selectors.
Predicate Compare(Kind kind, std::string column, Cmp op, const Value& v) {
  return [p = ToParam(kind, v), column = std::move(column), op](sql::Selector& s) {
    s.Where(compare(s.C(column), op, p));
  };
}

// The whole list travels as one array parameter, whatever its length.
Predicate In(Kind kind, std::string column, const std::vector<Value>& vs, bool negate) {
  return [arr = ToArrayParam(kind, vs), column = std::move(column), negate](sql::Selector& s) {
    s.Where(negate ? sql::NotIn(s.C(column), arr) : sql::In(s.C(column), arr));
  };
}

Predicate NullCheck(std::string column, bool negate) {
  return [column = std::move(column), negate](sql::Selector& s) {
    s.Where(negate ? sql::NotNull(s.C(column)) : sql::IsNull(s.C(column)));
  };
}

// The text is copied into the closure because the view may dangle by the time a selector is passed
// in.
Predicate Match(std::string column, Like how, std::string_view v) {
  return [column = std::move(column), how, v = std::string(v)](sql::Selector& s) {
    switch (how) {
      case Like::kPrefix:
        s.Where(sql::HasPrefix(s.C(column), v));
        break;
      case Like::kSuffix:
        s.Where(sql::HasSuffix(s.C(column), v));
        break;
      case Like::kContains:
        s.Where(sql::Contains(s.C(column), v));
        break;
      case Like::kContainsFold:
        s.Where(sql::ContainsFold(s.C(column), v));
        break;
      case Like::kEqualFold:
        s.Where(sql::EqualFold(s.C(column), v));
        break;
    }
  };
}

}  // namespace tavro::ent::kit

namespace tavro::ent::kit {

int EdgeIndex(const TypeInfo& info, std::string_view name) {
  int e = info.Edge(name);
  if (e < 0) throw std::logic_error("ent: " + info.name + " has no edge " + std::string(name));
  return e;
}

}  // namespace tavro::ent::kit
