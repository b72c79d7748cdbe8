// The change set, builders and sub-client of message parts.
//
// size and lines take increments (AddSize, AddLines: the stored value plus the pending
// sum); the optional fields take clears (NULL). headers is a JSON column: a part created
// without headers stores NULL, one with an empty map stores {}.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "pkg/ent/client.h"
#include "pkg/ent/messagepart/messagepart.h"

namespace tavro::ent {

class MessagePartMutation : public Mutation {
 public:
  MessagePartMutation(Config config, Op op, const TypeInfo& info)
      : Mutation(std::move(config), op, info) {}

  TAVRO_ENT_TYPED_FIELD(PartID, part_id, std::string, std::string)
  TAVRO_ENT_TYPED_FIELD(ContentType, content_type, std::string, std::string)
  TAVRO_ENT_TYPED_FIELD(ContentSubtype, content_subtype, std::string, std::string)
  TAVRO_ENT_TYPED_CLEAR(ContentSubtype, content_subtype)
  TAVRO_ENT_TYPED_FIELD(Charset, charset, std::string, std::string)
  TAVRO_ENT_TYPED_CLEAR(Charset, charset)
  TAVRO_ENT_TYPED_FIELD(Encoding, encoding, std::string, std::string)
  TAVRO_ENT_TYPED_CLEAR(Encoding, encoding)
  TAVRO_ENT_TYPED_FIELD(Size, size, int64_t, int64_t)
  TAVRO_ENT_TYPED_ADD(Size, size)
  TAVRO_ENT_TYPED_FIELD(Lines, lines, int64_t, int64_t)
  TAVRO_ENT_TYPED_ADD(Lines, lines)
  TAVRO_ENT_TYPED_CLEAR(Lines, lines)
  TAVRO_ENT_TYPED_FIELD(Filename, filename, std::string, std::string)
  TAVRO_ENT_TYPED_CLEAR(Filename, filename)
  TAVRO_ENT_TYPED_FIELD(ContentID, content_id, std::string, std::string)
  TAVRO_ENT_TYPED_CLEAR(ContentID, content_id)
  TAVRO_ENT_TYPED_FIELD(ContentDisposition, content_disposition, std::string, std::string)
  TAVRO_ENT_TYPED_CLEAR(ContentDisposition, content_disposition)
  TAVRO_ENT_TYPED_FIELD(Headers, headers, messagepart::Headers, messagepart::Headers)
  TAVRO_ENT_TYPED_CLEAR(Headers, headers)
  TAVRO_ENT_TYPED_FIELD(StorageLocation, storage_location, std::string, std::string)
  TAVRO_ENT_TYPED_CLEAR(StorageLocation, storage_location)
  TAVRO_ENT_TYPED_FIELD(CreatedAt, created_at, SysTime, SysTime)

  void SetMessageID(const Uuid& id) { SetEdge(message(), id); }
  std::optional<Uuid> MessageID() const { return typed::EdgeID(*this, message()); }
  std::vector<Uuid> MessageIDs() const { return EdgeIDs(message()); }
  void ClearMessage() { ClearEdge(message()); }
  bool MessageCleared() const { return EdgeCleared(message()); }
  void ResetMessage() { ResetEdge(message()); }

  TAVRO_ENT_EDGES_BY_NAME

  ent::Client Client() const { return ClientOf(*this); }
  Result<std::unique_ptr<ent::Tx>> Tx() const { return TxOf(*this); }

 private:
  static int f(std::string_view column) { return typed::FieldIndex(MessagePart::Info(), column); }
  static int message() { return typed::EdgeIndex(MessagePart::Info(), "message"); }
};

template <class Self>
class MessagePartSetters {
 public:
  MessagePartMutation& Mutation() { return static_cast<MessagePartMutation&>(self().mutation()); }
  TAVRO_ENT_SETTER(Self, PartID, std::string)
  TAVRO_ENT_SETTER(Self, ContentType, std::string)
  TAVRO_ENT_SETTER(Self, ContentSubtype, std::string)
  TAVRO_ENT_NILLABLE_SETTER(Self, ContentSubtype, std::string)
  TAVRO_ENT_SETTER(Self, Charset, std::string)
  TAVRO_ENT_NILLABLE_SETTER(Self, Charset, std::string)
  TAVRO_ENT_SETTER(Self, Encoding, std::string)
  TAVRO_ENT_NILLABLE_SETTER(Self, Encoding, std::string)
  TAVRO_ENT_SETTER(Self, Size, int64_t)
  TAVRO_ENT_NILLABLE_SETTER(Self, Size, int64_t)
  TAVRO_ENT_SETTER(Self, Lines, int64_t)
  TAVRO_ENT_NILLABLE_SETTER(Self, Lines, int64_t)
  TAVRO_ENT_SETTER(Self, Filename, std::string)
  TAVRO_ENT_NILLABLE_SETTER(Self, Filename, std::string)
  TAVRO_ENT_SETTER(Self, ContentID, std::string)
  TAVRO_ENT_NILLABLE_SETTER(Self, ContentID, std::string)
  TAVRO_ENT_SETTER(Self, ContentDisposition, std::string)
  TAVRO_ENT_NILLABLE_SETTER(Self, ContentDisposition, std::string)
  TAVRO_ENT_SETTER(Self, Headers, messagepart::Headers)
  TAVRO_ENT_SETTER(Self, StorageLocation, std::string)
  TAVRO_ENT_NILLABLE_SETTER(Self, StorageLocation, std::string)
  TAVRO_ENT_SETTER(Self, MessageID, Uuid)
  template <class M>
  Self& SetMessage(const std::shared_ptr<M>& m) {
    return SetMessageID(m->ID);
  }

