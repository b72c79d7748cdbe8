/*
 * Turns a change set for one entity type into SQL, runs it through the given driver and hands back
 * rows or counts. The writers neither fill defaults nor run checks, so a caller applies defaults
 * first, then checks, then writes; in the other order a field with a default would be reported as
 * missing. Links held in the entity's own table become columns of its INSERT or UPDATE. Links held
 * elsewhere need statements of their own, and a change set with such links is written inside a
 * transaction. Field 0 is treated as the identifier throughout.
 */
#include "pkg/ent/runtime.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "pkg/ent/errors.h"

namespace tavro::ent {
namespace {

std::string quotedName(const TypeInfo& t, std::string_view name) {
  return "\"" + t.name + "." + std::string(name) + "\"";
}

// The hidden link columns of M2O edges held in our own table (not fields).
std::vector<int> ownLinkEdges(const TypeInfo& t) {
  std::vector<int> out;
  for (size_t i = 0; i < t.edges.size(); ++i) {
    const EdgeInfo& e = t.edges[i];
    // An edge with a field index of 0 or more has its column among the fields already; listing it
    // here too would put the same column into an INSERT or UPDATE twice.
    if (e.Unique() && e.table == t.table && e.field < 0) out.push_back(static_cast<int>(i));
  }
  return out;
}

// An edge counts as foreign unless it is unique and its column lies in this very table. In a tree
// stored in one table, the unique link to the parent is not foreign, while the list of children
// is: it shares the table, but its links sit in the rows of the children.
bool isForeignEdge(const TypeInfo& t, const EdgeInfo& e) {
  return !(e.Unique() && e.table == t.table);
}

// Full column list of an insert and the row of values of one change set.
std::vector<std::string> insertColumns(const TypeInfo& t) {
  std::vector<std::string> cols = t.Columns();
  for (int e : ownLinkEdges(t)) cols.push_back(t.edges[e].columns[0]);
  return cols;
}

// The database keeps microseconds; the record made from a create holds what a read gives.
Value asRead(const Value& v) {
  // Floor rounds towards the earlier time, also before the epoch: 1.2345678 s becomes 1.234567 s,
  // and -0.0000001 s becomes -0.000001 s. Values of other types pass through unchanged.
  if (auto* t = std::get_if<SysTime>(&v))
    return Value(SysTime(std::chrono::floor<std::chrono::microseconds>(*t)));
  return v;
}

// Gives one value per column, in the order of insertColumns: the fields first, then the hidden
// link columns. A field or link that was not set yields a null Value instead of being skipped,
// because a skipped entry would shift every later value into the wrong column.
std::vector<Value> insertValues(const Mutation& m) {
  const TypeInfo& t = m.Info();
  std::vector<Value> vals;
  for (size_t i = 0; i < t.fields.size(); ++i) {
    const Value* v = m.Get(static_cast<int>(i));
    vals.push_back(v ? asRead(*v) : Value());
  }
  for (int e : ownLinkEdges(t)) {
    auto ids = m.EdgeIDs(e);
    vals.push_back(ids.empty() ? Value() : Value(ids.front()));
  }
  return vals;
}

// Kind of the value at position i of an insert row. Positions past the fields are hidden link
// columns, which hold identifiers: with 5 fields, position 4 takes the kind of the last field and
// position 5 is a UUID.
Kind insertKind(const TypeInfo& t, size_t i) {
  return i < t.fields.size() ? t.fields[i].kind : Kind::kUuid;
}

void arg(sql::Builder& b, Kind k, const Value& v) { b.Arg(ToParam(k, v)); }

// The assignments of an UPDATE: one per column, never two for the same column.
std::vector<sql::Assignment> assignments(const Mutation& m) {
  // The callbacks collected below run later, when the statement is built, so they capture values,
  // names and ids by copy; a reference to a loop variable would dangle by then.
  const TypeInfo& t = m.Info();
  std::vector<sql::Assignment> out;
  for (size_t i = 0; i < t.fields.size(); ++i) {
    const FieldInfo& f = t.fields[i];
    if (f.Immutable()) continue;  // the identifier and creation times never change
    const Value* v = m.Get(static_cast<int>(i));
    auto add = m.Added(static_cast<int>(i));
    const Json* app = m.Appended(static_cast<int>(i));
    bool cleared = m.Cleared(static_cast<int>(i));
    const std::string table = t.table, col = f.name;
    const Kind k = f.kind;
    // The branches are tried in a fixed order: a set value wins, then an addition, then an append,
    // then a plain clear. A set value combined with an addition or append gives one expression,
    // since SQL rejects two assignments to the same column in one UPDATE.
    if (v) {
      Value set = *v;
      // The addition applies to the new value and not to the stored one: set 10 and add 5 writes
      // 10 + 5, whatever the row held before.
      if (add) {
        int64_t d = *add;
        out.push_back({col, [k, set, d](sql::Builder& b) {
                         arg(b, k, set);
                         b.Raw(" + ");
                         arg(b, k, Value(d));
                       }});
      } else if (app) {
        // The merge happens in memory, as the stored list is being replaced anyway: set [1] and
        // append [2, 3] writes [1, 2, 3]. A set value that is not a JSON array counts as an empty
        // list.
        Json merged = std::holds_alternative<Json>(set) ? std::get<Json>(set) : Json::array();
        if (!merged.is_array()) merged = Json::array();
        for (const auto& e : *app) merged.push_back(e);
        out.push_back({col, [k, merged](sql::Builder& b) { arg(b, k, Value(merged)); }});
      } else {
        out.push_back({col, [k, set](sql::Builder& b) { arg(b, k, set); }});
      }
    } else if (add) {
      int64_t d = *add;
      out.push_back({col, [k, d, cleared, table, col](sql::Builder& b) {
                       // NULL plus a number is NULL in SQL, so an absent value counts as 0: adding
                       // 5 to NULL stores 5. If the field was cleared in the same change set, the
                       // stored value is ignored and the column becomes the added amount alone.
                       if (!cleared) b.Raw("COALESCE(").Column(table, col).Raw(", 0) + ");
                       arg(b, k, Value(d));
                     }});
    } else if (app) {
      Json items = *app;
      out.push_back({col, [k, items, cleared, table, col](sql::Builder& b) {
                       // In SQL, NULL || list gives NULL and would lose the new items, hence the
                       // empty list as fallback. NULLIF handles the JSON literal null, which would
                       // otherwise become an element: null || [1] gives [null, 1]. A cleared field
                       // skips all this and holds just the new items.
                       if (!cleared)
                         // A stored JSON null appends like an absent list.
                         b.Raw("COALESCE(NULLIF(")
                             .Column(table, col)
                             .Raw(", 'null'::jsonb), '[]'::jsonb) || ");
                       arg(b, k, Value(items));
                     }});
    } else if (cleared) {
      out.push_back({col, [](sql::Builder& b) { b.Raw("NULL"); }});
    }
  }
  for (int e : ownLinkEdges(t)) {
    auto ids = m.EdgeIDs(e);
    const std::string col = t.edges[e].columns[0];
    // A new id takes precedence over a clear, so clearing and setting the link together replaces
    // it with a single assignment.
    if (!ids.empty()) {
      Uuid id = ids.front();
      out.push_back({col, [id](sql::Builder& b) { b.Arg(pg::Param::Id(id)); }});
    } else if (m.EdgeCleared(e)) {
      out.push_back({col, [](sql::Builder& b) { b.Raw("NULL"); }});
    }
  }
  return out;
}

// Tells the writers whether statements beyond the one on the entity's own table are needed, and so
// whether they must open a transaction.
bool hasForeignEdgeChanges(const Mutation& m) {
  const TypeInfo& t = m.Info();
  for (size_t i = 0; i < t.edges.size(); ++i) {
    if (!isForeignEdge(t, t.edges[i])) continue;
    int e = static_cast<int>(i);
    if (m.EdgeCleared(e) || !m.EdgeIDs(e).empty() || !m.RemovedEdgeIDs(e).empty()) return true;
  }
  return false;
}

std::string idList(const std::vector<Uuid>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ' ';
    out += ids[i].String();
  }
  return out + "]";
}

// Passes on the error of a statement that could not be built without reaching the database, so
// callers can hand over a builder result directly. The affected count is written on success alone;
// on failure the caller's variable keeps its value.
Error run(const Context& ctx, sql::Driver& drv, const Result<sql::Statement>& st,
          int64_t* affected = nullptr) {
  if (!st) return st.error();
  auto r = drv.Exec(ctx, *st);
  if (!r) return r.error();
  if (affected) *affected = r->Affected();
  return Error();
}

// The link changes that live in other tables (O2M link columns, M2M join rows) for the
// given source rows.
Error writeForeignEdges(const Context& ctx, sql::Driver& drv, const Mutation& m,
                        const std::vector<Uuid>& sources) {
  const TypeInfo& t = m.Info();
  if (sources.empty()) return Error();
  // One array parameter holds all source ids, so a removal takes one statement per edge, however
  // many sources there are.
  pg::Param src = pg::Param::UuidArray(sources);
  for (size_t i = 0; i < t.edges.size(); ++i) {
    const EdgeInfo& e = t.edges[i];
    if (!isForeignEdge(t, e)) continue;
    const int ei = static_cast<int>(i);
    // Within each edge, removals run before additions. That lets one change set clear an edge and
    // fill it anew; in the reverse order the clear would delete the links just added. A clear
    // covers the removal of single ids, so those are looked at only without one.
    std::vector<Uuid> added = m.EdgeIDs(ei), removed = m.RemovedEdgeIDs(ei);
    bool cleared = m.EdgeCleared(ei);
    // A failed link statement names the relation and the table it writes.
    const std::string context =
        fmt::format("add {} edge for table {}", e.rel == sql::Rel::kM2M ? "m2m" : "O2M", e.table);
    auto link = [&](const Result<sql::Statement>& st, int64_t* affected = nullptr) {
      return Wrap(run(ctx, drv, st, affected), context);
    };
    if (e.rel == sql::Rel::kM2M) {
      // Both directions of an M2M edge share one join table with columns in a fixed order; seen
      // from the inverse side, the source id belongs in the second column.
      const std::string& src_col = e.inverse ? e.columns[1] : e.columns[0];
      const std::string& dst_col = e.inverse ? e.columns[0] : e.columns[1];
      sql::ColRef srcref{e.table, src_col}, dstref{e.table, dst_col};
      if (cleared) {
        if (Error err = link(sql::Delete(e.table, sql::In(srcref, src)))) return err;
      } else if (!removed.empty()) {
        sql::P where =
            sql::And({sql::In(srcref, src), sql::In(dstref, pg::Param::UuidArray(removed))});
        if (Error err = link(sql::Delete(e.table, where))) return err;
      }
      if (!added.empty()) {
        sql::Builder b;
        b.Raw("INSERT INTO ").Ident(e.table).Raw(" (").Ident(src_col).Raw(", ").Ident(dst_col);
        // The cross join pairs each source with each target: 2 sources and 3 targets give 6 join
        // rows from a single statement with two parameters.
        b.Raw(") SELECT s.id, d.id FROM unnest(")
            .Arg(src)
            .Raw("::uuid[]) AS s(id) CROSS JOIN unnest(");
        // A link that exists already stays as it is.
        b.Arg(pg::Param::UuidArray(added)).Raw("::uuid[]) AS d(id) ON CONFLICT DO NOTHING");
        if (Error err = link(std::move(b).Finish())) return err;
      }
      continue;
    }
    // O2M: the link column lies in the target table.
    const std::string& column = e.columns[0];
    sql::ColRef linkref{e.table, column}, idref{e.table, "id"};
    std::vector<sql::Assignment> to_null = {{column, [](sql::Builder& b) { b.Raw("NULL"); }}};
    if (cleared) {
      if (Error err = link(sql::Update(e.table, to_null, sql::In(linkref, src)))) return err;
    } else if (!removed.empty()) {
      // The condition on the link column keeps the removal to targets that belong to the given
      // sources; an id linked to some other owner is left as it is.
      sql::P where =
          sql::And({sql::In(idref, pg::Param::UuidArray(removed)), sql::In(linkref, src)});
      if (Error err = link(sql::Update(e.table, to_null, where))) return err;
    }
    if (!added.empty()) {
      // A target row has a single link column and can point to one owner, so adding the same
      // targets to several sources has no valid result.
      if (sources.size() != 1) {
        return Errorf("unable to link FK edge to more than 1 node: {}", idList(sources));
      }
      Uuid owner = sources.front();
      std::vector<sql::Assignment> set = {
          {column, [owner](sql::Builder& b) { b.Arg(pg::Param::Id(owner)); }}};
      // Requiring a NULL link stops the update from taking a target away from its present owner.
      // Links dropped by the statements above are NULL by now and may be linked again.
      sql::P where = sql::And({sql::In(idref, pg::Param::UuidArray(added)), sql::IsNull(linkref)});
      int64_t n = 0;
      if (Error err = link(sql::Update(e.table, set, where), &n)) return err;
      // Rows that already had an owner, or ids with no row, are not updated and lower the count: 3
      // ids with 2 rows updated is reported as a constraint error. The caller's transaction is
      // what keeps the 2 finished links from standing alone.
      if (n < static_cast<int64_t>(added.size())) {
        return MakeConstraintError(
            Errorf("one of {} is already connected to a different {}", idList(added), column));
      }
    }
  }
  return Error();
}

// Combines the optional identifier with the predicates of the change set. The predicates act on a
// temporary Selector, which serves to collect them and is not run as a query.
sql::P conditions(const Mutation& m, std::optional<Uuid> id) {
  sql::Selector s(m.Info().table);
  if (id) s.Where(sql::EQ(s.C("id"), pg::Param::Id(*id)));
  for (const auto& p : m.predicates) p(s);
  // Recorded errors (an unknown column in a condition) surface through a condition that
  // fails the statement.
  if (!s.Errors().empty()) {
    // The error list is copied into the callback because the Selector is gone by the time the
    // statement is built.
    return sql::Expr([errs = s.Errors()](sql::Builder& b) {
      for (const auto& e : errs) b.AddError(e);
    });
  }
  return s.WherePred();
}

}  // namespace

