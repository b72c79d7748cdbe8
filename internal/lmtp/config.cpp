/*
 * Gives a Config whose fields all hold their in-class defaults.
 */
#include "internal/lmtp/config.h"

namespace tavro::lmtp {

Config DefaultConfig() { return Config{}; }

}  // namespace tavro::lmtp
