#include "pkg/ent/message/message.h"

namespace tavro::ent {

const TypeInfo& Message::Info() {
  static const TypeInfo& info = []() -> const TypeInfo& {
    schema::RegisterAll();
    RegisterMutate(schema::Message().name,
                   [](const Config& c, const Context& ctx, ent::Mutation& m) {
                     return SubClient<Message>(c).mutate(ctx, m);
                   });
    return schema::Message();
  }();
  return info;
}

MessageClient Client::Message() const { return MessageClient(config()); }
MessageClient Tx::Message() const { return MessageClient(config()); }

MailboxQuery Message::QueryMailbox() const {
  return QueryEdgeOf<MailboxQuery>(kit::Handle(*this), "mailbox");
}
MailboxQuery MessageClient::QueryMailbox(const std::shared_ptr<Message>& m) const {
  return QueryEdgeOf<MailboxQuery>(m, "mailbox");
}
MessageQuery& MessageQuery::WithMailbox(std::function<void(MailboxQuery&)> opts) {
  return WithEdge<MailboxQuery>("mailbox", &MessageEdges::Mailbox, std::move(opts));
}
MailboxQuery MessageQuery::QueryMailbox() const {
  return QueryEdgeFrom<MailboxQuery>(*this, "mailbox");
}

namespace message {

bool ValidColumn(std::string_view column) { return Message::Info().ValidColumn(column); }

}  // namespace message
}  // namespace tavro::ent