void ApplyCreateDefaults(Mutation& m) {
  const TypeInfo& t = m.Info();
  // An identifier given through the change set's ID is copied into field 0 first, so that the
  // default further down does not replace it with a fresh one.
  if (!m.Get(0)) {
    if (auto id = m.ID()) m.Set(0, Value(*id));
  }
  for (size_t i = 1; i < t.fields.size(); ++i) {
    if (t.fields[i].def.Has() && !m.Get(static_cast<int>(i))) {
      m.Set(static_cast<int>(i), t.fields[i].def.Make());
    }
  }
  if (!t.fields.empty() && t.fields[0].def.Has() && !m.Get(0)) {
    Value id = t.fields[0].def.Make();
    m.Set(0, id);
  }
  // Keeps the ID of the change set equal to field 0, whether that value was given or generated.
  // CreateNode and CreateNodes dereference this ID when they write links in other tables.
  if (const Value* id = m.Get(0); id && std::holds_alternative<Uuid>(*id)) {
    m.SetID(std::get<Uuid>(*id));
  }
}

// Fills fields that have an update default, such as a modification time, unless the change set
// already holds a value for them.
void ApplyUpdateDefaults(Mutation& m) {
  const TypeInfo& t = m.Info();
  for (size_t i = 0; i < t.fields.size(); ++i) {
    if (t.fields[i].update_def.Has() && !m.Get(static_cast<int>(i))) {
      m.Set(static_cast<int>(i), t.fields[i].update_def.Make());
    }
  }
}

