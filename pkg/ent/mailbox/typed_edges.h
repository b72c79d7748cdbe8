// Macros of the named edge operations of the typed change sets and builders. Edge names
// cannot be derived from the .def tables' member names (the id setters take singular
// names: AddMessageIDs, AddChildIDs), so each record type lists its edges with these.
//
// Change sets (inside a class deriving from Mutation):
//   ENT_MUT_UNIQUE_EDGE(Member, "edge")            Set<Member>ID, <Member>ID, <Member>IDs,
//                                                  Clear<Member>, <Member>Cleared, Reset<Member>
//   ENT_MUT_MANY_EDGE(Member, Singular, "edge")    Add<Singular>IDs, Remove<Singular>IDs,
//                                                  <Member>IDs, Removed<Member>IDs,
//                                                  Clear<Member>, <Member>Cleared, Reset<Member>
// Builders (inside a mixin template with parameters Self and kUpdate):
//   ENT_SET_UNIQUE_EDGE(Member, "edge", Target)    Set<Member>ID, SetNillable<Member>ID,
//                                                  Set<Member>, Clear<Member> (update)
//   ENT_SET_MANY_EDGE(Member, Singular, "edge", Target)
//                                                  Add<Singular>IDs, Add<Member>, and on update
//                                                  Remove<Singular>IDs, Remove<Member>, Clear<Member>
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/uuid.h"

// Looks the edge up by name on the first call of the enclosing function and keeps the index in a
// function-local static, whose initialisation is thread-safe. The index is fixed by the first
// object's Info(), so that must describe the same record type for every object that runs the
// function. A misspelt name still compiles: EdgeIndex throws std::logic_error, the static stays
// uninitialised, and the next call tries again. kit::EdgeIndex must be declared where the macro is
// expanded. The trailing semicolon is left to the user.
#define ENT_TYPED_EDGE_INDEX(edge) \
  static const int e = ::tavro::ent::kit::EdgeIndex(this->Info(), edge)

// With Member = Mailbox this writes SetMailboxID, MailboxID, MailboxIDs, ClearMailbox,
// MailboxCleared and ResetMailbox. They keep no state of their own: each finds the edge index and
// passes it to an inherited operation of Mutation. MailboxID and MailboxIDs read the same pending
// ids; the first gives the front one, or nullopt when there is none, and the second gives the
// whole list. A nullopt therefore tells nothing about a clear, which has to be asked for through
// MailboxCleared.
#define ENT_MUT_UNIQUE_EDGE(Member, edge)                                          \
  void Set##Member##ID(const ::tavro::Uuid& id) {                                  \
    ENT_TYPED_EDGE_INDEX(edge);                                                    \
    SetEdge(e, id);                                                                \
  }                                                                                \
  std::optional<::tavro::Uuid> Member##ID() const {                                \
    ENT_TYPED_EDGE_INDEX(edge);                                                    \
    auto ids = EdgeIDs(e);                                                         \
    if (ids.empty()) return std::nullopt;                                          \
    return ids.front();                                                            \
  }                                                                                \
  std::vector<::tavro::Uuid> Member##IDs() const {                                 \
    ENT_TYPED_EDGE_INDEX(edge);                                                    \
    return EdgeIDs(e);                                                             \
  }                                                                                \
  void Clear##Member() {                                                           \
    ENT_TYPED_EDGE_INDEX(edge);                                                    \
    ClearEdge(e);                                                                  \
  }                                                                                \
  bool Member##Cleared() const {                                                   \
    ENT_TYPED_EDGE_INDEX(edge);                                                    \
    return EdgeCleared(e);                                                         \
  }                                                                                \
  void Reset##Member() {                                                           \
    ENT_TYPED_EDGE_INDEX(edge);                                                    \
    ResetEdge(e);                                                                  \
  }

// Member names the edge as a whole and Singular names one neighbour, so (Flags, Flag, "flags")
// gives AddFlagIDs and RemoveFlagIDs but FlagsIDs, RemovedFlagsIDs and ClearFlags. Ids to link and
// ids to unlink are read back through separate accessors. FlagsIDs reports what is pending in this
// change set and does not query the links already stored. Swapping the first two arguments still
// compiles and just yields wrongly named methods.
#define ENT_MUT_MANY_EDGE(Member, Singular, edge)                                  \
  void Add##Singular##IDs(const std::vector<::tavro::Uuid>& ids) {                 \
    ENT_TYPED_EDGE_INDEX(edge);                                                    \
    AddEdge(e, ids);                                                               \
  }                                                                                \
  void Remove##Singular##IDs(const std::vector<::tavro::Uuid>& ids) {              \
    ENT_TYPED_EDGE_INDEX(edge);                                                    \
    RemoveEdge(e, ids);                                                            \
  }                                                                                \
  std::vector<::tavro::Uuid> Member##IDs() const {                                 \
    ENT_TYPED_EDGE_INDEX(edge);                                                    \
    return EdgeIDs(e);                                                             \
  }                                                                                \
  std::vector<::tavro::Uuid> Removed##Member##IDs() const {                        \
    ENT_TYPED_EDGE_INDEX(edge);                                                    \
    return RemovedEdgeIDs(e);                                                      \
  }                                                                                \
  void Clear##Member() {                                                           \
    ENT_TYPED_EDGE_INDEX(edge);                                                    \
    ClearEdge(e);                                                                  \
  }                                                                                \
  bool Member##Cleared() const {                                                   \
    ENT_TYPED_EDGE_INDEX(edge);                                                    \
    return EdgeCleared(e);                                                         \
  }                                                                                \
  void Reset##Member() {                                                           \
    ENT_TYPED_EDGE_INDEX(edge);                                                    \
    ResetEdge(e);                                                                  \
  }

