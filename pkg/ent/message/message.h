// The Message record type: one stored message in a mailbox (table messages).
//
//   Message            the record (members from schema/message.def), its edges MessageEdges
//   MessageMutation    the change set, with named operations per field and edge
//   MessageCreate / MessageCreateBulk / MessageUpdate / MessageUpdateOne / MessageDelete /
//   MessageDeleteOne   the write builders
//   MessageQuery       the query builder, with eager loads (With...) and traversals (Query...)
//   MessageSelect / MessageGroupBy   selections of columns and aggregates
//   MessageClient      Client::Message() / Tx::Message()
//   namespace message  predicates and orderings
//
// The flags and parts edges lead to record types of other packages: their operations are
// templates over FlagQuery and MessagePartQuery and compile where those headers are
// included. Texts of the list and header fields are stored as valid UTF-8 (bad bytes
// become U+FFFD), so headers of any message can be written.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "pkg/ent/mailbox/mailbox.h"

namespace tavro::ent {

struct Flag;
struct MessagePart;
class FlagQuery;
class MessagePartQuery;
class MessageUpdateOne;

struct Message {
#define ENT_DEF_FILE "pkg/ent/schema/message.def"
#include "pkg/ent/gen/record.inc"

  Result<std::shared_ptr<ent::Mailbox>> MailboxOrErr() const {
    return kit::OneOrErr(Edges.Mailbox, "mailbox", "mailbox");
  }
  Result<std::vector<std::shared_ptr<ent::Flag>>> FlagsOrErr() const {
    return Edges.Flags.OrErr("flags");
  }
  Result<std::vector<std::shared_ptr<ent::MessagePart>>> PartsOrErr() const {
    return Edges.Parts.OrErr("parts");
  }

  // Queries of the neighbours over each edge; the record's ID is read when they run.
  MailboxQuery QueryMailbox() const;
  template <class Q = FlagQuery>
  Q QueryFlags() const {
    return QueryEdgeOf<Q>(kit::Handle(*this), "flags");
  }
  template <class Q = MessagePartQuery>
  Q QueryParts() const {
    return QueryEdgeOf<Q>(kit::Handle(*this), "parts");
  }

  // A one-row update of this record's row; old values come from this record.
  MessageUpdateOne Update() const;
  // "Message(id=..., uid=..., ...)".
  std::string String() const { return kit::RecordString(Info(), ToRow()); }
  // After the transaction that produced the record has ended: the record on the driver
  // underneath (raises "ent: Message is not a transactional entity" outside one).
  Message& Unwrap() {
    config.driver = ent::UnwrapDriver(config, "Message");
    return *this;
  }
};
using MessageEdges = Message::EdgesType;

template <class Derived>
class MessageFieldOps {
 public:
#define ENT_TYPED_DEF "pkg/ent/schema/message.def"
#define ENT_TYPED_RECORD ::tavro::ent::Message
#include "pkg/ent/mailbox/typed_mutation.inc"
#undef ENT_TYPED_RECORD
#undef ENT_TYPED_DEF
};

class MessageMutation : public Mutation, public MessageFieldOps<MessageMutation> {
 public:
  using Mutation::ID;
  using Mutation::Mutation;
  using Mutation::SetID;

