// Typed layers of the directory record types (tenants, domains, users) over the generic
// core: helpers for the named accessors of change sets and builders, predicates over one
// column, and the printed forms of records.
//
// The named accessors are generated from a type's .def table with the TAVRO_DIR_* macros
// below, inside the class body (the table's closing include forgets ENT_FIELD again):
//
//   class UserMutation : public Mutation {      // change set: SetEmail, Email, OldEmail,
//    #define ENT_FIELD TAVRO_DIR_MUTATION_FIELD  // ResetEmail, AddStorageUsed, ...
//    #include "pkg/ent/schema/user.def"
//   };
//
// Operations a field does not have (an increment of a text field, a NULL mark of a NOT NULL
// field, a setter of an immutable field in an update builder) are constrained away, so a
// call to one does not compile.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ent/client.h"

namespace tavro::ent::directory {

template <Kind K>
using FieldT = typename KindType<K>::type;

// A constraint that depends on the member template's parameter, so a false one only
// removes the member.
template <int N>
constexpr bool Enabled(bool on) {
  return N == 0 && on;
}

constexpr bool Numeric(Kind k) { return k == Kind::kInt || k == Kind::kInt64; }
constexpr bool Nullable(uint32_t flags) { return (flags & kOptional) != 0; }
// A field an update builder may set (immutable ones are written only at insert).
constexpr bool Settable(uint32_t flags, bool update) {
  return !update || (flags & kImmutable) == 0;
}

// Index of a field or edge that the .def table declares (a fault when it does not).
int FieldIndex(const TypeInfo& info, std::string_view column);
int EdgeIndex(const TypeInfo& info, std::string_view edge);

// The pending value of a field, converted to its member type.
template <class T>
std::optional<T> Pending(const Mutation& m, std::string_view column) {
  const Value* v = m.Get(FieldIndex(m.Info(), column));
  if (v == nullptr) return std::nullopt;
  T out{};
  FromValue(*v, out);
  return out;
}

// The stored value of a field before an UpdateOne write.
template <class T>
Result<T> Old(const Mutation& m, const Context& ctx, std::string_view column,
              std::string_view question) {
  auto v = m.OldValue(ctx, FieldIndex(m.Info(), column), question);
  if (!v) return Fail(v.error());
  T out{};
  FromValue(*v, out);
  return out;
}

// The first pending id of an edge, if any.
std::optional<Uuid> FirstID(const std::vector<Uuid>& ids);

// Identifiers of records (the record forms of the link setters).
template <class T>
std::vector<Uuid> IDsOf(const std::vector<std::shared_ptr<T>>& records) {
  std::vector<Uuid> ids;
  ids.reserve(records.size());
  for (const auto& r : records) ids.push_back(r->ID);
  return ids;
}

// Predicates on one column of the statement's table; the value is a bind parameter.
Predicate FieldEQ(std::string column, Kind kind, Value v);
Predicate FieldNEQ(std::string column, Kind kind, Value v);
Predicate FieldIsNull(std::string column);
Predicate FieldNotNull(std::string column);

// Printed forms of record items: times like asctime without its newline (UTC), JSON maps
// as "map[k:v ...]" in key order ("map[]" when absent or empty).
std::string FormatTime(SysTime t);
std::string FormatMap(const Json& m);


}  // namespace tavro::ent::directory

// --- Generators of the named accessors (ENT_FIELD rows of a .def table) ---

#define TAVRO_DIR_CAT_(a, b) a##b
#define TAVRO_DIR_CAT(a, b) TAVRO_DIR_CAT_(a, b)
#define TAVRO_DIR_SECOND_(a, b, ...) b
#define TAVRO_DIR_SECOND(...) TAVRO_DIR_SECOND_(__VA_ARGS__)
#define TAVRO_DIR_PROBE_ID ~, 1
// 1 for the identifier field, 0 for every other member name.
#define TAVRO_DIR_IS_ID(Member) TAVRO_DIR_SECOND(TAVRO_DIR_PROBE_##Member, 0, ~)
#define TAVRO_DIR_UNLESS_0(...) __VA_ARGS__
#define TAVRO_DIR_UNLESS_1(...)
#define TAVRO_DIR_UNLESS_ID(Member, ...) \
  TAVRO_DIR_CAT(TAVRO_DIR_UNLESS_, TAVRO_DIR_IS_ID(Member))(__VA_ARGS__)

#define TAVRO_DIR_T(K) ::tavro::ent::directory::FieldT<::tavro::ent::Kind::k##K>

