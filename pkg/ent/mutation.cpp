/*
 * Holds the pending changes of one operation on a record type until they are read out. The
 * per-field vectors (values, increments, appended items, NULL marks) and the per-edge states run
 * parallel to the type's description, so one index addresses them all. The methods that take a
 * name find the index and check the request, then pass it to those that take an index. An edge
 * whose link is a column of the record itself (field >= 0) keeps its id as that field's value;
 * other edges keep theirs in their edge state. Integers and enumeration values are held in a plain
 * form, made by stored and undone by exact.
 */
#include "pkg/ent/mutation.h"

#include <algorithm>
#include <iterator>
#include <variant>

namespace tavro::ent {
namespace {

// Whether a value handed to the operations by field name is of the field's exact kind.
bool kindAccepts(Kind k, const Value& v) {
  switch (k) {
    case Kind::kUuid:
      return std::holds_alternative<Uuid>(v);
    case Kind::kString:
    case Kind::kText:
      return std::holds_alternative<std::string>(v);
    case Kind::kEnum:
      return std::holds_alternative<EnumValue>(v);
    case Kind::kInt:
      return std::holds_alternative<IntValue>(v);
    case Kind::kInt64:
      return std::holds_alternative<int64_t>(v);
    case Kind::kBool:
      return std::holds_alternative<bool>(v);
    case Kind::kTime:
      return std::holds_alternative<SysTime>(v);
    case Kind::kFloat:
      return std::holds_alternative<double>(v);
    case Kind::kJsonMap:
    case Kind::kStrings:
    case Kind::kStringLists:
      return std::holds_alternative<Json>(v);
  }
  // Reached for a kind that none of the cases names; such a field accepts no value.
  return false;
}

// A value of a field's exact kind as the change set keeps it (integers as int64_t,
// enumeration values as texts), and back.
Value stored(Value v) {
  if (auto* i = std::get_if<IntValue>(&v)) return Value(i->value);
  if (auto* e = std::get_if<EnumValue>(&v)) return Value(std::move(e->value));
  return v;
}
// Needs the kind because the plain form no longer tells: an int64_t 7 becomes IntValue{7} for a
// kInt field and stays as it is for a kInt64 one. A value that is not in the plain form is
// returned as given.
Value exact(Kind k, Value v) {
  if (k == Kind::kInt) {
    if (auto* i = std::get_if<int64_t>(&v)) return Value(IntValue{*i});
  } else if (k == Kind::kEnum) {
    if (auto* s = std::get_if<std::string>(&v)) return Value(EnumValue{std::move(*s)});
  }
  return v;
}

// Gives the name used in error messages. The table is indexed by the variant's alternative, so its
// order must follow that of Value; the static_assert catches a difference in length, not a swap of
// two entries.
std::string valueTypeName(const Value& v) {
  static const char* kNames[] = {"<nil>",     "bool",      "int64", "float64", "string",
                                 "uuid.UUID", "time.Time", "json",  "int",     "enum"};
  static_assert(std::size(kNames) == std::variant_size_v<Value>);
  return kNames[v.index()];
}

// Keeps the ids in the order of their first insertion. The search is linear, so adding many ids
// costs time quadratic in their number.
void insertUnique(std::vector<Uuid>& v, const Uuid& id) {
  if (std::find(v.begin(), v.end(), id) == v.end()) v.push_back(id);
}

}  // namespace

// Sizes each vector from the type's description, which is why the methods taking an index expect
// one that comes from that same description. The description is held by pointer and has to outlive
// the mutation.
Mutation::Mutation(Config config, Op op, const TypeInfo& info)
    : config_(std::move(config)),
      op_(op),
      info_(&info),
      values_(info.fields.size()),
      adds_(info.fields.size()),
      appends_(info.fields.size()),
      cleared_(info.fields.size(), false),
      edges_(info.edges.size()) {}

// A bound id takes precedence and is read at the time of the call, so a change to the bound
// variable shows here. SetID and BindID each drop what the other had set, so one source is in
// force at a time.
std::optional<Uuid> Mutation::ID() const {
  if (id_ref_) return *id_ref_;
  return id_;
}

void Mutation::SetID(const Uuid& id) {
  // Copied before the owner is released: the argument may refer to the bound id itself, which
  // could be destroyed along with its owner.
  id_ = id;
  id_ref_ = nullptr;
  id_owner_.reset();
}

void Mutation::BindID(std::shared_ptr<const void> owner, const Uuid* id) {
  // Holding the owner keeps the object that contains the id alive as long as the binding lasts.
  id_owner_ = std::move(owner);
  id_ref_ = id;
  id_.reset();
}

// For an operation on one record the answer is the id at hand, or an empty list when there is
// none, without a query. For a bulk update or delete it selects the ids that match the predicates
// at this moment, so rows changed afterwards are not reflected. Other operations get an error.
Result<std::vector<Uuid>> Mutation::IDs(const Context& ctx) const {
  if (Is(op_, Op::kUpdateOne) || Is(op_, Op::kDeleteOne)) {
    if (auto id = ID()) return std::vector<Uuid>{*id};
    return std::vector<Uuid>{};
  }
  if (!Is(op_, Op::kUpdate) && !Is(op_, Op::kDelete)) {
    return Fail(Errorf("IDs is not allowed on {} operations", OpString(op_)));
  }
  sql::Selector s(info_->table);
  s.Columns({"id"});
  for (const auto& p : predicates) p(s);
  auto st = s.Query();
  if (!st) return Fail(st.error());
  if (!config_.driver) return Fail(Error::New("ent: no driver"));
  auto rows = config_.driver->Exec(ctx, *st);
  if (!rows) return Fail(rows.error());
  std::vector<Uuid> out;
  for (int i = 0; i < rows->RowCount(); ++i) {
    auto id = rows->Id(i, 0);
    if (!id) return Fail(id.error());
    out.push_back(*id);
  }
  return out;
}

// A new value replaces whatever was pending, so an earlier increment or append is dropped. The
// NULL mark is not touched; Reset takes that away.
void Mutation::Set(int field, Value v) {
  values_[field] = std::move(v);
  adds_[field].reset();
  appends_[field].reset();
}

void Mutation::Add(int field, int64_t delta) {
  // Increments add up: 5 and then -2 leave 3. WrapAdd is used because overflow of a signed integer
  // is undefined in C++.
  adds_[field] = WrapAdd(adds_[field].value_or(0), delta);
}

void Mutation::Append(int field, const Json& items) {
  // Created before the loop, so an append without items still leaves an empty array and the field
  // counts as appended to.
  if (!appends_[field]) appends_[field] = Json::array();
  for (const auto& e : items) appends_[field]->push_back(e);
}

// Drops the pending value, increment and append and marks the field for NULL. Reset differs in the
// last line alone: it removes the mark, which returns the field to untouched.
void Mutation::Clear(int field) {
  values_[field].reset();
  adds_[field].reset();
  appends_[field].reset();
  cleared_[field] = true;
}

void Mutation::Reset(int field) {
  values_[field].reset();
  adds_[field].reset();
  appends_[field].reset();
  cleared_[field] = false;
}

// The pointer refers into the change set, so it is good until the field is next set, cleared or
// reset.
const Value* Mutation::Get(int field) const { return values_[field] ? &*values_[field] : nullptr; }

// Returns a negative index and fills err for an unknown name; callers test err before they use the
// index.
int Mutation::fieldIndex(std::string_view name, Error& err) const {
  int f = info_->Field(name);
  if (f < 0) err = Errorf("unknown {} field {}", info_->name, name);
  return f;
}

Error Mutation::SetField(std::string_view name, Value v) {
  Error err;
  int f = fieldIndex(name, err);
  if (err) return err;
  // Checked before the conversion to the plain form, because after it an IntValue and an int64_t
  // could no longer be told apart.
  if (!kindAccepts(info_->fields[f].kind, v)) {
    return Errorf("unexpected type {} for field {}", valueTypeName(v), name);
  }
  Set(f, stored(std::move(v)));
  return Error();
}

// No value is returned both for an unknown name and for a field that is not set. A field marked
// for NULL has its value removed by Clear, so it reads as not set too.
std::optional<Value> Mutation::Field(std::string_view name) const {
  int f = info_->Field(name);
  if (f < 0 || !values_[f]) return std::nullopt;
  return exact(info_->fields[f].kind, *values_[f]);
}

Error Mutation::AddField(std::string_view name, const Value& delta) {
  Error err;
  int f = fieldIndex(name, err);
  if (err) return err;
  if (!IsIntKind(info_->fields[f].kind))
    return Errorf("unknown {} numeric field {}", info_->name, name);
  if (!kindAccepts(info_->fields[f].kind, delta)) {
    return Errorf("unexpected type {} for field {}", valueTypeName(delta), name);
  }
  // The checks above leave an integer of the field's kind, and stored turns an IntValue into
  // int64_t, so the get finds the alternative it asks for.
  Add(f, std::get<int64_t>(stored(delta)));
  return Error();
}

// Takes a plain int64_t for either integer kind, where the overload above insists on an IntValue
// for a kInt field.
Error Mutation::AddField(std::string_view name, int64_t delta) {
  Error err;
  int f = fieldIndex(name, err);
  if (err) return err;
  if (!IsIntKind(info_->fields[f].kind))
    return Errorf("unknown {} numeric field {}", info_->name, name);
  Add(f, delta);
  return Error();
}

std::optional<int64_t> Mutation::AddedField(std::string_view name) const {
  int f = info_->Field(name);
  return f < 0 ? std::nullopt : adds_[f];
}

Error Mutation::ClearField(std::string_view name) {
  Error err;
  int f = fieldIndex(name, err);
  if (err) return err;
  // A required field cannot become NULL, so it is answered as though no nullable field of that
  // name existed.
  if (!info_->fields[f].Optional() && !info_->fields[f].Nillable()) {
    return Errorf("unknown {} nullable field {}", info_->name, name);
  }
  Clear(f);
  return Error();
}

// Reports the raw mark. For a required link whose edge was cleared this is true, while
// ClearedFields leaves the field out.
bool Mutation::FieldCleared(std::string_view name) const {
  int f = info_->Field(name);
  return f >= 0 && cleared_[f];
}

Error Mutation::ResetField(std::string_view name) {
  Error err;
  int f = fieldIndex(name, err);
  if (err) return err;
  // The field at index 0 cannot be reset by name and gets the same answer as an unknown name.
  if (f == 0) return Errorf("unknown {} field {}", info_->name, name);
  Reset(f);
  return Error();
}

std::vector<std::string> Mutation::Fields() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < values_.size(); ++i) {
    if (values_[i]) out.push_back(info_->fields[i].name);
  }
  return out;
}

