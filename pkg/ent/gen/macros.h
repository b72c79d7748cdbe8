// The operations the .inc files of this folder generate per field and per edge of a .def
// table. Each macro expands inside a class or namespace that the .inc file sets up, with
// ENT_GEN_R naming the record struct (::tavro::ent::Mailbox) and ENT_GEN_X(Suffix) the
// record type's names (MailboxQuery). Field and edge indexes are compile-time constants of
// the record (ColumnIndex, EdgeIndex). An M2O edge whose link column is one of the type's
// fields (ExpungedMessage.mailbox over mailbox_id) takes its id through that field's
// operations, so its own id operations are constrained away.
#pragma once

#include "pkg/ent/gen/ops.h"

// The paste goes through ENT_GEN_CAT because ## does not expand its operands: writing
// ENT_GEN_TYPE##suffix here would produce the name ENT_GEN_TYPEQuery instead of MailboxQuery.
// ENT_GEN_TYPE is read where the macro is used, not here, so it must be defined as the bare record
// type name before any macro that builds on it is expanded.
#define ENT_GEN_X(suffix) ENT_GEN_CAT(ENT_GEN_TYPE, suffix)
// The leading :: makes the name resolve from the global namespace, so the same text works inside a
// mixin class, a builder or the record type's own predicate namespace, whatever names those scopes
// declare. Like ENT_GEN_X, it follows the value ENT_GEN_TYPE has at the point of expansion, so one
// set of macros serves one record type after another.
#define ENT_GEN_R ::tavro::ent::ENT_GEN_TYPE
// The column is written as a bare token and becomes a member of ColumnIndex, so a column the
// record lacks stops the build instead of failing a lookup while the program runs. This differs
// from the helpers that search a type description by text. The result is the index that the change
// set's field operations take, such as Set, Get, Add and Clear.
#define ENT_GEN_F(column) ENT_GEN_R::ColumnIndex::column
// Edge indexes come from a different set of constants than column indexes, so the same number can
// stand for a field in one call and an edge in another. Pass this one only to the edge operations,
// such as SetEdge, AddEdge, EdgeIDs and ClearEdge, and ENT_GEN_F only to the field operations.
#define ENT_GEN_E(name) ENT_GEN_R::EdgeIndex::name
// True for an M2O edge whose link column is a field of the type.
#define ENT_GEN_LINK_FIELD(column) \
  (ENT_GEN_R::ColumnIndex::column < ENT_GEN_R::ColumnIndex::kFieldCount_)

// --- Change sets (a mixin with self_() giving the Mutation) ---

#define ENT_GEN_MUT_FIELD(Member, column, K, flags_)                                            \
  void Set##Member(const ENT_GEN_T(K) & v) {                                                    \
    self_().Set(ENT_GEN_F(column), ::tavro::ent::gen::SafeValue(v));                            \
  }                                                                                             \
  std::optional<ENT_GEN_T(K)> Member() const {                                                  \
    return ::tavro::ent::gen::Pending<ENT_GEN_T(K)>(self_().Get(ENT_GEN_F(column)));            \
  }                                                                                             \
  ::tavro::Result<ENT_GEN_MEMBER_T(K, flags_)> Old##Member(const ::tavro::Context& ctx) const { \
    return ::tavro::ent::gen::Old<ENT_GEN_MEMBER_T(K, flags_)>(                                 \
        self_().OldValue(ctx, ENT_GEN_F(column), "Old" #Member));                               \
  }                                                                                             \
  void Reset##Member() { self_().Reset(ENT_GEN_F(column)); }                                    \
  ENT_GEN_IF_INT_##K(                                                                           \
      void Add##Member(int64_t delta) {                                                         \
        self_().Add(ENT_GEN_F(column), delta);                                                  \
      } std::optional<int64_t>                                                                  \
          Added##Member() const { return self_().Added(ENT_GEN_F(column)); })                   \
      ENT_GEN_IF_LIST_##K(                                                                      \
          void Append##Member(const std::vector<std::string>& items) {                          \
            if (!items.empty())                                                                 \
              self_().Append(ENT_GEN_F(column), ::tavro::ent::gen::SafeList(items));            \
          } std::optional<std::vector<std::string>>                                             \
              Appended##Member() const {                                                        \
                return ::tavro::ent::gen::Appended(self_().Appended(ENT_GEN_F(column)));        \
              }) void Clear##Member()                                                           \
    requires(::tavro::ent::gen::Nullable(flags_))                                               \
  {                                                                                             \
    self_().Clear(ENT_GEN_F(column));                                                           \
  }                                                                                             \
  bool Member##Cleared() const                                                                  \
    requires(::tavro::ent::gen::Nullable(flags_))                                               \
  {                                                                                             \
    return self_().Cleared(ENT_GEN_F(column));                                                  \
  }