// Members of every directory change set: the client over its configuration, its
// transaction ("ent: mutation is not running in a transaction" outside one), and more
// row conditions.
#define TAVRO_DIR_MUTATION_COMMON                                               \
  ::tavro::ent::Client Client() const { return ::tavro::ent::ClientOf(*this); } \
  ::tavro::Result<std::unique_ptr<::tavro::ent::Tx>> Tx() const {               \
    return ::tavro::ent::TxOf(*this);                                           \
  }                                                                             \
  template <class... P>                                                         \
  void WhereP(P... ps) {                                                        \
    (Where(::tavro::ent::Predicate(std::move(ps))), ...);                       \
  }

// Change-set accessors of one field (the identifier has the core's SetID/ID).
#define TAVRO_DIR_MUTATION_FIELD(Member, column, K, flags_, ...) \
  TAVRO_DIR_UNLESS_ID(Member, TAVRO_DIR_MUTATION_FIELD_(Member, column, K, flags_))
#define TAVRO_DIR_MUTATION_FIELD_(Member, column, K, flags_)                                 \
  void Set##Member(const TAVRO_DIR_T(K) & v) {                                               \
    Set(::tavro::ent::directory::FieldIndex(Info(), #column), ::tavro::ent::ToValue(v));     \
  }                                                                                          \
  std::optional<TAVRO_DIR_T(K)> Member() const {                                             \
    return ::tavro::ent::directory::Pending<TAVRO_DIR_T(K)>(*this, #column);                 \
  }                                                                                          \
  ::tavro::Result<::tavro::ent::MemberType<::tavro::ent::Kind::k##K, (flags_)>> Old##Member( \
      const ::tavro::Context& ctx) const {                                                   \
    return ::tavro::ent::directory::Old<                                                     \
        ::tavro::ent::MemberType<::tavro::ent::Kind::k##K, (flags_)>>(*this, ctx, #column,   \
                                                                      "Old" #Member);        \
  }                                                                                          \
  void Reset##Member() { Reset(::tavro::ent::directory::FieldIndex(Info(), #column)); }      \
  template <int N = 0>                                                                       \
  requires(::tavro::ent::directory::Enabled<N>(::tavro::ent::directory::Numeric(             \
      ::tavro::ent::Kind::k##K))) void Add##Member(int64_t delta) {                          \
    Add(::tavro::ent::directory::FieldIndex(Info(), #column), delta);                        \
  }                                                                                          \
  template <int N = 0>                                                                       \
  requires(::tavro::ent::directory::Enabled<N>(                                              \
      ::tavro::ent::directory::Numeric(::tavro::ent::Kind::k##K))) std::optional<int64_t>    \
      Added##Member() const {                                                                \
    return Added(::tavro::ent::directory::FieldIndex(Info(), #column));                      \
  }                                                                                          \
  template <int N = 0>                                                                       \
  requires(::tavro::ent::directory::Enabled<N>(                                              \
      ::tavro::ent::directory::Nullable(flags_))) void Clear##Member() {                     \
    Clear(::tavro::ent::directory::FieldIndex(Info(), #column));                             \
  }                                                                                          \
  template <int N = 0>                                                                       \
  requires(::tavro::ent::directory::Enabled<N>(                                              \
      ::tavro::ent::directory::Nullable(flags_))) bool Member##Cleared() const {             \
    return Cleared(::tavro::ent::directory::FieldIndex(Info(), #column));                    \
  }

// Change-set accessors of a unique edge and of a list edge.
#define TAVRO_DIR_MUTATION_EDGE_STATE(Member, name)                                      \
  std::vector<::tavro::Uuid> Member##IDs() const {                                       \
    return EdgeIDs(::tavro::ent::directory::EdgeIndex(Info(), #name));                   \
  }                                                                                      \
  void Clear##Member() { ClearEdge(::tavro::ent::directory::EdgeIndex(Info(), #name)); } \
  bool Member##Cleared() const {                                                         \
    return EdgeCleared(::tavro::ent::directory::EdgeIndex(Info(), #name));               \
  }                                                                                      \
  void Reset##Member() { ResetEdge(::tavro::ent::directory::EdgeIndex(Info(), #name)); }

#define TAVRO_DIR_MUTATION_EDGE_ONE(Member, name)                    \
  void Set##Member##ID(const ::tavro::Uuid& id) {                    \
    SetEdge(::tavro::ent::directory::EdgeIndex(Info(), #name), id);  \
  }                                                                  \
  std::optional<::tavro::Uuid> Member##ID() const {                  \
    return ::tavro::ent::directory::FirstID(                         \
        EdgeIDs(::tavro::ent::directory::EdgeIndex(Info(), #name))); \
  }                                                                  \
  TAVRO_DIR_MUTATION_EDGE_STATE(Member, name)

#define TAVRO_DIR_MUTATION_EDGE_MANY(Member, Singular, name)                  \
  void Add##Singular##IDs(const std::vector<::tavro::Uuid>& ids) {            \
    AddEdge(::tavro::ent::directory::EdgeIndex(Info(), #name), ids);          \
  }                                                                           \
  void Remove##Singular##IDs(const std::vector<::tavro::Uuid>& ids) {         \
    RemoveEdge(::tavro::ent::directory::EdgeIndex(Info(), #name), ids);       \
  }                                                                           \
  std::vector<::tavro::Uuid> Removed##Member##IDs() const {                   \
    return RemovedEdgeIDs(::tavro::ent::directory::EdgeIndex(Info(), #name)); \
  }                                                                           \
  TAVRO_DIR_MUTATION_EDGE_STATE(Member, name)

// Builder setters of one field, in a setter mixin with the template parameters `Self`
// (the builder) and `kIsUpdate`, and a member self_() giving the builder.
#define TAVRO_DIR_BUILDER_FIELD(Member, column, K, flags_, ...)                                \
  template <int N = 0>                                                                         \
  requires(::tavro::ent::directory::Enabled<N>(::tavro::ent::directory::Settable(              \
      flags_, kIsUpdate))) Self& Set##Member(const TAVRO_DIR_T(K) & v) {                       \
    return self_().Set(#column, ::tavro::ent::ToValue(v));                                     \
  }                                                                                            \
  template <int N = 0>                                                                         \
  requires(::tavro::ent::directory::Enabled<N>(::tavro::ent::directory::Settable(              \
      flags_, kIsUpdate))) Self& SetNillable##Member(const std::optional<TAVRO_DIR_T(K)>& v) { \
    if (v) self_().Set(#column, ::tavro::ent::ToValue(*v));                                    \
    return self_();                                                                            \
  }                                                                                            \
  template <int N = 0>                                                                         \
  requires(::tavro::ent::directory::Enabled<N>(                                                \
      kIsUpdate && ::tavro::ent::directory::Numeric(::tavro::ent::Kind::k##K)))                \
      Self& Add##Member(int64_t delta) {                                                       \
    return self_().Add(#column, delta);                                                        \
  }                                                                                            \
  template <int N = 0>                                                                         \
  requires(::tavro::ent::directory::Enabled<N>(                                                \
      kIsUpdate && ::tavro::ent::directory::Nullable(flags_))) Self& Clear##Member() {         \
    return self_().ClearField(#column);                                                        \
  }

// Builder setters of a unique edge and of a list edge (clear and remove: updates only).
#define TAVRO_DIR_BUILDER_EDGE_ONE(Member, name)                                   \
  Self& Set##Member##ID(const ::tavro::Uuid& id) {                                 \
    self_().mutation().SetEdge(                                                    \
        ::tavro::ent::directory::EdgeIndex(self_().mutation().Info(), #name), id); \
    return self_();                                                                \
  }                                                                                \
  template <class T>                                                               \
  Self& Set##Member(const std::shared_ptr<T>& record) {                            \
    return Set##Member##ID(record->ID);                                            \
  }                                                                                \
  template <int N = 0>                                                             \
  requires(::tavro::ent::directory::Enabled<N>(kIsUpdate)) Self& Clear##Member() { \
    return self_().ClearEdge(#name);                                               \
  }

#define TAVRO_DIR_BUILDER_EDGE_MANY(Member, Singular, name)                        \
  Self& Add##Singular##IDs(std::vector<::tavro::Uuid> ids) {                       \
    return self_().AddEdge(#name, std::move(ids));                                 \
  }                                                                                \
  template <class T>                                                               \
  Self& Add##Member(const std::vector<std::shared_ptr<T>>& records) {              \
    return self_().AddEdge(#name, ::tavro::ent::directory::IDsOf(records));        \
  }                                                                                \
  template <int N = 0>                                                             \
  requires(::tavro::ent::directory::Enabled<N>(kIsUpdate))                         \
      Self& Remove##Singular##IDs(std::vector<::tavro::Uuid> ids) {                \
    return self_().RemoveEdge(#name, std::move(ids));                              \
  }                                                                                \
  template <class T, int N = 0>                                                    \
  requires(::tavro::ent::directory::Enabled<N>(kIsUpdate))                         \
      Self& Remove##Member(const std::vector<std::shared_ptr<T>>& records) {       \
    return self_().RemoveEdge(#name, ::tavro::ent::directory::IDsOf(records));     \
  }                                                                                \
  template <int N = 0>                                                             \
  requires(::tavro::ent::directory::Enabled<N>(kIsUpdate)) Self& Clear##Member() { \
    return self_().ClearEdge(#name);                                               \
  }

// Predicates of an edge of record type R, in its predicate namespace.
#define TAVRO_DIR_HAS_EDGE(R, Member, name)                                                        \
  inline ::tavro::ent::Predicate Has##Member() { return ::tavro::ent::HasEdge(R::Info(), #name); } \
  inline ::tavro::ent::Predicate Has##Member##With(std::vector<::tavro::ent::Predicate> preds) {   \
    return ::tavro::ent::HasEdgeWith(R::Info(), #name, std::move(preds));                          \
  }

// The definitions every record type's source file makes: its registration for
// Client::Mutate (done once the file is linked), the sub-client accessors of Client and
// Tx, and the record's Unwrap.
#define TAVRO_DIR_RECORD_DEFINITIONS(R)                           \
  namespace {                                                     \
  const bool k##R##Registered = (SubClient<R>::Register(), true); \
  }                                                               \
  R##Client Client::R() const {                                   \
    (void)k##R##Registered;                                       \
    return R##Client(config_);                                    \
  }                                                               \
  R##Client Tx::R() const { return R##Client(config_); }          \
  std::shared_ptr<R> R::Unwrap() {                                \
    config.driver = ent::UnwrapDriver(config, #R);          \
    return shared_from_this();                                    \
  }

// Predicates of one field, in the record type's predicate namespace.
#define TAVRO_DIR_PREDICATES(Member, column, K, flags_, ...)                    \
  inline ::tavro::ent::Predicate Member##EQ(const TAVRO_DIR_T(K) & v) {         \
    return ::tavro::ent::directory::FieldEQ(#column, ::tavro::ent::Kind::k##K,  \
                                            ::tavro::ent::ToValue(v));          \
  }                                                                             \
  inline ::tavro::ent::Predicate Member##NEQ(const TAVRO_DIR_T(K) & v) {        \
    return ::tavro::ent::directory::FieldNEQ(#column, ::tavro::ent::Kind::k##K, \
                                             ::tavro::ent::ToValue(v));         \
  }

// The typed change set of a builder; null when the builder runs a change set made
// elsewhere (Client::Mutate with a plain Mutation).
#define TAVRO_DIR_BUILDER_MUTATION(MutationType) \
  MutationType* Mutation() { return dynamic_cast<MutationType*>(&this->mutation()); }

// The write builders of record type R over the core's, with the named setters of the
// mixin R##Setters<Builder, kIsUpdate>, their aliases and the Builders<R> the sub-client
// uses.
#define TAVRO_DIR_BUILDERS(R)                                                                      \
  class R##Create : public CreateT<R, R##Create>, public R##Setters<R##Create, false> {            \
   public:                                                                                         \
    using CreateT<R, R##Create>::CreateT;                                                          \
    TAVRO_DIR_BUILDER_MUTATION(R##Mutation)                                                        \
  };                                                                                               \
  class R##Update : public UpdateT<R, R##Update>, public R##Setters<R##Update, true> {             \
   public:                                                                                         \
    using UpdateT<R, R##Update>::UpdateT;                                                          \
    TAVRO_DIR_BUILDER_MUTATION(R##Mutation)                                                        \
  };                                                                                               \
  class R##UpdateOne : public UpdateOneT<R, R##UpdateOne>, public R##Setters<R##UpdateOne, true> { \
   public:                                                                                         \
    using UpdateOneT<R, R##UpdateOne>::UpdateOneT;                                                 \
    TAVRO_DIR_BUILDER_MUTATION(R##Mutation)                                                        \
  };                                                                                               \
  class R##Delete : public DeleteT<R, R##Delete> {                                                 \
   public:                                                                                         \
    using DeleteT<R, R##Delete>::DeleteT;                                                          \
    TAVRO_DIR_BUILDER_MUTATION(R##Mutation)                                                        \
  };                                                                                               \
  using R##CreateBulk = CreateBulk<R##Create>;                                                     \
  using R##DeleteOne = DeleteOne<R##Delete>;                                                       \
  using R##Select = Selection<R, R##Query>;                                                        \
  using R##GroupBy = Selection<R, R##Query>;                                                       \
  template <>                                                                                      \
  struct Builders<R> {                                                                             \
    using Mutation = R##Mutation;                                                                  \
    using Query = R##Query;                                                                        \
    using Create = R##Create;                                                                      \
    using Update = R##Update;                                                                      \
    using UpdateOne = R##UpdateOne;                                                                \
    using Delete = R##Delete;                                                                      \
  };