namespace {

Error validate(const Mutation& m, size_t i) {
  const FieldInfo& f = m.Info().fields[i];
  const Value* v = m.Get(static_cast<int>(i));
  // Fields that are not set, or are set to null, skip their validator; whether a value may be
  // absent is decided by the caller.
  if (!v || !f.validator || IsNull(*v)) return Error();
  if (Error e = f.validator(*v)) {
    return MakeValidationError(
        f.name, Wrap(e, "ent: validator failed for field " + quotedName(m.Info(), f.name)));
  }
  return Error();
}

}  // namespace

Error CheckCreate(const Mutation& m) {
  const TypeInfo& t = m.Info();
  for (size_t i = 0; i < t.fields.size(); ++i) {
    const FieldInfo& f = t.fields[i];
    // A field may be missing if it is optional or nillable. A default does not count here, as it
    // should have been filled in before this check.
    if (!m.Get(static_cast<int>(i)) && !f.Optional() && !f.Nillable()) {
      return MakeValidationError(
          f.name, Error::New("ent: missing required field " + quotedName(t, f.name)));
    }
    if (Error e = validate(m, i)) return e;
  }
  for (size_t i = 0; i < t.edges.size(); ++i) {
    if (t.edges[i].required && m.EdgeIDs(static_cast<int>(i)).empty()) {
      return MakeValidationError(t.edges[i].name, Error::New("ent: missing required edge " +
                                                             quotedName(t, t.edges[i].name)));
    }
  }
  return Error();
}