std::vector<std::string> Mutation::AddedFields() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < adds_.size(); ++i) {
    if (adds_[i]) out.push_back(info_->fields[i].name);
  }
  return out;
}

std::vector<std::string> Mutation::ClearedFields() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < cleared_.size(); ++i) {
    // A link field that only an edge clear marked (a required link) is not listed.
    const FieldInfo& f = info_->fields[i];
    if (cleared_[i] && (f.Optional() || f.Nillable())) out.push_back(f.name);
  }
  return out;
}

// For a link held in the record, the id goes through Set into the field's value. Otherwise it
// replaces the ids added so far, so the last call wins.
void Mutation::SetEdge(int edge, const Uuid& id) {
  const EdgeInfo& e = info_->edges[edge];
  if (e.field >= 0) {
    Set(e.field, Value(id));
    return;
  }
  edges_[edge].added = {id};
}

void Mutation::AddEdge(int edge, std::span<const Uuid> ids) {
  const EdgeInfo& e = info_->edges[edge];
  if (e.Unique()) {
    // A unique edge can hold one id, so of several the last is taken: {a, b} links b. An empty
    // list changes nothing.
    if (!ids.empty()) SetEdge(edge, ids.back());
    return;
  }
  // The set of ids to link exists from the first call on, even without ids; adding never
  // takes an id out of the ids to unlink.
  edges_[edge].has_added = true;
  for (const Uuid& id : ids) insertUnique(edges_[edge].added, id);
}

