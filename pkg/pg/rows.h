// Results of one statement: the rows of a query or the count of a write.
//
// Rows owns the libpq result and is cheap to copy (shared). Cells are read by row and
// column index in text form, or typed: Int, Float, Bool, Id, Time, Json. A typed read of a
// NULL cell or of a text that does not parse is an error; IsNull tells NULL apart first.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "pkg/pg/param.h"

struct pg_result;

namespace tavro::pg {

class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* res);  // takes ownership

  int RowCount() const;
  int ColumnCount() const;
  std::string_view ColumnName(int col) const;
  // Index of a column by name, or -1.
  int Column(std::string_view name) const;
  Oid ColumnType(int col) const;
  // Rows affected by INSERT, UPDATE or DELETE (0 for other statements).
  int64_t Affected() const;
  // The command tag ("INSERT 0 1", "ROLLBACK" ...).
  std::string_view Command() const;

  bool IsNull(int row, int col) const;
  std::string_view Text(int row, int col) const;
  Result<int64_t> Int(int row, int col) const;
  // Also reads numeric and integer columns.
  Result<double> Float(int row, int col) const;
  Result<bool> Bool(int row, int col) const;
  Result<Uuid> Id(int row, int col) const;
  Result<SysTime> Time(int row, int col) const;
  Result<nlohmann::json> Json(int row, int col) const;

 private:
  std::shared_ptr<pg_result> res_;
};

}  // namespace tavro::pg
