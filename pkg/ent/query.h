// Query builders: the generic read path of every record type.
//
// QueryT<R, Self> is the query builder of record type R; Self is the most derived builder
// type (CRTP) so chained calls keep it (MailboxQuery derives from
// QueryT<Mailbox, MailboxQuery>; Query<R> is the plain form). R is a record struct made
// with gen/record.inc. A builder collects predicates, order, limit, offset, the unique
// flag, selected fields, row locks, eager loads and an optional traversal path, and runs
// SQL only at a terminal operation: First, FirstID, Only, OnlyID, All, IDs, Count, Exist,
// and the scans of Select / GroupBy. Each terminal marks the running read's query context
// (the outermost name wins), prepares the query (interceptor traversers, the selected
// field check, the traversal path) and runs its step through the interceptors.
//
// Record reads and counts of a traversal are DISTINCT unless Unique was set; ForUpdate and
// ForShare clear Unique on PostgreSQL (row locks cannot combine with DISTINCT). An offset
// without a limit is sent with LIMIT 2147483647; a read of records treats a limit or
// offset of 0 as none, a read of ids or columns sends them as set.
//
// Eager loading: WithEdge<TQ>(edge, &R::EdgesType::Member, opts) loads the neighbours over
// one edge into each record's slot with one statement per edge (IN lists bound as one
// array); asking for the same edge again replaces the earlier request, and a neighbour
// reached from several records is one shared record. Traversal: QueryEdgeOf<TQ>(record,
// edge) and QueryEdgeFrom<TQ>(query, edge) give a builder of the neighbour type whose base
// is the neighbour selection.
//
// The larger operations are defined after the classes, outside them (not inline): each
// record type's header declares their instantiations for it `extern template` and its
// source file compiles them once (gen/macros.h, ENT_GEN_INSTANCES).
#pragma once

#include <algorithm>
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/quote.h"
#include "pkg/ent/config.h"
#include "pkg/ent/errors.h"
#include "pkg/ent/hooks.h"
#include "pkg/ent/mutation.h"
#include "pkg/ent/runtime.h"
#include "pkg/ent/typeinfo.h"

namespace tavro::ent {

using OrderFunc = std::function<void(sql::Selector&)>;
// Receives the statement being built and returns one selected expression, or records an
// error on the statement and returns "".
using AggregateFunc = std::function<std::string(sql::Selector&)>;

// Ordering by the given columns; an unknown column records a ValidationError on the
// statement ("ent: unknown column ..."), which then refuses to run.
OrderFunc Asc(std::vector<std::string> fields);
OrderFunc Desc(std::vector<std::string> fields);
// SUM over a column (checked like the orderings). Sums come back as numeric; NULL reads 0.
AggregateFunc Sum(std::string field);
AggregateFunc Max(std::string field);
AggregateFunc Min(std::string field);
AggregateFunc Mean(std::string field);
AggregateFunc CountAgg();

// A predicate on the column "id" of the statement's table.
Predicate IDEQ(const Uuid& id);
Predicate IDIn(std::span<const Uuid> ids);

// Called for each row a query reads, with the record made from it.
using RowHook = std::function<void(const void* node, const Row& row)>;

template <class R>
class EagerLoad {
 public:
  virtual ~EagerLoad() = default;
  virtual std::shared_ptr<const EagerLoad> Clone() const = 0;
  virtual Error Load(const Context& ctx, std::vector<std::shared_ptr<R>>& nodes) const = 0;
  // The owner's hidden link column must be read (M2O edges over a hidden link).
  virtual bool NeedsLinks() const = 0;
  // The edge this load fills (its index in the owner's TypeInfo), or -1.
  virtual int EdgeIndex() const { return -1; }
};

template <class R, class Q>
class Selection;

template <class R, class Self>
class QueryT : public QueryBase {
 public:
  using Record = R;
  using Node = std::shared_ptr<R>;

