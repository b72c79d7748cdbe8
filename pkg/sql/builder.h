// SQL statement builder.
//
// Statements are assembled from parts that write into a Builder: identifiers are always
// double-quoted (QuoteIdent) and every value becomes a bind parameter ($1, $2 ...), so no
// outside text ever reaches a statement's text. Identifiers come only from the declared
// tables; the builders never take an identifier from a caller's input without the record
// layer's column check in front of it.
//
//   Selector s("mailboxes");
//   s.Columns({"id", "name"}).Where(EQ(s.C("name"), pg::Param::Text("INBOX"))).Limit(1);
//   auto q = s.Query();  // SELECT "mailboxes"."id", ... WHERE "mailboxes"."name" = $1 LIMIT 1
//
// Parts record errors (an unknown column given to an ordering, say) on the statement;
// Query() then refuses the statement with the recorded texts joined by "; ".
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/pg/param.h"

namespace tavro::sql {

using pg::Param;

// "name" with embedded double quotes doubled.
std::string QuoteIdent(std::string_view name);

// A statement text with its bind parameters.
struct Statement {
  std::string text;
  std::vector<Param> args;
};

class Builder {
 public:
  Builder& Raw(std::string_view s) {
    text_ += s;
    return *this;
  }
  Builder& Ident(std::string_view name);
  // "table"."column"; the table part is left out when empty.
  Builder& Column(std::string_view table, std::string_view column);
  // Appends a placeholder for the parameter.
  Builder& Arg(Param p);
  void AddError(Error e) { errors_.push_back(std::move(e)); }
  // Parameters bound so far (placeholders continue from here).
  size_t ArgCount() const { return args_.size(); }

  // The statement, or the recorded errors joined by "; ".
  Result<Statement> Finish() &&;

 private:
  std::string text_;
  std::vector<Param> args_;
  std::vector<Error> errors_;
};

// A column of a table, as a predicate or an ordering names it.
struct ColRef {
  std::string table;
  std::string column;
};

// A boolean expression of a WHERE clause. Empty (default) means no condition.
class P {
 public:
  P() = default;
  explicit P(std::function<void(Builder&)> render) : render_(std::move(render)) {}
  explicit operator bool() const { return static_cast<bool>(render_); }
  void Render(Builder& b) const { render_(b); }

 private:
  std::function<void(Builder&)> render_;
};

P EQ(ColRef c, Param v);
P NEQ(ColRef c, Param v);
P GT(ColRef c, Param v);
P GTE(ColRef c, Param v);
P LT(ColRef c, Param v);
P LTE(ColRef c, Param v);
P IsNull(ColRef c);
P NotNull(ColRef c);
// c = ANY($n) / NOT (c = ANY($n)) with one array parameter, whatever its length.
P In(ColRef c, Param array);
P NotIn(ColRef c, Param array);
// LIKE with the pattern's own wildcards escaped: substring, prefix, suffix; the Fold forms
// compare case-insensitively (ILIKE / lower()).
P Contains(ColRef c, std::string_view sub);
P ContainsFold(ColRef c, std::string_view sub);
P HasPrefix(ColRef c, std::string_view prefix);
P HasSuffix(ColRef c, std::string_view suffix);
P EqualFold(ColRef c, std::string_view v);
P ColumnsEQ(ColRef a, ColRef b);
P And(std::vector<P> ps);
P Or(std::vector<P> ps);
P Not(P p);
// A condition written by the caller; `render` must only use the builder's methods.
P Expr(std::function<void(Builder&)> render);

enum class Lock { kNone, kUpdate, kShare };
enum class LockWait { kWait, kNoWait, kSkipLocked };

class Selector {
 public:
  explicit Selector(std::string table) : table_(std::move(table)) {}

  const std::string& Table() const { return table_; }
  ColRef C(std::string_view column) const { return ColRef{table_, std::string(column)}; }

  // Selected columns of the table (qualified); replaces earlier ones.
  Selector& Columns(std::vector<std::string> cols);
  // Appends selected expressions (aggregates and the like).
  Selector& AppendSelect(std::function<void(Builder&)> expr);
  const std::vector<std::string>& SelectedColumns() const { return columns_; }
  // Adds a join clause written after the table (" JOIN ... ON ..."), by the record layer only.
  Selector& Join(std::function<void(Builder&)> clause);
  Selector& Distinct(bool on = true) {
    distinct_ = on;
    return *this;
  }
  bool IsDistinct() const { return distinct_; }
  // Adds a condition, joined to the earlier ones with AND.
  Selector& Where(P p);
  const P& WherePred() const { return where_; }
  Selector& OrderBy(ColRef c, bool desc = false);
  Selector& OrderExpr(std::function<void(Builder&)> expr);
  Selector& GroupBy(std::vector<std::string> cols);
  Selector& Limit(int64_t n) {
    limit_ = n;
    return *this;
  }
  Selector& Offset(int64_t n) {
    offset_ = n;
    return *this;
  }
  Selector& ForUpdate(LockWait w = LockWait::kWait) {
    lock_ = Lock::kUpdate;
    lock_wait_ = w;
    return *this;
  }
  Selector& ForShare(LockWait w = LockWait::kWait) {
    lock_ = Lock::kShare;
    lock_wait_ = w;
    return *this;
  }
  void AddError(Error e) { errors_.push_back(std::move(e)); }
  const std::vector<Error>& Errors() const { return errors_; }

  // SELECT ... FROM ... with everything set.
  Result<Statement> Query() const;
  // SELECT COUNT(*) (or COUNT(DISTINCT cols) when distinct and columns are set).
  Result<Statement> CountQuery() const;
  // Writes the statement as a sub-select into b (errors go to b).
  void RenderInto(Builder& b) const;

 private:
  void renderFromWhere(Builder& b) const;

  std::string table_;
  std::vector<std::string> columns_;
  std::vector<std::function<void(Builder&)>> exprs_;
  std::vector<std::function<void(Builder&)>> joins_;
  bool distinct_ = false;
  P where_;
  std::vector<std::function<void(Builder&)>> order_;
  std::vector<std::string> group_;
  std::optional<int64_t> limit_, offset_;
  Lock lock_ = Lock::kNone;
  LockWait lock_wait_ = LockWait::kWait;
  std::vector<Error> errors_;
};

// Sub-select conditions: c IN (SELECT ...), EXISTS (SELECT ...).
P InSelect(ColRef c, Selector sub);
P Exists(Selector sub);

// One assignment of an UPDATE: column = value expression.
struct Assignment {
  std::string column;
  std::function<void(Builder&)> value;
};

// INSERT INTO "t" (cols) VALUES (...), (...) [RETURNING cols].
Result<Statement> Insert(std::string_view table, std::span<const std::string> columns,
                         std::span<const std::vector<Param>> rows,
                         std::span<const std::string> returning = {});
// INSERT INTO "t" (cols) SELECT * FROM unnest($1::type[], ...): any number of rows with one
// parameter per column. `arrays` holds one array parameter per column.
Result<Statement> InsertUnnest(std::string_view table, std::span<const std::string> columns,
                               std::span<const Param> arrays, std::string_view on_conflict = {});
// UPDATE "t" SET ... WHERE ... [RETURNING cols].
Result<Statement> Update(std::string_view table, std::span<const Assignment> set, const P& where,
                         std::span<const std::string> returning = {});
// DELETE FROM "t" WHERE ...
Result<Statement> Delete(std::string_view table, const P& where);

}  // namespace tavro::sql