Error CheckUpdate(const Mutation& m) {
  const TypeInfo& t = m.Info();
  for (size_t i = 0; i < t.fields.size(); ++i) {
    if (Error e = validate(m, i)) return e;
  }
  for (size_t i = 0; i < t.edges.size(); ++i) {
    const int e = static_cast<int>(i);
    // Clearing is accepted when the same change set names a new target, since the edge then ends
    // up filled. Required edges that are not unique are not checked on update.
    if (t.edges[i].required && t.edges[i].Unique() && m.EdgeCleared(e) && m.EdgeIDs(e).empty()) {
      return Error::New("ent: clearing a required unique edge " + quotedName(t, t.edges[i].name));
    }
  }
  return Error();
}

Result<Row> CreateNode(const Context& ctx, sql::Driver& drv, Mutation& m) {
  const TypeInfo& t = m.Info();
  auto cols = std::make_shared<const std::vector<std::string>>(insertColumns(t));
  // These values serve twice: as statement parameters and as the returned Row, which is built
  // without reading the record back from the database.
  std::vector<Value> vals = insertValues(m);
  std::vector<pg::Param> params;
  params.reserve(vals.size());
  for (size_t i = 0; i < vals.size(); ++i) params.push_back(ToParam(insertKind(t, i), vals[i]));
  std::vector<std::vector<pg::Param>> rows = {std::move(params)};
  auto st = sql::Insert(t.table, *cols, rows);
  Error err;
  if (hasForeignEdgeChanges(m)) {
    err = sql::WithTx(ctx, drv, [&](sql::Driver& tx) -> Error {
      if (Error e = run(ctx, tx, st)) return e;
      // The entity's row is inserted first, so that link rows with a foreign key to it find it in
      // place.
      return writeForeignEdges(ctx, tx, m, {*m.ID()});
    });
  } else {
    err = run(ctx, drv, st);
  }
  if (err) return Fail(AsConstraintError(err));
  return Row(cols, std::move(vals));
}