  QueryContext& QueryCtx() override { return ctx; }
  const TypeInfo& Info() const override { return R::Info(); }

  template <class... P>
  Self& Where(P... ps) {
    (predicates.push_back(Predicate(std::move(ps))), ...);
    return self();
  }
  Self& Limit(int64_t n) {
    ctx.Limit = n;
    return self();
  }
  Self& Offset(int64_t n) {
    ctx.Offset = n;
    return self();
  }
  Self& Unique(bool u) {
    ctx.Unique = u;
    return self();
  }
  template <class... O>
  Self& Order(O... os) {
    (order.push_back(OrderFunc(std::move(os))), ...);
    return self();
  }
  Self& ForUpdate(sql::LockWait w = sql::LockWait::kWait) {
    if (config.DialectName() == sql::kPostgres) ctx.Unique = false;
    modifiers.push_back([w](sql::Selector& s) { s.ForUpdate(w); });
    return self();
  }
  Self& ForShare(sql::LockWait w = sql::LockWait::kWait) {
    if (config.DialectName() == sql::kPostgres) ctx.Unique = false;
    modifiers.push_back([w](sql::Selector& s) { s.ForShare(w); });
    return self();
  }

  Result<Node> First(const Context& c);
  // The record, nullptr when there is none; raises any other failure.
  Node FirstX(const Context& c) {
    auto r = First(c);
    if (!r && IsNotFound(r.error())) return nullptr;
    return ValueOrThrow(std::move(r));
  }
  Result<Uuid> FirstID(const Context& c);
  // The all-zero id when no row matches; any other failure is thrown.
  Uuid FirstIDX(const Context& c) {
    auto id = FirstID(c);
    if (!id && IsNotFound(id.error())) return Uuid();
    return ValueOrThrow(std::move(id));
  }
  Result<Node> Only(const Context& c);
  Node OnlyX(const Context& c) { return ValueOrThrow(Only(c)); }
  Result<Uuid> OnlyID(const Context& c);
  Uuid OnlyIDX(const Context& c) { return ValueOrThrow(OnlyID(c)); }
  Result<std::vector<Node>> All(const Context& c) { return allWith(c, nullptr, "All"); }
  std::vector<Node> AllX(const Context& c) { return ValueOrThrow(All(c)); }
  Result<std::vector<Uuid>> IDs(const Context& c);
  std::vector<Uuid> IDsX(const Context& c) { return ValueOrThrow(IDs(c)); }
  Result<int64_t> Count(const Context& c);
  int64_t CountX(const Context& c) { return ValueOrThrow(Count(c)); }
  Result<bool> Exist(const Context& c);
  bool ExistX(const Context& c) { return ValueOrThrow(Exist(c)); }

  // A copy that can change without touching this one; row locks and the link-column flag
  // are not carried over, eager-load queries are cloned, the path is shared.
  Self Clone() const;

  // A select builder over the named columns (appended to the selected fields).
  Selection<R, Self> Select(std::vector<std::string> fields);
  // A group-by builder over the named columns (they replace the selected fields).
  Selection<R, Self> GroupBy(std::vector<std::string> fields);
  // A select builder of aggregates alone.
  template <class... A>
  Selection<R, Self> Aggregate(A... fns) {
    Selection<R, Self> s(static_cast<const Self&>(*this), false);
    s.Aggregate(std::move(fns)...);
    return s;
  }

  // Asks for the neighbours over `edge` to be loaded into `slot` of each record; `opts`
  // configures the neighbour query (predicates, order, nested eager loads).
  template <class TQ, class Slot>
  Self& WithEdge(std::string_view edge, Slot R::EdgesType::* slot,
                 const std::function<void(TQ&)>& opts = nullptr);

  // Also read the hidden link columns.
  Self& WithFKs(bool on = true) {
    withFKs = on;
    return self();
  }

  // --- Parts used by the builders, loaders and traversals ---

  Error prepareQuery(const Context& c);

  bool distinctRecords() const { return ctx.Unique.value_or(static_cast<bool>(path)); }

