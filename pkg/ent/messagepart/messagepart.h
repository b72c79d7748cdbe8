// The MessagePart record type: one MIME part descriptor of a stored message (table
// message_parts). Every part belongs to one message, linked through the hidden column
// message_parts. Nothing outside the data-access layer writes or reads these rows; the
// message query loads them over its parts edge.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ent/flag/typed.h"
#include "pkg/ent/query.h"

namespace tavro::ent {

struct Message;
class MessagePartUpdateOne;
template <class R>
struct Builders;

struct MessagePart : std::enable_shared_from_this<MessagePart> {
#define ENT_DEF_FILE "pkg/ent/schema/message_part.def"
#include "pkg/ent/gen/record.inc"

  Result<std::shared_ptr<ent::Message>> MessageOrErr() const {
    return typed::OneOrErr(Edges.Message, "message", "message");
  }
  // "MessagePart(id=..., part_id=1, content_type=text, ..., created_at=...)".
  std::string String() const { return typed::RecordText(Info(), ToRow()); }
  // Moves a record read inside a transaction back to the driver the transaction wraps;
  // throws "ent: MessagePart is not a transactional entity" for any other record.
  std::shared_ptr<MessagePart> Unwrap() {
    config.driver = ent::UnwrapDriver(config, "MessagePart");
    return shared_from_this();
  }
  // A one-row update of this record's row, on the record's configuration.
  MessagePartUpdateOne Update();
  // The message this part belongs to.
  template <class T = ent::Message, class Q = typename Builders<T>::Query>
  Q QueryMessage() {
    return QueryEdgeOf<Q>(shared_from_this(), "message");
  }
};

namespace messagepart {

// The header map of a part: header name to the list of its values.
using Headers = std::map<std::string, std::vector<std::string>>;

inline constexpr std::string_view kLabel = "message_part";
inline constexpr std::string_view kTable = "message_parts";
inline constexpr std::string_view kEdgeMessage = "message";
inline constexpr std::string_view kMessageColumn = "message_parts";

const std::vector<std::string>& Columns();
const std::vector<std::string>& ForeignKeys();
bool ValidColumn(std::string_view column);

Predicate ID(const Uuid& id);
Predicate PartIDEQ(std::string part_id);
Predicate ContentTypeEQ(std::string type);
Predicate MessageIDEQ(const Uuid& id);
Predicate HeadersIsNil();
Predicate HasMessageWith(std::vector<Predicate> preds);
Predicate HasMessage();
Predicate And(std::vector<Predicate> ps);
Predicate Or(std::vector<Predicate> ps);
Predicate Not(Predicate p);

}  // namespace messagepart
}  // namespace tavro::ent
