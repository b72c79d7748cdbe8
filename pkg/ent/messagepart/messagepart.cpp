#include "pkg/ent/messagepart/messagepart.h"

#include "pkg/ent/query.h"
#include "pkg/ent/schema/schema.h"

namespace tavro::ent {

const TypeInfo& MessagePart::Info() { return schema::MessagePart(); }

namespace messagepart {

const std::vector<std::string>& Columns() { return MessagePart::Info().Columns(); }
const std::vector<std::string>& ForeignKeys() { return MessagePart::Info().ForeignKeys(); }
bool ValidColumn(std::string_view column) { return MessagePart::Info().ValidColumn(column); }

Predicate ID(const Uuid& id) { return IDEQ(id); }
Predicate PartIDEQ(std::string part_id) {
  return typed::ColumnEQ("part_id", Kind::kString, Value(std::move(part_id)));
}
Predicate ContentTypeEQ(std::string type) {
  return typed::ColumnEQ("content_type", Kind::kString, Value(std::move(type)));
}
Predicate MessageIDEQ(const Uuid& id) {
  return typed::ColumnEQ(std::string(kMessageColumn), Kind::kUuid, Value(id));
}
Predicate HeadersIsNil() { return typed::ColumnIsNull("headers"); }
Predicate HasMessageWith(std::vector<Predicate> preds) {
  return HasEdgeWith(MessagePart::Info(), "message", std::move(preds));
}
Predicate HasMessage() { return HasEdge(MessagePart::Info(), "message"); }
Predicate And(std::vector<Predicate> ps) { return typed::And(std::move(ps)); }
Predicate Or(std::vector<Predicate> ps) { return typed::Or(std::move(ps)); }
Predicate Not(Predicate p) { return typed::Not(std::move(p)); }

}  // namespace messagepart
}  // namespace tavro::ent
