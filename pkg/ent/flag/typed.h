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
#include "pkg/ent/query.h"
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

// A loaded unique neighbour, for records whose neighbour types may be incomplete:
// NotLoadedError for `edge` when not loaded, NotFoundError with `label` when absent.
template <class T>
Result<std::shared_ptr<T>> OneOrErr(const EdgeOne<T>& e, std::string_view edge, std::string label) {
  if (!e.loaded) return Fail(MakeNotLoaded(std::string(edge)));
  if (!e.value) return Fail(MakeNotFound(std::move(label)));
  return e.value;
}

// Wraps the many-to-many eager load in `slot` so that a neighbour reached from several
// records is one record in all their lists (the join reads one row per link).
template <class R, class T>
class SharedNeighbours : public EagerLoad<R> {
 public:
  SharedNeighbours(std::shared_ptr<const EagerLoad<R>> inner, EdgeMany<T> R::EdgesType::*slot)
      : inner_(std::move(inner)), slot_(slot) {}
  std::shared_ptr<const EagerLoad<R>> Clone() const override {
    return std::make_shared<SharedNeighbours>(inner_->Clone(), slot_);
  }
  bool NeedsLinks() const override { return inner_->NeedsLinks(); }
  int EdgeIndex() const override { return inner_->EdgeIndex(); }
  Error Load(const Context& ctx, std::vector<std::shared_ptr<R>>& nodes) const override {
    if (Error e = inner_->Load(ctx, nodes)) return e;
    std::unordered_map<Uuid, std::shared_ptr<T>> seen;
    for (auto& n : nodes) {
      for (auto& v : (n->Edges.*slot_).values) {
        auto [it, fresh] = seen.emplace(v->ID, v);
        if (!fresh) v = it->second;
      }
    }
    return Error();
  }

 private:
  std::shared_ptr<const EagerLoad<R>> inner_;
  EdgeMany<T> R::EdgesType::*slot_;
};

// Replaces the last eager load of `q` (one just added over `slot`) by its shared form.
template <class Q, class T>
void ShareLastLoad(Q& q, EdgeMany<T> Q::Record::EdgesType::*slot) {
  using R = typename Q::Record;
  q.loaders.back() = std::make_shared<SharedNeighbours<R, T>>(q.loaders.back(), slot);
}

// The edge operations by name of the generic change-set contract: a clear takes only a
// unique edge ("unknown <Type> unique edge %s"), a reset any edge ("unknown <Type> edge
// %s"); EdgeClearedByName is false for a name the type lacks.
Error ClearEdgeByName(Mutation& m, std::string_view name);
Error ResetEdgeByName(Mutation& m, std::string_view name);
bool EdgeClearedByName(const Mutation& m, std::string_view name);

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

// Named accessors of one field in a change set class that has a static `f(column)` giving
// the field index: SetX, X (the pending value or nullopt), OldX and ResetX. T is the
// member type, OldT the type of the old value (optional for nillable fields).
#define TAVRO_ENT_TYPED_FIELD(Member, column, T, OldT)                                    \
  void Set##Member(T v) { Set(f(#column), ::tavro::ent::ToValue(v)); }                   \
  std::optional<T> Member() const { return ::tavro::ent::typed::Pending<T>(*this, f(#column)); } \
  ::tavro::Result<OldT> Old##Member(const ::tavro::Context& ctx) const {                   \
    return ::tavro::ent::typed::Old<OldT>(*this, ctx, f(#column));                        \
  }                                                                                        \
  void Reset##Member() { Reset(f(#column)); }
// The by-name edge operations in a change set class (see ClearEdgeByName).
#define TAVRO_ENT_EDGES_BY_NAME                                                             \
  using Mutation::ClearEdge;                                                               \
  using Mutation::EdgeCleared;                                                             \
  using Mutation::ResetEdge;                                                               \
  ::tavro::Error ClearEdge(std::string_view n) { return ::tavro::ent::typed::ClearEdgeByName(*this, n); } \
  ::tavro::Error ResetEdge(std::string_view n) { return ::tavro::ent::typed::ResetEdgeByName(*this, n); } \
  bool EdgeCleared(std::string_view n) const { return ::tavro::ent::typed::EdgeClearedByName(*this, n); }
// ClearX and XCleared of an optional field.
#define TAVRO_ENT_TYPED_CLEAR(Member, column)          \
  void Clear##Member() { Clear(f(#column)); }          \
  bool Member##Cleared() const { return Cleared(f(#column)); }
// AddX and AddedX of a numeric field.
#define TAVRO_ENT_TYPED_ADD(Member, column)                  \
  void Add##Member(int64_t d) { Add(f(#column), d); }        \
  std::optional<int64_t> Added##Member() const { return Added(f(#column)); }

// Builder setters in a CRTP class with `Mutation()` (the typed change set) and `self()`.
#define TAVRO_ENT_SETTER(Self, Member, T) \
  Self& Set##Member(T v) {                \
    Mutation().Set##Member(std::move(v)); \
    return self();                        \
  }
#define TAVRO_ENT_NILLABLE_SETTER(Self, Member, T)   \
  Self& SetNillable##Member(std::optional<T> v) {    \
    if (v) Mutation().Set##Member(std::move(*v));    \
    return self();                                   \
  }
#define TAVRO_ENT_CLEARER(Self, Member) \
  Self& Clear##Member() {               \
    Mutation().Clear##Member();         \
    return self();                      \
  }
#define TAVRO_ENT_ADDER(Self, Member)   \
  Self& Add##Member(int64_t d) {        \
    Mutation().Add##Member(d);          \
    return self();                      \
  }