  // The SELECT of records, with every setting applied. `nodes` is the read of whole
  // records (All and the terminals over it), where a limit or offset of 0 means none.
  sql::Selector sqlQuery(bool nodes = false) const;

  // Predicates, order, limit, offset and modifiers. For a selection (ids, columns, the
  // source of a traversal) a set offset gives OFFSET and LIMIT 2147483647, and a set
  // limit its LIMIT (0 included); for a read of records a limit or offset of 0 is none,
  // and an offset without a limit gets LIMIT 2147483647.
  void applyRest(sql::Selector& s, bool nodes = false) const;

  Result<std::vector<Node>> sqlAll(const Context& c, const RowHook& hook = nullptr);

  Result<int64_t> sqlCount(const Context& c);

  // All, with a hook on every row (the M2M loaders read the join column through it).
  Result<std::vector<Node>> allWith(const Context& c, RowHook hook, std::string_view op = "All");

  Config config;
  QueryContext ctx;
  std::vector<OrderFunc> order;
  std::vector<InterceptorPtr> inters;
  std::vector<Predicate> predicates;
  std::vector<std::shared_ptr<const EagerLoad<R>>> loaders;
  bool withFKs = false;
  std::vector<std::function<void(sql::Selector&)>> modifiers;
  std::optional<sql::Selector> sql;
  std::function<Result<sql::Selector>(const Context&)> path;

 protected:
  Self& self() { return static_cast<Self&>(*this); }

 private:
  // Constructed only by Self, the builder that derives from it.
  friend Self;
  explicit QueryT(Config cfg) : config(std::move(cfg)) {
    ctx.Type = R::Info().name;
    if (config.inters) inters = config.inters->Get(ctx.Type);
  }
};

template <class R>
class Query : public QueryT<R, Query<R>> {
 public:
  explicit Query(Config cfg) : QueryT<R, Query<R>>(std::move(cfg)) {}
};

// Select and group-by builder: reads chosen columns and aggregates into rows. It is its
// own query builder as well: the query's operations (predicates, order, limits, eager
// loads, traversals, All, First, IDs, Count ...) act on the query it selects from and
// return what they return there, so Where gives the query builder; Aggregate is the
// selection's own.
template <class R, class Q>
class Selection : public Q {
 public:
  Selection(Q q, bool group) : Q(std::move(q)), group_(group) {}

  template <class... A>
  Selection& Aggregate(A... fns) {
    (fns_.push_back(AggregateFunc(std::move(fns))), ...);
    return *this;
  }
  Q& query() { return *this; }

  // Runs the selection into `dest` through the query's interceptors.
  Error Scan(const Context& c, std::vector<Row>& dest);
  void ScanX(const Context& c, std::vector<Row>& dest) {
    if (Error e = Scan(c, dest)) throw FaultError(e);
  }

  Result<std::vector<std::string>> Strings(const Context& c) {
    return list<std::string>(c, "Strings");
  }
  Result<std::vector<int64_t>> Ints(const Context& c) { return list<int64_t>(c, "Ints"); }
  Result<std::vector<double>> Float64s(const Context& c) { return list<double>(c, "Float64s"); }
  Result<std::vector<bool>> Bools(const Context& c) { return list<bool>(c, "Bools"); }
  Result<std::string> String(const Context& c) { return one<std::string>(c, "Strings"); }
  Result<int64_t> Int(const Context& c) { return one<int64_t>(c, "Ints"); }
  Result<double> Float64(const Context& c) { return one<double>(c, "Float64s"); }
  Result<bool> Bool(const Context& c) { return one<bool>(c, "Bools"); }
  std::vector<std::string> StringsX(const Context& c) { return ValueOrThrow(Strings(c)); }
  std::vector<int64_t> IntsX(const Context& c) { return ValueOrThrow(Ints(c)); }
  std::vector<double> Float64sX(const Context& c) { return ValueOrThrow(Float64s(c)); }
  std::vector<bool> BoolsX(const Context& c) { return ValueOrThrow(Bools(c)); }
  std::string StringX(const Context& c) { return ValueOrThrow(String(c)); }
  int64_t IntX(const Context& c) { return ValueOrThrow(Int(c)); }
  double Float64X(const Context& c) { return ValueOrThrow(Float64(c)); }
  bool BoolX(const Context& c) { return ValueOrThrow(Bool(c)); }

