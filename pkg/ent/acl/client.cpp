/*
 * Registers the ACL sub-client during static initialization and makes one from a client's or
 * transaction's configuration.
 */
#include "pkg/ent/acl/client.h"

namespace tavro::ent {
namespace {

const bool kRegistered = [] {
  SubClient<ACL>::Register();
  return true;
}();

}  // namespace

ACLClient Client::ACL() const {
  (void)kRegistered;
  return ACLClient(config_);
}
ACLClient Tx::ACL() const { return ACLClient(config_); }

}  // namespace tavro::ent