// The part that unique and to-many edges have in common; both edge macros below expand it last.
// Clearing is a change in its own right that MemberCleared can report, whereas a reset is passed
// on as ResetEdge and acts on the pending change. None of the three is constrained, so they also
// exist for an edge whose link column is a field of the type. For an edge member named User they
// are ClearUser, UserCleared and ResetUser.
#define ENT_GEN_MUT_EDGE_STATE(Member, name)                                    \
  void Clear##Member() { self_().ClearEdge(ENT_GEN_E(name)); }                  \
  bool Member##Cleared() const { return self_().EdgeCleared(ENT_GEN_E(name)); } \
  void Reset##Member() { self_().ResetEdge(ENT_GEN_E(name)); }

// The id setter and getter are templates with a dummy parameter so that they can stand beside a
// field's own SetMailboxID and MailboxID in one class. When the link column is a field, the
// constraint removes them from overload resolution and the call reaches the field's operations.
// The test compares positions: with kFieldCount_ at 4, a link column at index 2 is a field and the
// pair is disabled, while one at index 4 is not a field and the pair stays. MemberIDs, which reads
// through the edge index, exists in both cases.
#define ENT_GEN_MUT_UNIQUE(Member, name, column)                                              \
  template <int N = 0>                                                                        \
    requires(N == 0 && !ENT_GEN_LINK_FIELD(column))                                           \
  void Set##Member##ID(const ::tavro::Uuid& id) {                                             \
    self_().SetEdge(ENT_GEN_E(name), id);                                                     \
  }                                                                                           \
  template <int N = 0>                                                                        \
    requires(N == 0 && !ENT_GEN_LINK_FIELD(column))                                           \
  std::optional<::tavro::Uuid> Member##ID() const {                                           \
    return ::tavro::ent::gen::EdgeID(self_(), ENT_GEN_E(name));                               \
  }                                                                                           \
  std::vector<::tavro::Uuid> Member##IDs() const { return self_().EdgeIDs(ENT_GEN_E(name)); } \
  ENT_GEN_MUT_EDGE_STATE(Member, name)

// Additions and removals are handed to the change set through separate calls and are read back
// separately: MemberIDs gives EdgeIDs, and RemovedMemberIDs gives RemovedEdgeIDs. The writers use
// the singular name and the readers the member name, so for Messages with singular Message the
// methods are AddMessageIDs and RemoveMessageIDs, but MessagesIDs and RemovedMessagesIDs. No link
// column is passed and no constraint is needed, because the ids belong to the neighbours and not
// to a column of this record. An empty list is handed on like any other.
#define ENT_GEN_MUT_MANY(Member, name, Singular)                                              \
  void Add##Singular##IDs(const std::vector<::tavro::Uuid>& ids) {                            \
    self_().AddEdge(ENT_GEN_E(name), ids);                                                    \
  }                                                                                           \
  void Remove##Singular##IDs(const std::vector<::tavro::Uuid>& ids) {                         \
    self_().RemoveEdge(ENT_GEN_E(name), ids);                                                 \
  }                                                                                           \
  std::vector<::tavro::Uuid> Member##IDs() const { return self_().EdgeIDs(ENT_GEN_E(name)); } \
  std::vector<::tavro::Uuid> Removed##Member##IDs() const {                                   \
    return self_().RemovedEdgeIDs(ENT_GEN_E(name));                                           \
  }                                                                                           \
  ENT_GEN_MUT_EDGE_STATE(Member, name)

// --- Builder setters (a mixin with template parameters Self, kUpdate and self_()) ---