 private:
  Error sqlScan(const Context& c, Q& q, std::vector<Row>& dest);

  template <class T>
  Result<std::vector<T>> list(const Context& c, std::string_view name) {
    if (this->ctx.Fields.size() > 1) {
      return Fail(Errorf("ent: {} is not achievable when selecting more than 1 field", name));
    }
    std::vector<Row> rows;
    if (Error e = Scan(c, rows)) return Fail(e);
    std::vector<T> out;
    out.reserve(rows.size());
    for (const Row& r : rows) {
      T v{};
      if (!r.Values().empty()) FromValue(r.Values()[0], v);
      out.push_back(std::move(v));
    }
    return out;
  }

  template <class T>
  Result<T> one(const Context& c, std::string_view name) {
    auto l = list<T>(c, name);
    if (!l) return Fail(l.error());
    if (l->size() == 1) return std::move((*l)[0]);
    if (l->empty()) return Fail(MakeNotFound(R::Info().label));
    return Fail(Errorf("ent: {} returned {} results when one was expected", name, l->size()));
  }

  bool group_;
  std::vector<AggregateFunc> fns_;
};

namespace internal {

// The graph step of edge `e` of type `from` from the row with `id`.
sql::Step EdgeStep(const TypeInfo& from, const EdgeInfo& e, std::optional<Uuid> id);
// The join-table columns of an M2M edge: (ours, theirs).
std::pair<std::string, std::string> JoinColumns(const EdgeInfo& e);
const EdgeInfo& EdgeByName(const TypeInfo& t, std::string_view edge);

template <class R, class TQ, class Slot>
class EdgeLoad : public EagerLoad<R> {
 public:
  using T = typename TQ::Record;
  EdgeLoad(int edge, Slot R::EdgesType::* slot, TQ q)
      : edge_(edge), slot_(slot), query_(std::move(q)) {}

  std::shared_ptr<const EagerLoad<R>> Clone() const override {
    return std::make_shared<EdgeLoad>(edge_, slot_, query_.Clone());
  }
  bool NeedsLinks() const override {
    const EdgeInfo& e = R::Info().edges[edge_];
    return e.Unique() && e.field < 0 && e.table == R::Info().table;
  }
  int EdgeIndex() const override { return edge_; }

