#include "pkg/ent/mailbox/mailbox.h"

#include "base/quote.h"
#include "pkg/ent/expungedmessage/expungedmessage.h"
#include "pkg/ent/message/message.h"

namespace tavro::ent {

const TypeInfo& Mailbox::Info() {
  static const TypeInfo& info = []() -> const TypeInfo& {
    schema::RegisterAll();
    RegisterMutate(schema::Mailbox().name,
                   [](const Config& c, const Context& ctx, ent::Mutation& m) {
                     return SubClient<Mailbox>(c).mutate(ctx, m);
                   });
    return schema::Mailbox();
  }();
  return info;
}

MailboxClient Client::Mailbox() const { return MailboxClient(config()); }
MailboxClient Tx::Mailbox() const { return MailboxClient(config()); }

MessageQuery Mailbox::QueryMessages() const {
  return QueryEdgeOf<MessageQuery>(kit::Handle(*this), "messages");
}
MailboxQuery Mailbox::QueryParent() const {
  return QueryEdgeOf<MailboxQuery>(kit::Handle(*this), "parent");
}
MailboxQuery Mailbox::QueryChildren() const {
  return QueryEdgeOf<MailboxQuery>(kit::Handle(*this), "children");
}
ExpungedMessageQuery Mailbox::QueryExpungedMessages() const {
  return QueryEdgeOf<ExpungedMessageQuery>(kit::Handle(*this), "expunged_messages");
}

MailboxQuery MailboxClient::QueryParent(const std::shared_ptr<Mailbox>& m) const {
  return QueryEdgeOf<MailboxQuery>(m, "parent");
}
MailboxQuery MailboxClient::QueryChildren(const std::shared_ptr<Mailbox>& m) const {
  return QueryEdgeOf<MailboxQuery>(m, "children");
}
MessageQuery MailboxClient::QueryMessages(const std::shared_ptr<Mailbox>& m) const {
  return QueryEdgeOf<MessageQuery>(m, "messages");
}
ExpungedMessageQuery MailboxClient::QueryExpungedMessages(const std::shared_ptr<Mailbox>& m) const {
  return QueryEdgeOf<ExpungedMessageQuery>(m, "expunged_messages");
}

MailboxQuery& MailboxQuery::WithParent(std::function<void(MailboxQuery&)> opts) {
  return WithEdge<MailboxQuery>("parent", &MailboxEdges::Parent, std::move(opts));
}
MailboxQuery& MailboxQuery::WithChildren(std::function<void(MailboxQuery&)> opts) {
  return WithEdge<MailboxQuery>("children", &MailboxEdges::Children, std::move(opts));
}
MailboxQuery& MailboxQuery::WithMessages(std::function<void(MessageQuery&)> opts) {
  return WithEdge<MessageQuery>("messages", &MailboxEdges::Messages, std::move(opts));
}
MailboxQuery& MailboxQuery::WithExpungedMessages(std::function<void(ExpungedMessageQuery&)> opts) {
  return WithEdge<ExpungedMessageQuery>("expunged_messages", &MailboxEdges::ExpungedMessages,
                                        std::move(opts));
}

MailboxQuery MailboxQuery::QueryParent() const {
  return QueryEdgeFrom<MailboxQuery>(*this, "parent");
}
MailboxQuery MailboxQuery::QueryChildren() const {
  return QueryEdgeFrom<MailboxQuery>(*this, "children");
}
MessageQuery MailboxQuery::QueryMessages() const {
  return QueryEdgeFrom<MessageQuery>(*this, "messages");
}
ExpungedMessageQuery MailboxQuery::QueryExpungedMessages() const {
  return QueryEdgeFrom<ExpungedMessageQuery>(*this, "expunged_messages");
}

namespace mailbox {

Error TypeValidator(std::string_view type) {
  for (std::string_view t : {TypeInbox, TypeSent, TypeDrafts, TypeTrash, TypeSpam, TypeCustom}) {
    if (type == t) return Error();
  }
  return Errorf("mailbox: invalid enum value for type field: {}", Quote(type));
}

bool ValidColumn(std::string_view column) { return Mailbox::Info().ValidColumn(column); }

}  // namespace mailbox
}  // namespace tavro::ent