// Opens a builder method by declaring two names the method body relies on: s, the concrete
// builder, and e, the edge index. The cast is valid only when the mixin is a base of Self and the
// object really is a Self. The type information comes from the change set, since the mixin itself
// has no Info(). The static belongs to a member of a template, so each builder type does its own
// lookup. The macro expands to two declarations and must stand in a braced body.
#define ENT_TYPED_BUILDER_EDGE(edge)                                               \
  Self& s = static_cast<Self&>(*this);                                             \
  static const int e = ::tavro::ent::kit::EdgeIndex(s.mutation().Info(), edge)

// Set, SetNillable and the record form all end in Set<Member>ID, so a change to how the id is
// stored belongs there. An absent id in SetNillable leaves the change set as it was and does not
// clear the edge. The record form reads rec->ID, so rec must not be null; being a template, it
// needs the complete record type only where it is called. Clear is constrained by kUpdate, so
// calling it on a create builder is a compile error.
#define ENT_SET_UNIQUE_EDGE(Member, edge, Target)                                  \
  Self& Set##Member##ID(const ::tavro::Uuid& id) {                                 \
    ENT_TYPED_BUILDER_EDGE(edge);                                                  \
    s.mutation().SetEdge(e, id);                                                   \
    return s;                                                                      \
  }                                                                                \
  Self& SetNillable##Member##ID(const std::optional<::tavro::Uuid>& id) {          \
    if (id) Set##Member##ID(*id);                                                  \
    return static_cast<Self&>(*this);                                              \
  }                                                                                \
  template <class T = Target>                                                      \
  Self& Set##Member(const std::shared_ptr<T>& rec) {                               \
    return Set##Member##ID(rec->ID);                                               \
  }                                                                                \
  Self& Clear##Member()                                                            \
    requires(kUpdate)                                                              \
  {                                                                                \
    ENT_TYPED_BUILDER_EDGE(edge);                                                  \
    s.mutation().ClearEdge(e);                                                     \
    return s;                                                                      \
  }

// The record forms collect ids with IDsOf, which dereferences each pointer, so the list must hold
// no null. The default T = Target matters for calls with a braced list: T cannot be deduced from
// Add<Member>({rec}), and the default then supplies it. An empty list still reaches AddEdge or
// RemoveEdge, as an empty id list. Adding is open to create and update builders alike, while the
// removing and clearing forms exist for updates alone, because of requires(kUpdate). Such a clause
// needs a templated member, so the macro must be expanded inside a class template.
#define ENT_SET_MANY_EDGE(Member, Singular, edge, Target)                          \
  Self& Add##Singular##IDs(const std::vector<::tavro::Uuid>& ids) {                \
    ENT_TYPED_BUILDER_EDGE(edge);                                                  \
    s.mutation().AddEdge(e, ids);                                                  \
    return s;                                                                      \
  }                                                                                \
  template <class T = Target>                                                      \
  Self& Add##Member(const std::vector<std::shared_ptr<T>>& recs) {                 \
    return Add##Singular##IDs(::tavro::ent::kit::IDsOf(recs));                   \
  }                                                                                \
  Self& Remove##Singular##IDs(const std::vector<::tavro::Uuid>& ids)               \
    requires(kUpdate)                                                              \
  {                                                                                \
    ENT_TYPED_BUILDER_EDGE(edge);                                                  \
    s.mutation().RemoveEdge(e, ids);                                               \
    return s;                                                                      \
  }                                                                                \
  template <class T = Target>                                                      \
  Self& Remove##Member(const std::vector<std::shared_ptr<T>>& recs)                \
    requires(kUpdate)                                                              \
  {                                                                                \
    return Remove##Singular##IDs(::tavro::ent::kit::IDsOf(recs));                \
  }                                                                                \
  Self& Clear##Member()                                                            \
    requires(kUpdate)                                                              \
  {                                                                                \
    ENT_TYPED_BUILDER_EDGE(edge);                                                  \
    s.mutation().ClearEdge(e);                                                     \
    return s;                                                                      \
  }