  Error Load(const Context& ctx, std::vector<std::shared_ptr<R>>& nodes) const override {
    const EdgeInfo& e = R::Info().edges[edge_];
    for (auto& n : nodes) (n->Edges.*slot_).loaded = true;
    if (nodes.empty()) return Error();
    TQ q = query_;
    if constexpr (std::is_same_v<Slot, EdgeOne<T>>) {
      // M2O: the link lies in our rows. A record whose neighbour the options filtered out
      // keeps an empty, loaded slot.
      std::vector<Uuid> ids;
      std::unordered_map<Uuid, std::vector<std::shared_ptr<R>>> by_link;
      for (const auto& n : nodes) {
        if (auto link = n->LinkValue(e.columns[0])) {
          auto& list = by_link[*link];
          if (list.empty()) ids.push_back(*link);
          list.push_back(n);
        }
      }
      if (ids.empty()) return Error();
      q.Where(IDIn(ids));
      auto targets = q.All(ctx);
      if (!targets) return targets.error();
      for (auto& t : *targets) {
        auto it = by_link.find(t->ID);
        if (it == by_link.end()) {
          return Errorf("unexpected foreign-key \"{}\" returned {}", e.columns[0], t->ID.String());
        }
        for (auto& n : it->second) (n->Edges.*slot_).value = t;
      }
      return Error();
    } else {
      std::vector<Uuid> ids;
      std::unordered_map<Uuid, std::vector<std::shared_ptr<R>>> owners;
      for (auto& n : nodes) {
        if (owners[n->ID].empty()) ids.push_back(n->ID);
        owners[n->ID].push_back(n);
      }
      auto attach = [&](const Uuid& owner, const std::shared_ptr<T>& t) -> Error {
        auto it = owners.find(owner);
        if (it == owners.end()) {
          return Errorf("unexpected referenced foreign-key \"{}\" returned {} for node {}",
                        e.columns[0], owner.String(), t->ID.String());
        }
        for (auto& n : it->second) (n->Edges.*slot_).values.push_back(t);
        return Error();
      };
      if (e.rel == sql::Rel::kM2M) {
        auto [ours, theirs] = JoinColumns(e);
        const std::string join = e.table, target = T::Info().table;
        pg::Param arr = pg::Param::UuidArray(ids);
        q.modifiers.push_back([join, ours = ours, theirs = theirs, target, arr](sql::Selector& s) {
          s.Join([join, theirs, target](sql::Builder& b) {
            b.Raw(" JOIN ")
                .Ident(join)
                .Raw(" ON ")
                .Column(join, theirs)
                .Raw(" = ")
                .Column(target, "id");
          });
          s.AppendSelect([join, ours](sql::Builder& b) {
            b.Column(join, ours).Raw(" AS ").Ident("__edge_owner");
          });
          s.Where(sql::In(sql::ColRef{join, ours}, arr));
        });
        std::vector<std::pair<Uuid, const void*>> pairs;
        auto targets = q.allWith(ctx, [&pairs](const void* node, const Row& row) {
          Uuid owner;
          if (const Value* v = row.Get("__edge_owner")) FromValue(*v, owner);
          pairs.emplace_back(owner, node);
        });
        if (!targets) return targets.error();
        // The join reads one row per link: a neighbour reached from several records is one
        // record in all their lists.
        std::unordered_map<Uuid, std::shared_ptr<T>> by_id;
        std::unordered_map<const void*, std::shared_ptr<T>> by_ptr;
        for (auto& t : *targets) by_ptr[t.get()] = by_id.emplace(t->ID, t).first->second;
        for (const auto& [owner, ptr] : pairs) {
          if (Error err = attach(owner, by_ptr[ptr])) return err;
        }
        return Error();
      }
      // O2M: the link lies in the neighbours' rows.
      const std::string link = e.columns[0];
      q.withFKs = true;
      q.Where(Predicate([link, arr = pg::Param::UuidArray(ids)](sql::Selector& s) {
        s.Where(sql::In(s.C(link), arr));
      }));
      auto targets = q.All(ctx);
      if (!targets) return targets.error();
      for (auto& t : *targets) {
        auto owner = t->LinkValue(link);
        if (!owner) return Errorf("foreign-key \"{}\" is nil for node {}", link, t->ID.String());
        if (Error err = attach(*owner, t)) return err;
      }
      return Error();
    }
  }

