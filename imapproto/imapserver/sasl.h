// SASL helpers of the engine: strict standard base64 (with padding) for the exchange, and
// the built-in PLAIN mechanism.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "imapproto/imapserver/session.h"

namespace tavro::imapserver {

std::string Base64Encode(std::string_view data);
// Standard alphabet, padding required, no blanks; nullopt when malformed.
std::optional<std::string> Base64Decode(std::string_view text);

// PLAIN: an absent response gets an empty challenge; a response splits at NUL bytes into
// authorisation identity, user name and password, which go to `check` (an identity other
// than the user name is refused first). No failure text repeats what the client sent.
std::unique_ptr<SASLServer> NewPlainServer(
    std::function<Error(const std::string& user, const std::string& password)> check);

}  // namespace tavro::imapserver
