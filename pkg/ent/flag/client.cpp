#include "pkg/ent/flag/client.h"

namespace tavro::ent {
namespace {

// Lets Client::Mutate dispatch flag change sets.
const bool kRegistered = [] {
  SubClient<Flag>::Register();
  return true;
}();

}  // namespace

FlagClient Client::Flag() const {
  (void)kRegistered;
  return FlagClient(config_);
}
FlagClient Tx::Flag() const { return FlagClient(config_); }

}  // namespace tavro::ent