 private:
  int edge_;
  Slot R::EdgesType::* slot_;
  TQ query_;
};

// The one result First/FirstID (singular false) and Only/OnlyID (singular true) give of a
// read: not found when it is empty, not singular when Only's read found more than one.
template <class T>
Result<T> OneOf(Result<std::vector<T>> got, const std::string& label, bool singular) {
  if (!got) return Fail(got.error());
  if (got->empty()) return Fail(MakeNotFound(label));
  if (singular && got->size() > 1) return Fail(MakeNotSingular(label));
  return std::move(got->front());
}

}  // namespace internal

template <class R, class Self>
template <class TQ, class Slot>
Self& QueryT<R, Self>::WithEdge(std::string_view edge, Slot R::EdgesType::* slot,
                                const std::function<void(TQ&)>& opts) {
  int e = R::Info().Edge(edge);
  if (e < 0) throw std::logic_error("ent: unknown edge " + std::string(edge));
  TQ q(config);
  if (opts) opts(q);
  auto load = std::make_shared<internal::EdgeLoad<R, TQ, Slot>>(e, slot, std::move(q));
  // A second load of the same edge replaces the first.
  for (auto& l : loaders) {
    if (l->EdgeIndex() == e) {
      l = std::move(load);
      return self();
    }
  }
  loaders.push_back(std::move(load));
  return self();
}

template <class R, class Self>
auto QueryT<R, Self>::First(const Context& c) -> Result<Node> {
  QueryContextScope scope(ctx, "First");
  ctx.Limit = 1;
  return internal::OneOf(All(c), R::Info().label, false);
}

template <class R, class Self>
auto QueryT<R, Self>::FirstID(const Context& c) -> Result<Uuid> {
  QueryContextScope scope(ctx, "FirstID");
  ctx.Limit = 1;
  return internal::OneOf(IDs(c), R::Info().label, false);
}

template <class R, class Self>
auto QueryT<R, Self>::Only(const Context& c) -> Result<Node> {
  QueryContextScope scope(ctx, "Only");
  ctx.Limit = 2;
  return internal::OneOf(All(c), R::Info().label, true);
}

template <class R, class Self>
auto QueryT<R, Self>::OnlyID(const Context& c) -> Result<Uuid> {
  QueryContextScope scope(ctx, "OnlyID");
  ctx.Limit = 2;
  return internal::OneOf(IDs(c), R::Info().label, true);
}

template <class R, class Self>
auto QueryT<R, Self>::IDs(const Context& c) -> Result<std::vector<Uuid>> {
  QueryContextScope scope(ctx, "IDs");
  if (!ctx.Unique && path) ctx.Unique = true;
  Self q = static_cast<const Self&>(*this);
  q.ctx.Fields = {"id"};
  Selection<R, Self> sel(std::move(q), false);
  std::vector<Row> rows;
  if (Error e = sel.Scan(c, rows)) return Fail(e);
  std::vector<Uuid> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    Uuid id;
    if (!r.Values().empty()) FromValue(r.Values()[0], id);
    out.push_back(id);
  }
  return out;
}

template <class R, class Self>
auto QueryT<R, Self>::Count(const Context& c) -> Result<int64_t> {
  QueryContextScope scope(ctx, "Count");
  if (Error e = prepareQuery(c)) return Fail(e);
  Querier step = [](const Context& cc, QueryBase& q) -> Result<AnyValue> {
    auto* self = dynamic_cast<Self*>(&q);
    if (self == nullptr) return Fail(Errorf("unexpected query type {}", TypeName(typeid(q))));
    auto n = self->sqlCount(cc);
    if (!n) return Fail(n.error());
    return std::any(*n);
  };
  return WithInterceptors<int64_t>(c, *this, std::move(step), inters);
}

template <class R, class Self>
auto QueryT<R, Self>::Exist(const Context& c) -> Result<bool> {
  QueryContextScope scope(ctx, "Exist");
  auto id = FirstID(c);
  if (id) return true;
  if (IsNotFound(id.error())) return false;
  return Fail(Wrap(id.error(), "ent: check existence"));
}

template <class R, class Self>
auto QueryT<R, Self>::Clone() const -> Self {
  Self c = static_cast<const Self&>(*this);
  c.modifiers.clear();
  c.withFKs = false;
  for (auto& l : c.loaders) l = l->Clone();
  return c;
}

template <class R, class Self>
auto QueryT<R, Self>::Select(std::vector<std::string> fields) -> Selection<R, Self> {
  Self q = static_cast<const Self&>(*this);
  q.ctx.Fields.insert(q.ctx.Fields.end(), fields.begin(), fields.end());
  return Selection<R, Self>(std::move(q), false);
}

