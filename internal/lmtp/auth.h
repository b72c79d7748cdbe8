// Credential check and login throttling that the LMTP server is given for AUTH.
// Both are shared by every session (the rate limiter also by IMAP logins): implementations
// must be thread-safe.
#pragma once

#include <chrono>
#include <string>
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
  // The key under which the limits count the account that `username` names: every login
  // name of one account gives the same key. By default the name itself.
  virtual std::string AccountKey(const Context& /*ctx*/, std::string_view username) {
    return std::string(username);
  }
};

// remote_addr is the client's address text ("host:port", or a socket path); account is the
// account key of the login name (Authenticator::AccountKey).
class LoginRateLimiter {
 public:
  virtual ~LoginRateLimiter() = default;
  // An error when this login must not be checked now (its text is only logged). An
  // admitted attempt is in flight until RecordLoginFailure, ResetLoginRate or
  // AbandonLoginAttempt ends it.
  virtual Error CheckLoginRate(std::string_view remote_addr, std::string_view account) = 0;
  // Counts one failed attempt (ending one in flight); gives the time the caller waits
  // before it answers the failure.
  virtual std::chrono::nanoseconds RecordLoginFailure(std::string_view remote_addr,
                                                      std::string_view account) = 0;
  // After a success: clears the failures at this account from this address (ending one
  // attempt in flight); those at other accounts, or from other addresses, stay.
  virtual void ResetLoginRate(std::string_view remote_addr, std::string_view account) = 0;
  // Ends an attempt in flight that neither failed nor succeeded (the check could not run).
  virtual void AbandonLoginAttempt(std::string_view /*remote_addr*/, std::string_view /*account*/) {
  }
  // Takes one of the account's session places after a successful login: an error, whose
  // text says why, when the account holds as many as it may. Each place taken is given
  // back with ReleaseUserSession.
  virtual Error AcquireUserSession(std::string_view /*account*/) { return Error(); }
  virtual void ReleaseUserSession(std::string_view /*account*/) {}
};

}  // namespace tavro::lmtp
