// Field values of the data-access layer.
//
// Every column value travels through the generic core as a Value: null, bool, 64-bit
// integer, double, text, UUID, time or JSON (lists and tables of texts are JSON). The kind
// of a field (Kind) decides how a Value is bound as a parameter and how a cell is read
// back. A Row is one result row: values by column name, in selection order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "pkg/pg/param.h"
#include "pkg/pg/rows.h"

namespace tavro::ent {

// Field kinds of the declared schema.
enum class Kind {
  kUuid,
  kString,       // varchar
  kText,         // long text (text)
  kEnum,         // varchar holding one of the declared values
  kInt,          // bigint
  kInt64,        // bigint
  kBool,         // boolean
  kTime,         // timestamp with time zone
  kJsonMap,      // jsonb: table from text to any JSON value
  kStrings,      // jsonb: list of texts
  kStringLists,  // jsonb: table from text to list of texts
  kFloat,        // float8 (aggregates only; no declared column has it)
};

bool IsIntKind(Kind k);
bool IsJsonKind(Kind k);
bool IsTextKind(Kind k);

using Json = nlohmann::json;

// The exact kinds of the change sets' operations by field name (SetField, Field, OldField,
// AddField), which tell a plain integer (uids, counters: kInt) from a 64-bit one (sizes,
// modification sequences: kInt64) and an enumeration value (mailbox type, metadata scope)
// from a plain text. Those operations take and give them; everywhere else (rows, parameters,
// pending values of a change set) both integers are int64_t and an enumeration value is a
// std::string.
struct IntValue {
  int64_t value = 0;
  auto operator<=>(const IntValue&) const = default;
};
struct EnumValue {
  std::string value;
  auto operator<=>(const EnumValue&) const = default;
};

using Value = std::variant<std::monostate, bool, int64_t, double, std::string, Uuid, SysTime, Json,
                           IntValue, EnumValue>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }
// The value as the system prints it in messages (%v).
std::string FormatValue(const Value& v);

// The bind parameter of a value of the given kind (null binds SQL NULL of that type).
pg::Param ToParam(Kind k, const Value& v);
// The array parameter of one column's values (unnest inserts).
pg::Param ToArrayParam(Kind k, const std::vector<Value>& vs);
// Reads one cell as a value of the given kind (NULL reads as null).
Result<Value> ReadCell(Kind k, const pg::Rows& rows, int row, int col);
// Reads one cell by its result type (aggregates and other computed columns).
Result<Value> ReadCellByType(const pg::Rows& rows, int row, int col);

// One result row: values by column name.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}
  // The value of a column, or nullptr when the row does not hold that column.
  const Value* Get(std::string_view column) const;
  const std::vector<std::string>& Columns() const;
  const std::vector<Value>& Values() const { return values_; }
  void Set(std::string column, Value v);  // adds or replaces (rows built by hand)

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// A list or table of texts held by a record for a nullable JSON column, which tells an
// absent value (NULL) from an empty one ([] or {}). It is the plain container otherwise:
// Present() is true once it was read from a non-NULL value or assigned from a container,
// and whenever it holds elements; a default-made one is absent.
template <class Base>
class JsonContainer : public Base {
 public:
  using Base::Base;
  JsonContainer() = default;
  JsonContainer(const Base& b) : Base(b), present_(true) {}        // NOLINT: a container converts
  JsonContainer(Base&& b) : Base(std::move(b)), present_(true) {}  // NOLINT
  bool Present() const { return present_ || !this->empty(); }
  void SetPresent(bool present) { present_ = present; }

 private:
  bool present_ = false;
};
using TextList = JsonContainer<std::vector<std::string>>;
using TextListMap = JsonContainer<std::map<std::string, std::vector<std::string>>>;

// The name of a JSON value's type as the shape errors print it ("array", "object" ...).
std::string JsonTypeName(const Json& j);
// Checks that a JSON value read from a column of JSON kind `k` has the kind's shape: an
// object (kJsonMap), an array of texts (kStrings), an object whose values are arrays of
// texts (kStringLists). The error says what was found instead.
Error CheckJsonShape(Kind k, const Json& j);

// Conversions between record members and values. A member type T has ToValue(const T&)
// and FromValue(const Value&, T&); optional<T> maps null to nullopt, and a plain member
// takes its zero value from null.
Value ToValue(bool v);
Value ToValue(int64_t v);
Value ToValue(int v);
Value ToValue(double v);
Value ToValue(const std::string& v);
Value ToValue(const char* v);
Value ToValue(const Uuid& v);
Value ToValue(const SysTime& v);
Value ToValue(const Json& v);
Value ToValue(const std::vector<std::string>& v);
Value ToValue(const std::map<std::string, std::vector<std::string>>& v);
Value ToValue(const TextList& v);
Value ToValue(const TextListMap& v);
template <class T>
Value ToValue(const std::optional<T>& v) {
  return v ? ToValue(*v) : Value();
}

void FromValue(const Value& v, bool& out);
void FromValue(const Value& v, int64_t& out);
void FromValue(const Value& v, double& out);
void FromValue(const Value& v, std::string& out);
void FromValue(const Value& v, Uuid& out);
void FromValue(const Value& v, SysTime& out);
void FromValue(const Value& v, Json& out);
void FromValue(const Value& v, std::vector<std::string>& out);
void FromValue(const Value& v, std::map<std::string, std::vector<std::string>>& out);
void FromValue(const Value& v, TextList& out);
void FromValue(const Value& v, TextListMap& out);
template <class T>
void FromValue(const Value& v, std::optional<T>& out) {
  if (IsNull(v)) {
    out.reset();
    return;
  }
  T t{};
  FromValue(v, t);
  out = std::move(t);
}

// Assigns the column's value to `member` when the row holds the column.
template <class T>
void AssignColumn(const Row& row, std::string_view column, T& member) {
  if (const Value* v = row.Get(column)) FromValue(*v, member);
}

}  // namespace tavro::ent
