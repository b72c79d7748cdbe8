/*
 * Turns filled TypeInfos into usable descriptions and finds them again by name or table. Finish
 * derives the column list, validators and link fields from the declared data; Describe then
 * converts the same data into the table the migration works with. A registry shared by the whole
 * process and guarded by one mutex maps names and tables to the TypeInfos, and CheckColumn uses it
 * to reject unknown tables and columns. The remaining functions make defaults, validate values and
 * keep selected columns that the type does not declare.
 */
#include "pkg/ent/typeinfo.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/quote.h"
#include "pkg/ent/schema/schema.h"

namespace tavro::ent {
namespace {

// Doubles each single quote, so it's becomes 'it''s'.
std::string sqlQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Floats share jsonb with the maps and lists. The return after the switch only serves values
// outside the enum.
sql::ColType colType(Kind k) {
  switch (k) {
    case Kind::kUuid:
      return sql::ColType::kUuid;
    case Kind::kString:
    case Kind::kEnum:
      return sql::ColType::kVarchar;
    case Kind::kText:
      return sql::ColType::kText;
    case Kind::kInt:
    case Kind::kInt64:
      return sql::ColType::kBigint;
    case Kind::kBool:
      return sql::ColType::kBoolean;
    case Kind::kTime:
      return sql::ColType::kTimestamptz;
    case Kind::kFloat:
    case Kind::kJsonMap:
    case Kind::kStrings:
    case Kind::kStringLists:
      return sql::ColType::kJsonb;
  }
  return sql::ColType::kVarchar;
}

// Holds plain pointers, so a registered TypeInfo must outlive every lookup. The transparent
// comparator lets a string_view be searched without making a string.
struct Registry {
  std::mutex mu;
  std::map<std::string, const TypeInfo*, std::less<>> by_name, by_table;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

Value Default::Make() const {
  switch (type) {
    case Type::kNone:
      return Value();
    case Type::kBool:
      return Value(b);
    case Type::kInt:
      return Value(i);
    case Type::kText:
      return Value(s);
    case Type::kNow:
      return Value(::tavro::Now());
    case Type::kNewUuid:
      return Value(Uuid::NewV4());
  }
  return Value();
}

// Clock and UUID defaults give nothing here because their value must be made anew for each record
// by Make, not fixed in the table.
std::optional<std::string> Default::SqlLiteral() const {
  switch (type) {
    case Type::kBool:
      return std::string(b ? "true" : "false");
    case Type::kInt:
      return std::to_string(i);
    case Type::kText:
      return sqlQuote(s);
    default:
      return std::nullopt;
  }
}

EdgeInfo EdgeInfo::Make(std::string name, std::string member, std::string target, sql::Rel rel,
                        uint32_t flags, std::string table, std::vector<std::string> columns) {
  EdgeInfo e;
  e.name = std::move(name);
  e.member = std::move(member);
  e.target = std::move(target);
  e.rel = rel;
  // The inverse flag counts only for M2M; M2O is inverse by nature. M2M with flags 3 is thus
  // inverse and required, while O2M with flags 2 is neither.
  e.inverse = rel == sql::Rel::kM2O || (rel == sql::Rel::kM2M && (flags & kEdgeInverse));
  e.required = flags & kEdgeRequired;
  e.table = std::move(table);
  e.columns = std::move(columns);
  return e;
}

int TypeInfo::Field(std::string_view column) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == column) return static_cast<int>(i);
  }
  return -1;
}

int TypeInfo::Edge(std::string_view edge_name) const {
  for (size_t i = 0; i < edges.size(); ++i) {
    if (edges[i].name == edge_name) return static_cast<int>(i);
  }
  return -1;
}

// Reads columns_, which Finish fills; before that only the hidden links would be accepted.
bool TypeInfo::ValidColumn(std::string_view column) const {
  return std::find(columns_.begin(), columns_.end(), column) != columns_.end() ||
         std::find(fks.begin(), fks.end(), column) != fks.end();
}

// An unknown column also gives kUuid, so use ValidColumn to learn whether a column exists.
Kind TypeInfo::ColumnKind(std::string_view column) const {
  int f = Field(column);
  return f >= 0 ? fields[f].kind : Kind::kUuid;
}

// Must come before Finish, which copies the values into the validator; a later change would not
// reach it.
void TypeInfo::SetEnum(std::string_view column, std::vector<std::string> values) {
  int f = Field(column);
  if (f >= 0) fields[f].enum_values = std::move(values);
}

void TypeInfo::Finish() {
  package.clear();
  // Lowers the case without adding separators: MessagePart becomes messagepart.
  for (char c : name) package += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  columns_.clear();
  for (auto& f : fields) {
    columns_.push_back(f.name);
    // A field gets at most one of these validators: the enum check wins over kNotEmpty, and that
    // over kPositive.
    if (f.kind == Kind::kEnum) {
      f.validator = EnumValidator(package, f.name, f.enum_values);
    } else if (f.flags & kNotEmpty) {
      f.validator = ValidateNotEmpty;
    } else if (f.flags & kPositive) {
      f.validator = ValidatePositive;
    }
  }
  for (auto& e : edges) {
    // Only a link column in our own table can be one of our fields. For a hidden link Field gives
    // -1, which marks the edge as having no field of its own.
    if (e.rel == sql::Rel::kM2O && e.table == table) e.field = Field(e.columns[0]);
  }
}

