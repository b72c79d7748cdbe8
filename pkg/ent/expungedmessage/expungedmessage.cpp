#include "pkg/ent/expungedmessage/expungedmessage.h"

namespace tavro::ent {

const TypeInfo& ExpungedMessage::Info() {
  static const TypeInfo& info = []() -> const TypeInfo& {
    schema::RegisterAll();
    RegisterMutate(schema::ExpungedMessage().name,
                   [](const Config& c, const Context& ctx, ent::Mutation& m) {
                     return SubClient<ExpungedMessage>(c).mutate(ctx, m);
                   });
    return schema::ExpungedMessage();
  }();
  return info;
}

ExpungedMessageClient Client::ExpungedMessage() const { return ExpungedMessageClient(config()); }
ExpungedMessageClient Tx::ExpungedMessage() const { return ExpungedMessageClient(config()); }

MailboxQuery ExpungedMessage::QueryMailbox() const {
  return QueryEdgeOf<MailboxQuery>(kit::Handle(*this), "mailbox");
}
MailboxQuery ExpungedMessageClient::QueryMailbox(const std::shared_ptr<ExpungedMessage>& e) const {
  return QueryEdgeOf<MailboxQuery>(e, "mailbox");
}
ExpungedMessageQuery& ExpungedMessageQuery::WithMailbox(std::function<void(MailboxQuery&)> opts) {
  return WithEdge<MailboxQuery>("mailbox", &ExpungedMessageEdges::Mailbox, std::move(opts));
}
MailboxQuery ExpungedMessageQuery::QueryMailbox() const {
  return QueryEdgeFrom<MailboxQuery>(*this, "mailbox");
}

namespace expungedmessage {

bool ValidColumn(std::string_view column) { return ExpungedMessage::Info().ValidColumn(column); }

}  // namespace expungedmessage
}  // namespace tavro::ent