void Mutation::RemoveEdge(int edge, std::span<const Uuid> ids) {
  if (info_->edges[edge].Unique()) return;  // a unique edge is cleared, never reduced
  edges_[edge].has_removed = true;
  for (const Uuid& id : ids) {
    // An id that was to be linked is withdrawn and also recorded for unlinking, as the link may
    // already exist in the database. Adding a and b and then removing a leaves b to add and a to
    // remove.
    std::erase(edges_[edge].added, id);
    insertUnique(edges_[edge].removed, id);
  }
}

// Sets marks without touching a pending id, so clearing the old link and setting a new one can
// stand in the same change set, in either order.
void Mutation::ClearEdge(int edge) {
  const EdgeInfo& e = info_->edges[edge];
  if (e.field >= 0) cleared_[e.field] = true;
  edges_[edge].cleared = true;
}

void Mutation::ResetEdge(int edge) {
  const EdgeInfo& e = info_->edges[edge];
  if (e.field >= 0) {
    // The link field's pending id goes; its NULL mark stays (a field reset drops that).
    values_[e.field].reset();
    adds_[e.field].reset();
    appends_[e.field].reset();
  }
  edges_[edge] = EdgeState{};
}

// Gives the ids to link from wherever the edge keeps them. A link field yields one id or none, and
// a value there that is not a Uuid counts as none.
std::vector<Uuid> Mutation::EdgeIDs(int edge) const {
  const EdgeInfo& e = info_->edges[edge];
  if (e.field >= 0) {
    const Value* v = Get(e.field);
    if (v && std::holds_alternative<Uuid>(*v)) return {std::get<Uuid>(*v)};
    return {};
  }
  return edges_[edge].added;
}