#define ENT_GEN_SET_FIELD(Member, column, K, flags_)                                            \
  Self& Set##Member(const ENT_GEN_T(K) & v)                                                     \
    requires(!kUpdate || ::tavro::ent::gen::Mutable(flags_))                                    \
  {                                                                                             \
    self_().mutation().Set(ENT_GEN_F(column), ::tavro::ent::gen::SafeValue(v));                 \
    return self_();                                                                             \
  }                                                                                             \
  Self& SetNillable##Member(const std::optional<ENT_GEN_T(K)>& v)                               \
    requires(!kUpdate || ::tavro::ent::gen::Mutable(flags_))                                    \
  {                                                                                             \
    if (v) self_().mutation().Set(ENT_GEN_F(column), ::tavro::ent::gen::SafeValue(*v));         \
    return self_();                                                                             \
  }                                                                                             \
  ENT_GEN_IF_INT_##K(                                                                           \
      Self& Add##Member(int64_t delta) requires(kUpdate&& ::tavro::ent::gen::Mutable(flags_)) { \
        self_().mutation().Add(ENT_GEN_F(column), delta);                                       \
        return self_();                                                                         \
      })                                                                                        \
      ENT_GEN_IF_LIST_##K(Self& Append##Member(const std::vector<std::string>& items) requires( \
          kUpdate&& ::tavro::ent::gen::Mutable(flags_)) {                                       \
        if (!items.empty())                                                                     \
          self_().mutation().Append(ENT_GEN_F(column), ::tavro::ent::gen::SafeList(items));     \
        return self_();                                                                         \
      }) Self& Clear##Member()                                                                  \
    requires(kUpdate && ::tavro::ent::gen::Nullable(flags_))                                    \
  {                                                                                             \
    self_().mutation().Clear(ENT_GEN_F(column));                                                \
    return self_();                                                                             \
  }

// Clear<Member>() of an update builder: drops every neighbour over the edge.
// NOLINTBEGIN(bugprone-macro-parentheses): the macro is a member function definition, not
// an expression.
#define ENT_GEN_CLEAR_EDGE(Member, name)           \
  Self& Clear##Member()                            \
    requires(kUpdate)                              \
  {                                                \
    self_().mutation().ClearEdge(ENT_GEN_E(name)); \
    return self_();                                \
  }
// NOLINTEND(bugprone-macro-parentheses)

#define ENT_GEN_SET_UNIQUE(Member, name, Target, column)                  \
  template <int N = 0>                                                    \
    requires(N == 0 && !ENT_GEN_LINK_FIELD(column))                       \
  Self& Set##Member##ID(const ::tavro::Uuid& id) {                        \
    self_().mutation().SetEdge(ENT_GEN_E(name), id);                      \
    return self_();                                                       \
  }                                                                       \
  template <int N = 0>                                                    \
    requires(N == 0 && !ENT_GEN_LINK_FIELD(column))                       \
  Self& SetNillable##Member##ID(const std::optional<::tavro::Uuid>& id) { \
    if (id) self_().mutation().SetEdge(ENT_GEN_E(name), *id);             \
    return self_();                                                       \
  }                                                                       \
  template <class T = ::tavro::ent::Target>                               \
  Self& Set##Member(const std::shared_ptr<T>& rec) {                      \
    return Set##Member##ID(rec->ID);                                      \
  }                                                                       \
  ENT_GEN_CLEAR_EDGE(Member, name)

// The overloads taking records reduce them to ids with IDsOf and call the id overloads, so the
// change set handles ids alone. T is normally deduced from the vector; for a braced list such as
// AddMessages({a, b}) nothing can be deduced and the default, Target, applies. Because these are
// templates, their bodies are compiled when called, which lets Target be merely declared here.
// Adding works on every builder, but removing and clearing need kUpdate, which is false for the
// create builder, so calling them there does not compile. Returning self_() keeps the calls
// chainable.
#define ENT_GEN_SET_MANY(Member, name, Target, Singular)             \
  Self& Add##Singular##IDs(const std::vector<::tavro::Uuid>& ids) {  \
    self_().mutation().AddEdge(ENT_GEN_E(name), ids);                \
    return self_();                                                  \
  }                                                                  \
  template <class T = ::tavro::ent::Target>                          \
  Self& Add##Member(const std::vector<std::shared_ptr<T>>& recs) {   \
    return Add##Singular##IDs(::tavro::ent::gen::IDsOf(recs));       \
  }                                                                  \
  Self& Remove##Singular##IDs(const std::vector<::tavro::Uuid>& ids) \
    requires(kUpdate)                                                \
  {                                                                  \
    self_().mutation().RemoveEdge(ENT_GEN_E(name), ids);             \
    return self_();                                                  \
  }                                                                  \
  template <class T = ::tavro::ent::Target>                          \
  Self& Remove##Member(const std::vector<std::shared_ptr<T>>& recs)  \
    requires(kUpdate)                                                \
  {                                                                  \
    return Remove##Singular##IDs(::tavro::ent::gen::IDsOf(recs));    \
  }                                                                  \
  ENT_GEN_CLEAR_EDGE(Member, name)

