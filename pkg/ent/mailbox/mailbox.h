// The Mailbox record type: one mailbox of a user (table mailboxes).
//
//   Mailbox            the record (members from schema/mailbox.def), its edges MailboxEdges
//   MailboxMutation    the change set, with named operations per field and edge
//   MailboxCreate / MailboxCreateBulk / MailboxUpdate / MailboxUpdateOne / MailboxDelete /
//   MailboxDeleteOne   the write builders (named setters over the generic core)
//   MailboxQuery       the query builder, with eager loads (With...) and traversals (Query...)
//   MailboxSelect / MailboxGroupBy   selections of columns and aggregates
//   MailboxClient      Client::Mailbox() / Tx::Mailbox()
//   namespace mailbox  predicates, orderings and the type enumeration
//
// Operations that lead to Message or ExpungedMessage records are defined with those
// packages' libraries (tavro_ent_message, tavro_ent_expungedmessage), which callers of
// them link. Records and builders belong to the task that made them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "pkg/ent/client.h"
#include "pkg/ent/mailbox/record_kit.h"
#include "pkg/ent/mailbox/typed_edges.h"
#include "pkg/ent/schema/schema.h"

namespace tavro::ent {

struct ACL;
struct ExpungedMessage;
struct Mailbox;
struct Message;
struct Metadata;
struct User;
class ExpungedMessageQuery;
class ACLQuery;
class MailboxQuery;
class MailboxUpdateOne;
class MessageQuery;
class MetadataQuery;
class UserQuery;

struct Mailbox {
#define ENT_DEF_FILE "pkg/ent/schema/mailbox.def"
#include "pkg/ent/gen/record.inc"

  Result<std::shared_ptr<ent::User>> UserOrErr() const {
    return kit::OneOrErr(Edges.User, "user", "user");
  }
  Result<std::vector<std::shared_ptr<ent::Message>>> MessagesOrErr() const {
    return Edges.Messages.OrErr("messages");
  }
  Result<std::vector<std::shared_ptr<ent::ACL>>> ACLEntriesOrErr() const {
    return Edges.ACLEntries.OrErr("acl_entries");
  }
  Result<std::shared_ptr<Mailbox>> ParentOrErr() const {
    return kit::OneOrErr(Edges.Parent, "parent", "mailbox");
  }
  Result<std::vector<std::shared_ptr<Mailbox>>> ChildrenOrErr() const {
    return Edges.Children.OrErr("children");
  }
  Result<std::vector<std::shared_ptr<ent::ExpungedMessage>>> ExpungedMessagesOrErr() const {
    return Edges.ExpungedMessages.OrErr("expunged_messages");
  }
  Result<std::vector<std::shared_ptr<ent::Metadata>>> MetadataOrErr() const {
    return Edges.Metadata.OrErr("metadata");
  }

  // Queries of the neighbours over each edge; the record's ID is read when they run.
  MessageQuery QueryMessages() const;
  MailboxQuery QueryParent() const;
  MailboxQuery QueryChildren() const;
  ExpungedMessageQuery QueryExpungedMessages() const;
  // Neighbours of other packages' record types (usable where their headers are included).
  template <class Q = UserQuery>
  Q QueryUser() const {
    return QueryEdgeOf<Q>(kit::Handle(*this), "user");
  }
  template <class Q = ACLQuery>
  Q QueryACLEntries() const {
    return QueryEdgeOf<Q>(kit::Handle(*this), "acl_entries");
  }
  template <class Q = MetadataQuery>
  Q QueryMetadata() const {
    return QueryEdgeOf<Q>(kit::Handle(*this), "metadata");
  }

