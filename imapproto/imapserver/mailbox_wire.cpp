/*
 * Turns a refusal text into a BAD status error with the client-bug code for the mailbox commands
 * to return.
 */
#include "imapproto/imapserver/mailbox_wire.h"

#include "imapproto/status_error.h"

namespace tavro::imapserver {

Error clientBug(std::string text) {
  return imapproto::NewIMAPError(imapproto::StatusResponseType::kBAD,
                                 imapproto::kResponseCodeClientBug, std::move(text));
}

}  // namespace tavro::imapserver
