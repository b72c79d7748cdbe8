/*
 * Turns connection states and status-response types into their words through switches without a
 * default branch, so a compiler that checks enum switches can point out an enumerator left out; a
 * value outside the enumerators ends in a FaultError that carries its number.
 */
#include "imapproto/names.h"

#include "base/error.h"

namespace tavro::imapproto {

std::string ToString(ConnState state) {
  switch (state) {
    case ConnState::kNone:
      return "none";
    case ConnState::kNotAuthenticated:
      return "not authenticated";
    case ConnState::kAuthenticated:
      return "authenticated";
    case ConnState::kSelected:
      return "selected";
    case ConnState::kLogout:
      return "logout";
  }
  throw FaultError(Errorf("imap: unknown connection state {}", static_cast<int>(state)));
}

// The view refers to a string literal, so it stays valid after the call.
std::string_view ToString(StatusResponseType type) {
  switch (type) {
    case StatusResponseType::kOK:
      return "OK";
    case StatusResponseType::kNO:
      return "NO";
    case StatusResponseType::kBAD:
      return "BAD";
    case StatusResponseType::kPREAUTH:
      return "PREAUTH";
    case StatusResponseType::kBYE:
      return "BYE";
  }
  throw FaultError(Errorf("imap: unknown status response type {}", static_cast<int>(type)));
}

}  // namespace tavro::imapproto