Result<std::vector<Row>> CreateNodes(const Context& ctx, sql::Driver& drv,
                                     std::span<Mutation* const> ms) {
  std::vector<Row> out;
  if (ms.empty()) return out;
  // The type of the first change set decides table, columns and kinds for all, so every element
  // must describe the same entity type.
  const TypeInfo& t = ms.front()->Info();
  auto cols = std::make_shared<const std::vector<std::string>>(insertColumns(t));
  // Values are regrouped from rows to columns, as the insert takes one array per column: 3 records
  // with 2 columns give 2 arrays of 3 values. The number of parameters thus depends on the columns
  // and not on the number of records.
  std::vector<std::vector<Value>> columns(cols->size());
  bool edges = false;
  for (Mutation* m : ms) {
    std::vector<Value> vals = insertValues(*m);
    // The values are copied here before the next statement moves them into the returned row;
    // swapping the two would leave the arrays without data.
    for (size_t i = 0; i < vals.size(); ++i) columns[i].push_back(vals[i]);
    out.emplace_back(cols, std::move(vals));
    edges |= hasForeignEdgeChanges(*m);
  }
  std::vector<pg::Param> arrays;
  arrays.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i)
    arrays.push_back(ToArrayParam(insertKind(t, i), columns[i]));
  auto st = sql::InsertUnnest(t.table, *cols, arrays);
  Error err;
  if (!edges) {
    err = run(ctx, drv, st);
  } else {
    err = sql::WithTx(ctx, drv, [&](sql::Driver& tx) -> Error {
      if (Error e = run(ctx, tx, st)) return e;
      for (Mutation* m : ms) {
        if (Error e = writeForeignEdges(ctx, tx, *m, {*m->ID()})) return e;
      }
      return Error();
    });
  }
  if (err) return Fail(AsConstraintError(err));
  return out;
}

