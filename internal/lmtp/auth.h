// Credential check and login throttling that the LMTP server is given for AUTH.
// Both are shared by every session (the rate limiter also by IMAP logins): implementations
// must be thread-safe.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tavro::lmtp {

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Null exactly when the credentials are valid.
  virtual Error Authenticate(const Context& ctx, std::string_view username,
                             std::string_view password) = 0;
};

// remote_addr is the client's address text ("host:port", or a socket path).
class LoginRateLimiter {
 public:
  virtual ~LoginRateLimiter() = default;
  // An error when the address must not try a login now, or no one may try this user name
  // now (its text is only logged). An
  // admitted attempt is in flight until RecordLoginFailure, ResetLoginRate or
  // AbandonLoginAttempt ends it; attempts in flight count as failures toward the limits, so
  // that parallel guesses get no more tries than sequential ones.
  virtual Error CheckLoginRate(std::string_view remote_addr, std::string_view username) = 0;
  // Counts one failed attempt (ending one in flight).
  virtual void RecordLoginFailure(std::string_view remote_addr, std::string_view username) = 0;
  // After a success: clears the failures at this user name from this address (ending one
  // attempt in flight); those at other names, or from other addresses, stay.
  virtual void ResetLoginRate(std::string_view remote_addr, std::string_view username) = 0;
  // Ends an attempt in flight that neither failed nor succeeded (the check could not run).
  virtual void AbandonLoginAttempt(std::string_view /*remote_addr*/) {}
};

}  // namespace tavro::lmtp
