/*
 * Builds the one-line text of a status error and wraps the error itself.
 */
#include "imapproto/status_error.h"

namespace tavro::imapproto {

std::string IMAPError::Text() const {
  std::string out = "imap: ";
  out += ToString(type_);
  if (!code_.empty()) {
    out += " [";
    out += code_;
    out += "]";
  }
  // Written outside the bracket block, so a missing code leaves one space.
  out += ' ';
  out += text_.empty() ? "<unknown>" : text_;
  return out;
}

Error NewIMAPError(StatusResponseType type, std::string_view code, std::string text) {
  return Error::Make<IMAPError>(type, ResponseCode(code), std::move(text));
}

}  // namespace tavro::imapproto
