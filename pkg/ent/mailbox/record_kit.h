// Helpers of the typed record-type layers (mailbox, expunged message, message), written
// once for every record type over TypeInfo:
//   - compile-time kind tests for the requires clauses of the generated operations;
//   - SafeValue: the Value of a member-typed value, with the texts of list and header
//     fields made valid UTF-8 (bad bytes become U+FFFD), so text taken from mail headers
//     never fails a write;
//   - RecordString: the text form of a record;
//   - field predicates by kind and column.
// The .inc files of this folder expand a .def table into named operations over them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ent/mutation.h"
#include "pkg/ent/query.h"
#include "pkg/ent/typeinfo.h"
#include "pkg/ent/value.h"

namespace tavro::ent::kit {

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

// The index of `column` in `info`; a fault when the table lacks it (the generated code
// names only declared columns).
int FieldIndex(const TypeInfo& info, std::string_view column);

// "Mailbox(id=..., name=INBOX, ...)": fields in declaration order, texts unquoted, lists
// as "[a b]", timestamps in asctime layout; an absent nillable value prints nothing
// after its "column=" is skipped, but its separator stays.
std::string RecordString(const TypeInfo& info, const Row& row);
// The asctime layout without the line end ("Mon Jan  2 15:04:05 2006"), in UTC.
std::string AscTime(const SysTime& t);

// Field predicates: the comparison of `column` with a bound value of `kind`.
enum class Cmp { kEQ, kNEQ, kGT, kGTE, kLT, kLTE };
Predicate Compare(Kind kind, std::string column, Cmp op, const Value& v);
Predicate In(Kind kind, std::string column, const std::vector<Value>& vs, bool negate);
Predicate NullCheck(std::string column, bool negate);
// LIKE with the value's own '%', '_' and '\' escaped.
enum class Like { kPrefix, kSuffix, kContains, kContainsFold, kEqualFold };
Predicate Match(std::string column, Like how, std::string_view v);

template <class T>
std::vector<Value> Values(const std::vector<T>& vs) {
  std::vector<Value> out;
  out.reserve(vs.size());
  for (const auto& v : vs) out.push_back(ToValue(v));
  return out;
}

// The typed value of a change-set slot.
template <class T>
std::optional<T> Typed(const Value* v) {
  if (v == nullptr) return std::nullopt;
  T out{};
  FromValue(*v, out);
  return out;
}
template <class T>
Result<T> TypedOld(Result<Value> v) {
  if (!v) return Fail(v.error());
  T out{};
  FromValue(*v, out);
  return out;
}

}  // namespace tavro::ent::kit

namespace tavro::ent::kit {

// The index of edge `name` in `info`; a fault when the type lacks it.
int EdgeIndex(const TypeInfo& info, std::string_view name);

// A record of `r`'s type holding only its identifier and configuration: the start of a
// traversal, without copying the record's fields or loaded neighbours.
template <class R>
std::shared_ptr<R> Handle(const R& r) {
  auto h = std::make_shared<R>();
  h->ID = r.ID;
  h->config = r.config;
  return h;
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

// A loaded unique edge: the record; NotFoundError with `label` when loaded and empty;
// NotLoadedError for `edge` otherwise. (The label is given, so the target type may be
// incomplete here.)
template <class T>
Result<std::shared_ptr<T>> OneOrErr(const EdgeOne<T>& slot, std::string_view edge,
                                    std::string_view label) {
  if (slot.value) return slot.value;
  if (slot.loaded) return Fail(MakeNotFound(std::string(label)));
  return Fail(MakeNotLoaded(std::string(edge)));
}

}  // namespace tavro::ent::kit

