// The change set of one write.
//
// A Mutation belongs to one record type (its TypeInfo) and holds, per field, a pending
// value, a pending increment, pending list items to append and a cleared mark; per edge,
// the ids to link and unlink and a cleared mark (a unique edge holds one id); the target
// identifier; the row conditions (all must hold); the kind of write; and `done`, set once
// the write has run. Typed change sets (MailboxMutation ...) derive from it and add named
// setters over the field and edge indexes of their TypeInfo.
//
// Rules of the pending state:
//  - Set replaces a pending value and drops a pending increment or append;
//  - Add accumulates (64-bit two's complement, no overflow fault) and keeps a pending value;
//  - Append accumulates list items and keeps a pending value;
//  - Clear drops the pending value, increment and items and marks the field; a later Set
//    leaves the mark, and the write then stores the set value;
//  - SetEdge (unique edges) replaces the pending id; ClearEdge marks the edge and keeps it
//    (for an edge whose link is one of our fields it marks that field NULL as well);
//  - AddEdge inserts ids into the set to link and never takes one out of the set to unlink;
//    RemoveEdge takes them out of the set to link and into the set to unlink. Each set
//    exists from its first use on, even empty, and is listed by AddedEdges / RemovedEdges
//    until ResetEdge;
//  - ResetEdge drops the edge's ids and clear mark; the NULL mark of a link field stays.
// A change set belongs to the task that made it and serves one write.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ent/config.h"
#include "pkg/ent/typeinfo.h"
#include "pkg/ent/value.h"

namespace tavro::ent {

using Predicate = std::function<void(sql::Selector&)>;

class Mutation {
 public:
  Mutation(Config config, Op op, const TypeInfo& info);
  virtual ~Mutation() = default;

  Op op() const { return op_; }
  void SetOp(Op op) { op_ = op; }
  // The record type's name ("Mailbox").
  const std::string& Type() const { return info_->name; }
  const TypeInfo& Info() const { return *info_; }
  const Config& config() const { return config_; }

  // The target identifier: a copy, or a reference to a record's own member.
  std::optional<Uuid> ID() const;
  void SetID(const Uuid& id);
  void BindID(std::shared_ptr<const void> owner, const Uuid* id);
  // The ids the write applies to: its own id, or for a multi-row write the ids of the rows
  // that meet its conditions (one SELECT).
  Result<std::vector<Uuid>> IDs(const Context& ctx) const;

  // Fields by index in the TypeInfo.
  void Set(int field, Value v);
  void Add(int field, int64_t delta);
  void Append(int field, const Json& items);
  void Clear(int field);
  void Reset(int field);
  const Value* Get(int field) const;
  std::optional<int64_t> Added(int field) const { return adds_[field]; }
  const Json* Appended(int field) const { return appends_[field] ? &*appends_[field] : nullptr; }
  bool Cleared(int field) const { return cleared_[field]; }

  // Fields by column name (the abstract change set). Unknown names fail with
  // "unknown <Type> field <name>"; a value that is not of the field's exact kind with
  // "unexpected type %T for field <name>": an IntValue for a plain integer field, an
  // int64_t for a 64-bit one, an EnumValue for an enumeration (value.h). Field and
  // OldField give the values in the same kinds.
  Error SetField(std::string_view name, Value v);
  std::optional<Value> Field(std::string_view name) const;
  // An increment of a numeric field by name, whatever its integer kind (the builders' Add).
  Error AddField(std::string_view name, int64_t delta);
  // The same with a generic value: the name must be a numeric field ("unknown <Type>
  // numeric field <name>"), then the value of its exact integer kind ("unexpected type %T
  // for field <name>").
  Error AddField(std::string_view name, const Value& delta);
  std::optional<int64_t> AddedField(std::string_view name) const;
  Error ClearField(std::string_view name);
  bool FieldCleared(std::string_view name) const;
  // The identifier is not a field of the change set ("unknown <Type> field id").
  Error ResetField(std::string_view name);
  std::vector<std::string> Fields() const;  // set, in field order
  std::vector<std::string> AddedFields() const;
  std::vector<std::string> ClearedFields() const;  // nullable fields only