// --- Records, queries and clients: the neighbours over one edge ---

#define ENT_GEN_RECORD_UNIQUE(Member, name, Target)                                                \
  ::tavro::Result<std::shared_ptr<::tavro::ent::Target>> Member##OrErr() const {                   \
    return ::tavro::ent::gen::OneOrErr(Edges.Member, #name, ::tavro::ent::schema::Target().label); \
  }
// Reads what an eager load left in Edges and takes no context, unlike the Query methods below,
// which begin a new query. The edge's own OrErr makes the decision and receives the edge name as
// text for its error. The unique form above also passes the target's label, which a list does not
// need. The result holds its own vector, but the pointers in it share the records with Edges, so
// changing a record through one is seen through the other.
#define ENT_GEN_RECORD_MANY(Member, name, Target)                                             \
  ::tavro::Result<std::vector<std::shared_ptr<::tavro::ent::Target>>> Member##OrErr() const { \
    return Edges.Member.OrErr(#name);                                                         \
  }
// Starts a query for the neighbours from the record itself, whether or not Edges was loaded.
// Nothing in the call lets Q be deduced, so it falls to the target's query class. That class is
// only declared at this point, and being a template parameter delays the need for its full
// definition until someone calls the method; the caller must therefore include the target's
// header. QueryEdgeOf is given a shared pointer in the client form, so *this goes through Source
// first.
#define ENT_GEN_RECORD_QUERY(Member, name, Target)                                \
  template <class Q = ::tavro::ent::Target##Query>                                \
  Q Query##Member() const {                                                       \
    return ::tavro::ent::QueryEdgeOf<Q>(::tavro::ent::gen::Source(*this), #name); \
  }

// WithMember adds an eager load to this query and returns the same query for chaining, while
// QueryMember is const and starts a separate query for the neighbours of the records this one
// selects. The name identifies the edge and the member pointer says where in Edges the loaded
// neighbours go, so both must come from the same edge. type_identity_t keeps opts out of template
// deduction: a lambda is not a std::function, so without it passing one would not compile. Left
// out, opts is null and the load gets no extra refinement.
#define ENT_GEN_QUERY_EDGE(Member, name, Target)                                          \
  template <class Q = ::tavro::ent::Target##Query>                                        \
      ENT_GEN_X(Query) &                                                                  \
      With##Member(const std::function<void(std::type_identity_t<Q>&)>& opts = nullptr) { \
    return WithEdge<Q>(#name, &ENT_GEN_R::EdgesType::Member, opts);                       \
  }                                                                                       \
  template <class Q = ::tavro::ent::Target##Query>                                        \
  Q Query##Member() const {                                                               \
    return ::tavro::ent::QueryEdgeFrom<Q>(*this, #name);                                  \
  }

// The client's counterpart of the record method above, leading to the same QueryEdgeOf call with
// the same edge name. The caller already holds a shared pointer, so it is passed straight on
// without Source. The type of rec is fixed to this client's record and does not involve Q, so Q
// stays the target's query class unless the caller names another one explicitly.
#define ENT_GEN_CLIENT_EDGE(Member, name, Target)                \
  template <class Q = ::tavro::ent::Target##Query>               \
  Q Query##Member(const std::shared_ptr<ENT_GEN_R>& rec) const { \
    return ::tavro::ent::QueryEdgeOf<Q>(rec, #name);             \
  }

// --- Package predicates (in the record type's namespace) ---

#define ENT_GEN_PRED_CMP(Member, column, K, Name, op)                                        \
  inline ::tavro::ent::Predicate Member##Name(const ENT_GEN_T(K) & v) {                      \
    return ::tavro::ent::gen::Compare(::tavro::ent::Kind::k##K, #column,                     \
                                      ::tavro::ent::gen::Cmp::op, ::tavro::ent::ToValue(v)); \
  }