  // A one-row update of this record's row; old values come from this record.
  MailboxUpdateOne Update() const;
  // "Mailbox(id=..., name=..., ...)".
  std::string String() const { return kit::RecordString(Info(), ToRow()); }
  // After the transaction that produced the record has ended: the record on the driver
  // underneath (raises "ent: Mailbox is not a transactional entity" outside one).
  Mailbox& Unwrap() {
    config.driver = ent::UnwrapDriver(config, "Mailbox");
    return *this;
  }
};
using MailboxEdges = Mailbox::EdgesType;

template <class Derived>
class MailboxFieldOps {
 public:
#define ENT_TYPED_DEF "pkg/ent/schema/mailbox.def"
#define ENT_TYPED_RECORD ::tavro::ent::Mailbox
#include "pkg/ent/mailbox/typed_mutation.inc"
#undef ENT_TYPED_RECORD
#undef ENT_TYPED_DEF
};

class MailboxMutation : public Mutation, public MailboxFieldOps<MailboxMutation> {
 public:
  using Mutation::ID;
  using Mutation::Mutation;
  using Mutation::SetID;
  using Mutation::Type;
  // The pending type (Type() names the record type).
  std::optional<std::string> GetType() const { return MailboxFieldOps::Type(); }

  ENT_MUT_UNIQUE_EDGE(User, "user")
  ENT_MUT_MANY_EDGE(Messages, Message, "messages")
  ENT_MUT_MANY_EDGE(ACLEntries, ACLEntry, "acl_entries")
  ENT_MUT_UNIQUE_EDGE(Parent, "parent")
  ENT_MUT_MANY_EDGE(Children, Child, "children")
  ENT_MUT_MANY_EDGE(ExpungedMessages, ExpungedMessage, "expunged_messages")
  ENT_MUT_MANY_EDGE(Metadata, Metadatum, "metadata")
};

template <class Self, bool kUpdate>
class MailboxSetters {
 public:
#define ENT_TYPED_DEF "pkg/ent/schema/mailbox.def"
#define ENT_TYPED_RECORD ::tavro::ent::Mailbox
#include "pkg/ent/mailbox/typed_setters.inc"
#undef ENT_TYPED_RECORD
#undef ENT_TYPED_DEF
  ENT_SET_UNIQUE_EDGE(User, "user", ::tavro::ent::User)
  ENT_SET_MANY_EDGE(Messages, Message, "messages", ::tavro::ent::Message)
  ENT_SET_MANY_EDGE(ACLEntries, ACLEntry, "acl_entries", ::tavro::ent::ACL)
  ENT_SET_UNIQUE_EDGE(Parent, "parent", ::tavro::ent::Mailbox)
  ENT_SET_MANY_EDGE(Children, Child, "children", ::tavro::ent::Mailbox)
  ENT_SET_MANY_EDGE(ExpungedMessages, ExpungedMessage, "expunged_messages",
                    ::tavro::ent::ExpungedMessage)
  ENT_SET_MANY_EDGE(Metadata, Metadatum, "metadata", ::tavro::ent::Metadata)
};

class MailboxCreate : public CreateT<Mailbox, MailboxCreate>,
                      public MailboxSetters<MailboxCreate, false> {
 public:
  using CreateT<Mailbox, MailboxCreate>::CreateT;
};
using MailboxCreateBulk = CreateBulk<MailboxCreate>;

class MailboxUpdate : public UpdateT<Mailbox, MailboxUpdate>,
                      public MailboxSetters<MailboxUpdate, true> {
 public:
  using UpdateT<Mailbox, MailboxUpdate>::UpdateT;
};

class MailboxUpdateOne : public UpdateOneT<Mailbox, MailboxUpdateOne>,
                         public MailboxSetters<MailboxUpdateOne, true> {
 public:
  using UpdateOneT<Mailbox, MailboxUpdateOne>::UpdateOneT;
};

class MailboxDelete : public DeleteT<Mailbox, MailboxDelete> {
 public:
  using DeleteT<Mailbox, MailboxDelete>::DeleteT;
};
using MailboxDeleteOne = DeleteOne<MailboxDelete>;

class MailboxQuery : public QueryT<Mailbox, MailboxQuery> {
 public:
  using QueryT<Mailbox, MailboxQuery>::QueryT;

