// Bind parameters of the PostgreSQL client.
//
// Every value that reaches a statement travels as a bind parameter ($1, $2 ...) in text
// form with an explicit type, never spliced into the statement text; a value whose type's
// text form costs the server a parse it can skip travels in the type's binary form instead. Lists
// travel as one array parameter ("{...}" literal), so an IN list of any length is one parameter:
// `"id" = ANY($1)` with Param::UuidArray(ids).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/uuid.h"

namespace tavro::pg {

using Oid = unsigned int;

// Type identifiers of the built-in types this system binds and reads.
namespace oid {
inline constexpr Oid kBool = 16, kInt8 = 20, kInt4 = 23, kText = 25, kFloat8 = 701, kVarchar = 1043,
                     kTimestamptz = 1184, kNumeric = 1700, kUuid = 2950, kJsonb = 3802,
                     kBoolArray = 1000, kInt8Array = 1016, kTextArray = 1009, kVarcharArray = 1015,
                     kFloat8Array = 1022, kTimestamptzArray = 1185, kUuidArray = 2951,
                     kJsonbArray = 3807, kTsvector = 3614, kTsvectorArray = 3643;
}  // namespace oid

// Text form of a time as PostgreSQL reads it: RFC 3339 in UTC with microseconds.
std::string FormatTimestamp(SysTime t);
// Reads PostgreSQL's ISO output ("2026-01-02 03:04:05.123456+00", "...+05:30") or RFC 3339.
Result<SysTime> ParseTimestamp(std::string_view text);

struct Param {
  std::optional<std::string> text;  // nullopt is SQL NULL; the bytes themselves when binary
  Oid type = 0;                     // 0 lets the server infer the type
  bool binary = false;              // `text` is the type's binary form (its receive function)

  static Param Null(Oid type = 0) { return Param{std::nullopt, type}; }
  static Param Text(std::string s) { return Param{std::move(s), oid::kText}; }
  static Param Int(int64_t v) { return Param{std::to_string(v), oid::kInt8}; }
  static Param Float(double v);
  static Param Bool(bool v) { return Param{v ? "t" : "f", oid::kBool}; }
  static Param Id(const Uuid& u) { return Param{u.String(), oid::kUuid}; }
  static Param Time(SysTime t) { return Param{FormatTimestamp(t), oid::kTimestamptz}; }
  // The binary form of a value of `type` (any bytes, NUL included).
  static Param Binary(std::string bytes, Oid type) { return Param{std::move(bytes), type, true}; }
  // A one-dimensional array of `element_type` whose elements are given in their binary
  // form (nullopt is NULL), as PostgreSQL's array receive function reads it.
  static Param BinaryArray(std::span<const std::optional<std::string>> elems, Oid element_type,
                           Oid array_type);
  static Param Json(const nlohmann::json& j);

  // Arrays: one parameter however long the list. Elements given as nullopt are NULL.
  static Param UuidArray(std::span<const Uuid> ids);
  static Param IntArray(std::span<const int64_t> v);
  static Param TextArray(std::span<const std::string> v);
  // An array of already-formatted element texts of the given array type.
  static Param Array(std::span<const std::optional<std::string>> elems, Oid array_type);
};

// The "{...}" literal of an array of element texts, each quoted and escaped.
std::string ArrayLiteral(std::span<const std::optional<std::string>> elems);

}  // namespace tavro::pg
