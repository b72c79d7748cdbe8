// The debug log of IMAP exchanges: each line a client sends or is sent, at debug level,
// with what would reveal a secret masked.
//
// Client lines: a LOGIN shows its tag, command and user name, and "***" for the password
// (for the user name too when it comes as a literal); an AUTHENTICATE shows its mechanism
// and "***" for an initial response, and every client line after it is "***" until the
// command's tagged completion. The content of every literal, in both directions, shows as
// its size ("{12 bytes}"), never as its bytes: passwords, messages.
#pragma once

#include <memory>
#include <string>

#include "imapproto/imapserver/server.h"
#include "pkg/utils/logger.h"

namespace tavro::imap {

// The sink of one connection; logs "IMAP" with the fields remote, dir ("C" from the client,
// "S" to it) and line.
std::unique_ptr<imapserver::WireSink> NewWireLog(std::shared_ptr<utils::Logger> logger,
                                                 std::string remote);

}  // namespace tavro::imap
