// The Flag record type: one row per flag or keyword name ("\Seen", "$Forwarded" ...),
// shared by all tenants and linked to messages through the join table message_flags.
//
// Package flag holds the names of the table and its columns, the column test and the
// predicates of flag queries; the record struct Flag lives in tavro::ent beside the other
// record types, which its edge slots name. The change set and builders are in
// pkg/ent/flag/client.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ent/flag/typed.h"
#include "pkg/ent/query.h"

namespace tavro::ent {

struct Message;
class FlagUpdateOne;
template <class R>
struct Builders;

struct Flag : std::enable_shared_from_this<Flag> {
#define ENT_DEF_FILE "pkg/ent/schema/flag.def"
#include "pkg/ent/gen/record.inc"

  // The messages carrying this flag, when the query loaded them; NotLoadedError otherwise.
  Result<std::vector<std::shared_ptr<Message>>> MessagesOrErr() const {
    return Edges.Messages.OrErr("messages");
  }
  // "Flag(id=..., name=\Seen, system=true, created_at=Tue Mar  5 09:07:03 2024)".
  std::string String() const { return typed::RecordText(Info(), ToRow()); }
  // Moves a record read inside a transaction back to the driver the transaction wraps;
  // throws "ent: Flag is not a transactional entity" for any other record.
  std::shared_ptr<Flag> Unwrap() {
    config.driver = ent::UnwrapDriver(config, "Flag");
    return shared_from_this();
  }
  // A one-row update of this record's row, on the record's configuration.
  FlagUpdateOne Update();
  // The messages that carry this flag.
  template <class MessageT = Message, class Q = typename Builders<MessageT>::Query>
  Q QueryMessages() {
    return QueryEdgeOf<Q>(shared_from_this(), "messages");
  }
};

namespace flag {

inline constexpr std::string_view kLabel = "flag";
inline constexpr std::string_view kTable = "flags";
inline constexpr std::string_view kFieldID = "id";
inline constexpr std::string_view kFieldName = "name";
inline constexpr std::string_view kFieldSystem = "system";
inline constexpr std::string_view kFieldCreatedAt = "created_at";
inline constexpr std::string_view kEdgeMessages = "messages";
inline constexpr std::string_view kMessagesTable = "message_flags";
inline constexpr std::string_view kMessagesInverseTable = "messages";
// The key columns of message_flags: message_id, then flag_id.
const std::vector<std::string>& MessagesPrimaryKey();

const std::vector<std::string>& Columns();
// True for one of Columns() (flags have no hidden link column).
bool ValidColumn(std::string_view column);

// The six system flags; a flag created for one of these names is marked system.
bool IsSystemName(std::string_view name);

Predicate ID(const Uuid& id);
Predicate IDIn(std::vector<Uuid> ids);
Predicate NameEQ(std::string name);
Predicate NameIn(std::vector<std::string> names);
Predicate SystemEQ(bool v);
// Flags linked to at least one message meeting all `preds` (any message when empty).
Predicate HasMessagesWith(std::vector<Predicate> preds);
Predicate HasMessages();
Predicate And(std::vector<Predicate> ps);
Predicate Or(std::vector<Predicate> ps);
Predicate Not(Predicate p);

}  // namespace flag
}  // namespace tavro::ent
