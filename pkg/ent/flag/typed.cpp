/*
 * Turns field and edge names into indexes on a change set, builds column predicates and their
 * combinations, and writes records as text. Lookups by name either throw or return an error,
 * depending on whether the name comes from package code or a caller. A predicate is a closure that
 * adds conditions to the selector it is given, so nothing reaches a statement until the closure
 * runs. Or and Not first run their parts on a scratch selector, while And runs them directly on
 * the real one.
 */
#include "pkg/ent/flag/typed.h"

#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "pkg/ent/client.h"

namespace tavro::ent::typed {
namespace {

// The condition that `p` adds to a fresh selection of the same table.
sql::P conditionOf(const sql::Selector& s, const Predicate& p) {
  // The scratch selector keeps p's condition apart from those already on s, which must not end up
  // inside the OR or NOT.
  sql::Selector probe(s.Table());
  p(probe);
  return probe.WherePred();
}

}  // namespace


int FieldIndex(const TypeInfo& info, std::string_view column) {
  int f = info.Field(column);
  if (f < 0) throw std::logic_error(fmt::format("ent: {} has no field {}", info.name, column));
  return f;
}

int EdgeIndex(const TypeInfo& info, std::string_view edge) {
  int e = info.Edge(edge);
  if (e < 0) throw std::logic_error(fmt::format("ent: {} has no edge {}", info.name, edge));
  return e;
}

Error ClearEdgeByName(Mutation& m, std::string_view name) {
  int e = m.Info().Edge(name);
  // The sign test comes first, since a name without an edge gives a negative index that must not
  // reach edges[e].
  if (e < 0 || !m.Info().edges[e].Unique()) return Errorf("unknown {} unique edge {}", m.Type(), name);
  m.ClearEdge(e);
  return Error();
}

Error ResetEdgeByName(Mutation& m, std::string_view name) {
  int e = m.Info().Edge(name);
  if (e < 0) return Errorf("unknown {} edge {}", m.Type(), name);
  m.ResetEdge(e);
  return Error();
}

bool EdgeClearedByName(const Mutation& m, std::string_view name) {
  int e = m.Info().Edge(name);
  return e >= 0 && m.EdgeFlagCleared(e);
}

std::optional<Uuid> EdgeID(const Mutation& m, int edge) {
  auto ids = m.EdgeIDs(edge);
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

Predicate ColumnEQ(std::string column, Kind kind, Value v) {
  return [column = std::move(column), p = ToParam(kind, v)](sql::Selector& s) {
    s.Where(sql::EQ(s.C(column), p));
  };
}

Predicate ColumnNEQ(std::string column, Kind kind, Value v) {
  return [column = std::move(column), p = ToParam(kind, v)](sql::Selector& s) {
    s.Where(sql::NEQ(s.C(column), p));
  };
}

// The ids are bound as one array parameter, built once here and reused each time the predicate
// runs.
Predicate ColumnIn(std::string column, std::vector<Uuid> ids) {
  return [column = std::move(column), arr = pg::Param::UuidArray(ids)](sql::Selector& s) {
    s.Where(sql::In(s.C(column), arr));
  };
}

Predicate ColumnIsNull(std::string column) {
  return [column = std::move(column)](sql::Selector& s) { s.Where(sql::IsNull(s.C(column))); };
}

Predicate ColumnNotNull(std::string column) {
  return [column = std::move(column)](sql::Selector& s) { s.Where(sql::NotNull(s.C(column))); };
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
      if (sql::P c = conditionOf(s, p)) conds.push_back(std::move(c));
    }
    s.Where(sql::Or(std::move(conds)));
  };
}

Predicate Not(Predicate p) {
  return [p = std::move(p)](sql::Selector& s) {
    // A predicate that adds no condition is skipped, so its negation adds none either.
    if (sql::P c = conditionOf(s, p)) s.Where(sql::Not(std::move(c)));
  };
}

std::string Asctime(SysTime t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // The day is padded with a space, not a zero, and tm_year counts from 1900: 106 prints as 2006.
  return fmt::format("{} {} {:>2} {:02}:{:02}:{:02} {}", kDays[tm.tm_wday], kMonths[tm.tm_mon],
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

std::string ValueText(const Value& v) {
  if (const auto* t = std::get_if<SysTime>(&v)) return Asctime(*t);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* j = std::get_if<Json>(&v)) return j->is_null() ? std::string() : j->dump();
  return FormatValue(v);
}

std::string RecordText(const TypeInfo& info, const Row& row) {
  std::string out = info.name + "(";
  bool first = true;
  for (const FieldInfo& f : info.fields) {
    if (!first) out += ", ";
    first = false;
    const Value* v = row.Get(f.name);
    // The separator is already written, so an empty nillable b gives "T(a=1, , c=3)"; another
    // field without a value prints "b=".
    if (f.Nillable() && (v == nullptr || IsNull(*v))) continue;
    out += f.name + "=" + (v ? ValueText(*v) : std::string());
  }
  return out + ")";
}

}  // namespace tavro::ent::typed
