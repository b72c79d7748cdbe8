/*
 * Turns predicates, selectors and write statements into SQL text with numbered bind parameters.
 * Predicates and selector parts are closures that hold their operands and write nothing until they
 * are run against a Builder, so placeholders are numbered in rendering order, not in the order the
 * parts were made. A Selector gathers its parts in whatever order the caller sets them, and
 * RenderInto writes them in the order SQL wants. A sub-select renders into the same Builder as the
 * statement around it and so shares its numbering and errors. Errors do not stop the rendering;
 * Finish decides at the end between the statement and the recorded errors.
 */
#include "pkg/sql/builder.h"

namespace tavro::sql {
namespace {

// op is captured as a view and read at rendering time, so it must outlive the predicate; the
// callers pass literals.
P binary(ColRef c, std::string_view op, Param v) {
  return P([c = std::move(c), op, v = std::move(v)](Builder& b) {
    b.Column(c.table, c.column).Raw(" ").Raw(op).Raw(" ").Arg(v);
  });
}

// Escapes LIKE wildcards so the text matches itself.
std::string likeEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // Backslash is PostgreSQL's default LIKE escape, so it has to be escaped too: a_b% becomes
    // a\_b\%.
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

P like(ColRef c, std::string pattern, bool fold) {
  return P([c = std::move(c), pattern = std::move(pattern), fold](Builder& b) {
    b.Column(c.table, c.column).Raw(fold ? " ILIKE " : " LIKE ").Arg(Param::Text(pattern));
  });
}

P join(std::vector<P> ps, std::string_view op) {
  // Empty predicates mean no condition and hold no function to call, so they are dropped before
  // rendering. With none left the result is itself empty, and a single one is returned without
  // parentheses.
  std::erase_if(ps, [](const P& p) { return !p; });
  if (ps.empty()) return P();
  if (ps.size() == 1) return ps[0];
  return P([ps = std::move(ps), op](Builder& b) {
    // The parentheses keep the grouping when joins nest: an Or of y and z inside an And with x
    // gives (x AND (y OR z)).
    b.Raw("(");
    for (size_t i = 0; i < ps.size(); ++i) {
      if (i) b.Raw(" ").Raw(op).Raw(" ");
      ps[i].Render(b);
    }
    b.Raw(")");
  });
}

// With an empty table the names come out unqualified, the form an INSERT column list needs.
void renderList(Builder& b, std::string_view table, std::span<const std::string> cols) {
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) b.Raw(", ");
    b.Column(table, cols[i]);
  }
}

void renderReturning(Builder& b, std::span<const std::string> returning) {
  if (returning.empty()) return;
  b.Raw(" RETURNING ");
  for (size_t i = 0; i < returning.size(); ++i) {
    if (i) b.Raw(", ");
    b.Ident(returning[i]);
  }
}

// The cast written after an array placeholder, telling the server its element type. A type not
// listed gets no cast, which leaves the server to infer it.
const char* arrayCast(pg::Oid array_type) {
  switch (array_type) {
    case pg::oid::kBoolArray:
      return "::boolean[]";
    case pg::oid::kInt8Array:
      return "::bigint[]";
    case pg::oid::kTextArray:
      return "::text[]";
    case pg::oid::kVarcharArray:
      return "::varchar[]";
    case pg::oid::kFloat8Array:
      return "::float8[]";
    case pg::oid::kTimestamptzArray:
      return "::timestamptz[]";
    case pg::oid::kUuidArray:
      return "::uuid[]";
    case pg::oid::kJsonbArray:
      return "::jsonb[]";
    default:
      return "";
  }
}

}  // namespace

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Doubling an embedded quote keeps it from ending the identifier: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Builder& Builder::Ident(std::string_view name) {
  text_ += QuoteIdent(name);
  return *this;
}

Builder& Builder::Column(std::string_view table, std::string_view column) {
  if (!table.empty()) {
    Ident(table);
    text_ += '.';
  }
  return Ident(column);
}

Builder& Builder::Arg(Param p) {
  args_.push_back(std::move(p));
  text_ += '$';
  // The size is taken after the push, so the first parameter is $1, and each call binds a new one
  // even for an equal value.
  text_ += std::to_string(args_.size());
  return *this;
}

