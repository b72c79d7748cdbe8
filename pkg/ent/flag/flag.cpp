#include "pkg/ent/flag/flag.h"

#include <algorithm>
#include <array>

#include "pkg/ent/query.h"
#include "pkg/ent/schema/schema.h"

namespace tavro::ent {

const TypeInfo& Flag::Info() { return schema::Flag(); }

namespace flag {

const std::vector<std::string>& MessagesPrimaryKey() {
  static const std::vector<std::string> k = {"message_id", "flag_id"};
  return k;
}

const std::vector<std::string>& Columns() { return Flag::Info().Columns(); }

bool ValidColumn(std::string_view column) { return Flag::Info().ValidColumn(column); }

bool IsSystemName(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kSystem = {
      "\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft", "\\Recent"};
  return std::find(kSystem.begin(), kSystem.end(), name) != kSystem.end();
}

Predicate ID(const Uuid& id) { return IDEQ(id); }
Predicate IDIn(std::vector<Uuid> ids) { return typed::ColumnIn("id", std::move(ids)); }
Predicate NameEQ(std::string name) {
  return typed::ColumnEQ("name", Kind::kString, Value(std::move(name)));
}
Predicate NameIn(std::vector<std::string> names) {
  return [arr = pg::Param::TextArray(names)](sql::Selector& s) {
    s.Where(sql::In(s.C("name"), arr));
  };
}
Predicate SystemEQ(bool v) { return typed::ColumnEQ("system", Kind::kBool, Value(v)); }
Predicate HasMessagesWith(std::vector<Predicate> preds) {
  return HasEdgeWith(Flag::Info(), "messages", std::move(preds));
}
Predicate HasMessages() { return HasEdge(Flag::Info(), "messages"); }
Predicate And(std::vector<Predicate> ps) { return typed::And(std::move(ps)); }
Predicate Or(std::vector<Predicate> ps) { return typed::Or(std::move(ps)); }
Predicate Not(Predicate p) { return typed::Not(std::move(p)); }

}  // namespace flag
}  // namespace tavro::ent