Result<int64_t> UpdateNodes(const Context& ctx, sql::Driver& drv, Mutation& m) {
  const TypeInfo& t = m.Info();
  std::vector<sql::Assignment> set = assignments(m);
  int64_t count = 0;
  Error err;
  if (hasForeignEdgeChanges(m)) {
    err = sql::WithTx(ctx, drv, [&](sql::Driver& tx) -> Error {
      sql::Selector s(t.table);
      // The matching ids are fixed before anything is written. The update may change columns the
      // conditions test, so evaluating them again for the links could pick other rows.
      s.Columns({"id"}).Where(conditions(m, std::nullopt));
      auto rows = SelectRows(ctx, tx, s, t);
      if (!rows) return Wrapf(rows.error(), "querying table {}", t.table);
      std::vector<Uuid> ids;
      for (const Row& r : *rows) ids.push_back(std::get<Uuid>(*r.Get("id")));
      // The count is that of the matched rows, so a change set that alters links alone still
      // reports them.
      count = static_cast<int64_t>(ids.size());
      if (ids.empty()) return Error();
      if (!set.empty()) {
        sql::P where = sql::In(sql::ColRef{t.table, "id"}, pg::Param::UuidArray(ids));
        if (Error e = run(ctx, tx, sql::Update(t.table, set, where))) return e;
      }
      return writeForeignEdges(ctx, tx, m, ids);
    });
  } else if (set.empty()) {
    // Nothing to assign and no link to change: no statement, and no row counts as updated.
    return 0;
  } else {
    err = run(ctx, drv, sql::Update(t.table, set, conditions(m, std::nullopt)), &count);
  }
  if (err) return Fail(AsConstraintError(err));
  return count;
}