// Moves the text and parameters out, so the Builder is spent afterwards; hence the call on an
// rvalue.
Result<Statement> Builder::Finish() && {
  if (!errors_.empty()) {
    std::string msg;
    for (size_t i = 0; i < errors_.size(); ++i) {
      if (i) msg += "; ";
      msg += errors_[i].Message();
    }
    return Fail(Error::New(std::move(msg)));
  }
  return Statement{std::move(text_), std::move(args_)};
}

P EQ(ColRef c, Param v) { return binary(std::move(c), "=", std::move(v)); }
P NEQ(ColRef c, Param v) { return binary(std::move(c), "<>", std::move(v)); }
P GT(ColRef c, Param v) { return binary(std::move(c), ">", std::move(v)); }
P GTE(ColRef c, Param v) { return binary(std::move(c), ">=", std::move(v)); }
P LT(ColRef c, Param v) { return binary(std::move(c), "<", std::move(v)); }
P LTE(ColRef c, Param v) { return binary(std::move(c), "<=", std::move(v)); }
// A comparison with = NULL is never true in SQL, so testing for NULL has its own predicates.
P IsNull(ColRef c) {
  return P([c = std::move(c)](Builder& b) { b.Column(c.table, c.column).Raw(" IS NULL"); });
}
P NotNull(ColRef c) {
  return P([c = std::move(c)](Builder& b) { b.Column(c.table, c.column).Raw(" IS NOT NULL"); });
}
// The SQL text stays the same for every array length. An empty array matches no row.
P In(ColRef c, Param array) {
  return P([c = std::move(c), a = std::move(array)](Builder& b) {
    b.Column(c.table, c.column).Raw(" = ANY(").Arg(a).Raw(arrayCast(a.type)).Raw(")");
  });
}
// An empty array lets every row through. Once the array has elements, a NULL in the column, or a
// NULL among the elements, keeps the row from matching.
P NotIn(ColRef c, Param array) { return Not(In(std::move(c), std::move(array))); }
// The pattern is assembled by appending (GCC 12 misreports "x" + string at -O3).
static std::string pattern(bool lead, std::string_view text, bool trail) {
  std::string p;
  if (lead) p += '%';
  // Only the text is escaped, so the outer signs stay wildcards: 5% with both ends open gives
  // %5\%%.
  p += likeEscape(text);
  if (trail) p += '%';
  return p;
}

P Contains(ColRef c, std::string_view sub) {
  return like(std::move(c), pattern(true, sub, true), false);
}
P ContainsFold(ColRef c, std::string_view sub) {
  return like(std::move(c), pattern(true, sub, true), true);
}
P HasPrefix(ColRef c, std::string_view prefix) {
  return like(std::move(c), pattern(false, prefix, true), false);
}
P HasSuffix(ColRef c, std::string_view suffix) {
  return like(std::move(c), pattern(true, suffix, false), false);
}
// Compares whole values, not patterns, so nothing is escaped. The text is copied because the
// predicate may outlive the view.
P EqualFold(ColRef c, std::string_view v) {
  return P([c = std::move(c), v = std::string(v)](Builder& b) {
    b.Raw("lower(").Column(c.table, c.column).Raw(") = lower(").Arg(Param::Text(v)).Raw(")");
  });
}
P ColumnsEQ(ColRef a, ColRef l) {
  return P([a = std::move(a), l = std::move(l)](Builder& b) {
    b.Column(a.table, a.column).Raw(" = ").Column(l.table, l.column);
  });
}
P And(std::vector<P> ps) { return join(std::move(ps), "AND"); }
P Or(std::vector<P> ps) { return join(std::move(ps), "OR"); }
// p must hold a condition, since it is rendered without a check. The parentheses make NOT cover
// the whole of it.
P Not(P p) {
  return P([p = std::move(p)](Builder& b) {
    b.Raw("NOT (");
    p.Render(b);
    b.Raw(")");
  });
}
P Expr(std::function<void(Builder&)> render) { return P(std::move(render)); }