 protected:
  Self& self() { return static_cast<Self&>(*this); }
};

class MessagePartCreate : public CreateT<MessagePart, MessagePartCreate>,
                          public MessagePartSetters<MessagePartCreate> {
 public:
  using CreateT<MessagePart, MessagePartCreate>::CreateT;
  using MessagePartSetters<MessagePartCreate>::Mutation;
  using MessagePartSetters<MessagePartCreate>::self;
  TAVRO_ENT_SETTER(MessagePartCreate, CreatedAt, SysTime)
  TAVRO_ENT_NILLABLE_SETTER(MessagePartCreate, CreatedAt, SysTime)
  MessagePartCreate& SetID(const Uuid& id) { return Set("id", id); }
  MessagePartCreate& SetNillableID(std::optional<Uuid> id) { return id ? SetID(*id) : *this; }
};

template <class Self>
class MessagePartUpdateSetters : public MessagePartSetters<Self> {
 public:
  using MessagePartSetters<Self>::Mutation;
  using MessagePartSetters<Self>::self;
  TAVRO_ENT_NILLABLE_SETTER(Self, PartID, std::string)
  TAVRO_ENT_NILLABLE_SETTER(Self, ContentType, std::string)
  TAVRO_ENT_ADDER(Self, Size)
  TAVRO_ENT_ADDER(Self, Lines)
  TAVRO_ENT_CLEARER(Self, ContentSubtype)
  TAVRO_ENT_CLEARER(Self, Charset)
  TAVRO_ENT_CLEARER(Self, Encoding)
  TAVRO_ENT_CLEARER(Self, Lines)
  TAVRO_ENT_CLEARER(Self, Filename)
  TAVRO_ENT_CLEARER(Self, ContentID)
  TAVRO_ENT_CLEARER(Self, ContentDisposition)
  TAVRO_ENT_CLEARER(Self, Headers)
  TAVRO_ENT_CLEARER(Self, StorageLocation)
  TAVRO_ENT_CLEARER(Self, Message)
};

class MessagePartUpdate : public UpdateT<MessagePart, MessagePartUpdate>,
                          public MessagePartUpdateSetters<MessagePartUpdate> {
 public:
  using UpdateT<MessagePart, MessagePartUpdate>::UpdateT;
  using MessagePartUpdateSetters<MessagePartUpdate>::Mutation;
};

class MessagePartUpdateOne : public UpdateOneT<MessagePart, MessagePartUpdateOne>,
                             public MessagePartUpdateSetters<MessagePartUpdateOne> {
 public:
  using UpdateOneT<MessagePart, MessagePartUpdateOne>::UpdateOneT;
  using MessagePartUpdateSetters<MessagePartUpdateOne>::Mutation;
};

class MessagePartDelete : public DeleteT<MessagePart, MessagePartDelete> {
 public:
  using DeleteT<MessagePart, MessagePartDelete>::DeleteT;
  MessagePartMutation& Mutation() { return static_cast<MessagePartMutation&>(mutation()); }
};

class MessagePartQuery : public QueryT<MessagePart, MessagePartQuery> {
 public:
  using QueryT<MessagePart, MessagePartQuery>::QueryT;
  // Loads the message of every part read, one statement over the distinct links.
  template <class MessageT = Message, class Q = typename Builders<MessageT>::Query>
  MessagePartQuery& WithMessage(std::function<void(std::type_identity_t<Q>&)> opts = nullptr) {
    return WithEdge<Q>("message", &MessagePart::EdgesType::Message, std::move(opts));
  }
  template <class MessageT = Message, class Q = typename Builders<MessageT>::Query>
  Q QueryMessage() const {
    return QueryEdgeFrom<Q>(*this, "message");
  }
};

using MessagePartDeleteOne = DeleteOne<MessagePartDelete>;
using MessagePartCreateBulk = CreateBulk<MessagePartCreate>;

template <>
struct Builders<MessagePart> {
  using Mutation = MessagePartMutation;
  using Query = MessagePartQuery;
  using Create = MessagePartCreate;
  using Update = MessagePartUpdate;
  using UpdateOne = MessagePartUpdateOne;
  using Delete = MessagePartDelete;
};

class MessagePartClient : public SubClient<MessagePart> {
 public:
  using SubClient<MessagePart>::SubClient;
  template <class MessageT = Message, class Q = typename Builders<MessageT>::Query>
  Q QueryMessage(const std::shared_ptr<MessagePart>& p) const {
    return QueryEdgeOf<Q>(p, "message");
  }
};

inline MessagePartUpdateOne MessagePart::Update() {
  return MessagePartClient(config).UpdateOne(shared_from_this());
}

}  // namespace tavro::ent