// Name and how are separate because one ends the function's name and the other selects the match:
// for a member Email, HasPrefix with kPrefix gives EmailHasPrefix, which calls Match with
// Like::kPrefix. A mode that Like lacks stops the build. No Kind is passed, unlike in the
// comparisons, since this is expanded only inside the text-only part of ENT_GEN_PRED_FIELD, once
// for each of its five matches. The functions are inline because the header that holds them is
// included by many source files.
#define ENT_GEN_PRED_LIKE(Member, column, Name, how)                           \
  inline ::tavro::ent::Predicate Member##Name(std::string_view v) {            \
    return ::tavro::ent::gen::Match(#column, ::tavro::ent::gen::Like::how, v); \
  }
// The kind K decides which predicates exist: pasted onto the IF macros, it keeps or drops each
// group. Scalars get equality, where Size(5) and SizeEQ(5) build the same condition; ordered kinds
// add ranges, In, NotIn and an ordering that ascends unless desc is true; text adds the matches.
// The last argument of In and NullCheck negates, so NotIn and NotNil pass true. The null checks
// are templates with an unnamed parameter because a free function may carry a requires clause only
// if it is templated; on a field that is not nullable, calling them does not compile.
#define ENT_GEN_PRED_FIELD(Member, column, K, flags_)                                              \
  inline constexpr std::string_view kField##Member = #column;                                      \
  ENT_GEN_IF_SCALAR_##K(inline ::tavro::ent::Predicate Member(const ENT_GEN_T(K) & v) {            \
    return ::tavro::ent::gen::Compare(::tavro::ent::Kind::k##K, #column,                           \
                                      ::tavro::ent::gen::Cmp::kEQ, ::tavro::ent::ToValue(v));      \
  } ENT_GEN_PRED_CMP(Member, column, K, EQ, kEQ) ENT_GEN_PRED_CMP(Member, column, K, NEQ, kNEQ))   \
      ENT_GEN_IF_ORDERED_##K(                                                                      \
          ENT_GEN_PRED_CMP(Member, column, K, GT, kGT) ENT_GEN_PRED_CMP(                           \
              Member, column, K, GTE, kGTE) ENT_GEN_PRED_CMP(Member, column, K, LT, kLT)           \
              ENT_GEN_PRED_CMP(Member, column, K, LTE, kLTE) inline ::tavro::ent::Predicate        \
                  Member##In(const std::vector<ENT_GEN_T(K)>& vs) {                                \
                    return ::tavro::ent::gen::In(::tavro::ent::Kind::k##K, #column,                \
                                                 ::tavro::ent::gen::Values(vs), false);            \
                  } inline ::tavro::ent::Predicate Member##NotIn(const std::vector<ENT_GEN_T(K)>&  \
                                                                     vs) {                         \
                    return ::tavro::ent::gen::In(::tavro::ent::Kind::k##K, #column,                \
                                                 ::tavro::ent::gen::Values(vs), true);             \
                  } inline ::tavro::ent::OrderFunc By##Member(bool desc = false) {                 \
                    return desc ? ::tavro::ent::Desc({#column}) : ::tavro::ent::Asc({#column});    \
                  })                                                                               \
          ENT_GEN_IF_TEXT_##K(                                                                     \
              ENT_GEN_PRED_LIKE(Member, column, HasPrefix, kPrefix) ENT_GEN_PRED_LIKE(             \
                  Member, column, HasSuffix, kSuffix)                                              \
                  ENT_GEN_PRED_LIKE(Member, column, Contains, kContains) ENT_GEN_PRED_LIKE(        \
                      Member, column, ContainsFold, kContainsFold)                                 \
                      ENT_GEN_PRED_LIKE(Member, column, EqualFold, kEqualFold)) template <int = 0> \
    requires(::tavro::ent::gen::Nullable(flags_))::tavro::ent::Predicate                           \
  Member##IsNil() {                                                                                \
    return ::tavro::ent::gen::NullCheck(#column, false);                                           \
  }                                                                                                \
  template <int = 0>                                                                               \
    requires(::tavro::ent::gen::Nullable(flags_))::tavro::ent::Predicate                           \
  Member##NotNil() {                                                                               \
    return ::tavro::ent::gen::NullCheck(#column, true);                                            \
  }

