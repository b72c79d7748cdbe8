/*
 * Registers the MessagePart sub-client during static initialization and builds sub-clients from
 * the configuration of a client or a transaction.
 */
#include "pkg/ent/messagepart/client.h"

namespace tavro::ent {
namespace {

const bool kRegistered = [] {
  SubClient<MessagePart>::Register();
  return true;
}();

}  // namespace

MessagePartClient Client::MessagePart() const {
  (void)kRegistered;
  return MessagePartClient(config_);
}
MessagePartClient Tx::MessagePart() const { return MessagePartClient(config_); }

}  // namespace tavro::ent