// The selector is held by value, so later changes to the caller's copy have no effect. If the
// outer statement has bound $1 by then, the sub-select's first parameter is $2.
P InSelect(ColRef c, Selector sub) {
  return P([c = std::move(c), sub = std::move(sub)](Builder& b) {
    b.Column(c.table, c.column).Raw(" IN (");
    sub.RenderInto(b);
    b.Raw(")");
  });
}

P Exists(Selector sub) {
  return P([sub = std::move(sub)](Builder& b) {
    b.Raw("EXISTS (");
    sub.RenderInto(b);
    b.Raw(")");
  });
}

Selector& Selector::Columns(std::vector<std::string> cols) {
  columns_ = std::move(cols);
  return *this;
}

Selector& Selector::AppendSelect(std::function<void(Builder&)> expr) {
  exprs_.push_back(std::move(expr));
  return *this;
}

Selector& Selector::Join(std::function<void(Builder&)> clause) {
  joins_.push_back(std::move(clause));
  return *this;
}

Selector& Selector::Where(P p) {
  if (!p) return *this;
  // Each call wraps what is already there: conditions a, b and c added in turn give ((a AND b) AND
  // c).
  where_ = where_ ? And({where_, std::move(p)}) : std::move(p);
  return *this;
}

Selector& Selector::OrderBy(ColRef c, bool desc) {
  order_.push_back([c = std::move(c), desc](Builder& b) {
    b.Column(c.table, c.column);
    if (desc) b.Raw(" DESC");
  });
  return *this;
}

Selector& Selector::OrderExpr(std::function<void(Builder&)> expr) {
  order_.push_back(std::move(expr));
  return *this;
}

// Replaces the earlier list, whereas OrderBy and OrderExpr add to theirs.
Selector& Selector::GroupBy(std::vector<std::string> cols) {
  group_ = std::move(cols);
  return *this;
}

// Shared by RenderInto and CountQuery, so both see the same rows. A join clause must write its own
// leading space and keyword.
void Selector::renderFromWhere(Builder& b) const {
  b.Raw(" FROM ").Ident(table_);
  for (const auto& j : joins_) j(b);
  if (where_) {
    b.Raw(" WHERE ");
    where_.Render(b);
  }
}

void Selector::RenderInto(Builder& b) const {
  // Copying the errors into b makes the outermost Finish refuse the statement, even when this is a
  // nested sub-select.
  for (const Error& e : errors_) b.AddError(e);
  b.Raw("SELECT ");
  if (distinct_) b.Raw("DISTINCT ");
  // Carried across both loops, so the comma also falls between the last column and the first
  // expression; if still false, * is selected.
  bool any = false;
  for (const auto& c : columns_) {
    if (any) b.Raw(", ");
    b.Column(table_, c);
    any = true;
  }
  for (const auto& e : exprs_) {
    if (any) b.Raw(", ");
    e(b);
    any = true;
  }
  if (!any) b.Raw("*");
  renderFromWhere(b);
  if (!group_.empty()) {
    b.Raw(" GROUP BY ");
    renderList(b, table_, group_);
  }
  if (!order_.empty()) {
    b.Raw(" ORDER BY ");
    for (size_t i = 0; i < order_.size(); ++i) {
      if (i) b.Raw(", ");
      order_[i](b);
    }
  }
  // Tests whether a limit was set, not its value, so a limit of 0 is still written. Both numbers
  // are bound after the parameters of the clauses before them.
  if (limit_) b.Raw(" LIMIT ").Arg(Param::Int(*limit_));
  if (offset_) b.Raw(" OFFSET ").Arg(Param::Int(*offset_));
  if (lock_ != Lock::kNone) {
    b.Raw(lock_ == Lock::kUpdate ? " FOR UPDATE" : " FOR SHARE");
    if (lock_wait_ == LockWait::kNoWait) b.Raw(" NOWAIT");
    if (lock_wait_ == LockWait::kSkipLocked) b.Raw(" SKIP LOCKED");
  }
}

Result<Statement> Selector::Query() const {
  Builder b;
  RenderInto(b);
  return std::move(b).Finish();
}