template <class R, class Self>
auto QueryT<R, Self>::GroupBy(std::vector<std::string> fields) -> Selection<R, Self> {
  Self q = static_cast<const Self&>(*this);
  q.ctx.Fields = std::move(fields);
  return Selection<R, Self>(std::move(q), true);
}

template <class R, class Self>
auto QueryT<R, Self>::prepareQuery(const Context& c) -> Error {
  if (Error e = TraverseInterceptors(c, *this, inters)) return e;
  for (const auto& f : ctx.Fields) {
    if (!R::Info().ValidColumn(f)) {
      return MakeValidationError(f, Errorf("ent: invalid field {} for query", Quote(f)));
    }
  }
  if (path) {
    auto s = path(c);
    if (!s) return s.error();
    sql = std::move(*s);
  }
  return Error();
}

template <class R, class Self>
auto QueryT<R, Self>::sqlQuery(bool nodes) const -> sql::Selector {
  const TypeInfo& info = R::Info();
  sql::Selector s = sql ? *sql : sql::Selector(info.table);
  std::vector<std::string> cols;
  if (ctx.Fields.empty()) {
    cols = info.Columns();
  } else {
    cols.push_back("id");
    for (const auto& f : ctx.Fields) {
      if (f != "id") cols.push_back(f);
    }
  }
  bool links = withFKs || std::any_of(loaders.begin(), loaders.end(),
                                      [](const auto& l) { return l->NeedsLinks(); });
  if (links) {
    for (const auto& fk : info.ForeignKeys()) {
      if (std::find(cols.begin(), cols.end(), fk) == cols.end()) cols.push_back(fk);
    }
  }
  s.Columns(std::move(cols));
  if (distinctRecords()) s.Distinct();
  applyRest(s, nodes);
  return s;
}

template <class R, class Self>
auto QueryT<R, Self>::applyRest(sql::Selector& s, bool nodes) const -> void {
  for (const auto& p : predicates) p(s);
  for (const auto& o : order) o(s);
  if (nodes) {
    const int64_t limit = ctx.Limit.value_or(0), offset = ctx.Offset.value_or(0);
    if (offset != 0) {
      s.Offset(offset);
      s.Limit(limit != 0 ? limit : 2147483647);
    } else if (limit != 0) {
      s.Limit(limit);
    }
  } else if (ctx.Offset) {
    s.Offset(*ctx.Offset);
    s.Limit(ctx.Limit.value_or(2147483647));
  } else if (ctx.Limit) {
    s.Limit(*ctx.Limit);
  }
  for (const auto& m : modifiers) m(s);
}

template <class R, class Self>
auto QueryT<R, Self>::sqlAll(const Context& c, const RowHook& hook) -> Result<std::vector<Node>> {
  if (!config.driver) return Fail(Error::New("ent: no driver"));
  auto rows = SelectRows(c, *config.driver, sqlQuery(true), R::Info());
  if (!rows) return Fail(rows.error());
  std::vector<Node> nodes;
  nodes.reserve(rows->size());
  for (const Row& row : *rows) {
    auto n = std::make_shared<R>();
    n->config = config;
    n->AssignRow(row);
    if (hook) hook(n.get(), row);
    nodes.push_back(std::move(n));
  }
  for (const auto& l : loaders) {
    if (Error e = l->Load(c, nodes)) return Fail(e);
  }
  return nodes;
}

template <class R, class Self>
auto QueryT<R, Self>::sqlCount(const Context& c) -> Result<int64_t> {
  if (!config.driver) return Fail(Error::New("ent: no driver"));
  sql::Selector s = sql ? *sql : sql::Selector(R::Info().table);
  if (!ctx.Fields.empty()) {
    s.Columns(ctx.Fields);
    if (ctx.Unique.value_or(false)) s.Distinct();
  } else if (distinctRecords()) {
    s.Columns({"id"}).Distinct();
  }
  for (const auto& p : predicates) p(s);
  auto st = s.CountQuery();
  if (!st) return Fail(st.error());
  auto r = config.driver->Exec(c, *st);
  if (!r) return Fail(r.error());
  return r->Int(0, 0);
}