std::vector<Uuid> Mutation::RemovedEdgeIDs(int edge) const { return edges_[edge].removed; }

// A nullable link counts as cleared when its field was marked for NULL, even if that came from
// ClearField and not from the edge. For a required link the edge's own flag decides. The overload
// by name reads the flag alone, so the two can differ after ClearField.
bool Mutation::EdgeCleared(int edge) const {
  const EdgeInfo& e = info_->edges[edge];
  if (e.field >= 0 && cleared_[e.field]) {
    const FieldInfo& f = info_->fields[e.field];
    if (f.Optional() || f.Nillable()) return true;
  }
  return edges_[edge].cleared;
}

Error Mutation::ClearEdge(std::string_view name) {
  int e = info_->Edge(name);
  if (e < 0 || !info_->edges[e].Unique())
    return Errorf("unknown {} unique edge {}", info_->name, name);
  ClearEdge(e);
  return Error();
}

Error Mutation::ResetEdge(std::string_view name) {
  int e = info_->Edge(name);
  if (e < 0) return Errorf("unknown {} edge {}", info_->name, name);
  ResetEdge(e);
  return Error();
}

bool Mutation::EdgeCleared(std::string_view name) const {
  int e = info_->Edge(name);
  return e >= 0 && edges_[e].cleared;
}

namespace {

std::vector<Value> idValues(const std::vector<Uuid>& ids) {
  std::vector<Value> out;
  out.reserve(ids.size());
  for (const Uuid& id : ids) out.emplace_back(id);
  return out;
}

}  // namespace

std::vector<Value> Mutation::AddedIDs(std::string_view name) const {
  int e = info_->Edge(name);
  return e < 0 ? std::vector<Value>{} : idValues(EdgeIDs(e));
}

std::vector<Value> Mutation::RemovedIDs(std::string_view name) const {
  int e = info_->Edge(name);
  return e < 0 ? std::vector<Value>{} : idValues(RemovedEdgeIDs(e));
}

bool Mutation::EdgeFlagCleared(int edge) const { return edges_[edge].cleared; }

std::vector<std::string> Mutation::AddedEdges() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < edges_.size(); ++i) {
    // A unique edge is listed when it has an id. A non-unique edge is listed once AddEdge was
    // called, even with an empty list of ids.
    const bool listed =
        info_->edges[i].Unique() ? !EdgeIDs(static_cast<int>(i)).empty() : edges_[i].has_added;
    if (listed) out.push_back(info_->edges[i].name);
  }
  return out;
}

std::vector<std::string> Mutation::RemovedEdges() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < edges_.size(); ++i) {
    if (edges_[i].has_removed) out.push_back(info_->edges[i].name);
  }
  return out;
}

