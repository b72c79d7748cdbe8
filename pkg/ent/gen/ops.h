// The helpers behind the generated operations of every record type.
//
// The .inc files of this folder expand a type's .def table into its change-set accessors,
// builder setters, query and client edge operations, record shortcuts and package
// predicates; each generated operation is a one-liner over what this header declares:
//   - the field kinds the generated code tests at compile time;
//   - SafeValue / SafeList: values of list and header fields made valid UTF-8 (bad bytes
//     become U+FFFD), so text taken from mail headers never fails a write;
//   - Pending / Old: a change-set slot or an old value converted to the member type;
//   - Source / Handle / Detached: the record a shortcut starts from;
//   - the field predicates (comparison, IN, NULL tests, LIKE with escaped wildcards) and
//     their combinations;
//   - RecordText: the one-line text form of every record.
// Nothing here names a record type.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/ent/mutation.h"
#include "pkg/ent/query.h"
#include "pkg/ent/typeinfo.h"
#include "pkg/ent/value.h"

namespace tavro::ent::gen {

constexpr bool IntKind(Kind k) { return k == Kind::kInt || k == Kind::kInt64; }
constexpr bool TextKind(Kind k) {
  return k == Kind::kString || k == Kind::kText || k == Kind::kEnum;
}
constexpr bool ListKind(Kind k) { return k == Kind::kStrings; }
constexpr bool JsonKind(Kind k) {
  return k == Kind::kJsonMap || k == Kind::kStrings || k == Kind::kStringLists;
}
// Kinds that order and compare as scalars in SQL.
constexpr bool ScalarKind(Kind k) { return !JsonKind(k) && k != Kind::kBool; }
constexpr bool Nullable(uint32_t flags) { return (flags & (kOptional | kNillable)) != 0; }
constexpr bool Mutable(uint32_t flags) { return (flags & kImmutable) == 0; }

template <Kind K>
using FieldT = typename KindType<K>::type;

// --- Values into a change set ---

std::vector<std::string> ValidTexts(const std::vector<std::string>& v);
std::map<std::string, std::vector<std::string>> ValidTexts(
    const std::map<std::string, std::vector<std::string>>& v);

template <class T>
Value SafeValue(const T& v) {
  return ToValue(v);
}
inline Value SafeValue(const std::vector<std::string>& v) { return ToValue(ValidTexts(v)); }
inline Value SafeValue(const std::map<std::string, std::vector<std::string>>& v) {
  return ToValue(ValidTexts(v));
}
// The JSON array of a list of texts to append, made valid UTF-8.
Json SafeList(const std::vector<std::string>& v);

// --- Values out of a change set ---

// The typed value of a change-set slot, or nullopt when none is pending.
template <class T>
std::optional<T> Pending(const Value* v) {
  if (v == nullptr) return std::nullopt;
  T out{};
  FromValue(*v, out);
  return out;
}
// An old value (Mutation::OldValue) as the member type.
template <class T>
Result<T> Old(Result<Value> v) {
  if (!v) return Fail(v.error());
  T out{};
  FromValue(*v, out);
  return out;
}
// The pending items of a list append, or nullopt when there are none.
std::optional<std::vector<std::string>> Appended(const Json* items);

// --- Records ---

// A record of `r`'s type holding only its identifier and configuration: the start of a
// traversal, without copying the record's fields or loaded neighbours.
template <class R>
std::shared_ptr<R> Handle(const R& r) {
  auto h = std::make_shared<R>();
  h->ID = r.ID;
  h->config = r.config;
  return h;
}
// The record an edge query of `r` starts from: `r` itself when it is owned by a shared
// pointer (the query then reads its ID when it runs), otherwise a Handle.
template <class R>
std::shared_ptr<R> Source(const R& r) {
  if constexpr (std::is_base_of_v<std::enable_shared_from_this<R>, R>) {
    if (auto p = r.weak_from_this().lock()) return std::const_pointer_cast<R>(p);
  }
  return Handle(r);
}
// A copy of `r`'s columns and configuration, without its loaded neighbours: the source of
// the old values of a one-row update.
template <class R>
std::shared_ptr<R> Detached(const R& r) {
  auto c = std::make_shared<R>();
  c->config = r.config;
  c->AssignRow(r.ToRow());
  return c;
}
template <class T>
std::vector<Uuid> IDsOf(const std::vector<std::shared_ptr<T>>& recs) {
  std::vector<Uuid> ids;
  ids.reserve(recs.size());
  for (const auto& r : recs) ids.push_back(r->ID);
  return ids;
}
// A loaded unique edge: the record; NotFoundError with the target's label when loaded and
// empty; NotLoadedError for `edge` otherwise. T is only asked for its label when called.
template <class T>
Result<std::shared_ptr<T>> OneOrErr(const EdgeOne<T>& slot, std::string_view edge) {
  if (slot.value) return slot.value;
  if (slot.loaded) return Fail(MakeNotFound(T::Info().label));
  return Fail(MakeNotLoaded(std::string(edge)));
}
// The same with the label given (for callers whose target type is incomplete).
template <class T>
Result<std::shared_ptr<T>> OneOrErr(const EdgeOne<T>& slot, std::string_view edge,
                                    std::string_view label) {
  if (slot.value) return slot.value;
  if (slot.loaded) return Fail(MakeNotFound(std::string(label)));
  return Fail(MakeNotLoaded(std::string(edge)));
}
// The one pending id of a unique edge, or nullopt.
std::optional<Uuid> EdgeID(const Mutation& m, int edge);

// The index of `column` / edge `name` in `info`; a fault when the type lacks it.
int FieldIndex(const TypeInfo& info, std::string_view column);
int EdgeIndex(const TypeInfo& info, std::string_view name);

// "Mailbox(id=..., name=INBOX, ...)": fields in declaration order, texts unquoted, lists as
// "[a b]", tables as "map[k:v ...]" in key order ("[]" / "map[]" when absent or empty),
// timestamps in asctime layout, sensitive fields as "<sensitive>"; an absent nillable value
// writes nothing, but its separator stays.
std::string RecordText(const TypeInfo& info, const Row& row);
// The asctime layout without the line end ("Mon Jan  2 15:04:05 2006"), in UTC.
std::string AscTime(const SysTime& t);
// A JSON table as "map[k:v ...]" in key order, scalar values as JSON, texts unquoted
// ("map[]" when absent or empty).
std::string FormatMap(const Json& m);

// --- Predicates over one column of the statement's table; values are bind parameters ---

enum class Cmp { kEQ, kNEQ, kGT, kGTE, kLT, kLTE };
Predicate Compare(Kind kind, std::string column, Cmp op, const Value& v);
Predicate In(Kind kind, std::string column, const std::vector<Value>& vs, bool negate);
Predicate NullCheck(std::string column, bool negate);
// LIKE with the value's own '%', '_' and '\' escaped.
enum class Like { kPrefix, kSuffix, kContains, kContainsFold, kEqualFold };
Predicate Match(std::string column, Like how, std::string_view v);
// All of / any of / not the given predicates.
Predicate And(std::vector<Predicate> ps);
Predicate Or(std::vector<Predicate> ps);
Predicate Not(Predicate p);

template <class T>
std::vector<Value> Values(const std::vector<T>& vs) {
  std::vector<Value> out;
  out.reserve(vs.size());
  for (const auto& v : vs) out.push_back(ToValue(v));
  return out;
}

}  // namespace tavro::ent::gen

