// Runtime descriptions of the record types, built from the .def tables.
//
// A TypeInfo holds everything the generic core needs of one record type: its name
// ("Mailbox"), label ("mailbox"), table, fields in declaration order (the identifier
// first) with their kinds, flags, defaults and validators, its hidden link columns, its
// edges, and the indexes and foreign keys the migration declares. TypeInfos are built once
// (magic statics) and only read afterwards. The generated record structs (gen/record.inc)
// take their member types from MemberType and their edge slots from EdgeOne / EdgeMany.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ent/errors.h"
#include "pkg/ent/value.h"
#include "pkg/sql/graph.h"
#include "pkg/sql/schema.h"

namespace tavro::ent {

// Field flags.
inline constexpr uint32_t kOptional = 1;    // nullable column; the record holds the zero value
inline constexpr uint32_t kNillable = 2;    // the record member is optional (absent when NULL)
inline constexpr uint32_t kImmutable = 4;   // no update builder changes it
inline constexpr uint32_t kUnique = 8;      // the column has a unique index of its own
inline constexpr uint32_t kSensitive = 16;  // never printed or serialised
inline constexpr uint32_t kNotEmpty = 32;   // validator: at least one byte
inline constexpr uint32_t kPositive = 64;   // validator: at least 1
inline constexpr uint32_t kLink = 128;      // the field is also the link column of an edge

// Edge flags.
inline constexpr uint32_t kEdgeRequired = 1;  // must be set when a record is created
inline constexpr uint32_t kEdgeInverse = 2;   // M2M: the join table's second column is ours

// A field default: a constant or a function called at the moment of use.
struct Default {
  enum class Type { kNone, kBool, kInt, kText, kNow, kNewUuid };
  Type type = Type::kNone;
  bool b = false;
  int64_t i = 0;
  std::string s;

  static Default None() { return {}; }
  static Default Bool(bool v) { return {Type::kBool, v, 0, {}}; }
  static Default Int(int64_t v) { return {Type::kInt, false, v, {}}; }
  static Default Text(std::string v) { return {Type::kText, false, 0, std::move(v)}; }
  static Default Now() { return {Type::kNow, false, 0, {}}; }
  static Default NewUuid() { return {Type::kNewUuid, false, 0, {}}; }

  bool Has() const { return type != Type::kNone; }
  // A fresh value (reads the clock or makes a UUID for the function defaults).
  Value Make() const;
  // The constant as a SQL literal, the column's database default; none for functions.
  std::optional<std::string> SqlLiteral() const;
};

using Validator = std::function<Error(const Value&)>;

struct FieldInfo {
  std::string name;    // the column
  std::string member;  // the record member ("UIDNext")
  Kind kind = Kind::kString;
  uint32_t flags = 0;
  Default def;
  Default update_def;
  std::string comment;
  std::vector<std::string> enum_values;
  Validator validator;  // bound from the flags and enum values

  bool Optional() const { return flags & kOptional; }
  bool Nillable() const { return flags & kNillable; }
  bool Immutable() const { return flags & kImmutable; }
};

struct EdgeInfo {
  std::string name;    // "parent"
  std::string member;  // "Parent"
  std::string target;  // record type name of the other side ("Mailbox")
  sql::Rel rel = sql::Rel::kM2O;
  bool inverse = false;  // M2O edges are inverse (the link lies in our table)
  bool required = false;
  std::string table;  // the table that holds the link
  std::vector<std::string> columns;
  int field = -1;  // our field that is the link column (M2O only), or -1

  bool Unique() const { return rel == sql::Rel::kM2O || rel == sql::Rel::kO2O; }
  static EdgeInfo Make(std::string name, std::string member, std::string target, sql::Rel rel,
                       uint32_t flags, std::string table, std::vector<std::string> columns);
};

struct TypeInfo {
  std::string name;
  std::string label;
  std::string table;
  std::string package;  // lower-case name, used in enum error texts
  std::vector<FieldInfo> fields;
  std::vector<std::string> fks;
  std::vector<EdgeInfo> edges;
  std::vector<sql::Index> indexes;
  std::vector<sql::ForeignKey> foreign_keys;
  std::map<std::string, std::string> compression;  // column -> method of its long values
  std::map<std::string, std::string> storage;      // the table's storage parameters

  // Index of the field with that column, or -1.
  int Field(std::string_view column) const;
  int Edge(std::string_view name) const;
  // Columns (fields in declaration order), then ForeignKeys.
  const std::vector<std::string>& Columns() const { return columns_; }
  const std::vector<std::string>& ForeignKeys() const { return fks; }
  // True for a column of Columns or ForeignKeys, compared byte for byte.
  bool ValidColumn(std::string_view column) const;
  // Kind of a column (hidden link columns are UUIDs).
  Kind ColumnKind(std::string_view column) const;
  // The migration's description of the table (link columns last, sorted).
  sql::Table Describe() const;

