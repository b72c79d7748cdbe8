// The change set, builders and sub-client of flags.
//
//   auto f = client.Flag().Query().Where(flag::NameEQ("\\Seen")).FirstX(ctx);
//   if (!f) f = client.Flag().Create().SetName("\\Seen").SetSystem(true).SaveX(ctx);
//   client.Flag().UpdateOne(f).AddMessageIDs({msg}).Exec(ctx);
//
// Links to messages are rows of message_flags; an update removes links (a clear removes
// every link of the matched rows, and then the removed ids add nothing) before it adds
// new ones, and a link that already exists is left in place.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "pkg/ent/client.h"
#include "pkg/ent/flag/flag.h"

namespace tavro::ent {

class FlagMutation : public Mutation {
 public:
  FlagMutation(Config config, Op op, const TypeInfo& info) : Mutation(std::move(config), op, info) {}

  TAVRO_ENT_TYPED_FIELD(Name, name, std::string, std::string)
  TAVRO_ENT_TYPED_FIELD(System, system, bool, bool)
  TAVRO_ENT_TYPED_FIELD(CreatedAt, created_at, SysTime, SysTime)

  void AddMessageIDs(const std::vector<Uuid>& ids) { AddEdge(messages(), ids); }
  void RemoveMessageIDs(const std::vector<Uuid>& ids) { RemoveEdge(messages(), ids); }
  void ClearMessages() { ClearEdge(messages()); }
  bool MessagesCleared() const { return EdgeCleared(messages()); }
  std::vector<Uuid> MessagesIDs() const { return EdgeIDs(messages()); }
  std::vector<Uuid> RemovedMessagesIDs() const { return RemovedEdgeIDs(messages()); }
  void ResetMessages() { ResetEdge(messages()); }

  TAVRO_ENT_EDGES_BY_NAME

  // A client (a transaction) over the change set's configuration.
  ent::Client Client() const { return ClientOf(*this); }
  Result<std::unique_ptr<ent::Tx>> Tx() const { return TxOf(*this); }

 private:
  static int f(std::string_view column) { return typed::FieldIndex(Flag::Info(), column); }
  static int messages() { return typed::EdgeIndex(Flag::Info(), "messages"); }
};

// Setters shared by the flag builders; Self is the builder.
template <class Self>
class FlagSetters {
 public:
  FlagMutation& Mutation() { return static_cast<FlagMutation&>(self().mutation()); }
  Self& SetName(std::string v) {
    Mutation().SetName(std::move(v));
    return self();
  }
  Self& SetSystem(bool v) {
    Mutation().SetSystem(v);
    return self();
  }
  Self& SetNillableSystem(std::optional<bool> v) {
    if (v) Mutation().SetSystem(*v);
    return self();
  }
  Self& AddMessageIDs(const std::vector<Uuid>& ids) {
    Mutation().AddMessageIDs(ids);
    return self();
  }
  template <class M>
  Self& AddMessages(const std::vector<std::shared_ptr<M>>& ms) {
    return AddMessageIDs(idsOf(ms));
  }

 protected:
  Self& self() { return static_cast<Self&>(*this); }
  template <class M>
  static std::vector<Uuid> idsOf(const std::vector<std::shared_ptr<M>>& ms) {
    std::vector<Uuid> ids;
    ids.reserve(ms.size());
    for (const auto& m : ms) ids.push_back(m->ID);
    return ids;
  }
};

class FlagCreate : public CreateT<Flag, FlagCreate>, public FlagSetters<FlagCreate> {
 public:
  using CreateT<Flag, FlagCreate>::CreateT;
  using FlagSetters<FlagCreate>::Mutation;
  FlagCreate& SetCreatedAt(SysTime v) {
    Mutation().SetCreatedAt(v);
    return *this;
  }
  FlagCreate& SetNillableCreatedAt(std::optional<SysTime> v) {
    if (v) Mutation().SetCreatedAt(*v);
    return *this;
  }
  FlagCreate& SetID(const Uuid& id) { return Set("id", id); }
  FlagCreate& SetNillableID(std::optional<Uuid> id) { return id ? SetID(*id) : *this; }
};

// Setters of both update builders.
template <class Self>
class FlagUpdateSetters : public FlagSetters<Self> {
 public:
  using FlagSetters<Self>::Mutation;
  Self& SetNillableName(std::optional<std::string> v) {
    if (v) Mutation().SetName(std::move(*v));
    return this->self();
  }
  Self& ClearMessages() {
    Mutation().ClearMessages();
    return this->self();
  }
  Self& RemoveMessageIDs(const std::vector<Uuid>& ids) {
    Mutation().RemoveMessageIDs(ids);
    return this->self();
  }
  template <class M>
  Self& RemoveMessages(const std::vector<std::shared_ptr<M>>& ms) {
    return RemoveMessageIDs(this->idsOf(ms));
  }
};

class FlagUpdate : public UpdateT<Flag, FlagUpdate>, public FlagUpdateSetters<FlagUpdate> {
 public:
  using UpdateT<Flag, FlagUpdate>::UpdateT;
  using FlagUpdateSetters<FlagUpdate>::Mutation;
};

class FlagUpdateOne : public UpdateOneT<Flag, FlagUpdateOne>,
                      public FlagUpdateSetters<FlagUpdateOne> {
 public:
  using UpdateOneT<Flag, FlagUpdateOne>::UpdateOneT;
  using FlagUpdateSetters<FlagUpdateOne>::Mutation;
};

class FlagDelete : public DeleteT<Flag, FlagDelete> {
 public:
  using DeleteT<Flag, FlagDelete>::DeleteT;
  FlagMutation& Mutation() { return static_cast<FlagMutation&>(mutation()); }
};

class FlagQuery : public QueryT<Flag, FlagQuery> {
 public:
  using QueryT<Flag, FlagQuery>::QueryT;

  // Loads the messages of every flag read, with one statement joined with message_flags; a
  // message carrying several of the flags is one record in all their lists.
  template <class MessageT = Message, class MQ = typename Builders<MessageT>::Query>
  FlagQuery& WithMessages(std::function<void(std::type_identity_t<MQ>&)> opts = nullptr) {
    return WithEdge<MQ>("messages", &Flag::EdgesType::Messages, std::move(opts));
  }
  // The messages linked to the flags this query selects.
  template <class MessageT = Message, class MQ = typename Builders<MessageT>::Query>
  MQ QueryMessages() const {
    return QueryEdgeFrom<MQ>(*this, "messages");
  }
};

using FlagDeleteOne = DeleteOne<FlagDelete>;
using FlagCreateBulk = CreateBulk<FlagCreate>;

template <>
struct Builders<Flag> {
  using Mutation = FlagMutation;
  using Query = FlagQuery;
  using Create = FlagCreate;
  using Update = FlagUpdate;
  using UpdateOne = FlagUpdateOne;
  using Delete = FlagDelete;
};

class FlagClient : public SubClient<Flag> {
 public:
  using SubClient<Flag>::SubClient;
  // The messages linked to `f`.
  template <class MessageT = Message, class MQ = typename Builders<MessageT>::Query>
  MQ QueryMessages(const std::shared_ptr<Flag>& f) const {
    return QueryEdgeOf<MQ>(f, "messages");
  }
};

inline FlagUpdateOne Flag::Update() { return FlagClient(config).UpdateOne(shared_from_this()); }

}  // namespace tavro::ent
