// The engine's built-in SASL mechanism, PLAIN.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "imapproto/imapserver/session.h"

namespace tavro::imapserver {

// PLAIN: an absent response gets an empty challenge; a response splits at NUL bytes into
// authorisation identity, user name and password, which go to `check` (an identity other
// than the user name is refused first). No failure text repeats what the client sent.
std::unique_ptr<SASLServer> NewPlainServer(
    std::function<Error(const std::string& user, const std::string& password)> check);

}  // namespace tavro::imapserver
