/*
 * Reads row counts, column names and cells out of a libpq result. The typed readers share one
 * path: NULL is refused first, then the cell's Text is parsed, and whatever does not parse becomes
 * an error that quotes it; Json differs in giving a JSON null for NULL. The string views handed
 * out point into the result, so they last only as long as some copy of the Rows.
 */
#include "pkg/pg/rows.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/quote.h"

namespace tavro::pg {
namespace {

Error cellError(std::string_view what, std::string_view text) {
  return Errorf("pg: cannot read {} from {}", what, Quote(text));
}

}  // namespace

// The shared pointer runs PQclear once, when the last copy goes.
Rows::Rows(pg_result* res) : res_(res, PQclear) {}

// A default-built Rows has no result and counts zero rows and columns, so Column finds nothing in
// it. Reading a name, type or cell needs a result and indexes within these counts.
int Rows::RowCount() const { return res_ ? PQntuples(res_.get()) : 0; }
int Rows::ColumnCount() const { return res_ ? PQnfields(res_.get()) : 0; }
std::string_view Rows::ColumnName(int col) const { return PQfname(res_.get(), col); }
int Rows::Column(std::string_view name) const {
  for (int i = 0; i < ColumnCount(); ++i) {
    if (ColumnName(i) == name) return i;
  }
  return -1;
}
Oid Rows::ColumnType(int col) const { return PQftype(res_.get(), col); }

int64_t Rows::Affected() const {
  if (!res_) return 0;
  // The count comes as text, empty for a command that has none, which reads as 0.
  const char* n = PQcmdTuples(res_.get());
  return (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
}

std::string_view Rows::Command() const { return res_ ? PQcmdStatus(res_.get()) : ""; }

bool Rows::IsNull(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }

std::string_view Rows::Text(int row, int col) const {
  return std::string_view(PQgetvalue(res_.get(), row, col), PQgetlength(res_.get(), row, col));
}

Result<int64_t> Rows::Int(int row, int col) const {
  if (IsNull(row, col)) return Fail(Error::New("pg: cannot read integer from NULL"));
  std::string_view t = Text(row, col);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be consumed: "12" gives 12, while "12.5" stops at the point and is
  // refused, as are an empty text and a value beyond 64 bits.
  if (ec != std::errc() || p != t.data() + t.size()) return Fail(cellError("integer", t));
  return v;
}

Result<double> Rows::Float(int row, int col) const {
  if (IsNull(row, col)) return Fail(Error::New("pg: cannot read number from NULL"));
  // strtod needs a terminated string, hence the copy.
  std::string t(Text(row, col));
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // For an empty text strtod stops at the start, which is also the end, so emptiness is tested
  // separately.
  if (t.empty() || end != t.c_str() + t.size()) return Fail(cellError("number", t));
  return v;
}

Result<bool> Rows::Bool(int row, int col) const {
  if (IsNull(row, col)) return Fail(Error::New("pg: cannot read boolean from NULL"));
  std::string_view t = Text(row, col);
  if (t == "t" || t == "true") return true;
  if (t == "f" || t == "false") return false;
  return Fail(cellError("boolean", t));
}

Result<Uuid> Rows::Id(int row, int col) const {
  if (IsNull(row, col)) return Fail(Error::New("pg: cannot read uuid from NULL"));
  return Uuid::Parse(Text(row, col));
}

Result<SysTime> Rows::Time(int row, int col) const {
  if (IsNull(row, col)) return Fail(Error::New("pg: cannot read timestamp from NULL"));
  return ParseTimestamp(Text(row, col));
}

Result<nlohmann::json> Rows::Json(int row, int col) const {
  if (IsNull(row, col)) return nlohmann::json();
  std::string_view t = Text(row, col);
  // The last argument turns exceptions off; a parse failure comes back as a discarded value
  // instead.
  auto j = nlohmann::json::parse(t.begin(), t.end(), nullptr, false);
  if (j.is_discarded()) return Fail(cellError("json", t));
  return j;
}

}  // namespace tavro::pg