std::vector<std::string> Mutation::ClearedEdges() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < edges_.size(); ++i) {
    if (edges_[i].cleared) out.push_back(info_->edges[i].name);
  }
  return out;
}

// Reads the record as the loader in old_ returns it and picks out one column. It needs an update
// of a single record, an id and a loader; the question, such as "Old" followed by the member's
// name, goes into the error text. A column absent from the row gives an empty Value, not an error.
Result<Value> Mutation::OldValue(const Context& ctx, int field, std::string_view question) const {
  if (!Is(op_, Op::kUpdateOne)) {
    return Fail(Errorf("{} is only allowed on UpdateOne operations", question));
  }
  if (!ID() || !old_) return Fail(Errorf("{} requires an ID field in the mutation", question));
  auto row = old_(ctx);
  if (!row) return Fail(Wrapf(row.error(), "querying old value for {}", question));
  const Value* v = row->Get(info_->fields[field].name);
  return v ? *v : Value();
}

Result<Value> Mutation::OldField(const Context& ctx, std::string_view name) const {
  int f = info_->Field(name);
  if (f < 0) return Fail(Errorf("unknown {} field {}", info_->name, name));
  auto old = OldValue(ctx, f, "Old" + info_->fields[f].member);
  if (!old) return old;
  // Brings the loaded value to the field's exact kind, so old and new values, read through
  // OldField and Field, can be compared directly.
  return exact(info_->fields[f].kind, std::move(*old));
}

Error Mutation::CopyFrom(const Mutation& other) {
  // Compares the descriptions by address. Since indexes have a meaning only within one
  // description, a change set of another type could not be read with this one.
  if (other.info_ != info_) {
    return Errorf("unexpected mutation type {}", TypeName(typeid(other)));
  }
  *this = other;
  return Error();
}

Error SetFieldValue(Mutation& m, std::string_view name, const Value& v) {
  // The builders' Set by column name takes a value of the field's storage kind as well:
  // an int64_t for a plain integer, a text for an enumeration value.
  const int f = m.Info().Field(name);
  // An unknown name is passed on with the value unconverted, so that SetField reports it and the
  // error text exists in one place.
  return m.SetField(name, f < 0 ? v : exact(m.Info().fields[f].kind, v));
}
// The overloads below turn their argument into a Value and go on to the one above. Separate ones
// for bool, int, int64_t and double keep a plain number from being ambiguous between them.
Error SetFieldValue(Mutation& m, std::string_view name, bool v) {
  return SetFieldValue(m, name, ToValue(v));
}
Error SetFieldValue(Mutation& m, std::string_view name, int v) {
  return SetFieldValue(m, name, ToValue(v));
}
Error SetFieldValue(Mutation& m, std::string_view name, int64_t v) {
  return SetFieldValue(m, name, ToValue(v));
}
Error SetFieldValue(Mutation& m, std::string_view name, double v) {
  return SetFieldValue(m, name, ToValue(v));
}
// Without this overload a string literal would pick the bool one, because C++ prefers the built-in
// pointer-to-bool conversion to building a std::string.
Error SetFieldValue(Mutation& m, std::string_view name, const char* v) {
  return SetFieldValue(m, name, ToValue(v));
}
Error SetFieldValue(Mutation& m, std::string_view name, const std::string& v) {
  return SetFieldValue(m, name, ToValue(v));
}
Error SetFieldValue(Mutation& m, std::string_view name, const Uuid& v) {
  return SetFieldValue(m, name, ToValue(v));
}
Error SetFieldValue(Mutation& m, std::string_view name, const SysTime& v) {
  return SetFieldValue(m, name, ToValue(v));
}
Error SetFieldValue(Mutation& m, std::string_view name, const Json& v) {
  return SetFieldValue(m, name, ToValue(v));
}
Error SetFieldValue(Mutation& m, std::string_view name, const std::vector<std::string>& v) {
  return SetFieldValue(m, name, ToValue(v));
}
Error SetFieldValue(Mutation& m, std::string_view name,
                    const std::map<std::string, std::vector<std::string>>& v) {
  return SetFieldValue(m, name, ToValue(v));
}

}  // namespace tavro::ent