// --- Pieces of the .inc files ---

#define ENT_GEN_CAT_(a, b) a##b
#define ENT_GEN_CAT(a, b) ENT_GEN_CAT_(a, b)
#define ENT_GEN_STR_(a) #a
#define ENT_GEN_STR(a) ENT_GEN_STR_(a)
#define ENT_GEN_T(K) ::tavro::ent::gen::FieldT<::tavro::ent::Kind::k##K>
#define ENT_GEN_MEMBER_T(K, flags_) ::tavro::ent::MemberType<::tavro::ent::Kind::k##K, (flags_)>

// Kind switches: ENT_GEN_IF_<class>_<Kind>(code) keeps the code for the kinds of the class.
#define ENT_GEN_IF_SCALAR_Uuid(...) __VA_ARGS__
#define ENT_GEN_IF_SCALAR_String(...) __VA_ARGS__
#define ENT_GEN_IF_SCALAR_Text(...) __VA_ARGS__
#define ENT_GEN_IF_SCALAR_Enum(...) __VA_ARGS__
#define ENT_GEN_IF_SCALAR_Int(...) __VA_ARGS__
#define ENT_GEN_IF_SCALAR_Int64(...) __VA_ARGS__
#define ENT_GEN_IF_SCALAR_Bool(...) __VA_ARGS__
#define ENT_GEN_IF_SCALAR_Time(...) __VA_ARGS__
#define ENT_GEN_IF_SCALAR_JsonMap(...)
#define ENT_GEN_IF_SCALAR_Strings(...)
#define ENT_GEN_IF_SCALAR_StringLists(...)
#define ENT_GEN_IF_ORDERED_Uuid(...) __VA_ARGS__
#define ENT_GEN_IF_ORDERED_String(...) __VA_ARGS__
#define ENT_GEN_IF_ORDERED_Text(...) __VA_ARGS__
#define ENT_GEN_IF_ORDERED_Enum(...) __VA_ARGS__
#define ENT_GEN_IF_ORDERED_Int(...) __VA_ARGS__
#define ENT_GEN_IF_ORDERED_Int64(...) __VA_ARGS__
#define ENT_GEN_IF_ORDERED_Bool(...)
#define ENT_GEN_IF_ORDERED_Time(...) __VA_ARGS__
#define ENT_GEN_IF_ORDERED_JsonMap(...)
#define ENT_GEN_IF_ORDERED_Strings(...)
#define ENT_GEN_IF_ORDERED_StringLists(...)
#define ENT_GEN_IF_TEXT_Uuid(...)
#define ENT_GEN_IF_TEXT_String(...) __VA_ARGS__
#define ENT_GEN_IF_TEXT_Text(...) __VA_ARGS__
#define ENT_GEN_IF_TEXT_Enum(...) __VA_ARGS__
#define ENT_GEN_IF_TEXT_Int(...)
#define ENT_GEN_IF_TEXT_Int64(...)
#define ENT_GEN_IF_TEXT_Bool(...)
#define ENT_GEN_IF_TEXT_Time(...)
#define ENT_GEN_IF_TEXT_JsonMap(...)
#define ENT_GEN_IF_TEXT_Strings(...)
#define ENT_GEN_IF_TEXT_StringLists(...)
#define ENT_GEN_IF_INT_Uuid(...)
#define ENT_GEN_IF_INT_String(...)
#define ENT_GEN_IF_INT_Text(...)
#define ENT_GEN_IF_INT_Enum(...)
#define ENT_GEN_IF_INT_Int(...) __VA_ARGS__
#define ENT_GEN_IF_INT_Int64(...) __VA_ARGS__
#define ENT_GEN_IF_INT_Bool(...)
#define ENT_GEN_IF_INT_Time(...)
#define ENT_GEN_IF_INT_JsonMap(...)
#define ENT_GEN_IF_INT_Strings(...)
#define ENT_GEN_IF_INT_StringLists(...)
#define ENT_GEN_IF_LIST_Uuid(...)
#define ENT_GEN_IF_LIST_String(...)
#define ENT_GEN_IF_LIST_Text(...)
#define ENT_GEN_IF_LIST_Enum(...)
#define ENT_GEN_IF_LIST_Int(...)
#define ENT_GEN_IF_LIST_Int64(...)
#define ENT_GEN_IF_LIST_Bool(...)
#define ENT_GEN_IF_LIST_Time(...)
#define ENT_GEN_IF_LIST_JsonMap(...)
#define ENT_GEN_IF_LIST_Strings(...) __VA_ARGS__
#define ENT_GEN_IF_LIST_StringLists(...)
// Edge switches: ENT_GEN_IF_UNIQUE_<Rel>(code) for M2O edges, ENT_GEN_IF_MANY_<Rel> for the
// others.
#define ENT_GEN_IF_UNIQUE_M2O(...) __VA_ARGS__
#define ENT_GEN_IF_UNIQUE_O2M(...)
#define ENT_GEN_IF_MANY_M2O(...)
#define ENT_GEN_IF_MANY_O2M(...) __VA_ARGS__
