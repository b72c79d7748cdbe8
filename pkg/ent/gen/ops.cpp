/*
 * Repairs text on its way into a change set, renders records as one line of text, and builds the
 * conditions of a query. A predicate is a closure that owns its converted parameter or text and
 * does nothing until it is run on a selector, which then resolves the column name. And runs its
 * parts directly on that selector, while Or and Not first run theirs on a throwaway one to get
 * each condition as a value they can combine.
 */
#include "pkg/ent/gen/ops.h"

#include <fmt/format.h>

#include <ctime>
#include <stdexcept>

#include "base/quote.h"

namespace tavro::ent::gen {

std::vector<std::string> ValidTexts(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& s : v) out.push_back(ValidUtf8(s) ? s : ToValidUtf8(s));
  return out;
}

// Keys that become equal once repaired share one entry: "a\xff" and "a\xfe" both turn into "a"
// plus U+FFFD, and their lists are joined in the order of the original keys.
std::map<std::string, std::vector<std::string>> ValidTexts(
    const std::map<std::string, std::vector<std::string>>& v) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, vals] : v) {
    auto& slot = out[ValidUtf8(k) ? k : ToValidUtf8(k)];
    // Appends instead of assigning, since an earlier key may already have filled this slot.
    for (auto& s : ValidTexts(vals)) slot.push_back(std::move(s));
  }
  return out;
}

Json SafeList(const std::vector<std::string>& v) {
  // Starts as an array so that an empty list gives [] and not JSON null.
  Json out = Json::array();
  for (auto& s : ValidTexts(v)) out.push_back(std::move(s));
  return out;
}

// A null pointer and an empty list both count as nothing pending. An item that is not a string
// makes the conversion throw.
std::optional<std::vector<std::string>> Appended(const Json* items) {
  if (items == nullptr || items->empty()) return std::nullopt;
  return items->get<std::vector<std::string>>();
}

std::optional<Uuid> EdgeID(const Mutation& m, int edge) {
  auto ids = m.EdgeIDs(edge);
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

int FieldIndex(const TypeInfo& info, std::string_view column) {
  int f = info.Field(column);
  if (f < 0) throw std::logic_error("ent: " + info.name + " has no field " + std::string(column));
  return f;
}

int EdgeIndex(const TypeInfo& info, std::string_view name) {
  int e = info.Edge(name);
  if (e < 0) throw std::logic_error("ent: " + info.name + " has no edge " + std::string(name));
  return e;
}

std::string AscTime(const SysTime& t) {
  // Sunday comes first because c_encoding() counts from Sunday as 0.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  // floor rounds down even before 1970: one second before the epoch gives Dec 31 1969 and
  // 23:59:59, where truncation would give Jan 1 and a negative time of day.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const weekday wd(day);
  const hh_mm_ss hms(floor<seconds>(t - day));
  return fmt::format("{} {} {:2} {:02}:{:02}:{:02} {:04}", kDays[wd.c_encoding()],
                     kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count(), static_cast<int>(ymd.year()));
}

std::string FormatMap(const Json& m) {
  std::string out = "map[";
  if (m.is_object()) {
    bool first = true;
    for (const auto& [k, v] : m.items()) {  // objects iterate in key order
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      // Only top-level strings lose their quotes; nested values stay JSON, so {"a":"x","b":["y"]}
      // gives map[a:x b:["y"]].
      out += v.is_string() ? v.get<std::string>() : v.dump();
    }
  }
  return out + "]";
}

namespace {

// Lists as "[a b]", tables of lists as "map[k:[a b] ...]", texts unquoted.
std::string listText(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < j.size(); ++i) {
      if (i) out += ' ';
      out += listText(j[i]);
    }
    return out + "]";
  }
  if (j.is_object()) {
    std::string out = "map[";
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ' ';
      first = false;
      out += it.key() + ":" + listText(it.value());
    }
    return out + "]";
  }
  // A null item writes nothing but keeps its separator: ["a",null,"b"] gives "[a  b]" with two
  // spaces.
  if (j.is_null()) return "";
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string valueText(const FieldInfo& f, const Value& v) {
  // The held type decides for timestamps, before the field's kind is looked at.
  if (auto* t = std::get_if<SysTime>(&v)) return AscTime(*t);
  const Json* j = std::get_if<Json>(&v);
  switch (f.kind) {
    case Kind::kJsonMap:
      return FormatMap(j ? *j : Json());
    case Kind::kStrings:
      // JSON null is caught here because listText would turn it into an empty text, not "[]".
      return j && !j->is_null() ? listText(*j) : "[]";
    case Kind::kStringLists:
      return j && !j->is_null() ? listText(*j) : "map[]";
    default:
      return IsNull(v) ? std::string() : ::tavro::ent::FormatValue(v);
  }
}

}  // namespace

std::string RecordText(const TypeInfo& info, const Row& row) {
  std::string out = info.name + "(";
  for (size_t i = 0; i < info.fields.size(); ++i) {
    const FieldInfo& f = info.fields[i];
    const Value* v = row.Get(f.name);
    // Written before the skip below, so an absent second field of three leaves "T(a=1, , c=3)".
    if (i > 0) out += ", ";
    // Comes before the sensitive test, so an absent nillable sensitive field writes nothing rather
    // than the mask.
    if (f.Nillable() && (v == nullptr || IsNull(*v))) continue;
    if (f.flags & kSensitive) {
      out += f.name + "=<sensitive>";
      continue;
    }
    out += f.name + "=" + valueText(f, v ? *v : Value());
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

// The condition that `p` adds to a fresh selection of the same table.
sql::P conditionOf(const sql::Selector& s, const Predicate& p) {
  // A fresh selector keeps conditions already on `s` out of the result. Only the WHERE condition
  // is taken from it; whatever else `p` sets there is dropped.
  sql::Selector probe(s.Table());
  p(probe);
  return probe.WherePred();
}

}  // namespace

Predicate Compare(Kind kind, std::string column, Cmp op, const Value& v) {
  // The value is converted once, when the predicate is built; each run passes a copy of the
  // parameter, so the predicate can be run again.
  return [p = ToParam(kind, v), column = std::move(column), op](sql::Selector& s) {
    s.Where(compare(s.C(column), op, p));
  };
}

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

Predicate Match(std::string column, Like how, std::string_view v) {
  // Copies the text, since the viewed string may be gone by the time the predicate runs.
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

Predicate And(std::vector<Predicate> ps) {
  return [ps = std::move(ps)](sql::Selector& s) {
    for (const auto& p : ps) p(s);
  };
}

Predicate Or(std::vector<Predicate> ps) {
  return [ps = std::move(ps)](sql::Selector& s) {
    std::vector<sql::P> conds;
    for (const auto& p : ps) {
      // Each predicate counts as one operand, so Or({And({a, b}), c}) becomes (a AND b) OR c. One
      // that adds no condition is left out.
      if (sql::P c = conditionOf(s, p)) conds.push_back(std::move(c));
    }
    s.Where(sql::Or(std::move(conds)));
  };
}

Predicate Not(Predicate p) {
  return [p = std::move(p)](sql::Selector& s) {
    // Negates the combined condition, NOT (a AND b) for And({a, b}); without a condition the
    // selector stays as it was.
    if (sql::P c = conditionOf(s, p)) s.Where(sql::Not(std::move(c)));
  };
}

}  // namespace tavro::ent::gen