  // Edges by index in the TypeInfo. For an M2O edge whose link is one of our fields the
  // id lives in that field.
  void SetEdge(int edge, const Uuid& id);
  void AddEdge(int edge, std::span<const Uuid> ids);
  void RemoveEdge(int edge, std::span<const Uuid> ids);
  void ClearEdge(int edge);
  void ResetEdge(int edge);
  // Ids to link (the one id of a unique edge), in the order given.
  std::vector<Uuid> EdgeIDs(int edge) const;
  std::vector<Uuid> RemovedEdgeIDs(int edge) const;
  // The edge's clear mark, or the NULL mark of its nullable link field (what a write acts
  // on).
  bool EdgeCleared(int edge) const;
  // The edge's clear mark alone (ClearedEdges and the edge questions by name).
  bool EdgeFlagCleared(int edge) const;
  // Edges by name (the abstract change set): a clear takes only a unique edge ("unknown
  // <Type> unique edge <name>"), a reset any edge ("unknown <Type> edge <name>");
  // EdgeCleared is the edge's own clear mark, false for a name the type lacks; AddedIDs /
  // RemovedIDs list the ids as values (a unique edge has no ids to unlink; an unknown name
  // none at all).
  Error ClearEdge(std::string_view name);
  Error ResetEdge(std::string_view name);
  bool EdgeCleared(std::string_view name) const;
  std::vector<Value> AddedIDs(std::string_view name) const;
  std::vector<Value> RemovedIDs(std::string_view name) const;
  std::vector<std::string> AddedEdges() const;
  std::vector<std::string> RemovedEdges() const;
  std::vector<std::string> ClearedEdges() const;

  // Row conditions, applied to the statement's selection in order.
  void Where(Predicate p) { predicates.push_back(std::move(p)); }
  std::vector<Predicate> predicates;
  // Set once the write has run.
  bool done = false;

  // Old values (UpdateOne change sets only). The loader gives the row before the write.
  using OldLoader = std::function<Result<Row>(const Context&)>;
  void SetOldLoader(OldLoader loader) { old_ = std::move(loader); }
  bool HasOldLoader() const { return static_cast<bool>(old_); }
  // `question` names the asking operation in the texts ("OldName"): "<question> is only
  // allowed on UpdateOne operations", "<question> requires an ID field in the mutation",
  // "querying old value for <question>: %w"; an unknown name gives
  // "unknown <Type> field <name>".
  Result<Value> OldField(const Context& ctx, std::string_view name) const;
  Result<Value> OldValue(const Context& ctx, int field, std::string_view question) const;

  // Copies the whole content of another change set of the same type.
  Error CopyFrom(const Mutation& other);

 private:
  struct EdgeState {
    std::vector<Uuid> added;
    std::vector<Uuid> removed;
    bool has_added = false;
    bool has_removed = false;
    bool cleared = false;
  };
  int fieldIndex(std::string_view name, Error& err) const;

  Config config_;
  Op op_;
  const TypeInfo* info_;
  std::optional<Uuid> id_;
  std::shared_ptr<const void> id_owner_;
  const Uuid* id_ref_ = nullptr;
  std::vector<std::optional<Value>> values_;
  std::vector<std::optional<int64_t>> adds_;
  std::vector<std::optional<Json>> appends_;
  std::vector<bool> cleared_;
  std::vector<EdgeState> edges_;
  OldLoader old_;
};

// Sets a field by name from a member-typed value (the Value is made out of line, which
// also keeps GCC's variant diagnostics quiet in code that sets fields). Unlike SetField it
// takes a plain integer or an enumeration value in its storage kind (int64_t, text).
Error SetFieldValue(Mutation& m, std::string_view name, const Value& v);
Error SetFieldValue(Mutation& m, std::string_view name, bool v);
Error SetFieldValue(Mutation& m, std::string_view name, int v);
Error SetFieldValue(Mutation& m, std::string_view name, int64_t v);
Error SetFieldValue(Mutation& m, std::string_view name, double v);
Error SetFieldValue(Mutation& m, std::string_view name, const char* v);
Error SetFieldValue(Mutation& m, std::string_view name, const std::string& v);
Error SetFieldValue(Mutation& m, std::string_view name, const Uuid& v);
Error SetFieldValue(Mutation& m, std::string_view name, const SysTime& v);
Error SetFieldValue(Mutation& m, std::string_view name, const Json& v);
Error SetFieldValue(Mutation& m, std::string_view name, const std::vector<std::string>& v);
Error SetFieldValue(Mutation& m, std::string_view name,
                    const std::map<std::string, std::vector<std::string>>& v);

// a + b with two's complement wrap-around.
inline int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace tavro::ent