// HasMember tests for any neighbour, and HasMemberWith for one that meets the given predicates.
// The two With forms share a name without ambiguity: a vector variable matches both equally well
// and the non-template wins, a braced list cannot be deduced as a pack and so takes the vector,
// and separate arguments such as HasUserWith(p, q) take the pack. The pack form converts each
// argument to Predicate explicitly, so plain lambdas work too, and with no arguments it passes an
// empty list. Info() runs when the predicate is built, so the type is registered by then.
#define ENT_GEN_PRED_EDGE(Member, name)                                                       \
  inline constexpr std::string_view kEdge##Member = #name;                                    \
  inline ::tavro::ent::Predicate Has##Member() {                                              \
    return ::tavro::ent::HasEdge(ENT_GEN_R::Info(), #name);                                   \
  }                                                                                           \
  inline ::tavro::ent::Predicate Has##Member##With(std::vector<::tavro::ent::Predicate> ps) { \
    return ::tavro::ent::HasEdgeWith(ENT_GEN_R::Info(), #name, std::move(ps));                \
  }                                                                                           \
  template <class... P>                                                                       \
  ::tavro::ent::Predicate Has##Member##With(P... ps) {                                        \
    return ::tavro::ent::HasEdgeWith(ENT_GEN_R::Info(), #name,                                \
                                     {::tavro::ent::Predicate(std::move(ps))...});            \
  }

// The instantiations of the generic builders for one record type: `extern template` in the
// type's header (after gen/builders.inc), so files that use the type only declare them, and
// `template` once in the type's source file (ENT_GEN_DEFINITIONS), which compiles them.
#define ENT_GEN_INSTANCES(how, R) ENT_GEN_INSTANCES_(how, R)
// NOLINTBEGIN(bugprone-macro-parentheses): `how` is the keywords `extern template` or
// `template` opening a declaration, which cannot be put in parentheses.
#define ENT_GEN_INSTANCES_(how, R)                      \
  how class ::tavro::ent::WriteBase<R, R##Create>;      \
  how class ::tavro::ent::SetterMixin<R##Create>;       \
  how class ::tavro::ent::CreateT<R, R##Create>;        \
  how class ::tavro::ent::CreateBulk<R##Create>;        \
  how class ::tavro::ent::WriteBase<R, R##Update>;      \
  how class ::tavro::ent::SetterMixin<R##Update>;       \
  how class ::tavro::ent::UpdateT<R, R##Update>;        \
  how class ::tavro::ent::WriteBase<R, R##UpdateOne>;   \
  how class ::tavro::ent::SetterMixin<R##UpdateOne>;    \
  how class ::tavro::ent::UpdateOneT<R, R##UpdateOne>;  \
  how class ::tavro::ent::WriteBase<R, R##Delete>;      \
  how class ::tavro::ent::DeleteT<R, R##Delete>;        \
  how class ::tavro::ent::DeleteOne<R##Delete>;         \
  how class ::tavro::ent::QueryT<R, R##Query>;          \
  how class ::tavro::ent::Selection<R, R##Query>;       \
  how class ::tavro::ent::SubClient<R>;                 \
  how class ::tavro::ent::R##Fields<R##Mutation>;       \
  how class ::tavro::ent::R##Setters<R##Create, false>; \
  how class ::tavro::ent::R##Setters<R##Update, true>;  \
  how class ::tavro::ent::R##Setters<R##UpdateOne, true>;
// NOLINTEND(bugprone-macro-parentheses)

// The definitions each record type's source file makes, in namespace tavro::ent: the
// type's Info() (which also registers it for Client::Mutate), its registration when the
// program starts, and the sub-client accessors of Client and Tx.
#define ENT_GEN_DEFINITIONS(R)                                                                \
  const TypeInfo& R::Info() {                                                                 \
    static const TypeInfo& info = []() -> const TypeInfo& {                                   \
      schema::RegisterAll();                                                                  \
      RegisterMutate(#R, [](const Config& c, const Context& ctx, ::tavro::ent::Mutation& m) { \
        return SubClient<R>(c).mutate(ctx, m);                                                \
      });                                                                                     \
      return schema::R();                                                                     \
    }();                                                                                      \
    return info;                                                                              \
  }                                                                                           \
  namespace {                                                                                 \
  const bool k##R##Registered = (R::Info(), true);                                            \
  }                                                                                           \
  R##Client Client::R() const {                                                               \
    (void)k##R##Registered;                                                                   \
    return R##Client(config());                                                               \
  }                                                                                           \
  R##Client Tx::R() const { return R##Client(config()); }                                     \
  ENT_GEN_INSTANCES(template, R)