Result<Row> UpdateNode(const Context& ctx, sql::Driver& drv, Mutation& m,
                       const std::vector<std::string>& fields) {
  const TypeInfo& t = m.Info();
  auto id = m.ID();
  if (!id) {
    return Fail(
        MakeValidationError("id", Error::New("ent: missing \"" + t.name + ".id\" for update")));
  }
  std::vector<std::string> columns;
  if (fields.empty()) {
    columns = t.Columns();
  } else {
    // The identifier comes first whether or not it was asked for, and a repeated mention of it is
    // dropped. Each name is checked against the type before it goes into a statement.
    columns.push_back("id");
    for (const auto& f : fields) {
      if (!t.ValidColumn(f)) {
        return Fail(MakeValidationError(f, Errorf("ent: invalid field {} for query", Quote(f))));
      }
      if (f != "id") columns.push_back(f);
    }
  }
  std::vector<sql::Assignment> set = assignments(m);
  sql::P where = conditions(m, id);
  std::vector<Row> rows;
  // The same steps serve both with and without a transaction; the driver passed in decides which.
  auto body = [&](sql::Driver& d) -> Error {
    Result<pg::Rows> r;
    // With no column to assign there is no valid UPDATE, so a SELECT with the same condition
    // fetches the row and still shows whether it exists.
    if (set.empty()) {
      sql::Selector s(t.table);
      s.Columns(columns).Where(where);
      auto st = s.Query();
      if (!st) return st.error();
      r = d.Exec(ctx, *st);
    } else {
      auto st = sql::Update(t.table, set, where, columns);
      if (!st) return st.error();
      r = d.Exec(ctx, *st);
    }
    if (!r) return r.error();
    auto read = ReadRows(*r, t);
    if (!read) return read.error();
    rows = std::move(*read);
    // No row means that the id does not exist or that an extra predicate excluded it; both give
    // the not-found error, and no links are written.
    if (rows.empty()) return MakeNotFound(t.label);
    return writeForeignEdges(ctx, d, m, {*id});
  };
  Error err = hasForeignEdgeChanges(m) ? sql::WithTx(ctx, drv, body) : body(drv);
  if (err) return Fail(AsConstraintError(err));
  return rows.front();
}

Result<int64_t> DeleteNodes(const Context& ctx, sql::Driver& drv, Mutation& m) {
  int64_t n = 0;
  if (Error err = run(ctx, drv, sql::Delete(m.Info().table, conditions(m, std::nullopt)), &n)) {
    return Fail(AsConstraintError(err));
  }
  return n;
}

Result<std::vector<Row>> ReadRows(const pg::Rows& rows, const TypeInfo& info) {
  auto cols = std::make_shared<std::vector<std::string>>();
  std::vector<std::optional<Kind>> kinds;
  for (int c = 0; c < rows.ColumnCount(); ++c) {
    std::string name(rows.ColumnName(c));
    // Columns unknown to the type, such as computed ones, have no declared kind and are read later
    // by the type the database reports.
    kinds.push_back(info.ValidColumn(name) ? std::optional<Kind>(info.ColumnKind(name))
                                           : std::nullopt);
    cols->push_back(std::move(name));
  }
  // All rows share this one list of names through a const pointer, so the names are not stored
  // again for each row.
  std::shared_ptr<const std::vector<std::string>> shared = cols;
  std::vector<Row> out;
  out.reserve(rows.RowCount());
  for (int r = 0; r < rows.RowCount(); ++r) {
    std::vector<Value> vals;
    vals.reserve(kinds.size());
    for (int c = 0; c < rows.ColumnCount(); ++c) {
      auto v = kinds[c] ? ReadCell(*kinds[c], rows, r, c) : ReadCellByType(rows, r, c);
      if (!v) return Fail(Wrapf(v.error(), "reading column {}", (*cols)[c]));
      // The shape check applies to columns with a declared JSON kind. The first cell that fails it
      // ends the read with an error naming the column, and rows read so far are dropped.
      if (kinds[c] && IsJsonKind(*kinds[c])) {
        // A JSON column of the declared shape, or absent: the literal null reads as NULL.
        if (const Json* j = std::get_if<Json>(&*v)) {
          if (j->is_null()) {
            *v = Value();
          } else if (Error e = CheckJsonShape(*kinds[c], *j)) {
            return Fail(Wrapf(e, "unmarshal field {}", (*cols)[c]));
          }
        }
      }
      vals.push_back(std::move(*v));
    }
    out.emplace_back(shared, std::move(vals));
  }
  return out;
}

Result<std::vector<Row>> SelectRows(const Context& ctx, sql::Driver& drv, const sql::Selector& s,
                                    const TypeInfo& info) {
  auto st = s.Query();
  if (!st) return Fail(st.error());
  auto r = drv.Exec(ctx, *st);
  if (!r) return Fail(r.error());
  return ReadRows(*r, info);
}

}  // namespace tavro::ent
