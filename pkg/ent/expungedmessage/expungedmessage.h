// The ExpungedMessage record type: the record of one expunged message (table
// expunged_messages), kept for the changes-since reads of a mailbox.
//
//   ExpungedMessage          the record (members from schema/expunged_message.def)
//   ExpungedMessageMutation  the change set, with named operations per field and edge
//   ExpungedMessageCreate / ExpungedMessageCreateBulk / ExpungedMessageUpdate /
//   ExpungedMessageUpdateOne / ExpungedMessageDelete / ExpungedMessageDeleteOne
//   ExpungedMessageQuery     the query builder (WithMailbox, QueryMailbox)
//   ExpungedMessageClient    Client::ExpungedMessage() / Tx::ExpungedMessage()
//   namespace expungedmessage  predicates and orderings
// The mailbox link is the field mailbox_id (SetMailboxID sets both).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/ent/mailbox/mailbox.h"

namespace tavro::ent {

class ExpungedMessageUpdateOne;

struct ExpungedMessage {
#define ENT_DEF_FILE "pkg/ent/schema/expunged_message.def"
#include "pkg/ent/gen/record.inc"

  Result<std::shared_ptr<ent::Mailbox>> MailboxOrErr() const {
    return kit::OneOrErr(Edges.Mailbox, "mailbox", "mailbox");
  }
  MailboxQuery QueryMailbox() const;
  ExpungedMessageUpdateOne Update() const;
  std::string String() const { return kit::RecordString(Info(), ToRow()); }
  // After the transaction that produced the record has ended: the record on the driver
  // underneath (raises "ent: ExpungedMessage is not a transactional entity" outside one).
  ExpungedMessage& Unwrap() {
    config.driver = ent::UnwrapDriver(config, "ExpungedMessage");
    return *this;
  }
};
using ExpungedMessageEdges = ExpungedMessage::EdgesType;

template <class Derived>
class ExpungedMessageFieldOps {
 public:
#define ENT_TYPED_DEF "pkg/ent/schema/expunged_message.def"
#define ENT_TYPED_RECORD ::tavro::ent::ExpungedMessage
#include "pkg/ent/mailbox/typed_mutation.inc"
#undef ENT_TYPED_RECORD
#undef ENT_TYPED_DEF
};

class ExpungedMessageMutation : public Mutation,
                                public ExpungedMessageFieldOps<ExpungedMessageMutation> {
 public:
  using Mutation::ID;
  using Mutation::Mutation;
  using Mutation::SetID;
  void ClearMailbox() { ClearEdge(kit::EdgeIndex(Info(), "mailbox")); }
  bool MailboxCleared() const { return EdgeCleared(kit::EdgeIndex(Info(), "mailbox")); }
  std::vector<Uuid> MailboxIDs() const { return EdgeIDs(kit::EdgeIndex(Info(), "mailbox")); }
  void ResetMailbox() { ResetEdge(kit::EdgeIndex(Info(), "mailbox")); }
};

template <class Self, bool kUpdate>
class ExpungedMessageSetters {
 public:
#define ENT_TYPED_DEF "pkg/ent/schema/expunged_message.def"
#define ENT_TYPED_RECORD ::tavro::ent::ExpungedMessage
#include "pkg/ent/mailbox/typed_setters.inc"
#undef ENT_TYPED_RECORD
#undef ENT_TYPED_DEF
  Self& SetMailbox(const std::shared_ptr<ent::Mailbox>& m) { return this->SetMailboxID(m->ID); }
  Self& ClearMailbox() requires(kUpdate) {
    Self& s = static_cast<Self&>(*this);
    s.mutation().ClearEdge(kit::EdgeIndex(s.mutation().Info(), "mailbox"));
    return s;
  }
};

class ExpungedMessageCreate : public CreateT<ExpungedMessage, ExpungedMessageCreate>,
                              public ExpungedMessageSetters<ExpungedMessageCreate, false> {
 public:
  using CreateT<ExpungedMessage, ExpungedMessageCreate>::CreateT;
};
using ExpungedMessageCreateBulk = CreateBulk<ExpungedMessageCreate>;

class ExpungedMessageUpdate : public UpdateT<ExpungedMessage, ExpungedMessageUpdate>,
                              public ExpungedMessageSetters<ExpungedMessageUpdate, true> {
 public:
  using UpdateT<ExpungedMessage, ExpungedMessageUpdate>::UpdateT;
};

class ExpungedMessageUpdateOne : public UpdateOneT<ExpungedMessage, ExpungedMessageUpdateOne>,
                                 public ExpungedMessageSetters<ExpungedMessageUpdateOne, true> {
 public:
  using UpdateOneT<ExpungedMessage, ExpungedMessageUpdateOne>::UpdateOneT;
};

class ExpungedMessageDelete : public DeleteT<ExpungedMessage, ExpungedMessageDelete> {
 public:
  using DeleteT<ExpungedMessage, ExpungedMessageDelete>::DeleteT;
};
using ExpungedMessageDeleteOne = DeleteOne<ExpungedMessageDelete>;

class ExpungedMessageQuery : public QueryT<ExpungedMessage, ExpungedMessageQuery> {
 public:
  using QueryT<ExpungedMessage, ExpungedMessageQuery>::QueryT;
  ExpungedMessageQuery& WithMailbox(std::function<void(MailboxQuery&)> opts = nullptr);
  MailboxQuery QueryMailbox() const;
};
using ExpungedMessageSelect = Selection<ExpungedMessage, ExpungedMessageQuery>;
using ExpungedMessageGroupBy = Selection<ExpungedMessage, ExpungedMessageQuery>;

template <>
struct Builders<ExpungedMessage> {
  using Mutation = ExpungedMessageMutation;
  using Query = ExpungedMessageQuery;
  using Create = ExpungedMessageCreate;
  using Update = ExpungedMessageUpdate;
  using UpdateOne = ExpungedMessageUpdateOne;
  using Delete = ExpungedMessageDelete;
};

class ExpungedMessageClient : public SubClient<ExpungedMessage> {
 public:
  using SubClient<ExpungedMessage>::SubClient;
  MailboxQuery QueryMailbox(const std::shared_ptr<ExpungedMessage>& e) const;
};

inline ExpungedMessageUpdateOne ExpungedMessage::Update() const {
  return ExpungedMessageClient(config).UpdateOne(kit::Detached(*this));
}

namespace expungedmessage {

inline constexpr std::string_view kLabel = "expunged_message";
inline constexpr std::string_view kTable = "expunged_messages";

// True exactly for the five columns (the mailbox link is the field mailbox_id).
bool ValidColumn(std::string_view column);

#define ENT_TYPED_DEF "pkg/ent/schema/expunged_message.def"
#define ENT_TYPED_INFO ::tavro::ent::ExpungedMessage::Info()
#include "pkg/ent/mailbox/typed_predicates.inc"
#undef ENT_TYPED_INFO
#undef ENT_TYPED_DEF

inline Predicate ID(const Uuid& id) { return IDEQ(id); }

}  // namespace expungedmessage
}  // namespace tavro::ent