  // Eager loads: one statement per edge, whatever the number of mailboxes.
  MailboxQuery& WithParent(std::function<void(MailboxQuery&)> opts = nullptr);
  MailboxQuery& WithChildren(std::function<void(MailboxQuery&)> opts = nullptr);
  MailboxQuery& WithMessages(std::function<void(MessageQuery&)> opts = nullptr);
  MailboxQuery& WithExpungedMessages(std::function<void(ExpungedMessageQuery&)> opts = nullptr);
  // Eager loads of other packages' record types (usable where their headers are included).
  template <class Q = UserQuery>
  MailboxQuery& WithUser(std::function<void(std::type_identity_t<Q>&)> opts = nullptr) {
    return WithEdge<Q>("user", &MailboxEdges::User, std::move(opts));
  }
  template <class Q = ACLQuery>
  MailboxQuery& WithACLEntries(std::function<void(std::type_identity_t<Q>&)> opts = nullptr) {
    return WithEdge<Q>("acl_entries", &MailboxEdges::ACLEntries, std::move(opts));
  }
  template <class Q = MetadataQuery>
  MailboxQuery& WithMetadata(std::function<void(std::type_identity_t<Q>&)> opts = nullptr) {
    return WithEdge<Q>("metadata", &MailboxEdges::Metadata, std::move(opts));
  }

  // Traversals: the neighbours of every mailbox this query selects, in one statement.
  MailboxQuery QueryParent() const;
  MailboxQuery QueryChildren() const;
  MessageQuery QueryMessages() const;
  ExpungedMessageQuery QueryExpungedMessages() const;
  template <class Q = UserQuery>
  Q QueryUser() const {
    return QueryEdgeFrom<Q>(*this, "user");
  }
  template <class Q = ACLQuery>
  Q QueryACLEntries() const {
    return QueryEdgeFrom<Q>(*this, "acl_entries");
  }
  template <class Q = MetadataQuery>
  Q QueryMetadata() const {
    return QueryEdgeFrom<Q>(*this, "metadata");
  }
};
using MailboxSelect = Selection<Mailbox, MailboxQuery>;
using MailboxGroupBy = Selection<Mailbox, MailboxQuery>;

template <>
struct Builders<Mailbox> {
  using Mutation = MailboxMutation;
  using Query = MailboxQuery;
  using Create = MailboxCreate;
  using Update = MailboxUpdate;
  using UpdateOne = MailboxUpdateOne;
  using Delete = MailboxDelete;
};

class MailboxClient : public SubClient<Mailbox> {
 public:
  using SubClient<Mailbox>::SubClient;
  MailboxQuery QueryParent(const std::shared_ptr<Mailbox>& m) const;
  MailboxQuery QueryChildren(const std::shared_ptr<Mailbox>& m) const;
  MessageQuery QueryMessages(const std::shared_ptr<Mailbox>& m) const;
  ExpungedMessageQuery QueryExpungedMessages(const std::shared_ptr<Mailbox>& m) const;
};

inline MailboxUpdateOne Mailbox::Update() const {
  return MailboxClient(config).UpdateOne(kit::Detached(*this));
}

namespace mailbox {

inline constexpr std::string_view kLabel = "mailbox";
inline constexpr std::string_view kTable = "mailboxes";

// The mailbox types.
inline constexpr std::string_view TypeInbox = "inbox";
inline constexpr std::string_view TypeSent = "sent";
inline constexpr std::string_view TypeDrafts = "drafts";
inline constexpr std::string_view TypeTrash = "trash";
inline constexpr std::string_view TypeSpam = "spam";
inline constexpr std::string_view TypeCustom = "custom";
inline constexpr std::string_view DefaultType = TypeCustom;
// "mailbox: invalid enum value for type field: %q" for any text but the six types.
Error TypeValidator(std::string_view type);

// True for a column of the table or one of its hidden link columns.
bool ValidColumn(std::string_view column);

#define ENT_TYPED_DEF "pkg/ent/schema/mailbox.def"
#define ENT_TYPED_INFO ::tavro::ent::Mailbox::Info()
#include "pkg/ent/mailbox/typed_predicates.inc"
#undef ENT_TYPED_INFO
#undef ENT_TYPED_DEF

inline Predicate ID(const Uuid& id) { return IDEQ(id); }

}  // namespace mailbox
}  // namespace tavro::ent
