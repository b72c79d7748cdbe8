#include "pkg/ent/metadata/metadata.h"

#include "base/quote.h"
#include "pkg/ent/query.h"
#include "pkg/ent/schema/schema.h"

namespace tavro::ent {

const TypeInfo& Metadata::Info() { return schema::Metadata(); }

namespace metadata {

Error ScopeValidator(std::string_view scope) {
  if (scope == kScopePrivate || scope == kScopeShared) return Error();
  return Errorf("metadata: invalid enum value for scope field: {}", Quote(scope));
}

const std::vector<std::string>& Columns() { return Metadata::Info().Columns(); }
bool ValidColumn(std::string_view column) { return Metadata::Info().ValidColumn(column); }

Predicate ID(const Uuid& id) { return IDEQ(id); }
Predicate EntryEQ(std::string entry) {
  return typed::ColumnEQ("entry", Kind::kString, Value(std::move(entry)));
}
Predicate EntryHasPrefix(std::string prefix) {
  return [prefix = std::move(prefix)](sql::Selector& s) {
    s.Where(sql::HasPrefix(s.C("entry"), prefix));
  };
}
Predicate ScopeEQ(std::string scope) {
  return typed::ColumnEQ("scope", Kind::kEnum, Value(std::move(scope)));
}
Predicate ValueIsNil() { return typed::ColumnIsNull("value"); }
Predicate TenantIDEQ(const Uuid& id) { return typed::ColumnEQ("tenant_id", Kind::kUuid, Value(id)); }
Predicate MailboxIDEQ(const Uuid& id) { return typed::ColumnEQ("mailbox_id", Kind::kUuid, Value(id)); }
Predicate MailboxIDIsNil() { return typed::ColumnIsNull("mailbox_id"); }
Predicate UserIDEQ(const Uuid& id) { return typed::ColumnEQ("user_id", Kind::kUuid, Value(id)); }
Predicate UserIDIsNil() { return typed::ColumnIsNull("user_id"); }
Predicate HasMailboxWith(std::vector<Predicate> preds) {
  return HasEdgeWith(Metadata::Info(), "mailbox", std::move(preds));
}
Predicate HasUserWith(std::vector<Predicate> preds) {
  return HasEdgeWith(Metadata::Info(), "user", std::move(preds));
}
Predicate HasTenantWith(std::vector<Predicate> preds) {
  return HasEdgeWith(Metadata::Info(), "tenant", std::move(preds));
}
Predicate And(std::vector<Predicate> ps) { return typed::And(std::move(ps)); }
Predicate Or(std::vector<Predicate> ps) { return typed::Or(std::move(ps)); }
Predicate Not(Predicate p) { return typed::Not(std::move(p)); }

}  // namespace metadata
}  // namespace tavro::ent