  void SetEnum(std::string_view column, std::vector<std::string> values);
  // Binds validators and resolves link fields; called once after the fields are filled.
  void Finish();

 private:
  std::vector<std::string> columns_;
};

// The registry of record types by name and by table: the declared ten register
// themselves (schema.h); tests register their own.
void RegisterType(const TypeInfo* info);
const TypeInfo* FindType(std::string_view name);
const TypeInfo* FindTable(std::string_view table);

// Builds a TypeInfo with `fill` (which expands a .def through gen/type_info.inc) and
// registers it; for the magic statics of the record types' Info().
template <class Fill>
const TypeInfo* BuildTypeInfo(Fill fill) {
  auto* info = new TypeInfo;
  fill(*info);
  RegisterType(info);
  return info;
}

// The values of the columns of `row` that are not columns of `info` (aggregates and other
// selected expressions), kept by a record under their column names; a later column of the
// same name replaces an earlier one.
void AssignExtra(const Row& row, const TypeInfo& info, std::map<std::string, Value>& extra);
// The value kept for an extra selected column; "<name> value was not selected" otherwise.
Result<Value> SelectedValue(const std::map<std::string, Value>& extra, std::string_view name);

// "unknown table %q" / "unknown column %q for table %q", or success.
Error CheckColumn(std::string_view table, std::string_view column);

// The declared validators.
Error ValidateNotEmpty(const Value& v);  // "value is less than the required length"
Error ValidatePositive(const Value& v);  // "value out of range"
// "<package>: invalid enum value for <column> field: %q"
Validator EnumValidator(std::string package, std::string column, std::vector<std::string> values);

template <Kind K>
struct KindType;
template <>
struct KindType<Kind::kUuid> {
  using type = Uuid;
};
template <>
struct KindType<Kind::kString> {
  using type = std::string;
};
template <>
struct KindType<Kind::kText> {
  using type = std::string;
};
template <>
struct KindType<Kind::kEnum> {
  using type = std::string;
};
template <>
struct KindType<Kind::kInt> {
  using type = int64_t;
};
template <>
struct KindType<Kind::kInt64> {
  using type = int64_t;
};
template <>
struct KindType<Kind::kBool> {
  using type = bool;
};
template <>
struct KindType<Kind::kTime> {
  using type = SysTime;
};
template <>
struct KindType<Kind::kFloat> {
  using type = double;
};
template <>
struct KindType<Kind::kJsonMap> {
  using type = Json;
};
template <>
struct KindType<Kind::kStrings> {
  using type = std::vector<std::string>;
};
template <>
struct KindType<Kind::kStringLists> {
  using type = std::map<std::string, std::vector<std::string>>;
};

// The record member type of a field: optional when the field is nillable; the lists and
// tables of texts tell an absent value from an empty one.
template <Kind K>
struct RecordKindType : KindType<K> {};
template <>
struct RecordKindType<Kind::kStrings> {
  using type = TextList;
};
template <>
struct RecordKindType<Kind::kStringLists> {
  using type = TextListMap;
};
template <Kind K, uint32_t Flags>
using MemberType =
    std::conditional_t<(Flags & kNillable) != 0, std::optional<typename KindType<K>::type>,
                       typename RecordKindType<K>::type>;

// The link value a member holds, for the generic edge loaders.
inline std::optional<Uuid> AsLink(const Uuid& u) {
  if (u.IsNil()) return std::nullopt;
  return u;
}
inline std::optional<Uuid> AsLink(const std::optional<Uuid>& u) { return u; }
template <class T>
std::optional<Uuid> AsLink(const T&) {
  return std::nullopt;
}

// A loaded single neighbour.
template <class T>
struct EdgeOne {
  std::shared_ptr<T> value;
  bool loaded = false;
  // The neighbour; NotLoadedError when the query did not load the edge, NotFoundError with
  // the neighbour type's label when it was loaded and is empty.
  Result<std::shared_ptr<T>> OrErr(std::string_view edge) const {
    if (!loaded) return Fail(MakeNotLoaded(std::string(edge)));
    if (!value) return Fail(MakeNotFound(T::Info().label));
    return value;
  }
};

// Loaded neighbours.
template <class T>
struct EdgeMany {
  std::vector<std::shared_ptr<T>> values;
  bool loaded = false;
  Result<std::vector<std::shared_ptr<T>>> OrErr(std::string_view edge) const {
    if (!loaded) return Fail(MakeNotLoaded(std::string(edge)));
    return values;
  }
};

template <sql::Rel R, class T>
using EdgeSlot =
    std::conditional_t<R == sql::Rel::kM2O || R == sql::Rel::kO2O, EdgeOne<T>, EdgeMany<T>>;

}  // namespace tavro::ent
