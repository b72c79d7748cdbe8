/*
 * Builds the deferred pieces of a query: orderings, aggregates, id conditions and edge conditions
 * are closures that run later against the statement being built. Column names can therefore be
 * checked only then, and a bad one is recorded on the statement. Edge names are resolved at once
 * through the type tables, and an unknown one throws.
 */
#include "pkg/ent/query.h"

namespace tavro::ent {
namespace {

bool checked(sql::Selector& s, const std::string& f) {
  if (Error e = CheckColumn(s.Table(), f)) {
    s.AddError(MakeValidationError(f, Wrap(e, "ent")));
    return false;
  }
  return true;
}

OrderFunc ordering(std::vector<std::string> fields, bool desc) {
  return [fields = std::move(fields), desc](sql::Selector& s) {
    for (const auto& f : fields) {
      // The result can be ignored: the recorded error already stops the statement, and going on
      // checks the remaining columns too.
      checked(s, f);
      s.OrderBy(s.C(f), desc);
    }
  };
}

AggregateFunc aggregate(std::string fn, std::string field) {
  return [fn = std::move(fn), field = std::move(field)](sql::Selector& s) -> std::string {
    // Selection's scan skips an empty expression, so nothing is selected for a bad column.
    if (!checked(s, field)) return "";
    return fn + "(" + sql::QuoteIdent(s.Table()) + "." + sql::QuoteIdent(field) + ")";
  };
}

}  // namespace

OrderFunc Asc(std::vector<std::string> fields) { return ordering(std::move(fields), false); }
OrderFunc Desc(std::vector<std::string> fields) { return ordering(std::move(fields), true); }
AggregateFunc Sum(std::string field) { return aggregate("SUM", std::move(field)); }
AggregateFunc Max(std::string field) { return aggregate("MAX", std::move(field)); }
AggregateFunc Min(std::string field) { return aggregate("MIN", std::move(field)); }
AggregateFunc Mean(std::string field) { return aggregate("AVG", std::move(field)); }
AggregateFunc CountAgg() {
  return [](sql::Selector&) -> std::string { return "COUNT(*)"; };
}

Predicate IDEQ(const Uuid& id) {
  return [id](sql::Selector& s) { s.Where(sql::EQ(s.C("id"), pg::Param::Id(id))); };
}

Predicate IDIn(std::span<const Uuid> ids) {
  return [arr = pg::Param::UuidArray(ids)](sql::Selector& s) { s.Where(sql::In(s.C("id"), arr)); };
}

// Runs traversers in list order before the query executes and stops at the first error. Other
// interceptors are passed over here.
Error TraverseInterceptors(const Context& ctx, QueryBase& q,
                           const std::vector<InterceptorPtr>& inters) {
  for (const auto& i : inters) {
    if (!i) return Error::New("ent: uninitialized interceptor (forgotten import ent/runtime?)");
    if (auto* t = dynamic_cast<Traverser*>(i.get())) {
      if (Error e = t->Traverse(ctx, q)) return e;
    }
  }
  return Error();
}

namespace internal {

// The reference points into `t.edges`; edge queries keep its address, so the TypeInfo must outlive
// them.
const EdgeInfo& EdgeByName(const TypeInfo& t, std::string_view edge) {
  int e = t.Edge(edge);
  if (e < 0) throw std::logic_error("ent: unknown edge " + t.name + "." + std::string(edge));
  return t.edges[e];
}

std::pair<std::string, std::string> JoinColumns(const EdgeInfo& e) {
  // Columns (a, b) give ours = a, theirs = b; seen from the inverse side, ours = b, theirs = a.
  return e.inverse ? std::pair{e.columns[1], e.columns[0]} : std::pair{e.columns[0], e.columns[1]};
}

sql::Step EdgeStep(const TypeInfo& from, const EdgeInfo& e, std::optional<Uuid> id) {
  const TypeInfo* to = FindType(e.target);
  if (to == nullptr) throw std::logic_error("ent: unknown record type " + e.target);
  return sql::NewStep(from.table, "id", id, to->table, "id", e.rel, e.inverse, e.table, e.columns);
}

}  // namespace internal

Predicate HasEdgeWith(const TypeInfo& from, std::string_view edge, std::vector<Predicate> preds) {
  sql::Step step = internal::EdgeStep(from, internal::EdgeByName(from, edge), std::nullopt);
  return [step = std::move(step), preds = std::move(preds)](sql::Selector& s) {
    // The conditions apply to the neighbour's selector `t`, not to `s`; with an empty list, any
    // neighbour is enough.
    sql::HasNeighborsWith(s, step, [&preds](sql::Selector& t) {
      for (const auto& p : preds) p(t);
    });
  };
}

Predicate HasEdge(const TypeInfo& from, std::string_view edge) {
  return HasEdgeWith(from, edge, {});
}

}  // namespace tavro::ent