sql::Table TypeInfo::Describe() const {
  sql::Table t;
  t.name = table;
  // Link columns, whether declared fields or hidden, are gathered apart and sorted by name before
  // being appended. Fields id, owner_id (a link), name and a hidden gadget_id give id, name,
  // gadget_id, owner_id.
  std::vector<sql::Column> links;
  for (const auto& f : fields) {
    sql::Column c;
    c.name = f.name;
    c.type = colType(f.kind);
    if (f.kind == Kind::kText) c.size = 2147483647;
    // Either flag is enough to allow NULL in the column.
    c.nullable = f.Optional() || f.Nillable();
    c.unique = f.flags & kUnique;
    c.def = f.def.SqlLiteral();
    c.enum_values = f.enum_values;
    if (auto it = compression.find(f.name); it != compression.end()) c.compression = it->second;
    ((f.flags & kLink) ? links : t.columns).push_back(std::move(c));
  }
  for (const auto& fk : fks) {
    sql::Column c;
    c.name = fk;
    c.type = sql::ColType::kUuid;
    c.nullable = true;
    // A hidden link is NOT NULL when its edge is required.
    for (const auto& e : edges) {
      if (e.rel == sql::Rel::kM2O && e.columns[0] == fk && e.required) c.nullable = false;
    }
    links.push_back(std::move(c));
  }
  std::sort(links.begin(), links.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  t.columns.insert(t.columns.end(), links.begin(), links.end());
  t.primary_key = {"id"};
  t.indexes = indexes;
  t.foreign_keys = foreign_keys;
  t.storage = storage;
  return t;
}

void RegisterType(const TypeInfo* info) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  // Registering a name or table again replaces the earlier entry.
  r.by_name[info->name] = info;
  r.by_table[info->table] = info;
}

namespace {

const TypeInfo* lookup(std::map<std::string, const TypeInfo*, std::less<>> Registry::* map,
                       std::string_view key) {
  Registry& r = registry();
  // A miss registers the declared types and searches once more; a second miss is final. The lock
  // is released in between because RegisterType takes the same mutex, which is not recursive and
  // would deadlock.
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::lock_guard lk(r.mu);
      auto it = (r.*map).find(key);
      if (it != (r.*map).end()) return it->second;
    }
    // The declared types register on first use; make sure they have.
    schema::RegisterAll();
  }
  return nullptr;
}

}  // namespace

const TypeInfo* FindType(std::string_view name) { return lookup(&Registry::by_name, name); }
const TypeInfo* FindTable(std::string_view table) { return lookup(&Registry::by_table, table); }

Error CheckColumn(std::string_view table, std::string_view column) {
  const TypeInfo* t = FindTable(table);
  if (t == nullptr) return Errorf("unknown table {}", Quote(table));
  if (!t->ValidColumn(column)) {
    return Errorf("unknown column {} for table {}", Quote(column), Quote(table));
  }
  return Error();
}

Error ValidateNotEmpty(const Value& v) {
  // A value of another type fails just like an empty string.
  const std::string* s = std::get_if<std::string>(&v);
  if (s == nullptr || s->empty()) return Error::New("value is less than the required length");
  return Error();
}

Error ValidatePositive(const Value& v) {
  // Only an int64_t of 1 or more passes; 0 and values of other types fail.
  const int64_t* i = std::get_if<int64_t>(&v);
  if (i == nullptr || *i < 1) return Error::New("value out of range");
  return Error();
}

// The returned function owns its copies of the names and values, so it does not depend on the
// FieldInfo it was built from. Matching is exact, including case, and a value that is not a string
// is rejected and printed through FormatValue.
Validator EnumValidator(std::string package, std::string column, std::vector<std::string> values) {
  return [package = std::move(package), column = std::move(column),
          values = std::move(values)](const Value& v) -> Error {
    const std::string* s = std::get_if<std::string>(&v);
    if (s && std::find(values.begin(), values.end(), *s) != values.end()) return Error();
    return Errorf("{}: invalid enum value for {} field: {}", package, column,
                  Quote(s ? *s : FormatValue(v)));
  };
}

void AssignExtra(const Row& row, const TypeInfo& info, std::map<std::string, Value>& extra) {
  const auto& cols = row.Columns();
  for (size_t i = 0; i < cols.size(); ++i) {
    // Columns and values are parallel, so one index serves both. Declared columns and hidden links
    // are skipped.
    if (!info.ValidColumn(cols[i])) extra[cols[i]] = row.Values()[i];
  }
}

Result<Value> SelectedValue(const std::map<std::string, Value>& extra, std::string_view name) {
  // The map's comparator is not transparent, so the lookup needs a real string.
  auto it = extra.find(std::string(name));
  if (it == extra.end()) return Fail(Errorf("{} value was not selected", name));
  return it->second;
}

}  // namespace tavro::ent
