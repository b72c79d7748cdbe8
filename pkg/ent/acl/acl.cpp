#include "pkg/ent/acl/acl.h"

#include "pkg/ent/query.h"
#include "pkg/ent/schema/schema.h"

namespace tavro::ent {

const TypeInfo& ACL::Info() { return schema::ACL(); }

namespace acl {

const std::vector<std::string>& Columns() { return ACL::Info().Columns(); }
const std::vector<std::string>& ForeignKeys() { return ACL::Info().ForeignKeys(); }
bool ValidColumn(std::string_view column) { return ACL::Info().ValidColumn(column); }

Predicate ID(const Uuid& id) { return IDEQ(id); }
Predicate RightsEQ(std::string rights) {
  return typed::ColumnEQ("rights", Kind::kString, Value(std::move(rights)));
}
Predicate UserIDEQ(const Uuid& id) {
  return typed::ColumnEQ(std::string(kUserColumn), Kind::kUuid, Value(id));
}
Predicate MailboxIDEQ(const Uuid& id) {
  return typed::ColumnEQ(std::string(kMailboxColumn), Kind::kUuid, Value(id));
}
Predicate HasUserWith(std::vector<Predicate> preds) {
  return HasEdgeWith(ACL::Info(), "user", std::move(preds));
}
Predicate HasMailboxWith(std::vector<Predicate> preds) {
  return HasEdgeWith(ACL::Info(), "mailbox", std::move(preds));
}
Predicate HasUser() { return HasEdge(ACL::Info(), "user"); }
Predicate HasMailbox() { return HasEdge(ACL::Info(), "mailbox"); }
Predicate And(std::vector<Predicate> ps) { return typed::And(std::move(ps)); }
Predicate Or(std::vector<Predicate> ps) { return typed::Or(std::move(ps)); }
Predicate Not(Predicate p) { return typed::Not(std::move(p)); }

}  // namespace acl
}  // namespace tavro::ent
