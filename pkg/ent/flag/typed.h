// Typed access over the generic change set and record rows, shared by the record-type
// packages of flags, metadata entries, access rights and message parts.
//
// The named setters and getters of those packages are one-liners over these helpers:
// a getter reads the pending value of one field as its member type, an old-value reader
// converts the generic old value, predicates compare one column with a bound parameter,
// and RecordText gives the one-line text form of any record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ent/mutation.h"
#include "pkg/ent/typeinfo.h"
#include "pkg/sql/builder.h"

namespace tavro::ent::typed {

// The field's index in the record type; throws on a name the type lacks (a fault of the
// package that asks).
int FieldIndex(const TypeInfo& info, std::string_view column);
int EdgeIndex(const TypeInfo& info, std::string_view edge);

// The pending value of a field as T, or nullopt when none is set.
template <class T>
std::optional<T> Pending(const Mutation& m, int field) {
  const Value* v = m.Get(field);
  if (v == nullptr) return std::nullopt;
  T out{};
  FromValue(*v, out);
  return out;
}

// The field's value before the write (UpdateOne only), with the texts of
// Mutation::OldValue ("OldName is only allowed on UpdateOne operations" ...).
template <class T>
Result<T> Old(const Mutation& m, const Context& ctx, int field) {
  auto v = m.OldValue(ctx, field, "Old" + m.Info().fields[field].member);
  if (!v) return Fail(v.error());
  T out{};
  FromValue(*v, out);
  return out;
}

// The one linked id of a unique edge, or nullopt.
std::optional<Uuid> EdgeID(const Mutation& m, int edge);

// Predicates over one column of the statement's table.
Predicate ColumnEQ(std::string column, Kind kind, Value v);
Predicate ColumnNEQ(std::string column, Kind kind, Value v);
Predicate ColumnIn(std::string column, std::vector<Uuid> ids);
Predicate ColumnIsNull(std::string column);
Predicate ColumnNotNull(std::string column);
// All of / any of / not the given predicates.
Predicate And(std::vector<Predicate> ps);
Predicate Or(std::vector<Predicate> ps);
Predicate Not(Predicate p);

// "Mon Jan  2 15:04:05 2006" in UTC (the zone the records hold).
std::string Asctime(SysTime t);
// A value as a record's text form writes it: texts as they are, UUIDs in canonical form,
// times in Asctime, lists and maps as JSON.
std::string ValueText(const Value& v);
// "Type(id=..., column=value, ...)": every field in declaration order; a nillable field
// that holds no value leaves its place empty between the separators.
std::string RecordText(const TypeInfo& info, const Row& row);

}  // namespace tavro::ent::typed
