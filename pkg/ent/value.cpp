/*
 * Converts field values between four forms: record members, the Value variant, PostgreSQL bind
 * parameters and result cells. On the way out, ToValue wraps a member, and ToParam or ToArrayParam
 * turns the Value into text plus a type OID chosen by the field's Kind. On the way back, ReadCell
 * or ReadCellByType parses a cell into a Value, a Row keeps it under its column name, and
 * FromValue unpacks it into the member. SQL NULL is the monostate alternative throughout.
 * FromValue reports no errors and falls back to empty or zero values, so CheckJsonShape is the
 * place where a wrongly shaped JSON value yields an error.
 */
#include "pkg/ent/value.h"

#include <fmt/format.h>

#include <charconv>

namespace tavro::ent {
namespace {

// The switch has no default, so a compiler that checks enum switches can point out a Kind added
// without a type here. The trailing 0 is reached only by a value outside the enumerators.
pg::Oid kindOid(Kind k) {
  switch (k) {
    case Kind::kUuid:
      return pg::oid::kUuid;
    case Kind::kString:
    case Kind::kEnum:
      return pg::oid::kVarchar;
    case Kind::kText:
      return pg::oid::kText;
    case Kind::kInt:
    case Kind::kInt64:
      return pg::oid::kInt8;
    case Kind::kBool:
      return pg::oid::kBool;
    case Kind::kTime:
      return pg::oid::kTimestamptz;
    case Kind::kFloat:
      return pg::oid::kFloat8;
    case Kind::kJsonMap:
    case Kind::kStrings:
    case Kind::kStringLists:
      return pg::oid::kJsonb;
  }
  return 0;
}

// Goes through kindOid, so kinds that share a column type also share the array type: kString and
// kEnum both give the varchar array. The JSON kinds take the default branch.
pg::Oid arrayOid(Kind k) {
  switch (kindOid(k)) {
    case pg::oid::kUuid:
      return pg::oid::kUuidArray;
    case pg::oid::kVarchar:
      return pg::oid::kVarcharArray;
    case pg::oid::kText:
      return pg::oid::kTextArray;
    case pg::oid::kInt8:
      return pg::oid::kInt8Array;
    case pg::oid::kBool:
      return pg::oid::kBoolArray;
    case pg::oid::kTimestamptz:
      return pg::oid::kTimestamptzArray;
    case pg::oid::kFloat8:
      return pg::oid::kFloat8Array;
    default:
      return pg::oid::kJsonbArray;
  }
}

// The text form of a non-null value as PostgreSQL reads it.
std::string textOf(const Value& v) {
  // One overload per alternative of Value, as std::visit requires; an alternative added to the
  // variant needs one here too. The monostate overload exists for that reason, since the callers
  // deal with null first.
  struct V {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(bool b) const { return b ? "t" : "f"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    // The fmt form is the shortest text that reads back as the same double, so 0.1 gives "0.1";
    // std::to_string would cut it to six decimals.
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const IntValue& i) const { return std::to_string(i.value); }
    std::string operator()(const EnumValue& e) const { return e.value; }
    std::string operator()(const Uuid& u) const { return u.String(); }
    std::string operator()(const SysTime& t) const { return pg::FormatTimestamp(t); }
    std::string operator()(const Json& j) const {
      // Text from outside (header-derived values) may hold invalid UTF-8: it is stored with
      // U+FFFD in place of the bad bytes instead of failing the write.
      return j.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  };
  return std::visit(V{}, v);
}

}  // namespace

bool IsIntKind(Kind k) { return k == Kind::kInt || k == Kind::kInt64; }
bool IsJsonKind(Kind k) {
  return k == Kind::kJsonMap || k == Kind::kStrings || k == Kind::kStringLists;
}
bool IsTextKind(Kind k) { return k == Kind::kString || k == Kind::kText || k == Kind::kEnum; }

// Null, times and bools are handled ahead of textOf, which would give their bind form: true prints
// as "true" here but binds as "t".
std::string FormatValue(const Value& v) {
  if (IsNull(v)) return "<nil>";
  if (auto* t = std::get_if<SysTime>(&v)) return FormatRFC3339UTC(*t, 9);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return textOf(v);
}

// The OID comes from the kind and the text from the alternative the Value holds; nothing here
// checks that the two agree. Null keeps the kind's type, so the parameter stays typed.
pg::Param ToParam(Kind k, const Value& v) {
  if (IsNull(v)) return pg::Param::Null(kindOid(k));
  if (IsJsonKind(k) && std::holds_alternative<std::string>(v)) {
    // A text given for a JSON field is a JSON text.
    return pg::Param{std::get<std::string>(v), pg::oid::kJsonb};
  }
  return pg::Param{textOf(v), kindOid(k)};
}

// Element i of the array stands for vs[i]. A null adds an empty optional instead of being skipped,
// which keeps the length equal to vs.size() and lets several columns' arrays line up row by row.
// Dereferencing the text is fine in the other branch because ToParam was given a non-null value.
pg::Param ToArrayParam(Kind k, const std::vector<Value>& vs) {
  std::vector<std::optional<std::string>> elems;
  elems.reserve(vs.size());
  for (const Value& v : vs) {
    if (IsNull(v)) {
      elems.emplace_back();
    } else {
      elems.emplace_back(*ToParam(k, v).text);
    }
  }
  return pg::Param::Array(elems, arrayOid(k));
}

// NULL is tested before any parsing, so it stays distinct from an empty text. Integers come back
// as int64_t and enumeration values as std::string, not as IntValue or EnumValue. JSON is parsed
// but its shape isn't checked here.
Result<Value> ReadCell(Kind k, const pg::Rows& rows, int row, int col) {
  if (rows.IsNull(row, col)) return Value();
  auto wrap = [](auto r) -> Result<Value> {
    if (!r) return Fail(r.error());
    return Value(std::move(*r));
  };
  switch (k) {
    case Kind::kUuid:
      return wrap(rows.Id(row, col));
    case Kind::kString:
    case Kind::kText:
    case Kind::kEnum:
      return Value(std::string(rows.Text(row, col)));
    case Kind::kInt:
    case Kind::kInt64:
      return wrap(rows.Int(row, col));
    case Kind::kBool:
      return wrap(rows.Bool(row, col));
    case Kind::kTime:
      return wrap(rows.Time(row, col));
    case Kind::kFloat:
      return wrap(rows.Float(row, col));
    case Kind::kJsonMap:
    case Kind::kStrings:
    case Kind::kStringLists:
      return wrap(rows.Json(row, col));
  }
  return Value();
}

Result<Value> ReadCellByType(const pg::Rows& rows, int row, int col) {
  switch (rows.ColumnType(col)) {
    case pg::oid::kBool:
      return ReadCell(Kind::kBool, rows, row, col);
    case pg::oid::kInt8:
    case pg::oid::kInt4:
    case 21:  // int2
      return ReadCell(Kind::kInt, rows, row, col);
    // A numeric becomes an integer only if the whole text parses as int64: "42" gives 42, while
    // "42.50" stops at the point and is read as a double. A number too large for int64 fails the
    // parse and takes the same path.
    case pg::oid::kNumeric: {
      if (rows.IsNull(row, col)) return Value();
      std::string_view t = rows.Text(row, col);
      int64_t i = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
      if (ec == std::errc() && p == t.data() + t.size()) return Value(i);
      return ReadCell(Kind::kFloat, rows, row, col);
    }
    case pg::oid::kFloat8:
    case 700:  // float4
      return ReadCell(Kind::kFloat, rows, row, col);
    case pg::oid::kUuid:
      return ReadCell(Kind::kUuid, rows, row, col);
    case pg::oid::kTimestamptz:
      return ReadCell(Kind::kTime, rows, row, col);
    case pg::oid::kJsonb:
      return ReadCell(Kind::kJsonMap, rows, row, col);
    default:
      return ReadCell(Kind::kText, rows, row, col);
  }
}

// The pointer refers to this row's own storage, so a later Set that adds a column may invalidate
// it. A default-made row has no column list and finds nothing.
const Value* Row::Get(std::string_view column) const {
  if (!columns_) return nullptr;
  for (size_t i = 0; i < columns_->size(); ++i) {
    if ((*columns_)[i] == column) return &values_[i];
  }
  return nullptr;
}

// The static empty list gives a row without columns something to return by reference.
const std::vector<std::string>& Row::Columns() const {
  static const std::vector<std::string> kEmpty;
  return columns_ ? *columns_ : kEmpty;
}

// The column list may be shared with other rows, so it is copied, and the changed copy replaces
// the pointer in this row alone. Both paths keep columns_ and values_ the same length, with index
// i naming the same column in each.
void Row::Set(std::string column, Value v) {
  auto cols = columns_ ? std::make_shared<std::vector<std::string>>(*columns_)
                       : std::make_shared<std::vector<std::string>>();
  for (size_t i = 0; i < cols->size(); ++i) {
    if ((*cols)[i] == column) {
      values_[i] = std::move(v);
      columns_ = std::move(cols);
      return;
    }
  }
  cols->push_back(std::move(column));
  values_.push_back(std::move(v));
  columns_ = std::move(cols);
}

Value ToValue(bool v) { return Value(v); }
Value ToValue(int64_t v) { return Value(v); }
// Without this overload an int argument would be ambiguous between bool, int64_t and double.
Value ToValue(int v) { return Value(static_cast<int64_t>(v)); }
Value ToValue(double v) { return Value(v); }
Value ToValue(const std::string& v) { return Value(v); }
// Without this overload a string literal would convert to bool, a pointer conversion that ranks
// ahead of building a std::string. The pointer must not be null.
Value ToValue(const char* v) { return Value(std::string(v)); }
Value ToValue(const Uuid& v) { return Value(v); }
Value ToValue(const SysTime& v) { return Value(v); }
// A JSON null becomes the null Value, so it is bound as SQL NULL and not as the jsonb text null.
Value ToValue(const Json& v) { return v.is_null() ? Value() : Value(v); }
Value ToValue(const std::vector<std::string>& v) { return Value(Json(v)); }
Value ToValue(const std::map<std::string, std::vector<std::string>>& v) { return Value(Json(v)); }

// The cast to the plain container selects the overload above; without it the call would pick this
// function again and never end. An absent list gives null, a present empty one gives [].
Value ToValue(const TextList& v) {
  return v.Present() ? ToValue(static_cast<const std::vector<std::string>&>(v)) : Value();
}
Value ToValue(const TextListMap& v) {
  return v.Present()
             ? ToValue(static_cast<const std::map<std::string, std::vector<std::string>>&>(v))
             : Value();
}

std::string JsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

namespace {

// Stops at the first mismatch, and an empty array passes. `where` is appended to the message: for
// ["a", 7] under key x it ends in "(element 1 of key x)".
Error checkTexts(const Json& j, std::string_view where) {
  if (!j.is_array()) {
    return Errorf("json: cannot decode {} into a list of texts{}", JsonTypeName(j), where);
  }
  for (size_t i = 0; i < j.size(); ++i) {
    if (!j[i].is_string()) {
      return Errorf("json: cannot decode {} into a text (element {}{})", JsonTypeName(j[i]), i,
                    where);
    }
  }
  return Error();
}

}  // namespace

// A default-made Error means the shape fits. JSON null isn't an object or an array, so it fails
// for the three JSON kinds; other kinds pass unchecked.
Error CheckJsonShape(Kind k, const Json& j) {
  switch (k) {
    case Kind::kJsonMap:
      if (!j.is_object()) return Errorf("json: cannot decode {} into an object", JsonTypeName(j));
      return Error();
    case Kind::kStrings:
      return checkTexts(j, "");
    case Kind::kStringLists:
      if (!j.is_object()) {
        return Errorf("json: cannot decode {} into an object of text lists", JsonTypeName(j));
      }
      for (const auto& [key, list] : j.items()) {
        if (Error e = checkTexts(list, fmt::format(" of key {}", key))) return e;
      }
      return Error();
    default:
      return Error();
  }
}

void FromValue(const Value& v, bool& out) {
  const bool* b = std::get_if<bool>(&v);
  out = b ? *b : false;
}
// Accepts the pending int64_t form and the IntValue form alike. A double loses its fraction toward
// zero: 2.9 gives 2 and -2.9 gives -2.
void FromValue(const Value& v, int64_t& out) {
  if (auto* i = std::get_if<int64_t>(&v)) {
    out = *i;
  } else if (auto* p = std::get_if<IntValue>(&v)) {
    out = p->value;
  } else if (auto* d = std::get_if<double>(&v)) {
    out = static_cast<int64_t>(*d);
  } else {
    out = 0;
  }
}
void FromValue(const Value& v, double& out) {
  if (auto* d = std::get_if<double>(&v)) {
    out = *d;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    out = static_cast<double>(*i);
  } else {
    out = 0;
  }
}
void FromValue(const Value& v, std::string& out) {
  if (const auto* e = std::get_if<EnumValue>(&v)) {
    out = e->value;
    return;
  }
  const std::string* s = std::get_if<std::string>(&v);
  out = s ? *s : std::string();
}
void FromValue(const Value& v, Uuid& out) {
  const Uuid* u = std::get_if<Uuid>(&v);
  out = u ? *u : Uuid();
}
void FromValue(const Value& v, SysTime& out) {
  const SysTime* t = std::get_if<SysTime>(&v);
  out = t ? *t : SysTime();
}
void FromValue(const Value& v, Json& out) {
  const Json* j = std::get_if<Json>(&v);
  out = j ? *j : Json();
}
// Elements that aren't texts are dropped, so ["a", 7, "b"] gives a and b, and later positions
// shift. The old content goes first, even when the value is null.
void FromValue(const Value& v, std::vector<std::string>& out) {
  out.clear();
  const Json* j = std::get_if<Json>(&v);
  if (!j || !j->is_array()) return;
  for (const auto& e : *j) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
}
void FromValue(const Value& v, std::map<std::string, std::vector<std::string>>& out) {
  out.clear();
  const Json* j = std::get_if<Json>(&v);
  if (!j || !j->is_object()) return;
  for (const auto& [k, list] : j->items()) {
    // The entry is created before the list is examined, so a key survives with an empty list when
    // its value isn't an array: {"a": ["x", 1], "b": 3} gives a with x, and b with nothing.
    auto& dst = out[k];
    if (!list.is_array()) continue;
    for (const auto& e : list) {
      if (e.is_string()) dst.push_back(e.get<std::string>());
    }
  }
}

// Presence follows from the Value being non-null, not from what was unpacked, so [] stays distinct
// from NULL. It has to be set each time because clearing the base container leaves the flag as it
// was.
void FromValue(const Value& v, TextList& out) {
  FromValue(v, static_cast<std::vector<std::string>&>(out));
  out.SetPresent(!IsNull(v));
}
void FromValue(const Value& v, TextListMap& out) {
  FromValue(v, static_cast<std::map<std::string, std::vector<std::string>>&>(out));
  out.SetPresent(!IsNull(v));
}

}  // namespace tavro::ent