template <class R, class Self>
auto QueryT<R, Self>::allWith(const Context& c, RowHook hook, std::string_view op)
    -> Result<std::vector<Node>> {
  QueryContextScope scope(ctx, op);
  if (Error e = prepareQuery(c)) return Fail(e);
  Querier step = [hook = std::move(hook)](const Context& cc, QueryBase& q) -> Result<AnyValue> {
    auto* self = dynamic_cast<Self*>(&q);
    if (self == nullptr) return Fail(Errorf("unexpected query type {}", TypeName(typeid(q))));
    auto r = self->sqlAll(cc, hook);
    if (!r) return Fail(r.error());
    return std::any(std::move(*r));
  };
  return WithInterceptors<std::vector<Node>>(c, *this, std::move(step), inters);
}

template <class R, class Q>
auto Selection<R, Q>::Scan(const Context& c, std::vector<Row>& dest) -> Error {
  Q& query = *this;
  QueryContextScope scope(query.ctx, group_ ? "GroupBy" : "Select");
  if (Error e = query.prepareQuery(c)) return e;
  std::function<Error(const Context&, QueryBase&, std::vector<Row>&)> scan =
      [this](const Context& cc, QueryBase& q, std::vector<Row>& out) -> Error {
    return sqlScan(cc, static_cast<Q&>(q), out);
  };
  return ScanWithInterceptors(c, query, scan, query.inters, dest);
}

template <class R, class Q>
auto Selection<R, Q>::sqlScan(const Context& c, Q& q, std::vector<Row>& dest) -> Error {
  if (!q.config.driver) return Error::New("ent: no driver");
  sql::Selector s = q.sql ? *q.sql : sql::Selector(R::Info().table);
  s.Columns(q.ctx.Fields);
  for (const auto& fn : fns_) {
    std::string expr = fn(s);
    if (!expr.empty()) s.AppendSelect([expr](sql::Builder& b) { b.Raw(expr); });
  }
  if (group_) s.GroupBy(q.ctx.Fields);
  if (q.ctx.Unique.value_or(false)) s.Distinct();
  q.applyRest(s);
  auto rows = SelectRows(c, *q.config.driver, s, R::Info());
  if (!rows) return rows.error();
  dest = std::move(*rows);
  return Error();
}

// A query of the neighbours of `node` over `edge`, with the node's configuration. The
// node is shared, not copied: its ID is read when the query runs.
template <class TQ, class R>
TQ QueryEdgeOf(const std::shared_ptr<R>& node, std::string_view edge) {
  TQ q(node->config);
  const EdgeInfo* e = &internal::EdgeByName(R::Info(), edge);
  q.path = [node, e](const Context&) -> Result<sql::Selector> {
    return sql::Neighbors(internal::EdgeStep(R::Info(), *e, node->ID));
  };
  return q;
}

// A query of the neighbours over `edge` of every record that `from` selects.
template <class TQ, class Q>
TQ QueryEdgeFrom(const Q& from, std::string_view edge) {
  using R = typename Q::Record;
  TQ q(from.config);
  const EdgeInfo* e = &internal::EdgeByName(R::Info(), edge);
  q.path = [src = from, e](const Context& ctx) mutable -> Result<sql::Selector> {
    if (Error err = src.prepareQuery(ctx)) return Fail(err);
    return sql::NeighborsOf(internal::EdgeStep(R::Info(), *e, std::nullopt), src.sqlQuery());
  };
  return q;
}

// A predicate: the row has at least one neighbour over `edge` meeting all `preds`.
Predicate HasEdgeWith(const TypeInfo& from, std::string_view edge, std::vector<Predicate> preds);
Predicate HasEdge(const TypeInfo& from, std::string_view edge);

}  // namespace tavro::ent
