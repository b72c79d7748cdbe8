// IMAPError: the status error {type, response code, text} through which a backend operation
// chooses its tagged response. Found anywhere in an error chain with
// err.As<imapproto::IMAPError>(); any other failure is answered NO [SERVERBUG].
#pragma once

#include <string>

#include "base/error.h"
#include "imapproto/names.h"

namespace tavro::imapproto {

class IMAPError : public ErrorNode {
 public:
  IMAPError(StatusResponseType type, ResponseCode code, std::string text)
      : type_(type), code_(std::move(code)), text_(std::move(text)) {}

  StatusResponseType type() const { return type_; }
  const ResponseCode& code() const { return code_; }
  const std::string& text() const { return text_; }

  // "imap: NO [TRYCREATE] Mailbox does not exist"; "<unknown>" stands for an empty text.
  std::string Text() const override;

 private:
  StatusResponseType type_;
  ResponseCode code_;
  std::string text_;
};

// Makes an Error holding an IMAPError.
Error NewIMAPError(StatusResponseType type, std::string_view code, std::string text);

}  // namespace tavro::imapproto