  ENT_MUT_UNIQUE_EDGE(Mailbox, "mailbox")
  ENT_MUT_MANY_EDGE(Flags, Flag, "flags")
  ENT_MUT_MANY_EDGE(Parts, Part, "parts")
};

template <class Self, bool kUpdate>
class MessageSetters {
 public:
#define ENT_TYPED_DEF "pkg/ent/schema/message.def"
#define ENT_TYPED_RECORD ::tavro::ent::Message
#include "pkg/ent/mailbox/typed_setters.inc"
#undef ENT_TYPED_RECORD
#undef ENT_TYPED_DEF
  ENT_SET_UNIQUE_EDGE(Mailbox, "mailbox", ::tavro::ent::Mailbox)
  ENT_SET_MANY_EDGE(Flags, Flag, "flags", ::tavro::ent::Flag)
  ENT_SET_MANY_EDGE(Parts, Part, "parts", ::tavro::ent::MessagePart)
};

class MessageCreate : public CreateT<Message, MessageCreate>,
                      public MessageSetters<MessageCreate, false> {
 public:
  using CreateT<Message, MessageCreate>::CreateT;
};
using MessageCreateBulk = CreateBulk<MessageCreate>;

class MessageUpdate : public UpdateT<Message, MessageUpdate>,
                      public MessageSetters<MessageUpdate, true> {
 public:
  using UpdateT<Message, MessageUpdate>::UpdateT;
};

class MessageUpdateOne : public UpdateOneT<Message, MessageUpdateOne>,
                         public MessageSetters<MessageUpdateOne, true> {
 public:
  using UpdateOneT<Message, MessageUpdateOne>::UpdateOneT;
};

class MessageDelete : public DeleteT<Message, MessageDelete> {
 public:
  using DeleteT<Message, MessageDelete>::DeleteT;
};
using MessageDeleteOne = DeleteOne<MessageDelete>;

class MessageQuery : public QueryT<Message, MessageQuery> {
 public:
  using QueryT<Message, MessageQuery>::QueryT;

  // Eager loads: one statement per edge, whatever the number of messages.
  MessageQuery& WithMailbox(std::function<void(MailboxQuery&)> opts = nullptr);
  template <class Q = FlagQuery>
  MessageQuery& WithFlags(std::function<void(std::type_identity_t<Q>&)> opts = nullptr) {
    return WithEdge<Q>("flags", &MessageEdges::Flags, std::move(opts));
  }
  template <class Q = MessagePartQuery>
  MessageQuery& WithParts(std::function<void(std::type_identity_t<Q>&)> opts = nullptr) {
    return WithEdge<Q>("parts", &MessageEdges::Parts, std::move(opts));
  }

  // Traversals: the neighbours of every message this query selects, in one statement.
  MailboxQuery QueryMailbox() const;
  template <class Q = FlagQuery>
  Q QueryFlags() const {
    return QueryEdgeFrom<Q>(*this, "flags");
  }
  template <class Q = MessagePartQuery>
  Q QueryParts() const {
    return QueryEdgeFrom<Q>(*this, "parts");
  }
};
using MessageSelect = Selection<Message, MessageQuery>;
using MessageGroupBy = Selection<Message, MessageQuery>;

template <>
struct Builders<Message> {
  using Mutation = MessageMutation;
  using Query = MessageQuery;
  using Create = MessageCreate;
  using Update = MessageUpdate;
  using UpdateOne = MessageUpdateOne;
  using Delete = MessageDelete;
};

class MessageClient : public SubClient<Message> {
 public:
  using SubClient<Message>::SubClient;
  MailboxQuery QueryMailbox(const std::shared_ptr<Message>& m) const;
  template <class Q = FlagQuery>
  Q QueryFlags(const std::shared_ptr<Message>& m) const {
    return QueryEdgeOf<Q>(m, "flags");
  }
  template <class Q = MessagePartQuery>
  Q QueryParts(const std::shared_ptr<Message>& m) const {
    return QueryEdgeOf<Q>(m, "parts");
  }
};

inline MessageUpdateOne Message::Update() const {
  return MessageClient(config).UpdateOne(kit::Detached(*this));
}

namespace message {

inline constexpr std::string_view kLabel = "message";
inline constexpr std::string_view kTable = "messages";
inline constexpr std::string_view kDefaultSearchLanguage = "simple";

// True for a column of the table or its hidden link column mailbox_messages.
bool ValidColumn(std::string_view column);

#define ENT_TYPED_DEF "pkg/ent/schema/message.def"
#define ENT_TYPED_INFO ::tavro::ent::Message::Info()
#include "pkg/ent/mailbox/typed_predicates.inc"
#undef ENT_TYPED_INFO
#undef ENT_TYPED_DEF

inline Predicate ID(const Uuid& id) { return IDEQ(id); }

}  // namespace message
}  // namespace tavro::ent