// Leaves out selected expressions, grouping, ordering, limit, offset and lock, so the count covers
// all rows that the joins and conditions let through, not just one page.
Result<Statement> Selector::CountQuery() const {
  Builder b;
  for (const Error& e : errors_) b.AddError(e);
  b.Raw("SELECT COUNT(");
  if (distinct_ && !columns_.empty()) {
    b.Raw("DISTINCT ");
    // COUNT(DISTINCT ...) takes one argument, so several columns are wrapped into a single row
    // value: COUNT(DISTINCT ("t"."a", "t"."b")).
    if (columns_.size() > 1) b.Raw("(");
    renderList(b, table_, columns_);
    if (columns_.size() > 1) b.Raw(")");
  } else {
    b.Raw("*");
  }
  b.Raw(")");
  renderFromWhere(b);
  return std::move(b).Finish();
}

Result<Statement> Insert(std::string_view table, std::span<const std::string> columns,
                         std::span<const std::vector<Param>> rows,
                         std::span<const std::string> returning) {
  Builder b;
  b.Raw("INSERT INTO ").Ident(table);
  if (columns.empty()) {
    b.Raw(" DEFAULT VALUES");
  } else {
    b.Raw(" (");
    renderList(b, "", columns);
    b.Raw(") VALUES ");
    for (size_t r = 0; r < rows.size(); ++r) {
      if (rows[r].size() != columns.size()) {
        // The text is left half built here, but the recorded error keeps Finish from returning it.
        b.AddError(Errorf("sql: insert row {} has {} values for {} columns", r, rows[r].size(),
                          columns.size()));
        break;
      }
      if (r) b.Raw(", ");
      b.Raw("(");
      for (size_t i = 0; i < rows[r].size(); ++i) {
        if (i) b.Raw(", ");
        b.Arg(rows[r][i]);
      }
      b.Raw(")");
    }
  }
  renderReturning(b, returning);
  return std::move(b).Finish();
}

// Element n of every array forms row n, so the arrays should be equally long; unnest fills shorter
// ones with NULL.
Result<Statement> InsertUnnest(std::string_view table, std::span<const std::string> columns,
                               std::span<const Param> arrays, std::string_view on_conflict) {
  Builder b;
  if (columns.size() != arrays.size() || columns.empty()) {
    b.AddError(Error::New("sql: unnest insert needs one array per column"));
  }
  b.Raw("INSERT INTO ").Ident(table).Raw(" (");
  renderList(b, "", columns);
  b.Raw(") SELECT * FROM unnest(");
  for (size_t i = 0; i < arrays.size(); ++i) {
    if (i) b.Raw(", ");
    // Two arrays of bigint and text render as unnest($1::bigint[], $2::text[]).
    b.Arg(arrays[i]).Raw(arrayCast(arrays[i].type));
  }
  b.Raw(")");
  // Written into the text as it stands, so it must be fixed SQL and never carry outside input.
  if (!on_conflict.empty()) b.Raw(" ").Raw(on_conflict);
  return std::move(b).Finish();
}

Result<Statement> Update(std::string_view table, std::span<const Assignment> set, const P& where,
                         std::span<const std::string> returning) {
  Builder b;
  if (set.empty()) b.AddError(Error::New("sql: update without assignments"));
  b.Raw("UPDATE ").Ident(table).Raw(" SET ");
  for (size_t i = 0; i < set.size(); ++i) {
    if (i) b.Raw(", ");
    b.Ident(set[i].column).Raw(" = ");
    // Runs before the condition is rendered: with two assignments binding one value each, the
    // condition's first parameter is $3.
    set[i].value(b);
  }
  // An empty predicate writes no WHERE, and the update then applies to every row of the table.
  if (where) {
    b.Raw(" WHERE ");
    where.Render(b);
  }
  renderReturning(b, returning);
  return std::move(b).Finish();
}

Result<Statement> Delete(std::string_view table, const P& where) {
  Builder b;
  b.Raw("DELETE FROM ").Ident(table);
  // As in Update, an empty predicate leaves the statement without WHERE, so it deletes every row.
  if (where) {
    b.Raw(" WHERE ");
    where.Render(b);
  }
  return std::move(b).Finish();
}

}  // namespace tavro::sql
