// Login checks: finding the active user a login names and verifying the password.
//
// The manager is written against the narrow lookup it needs (UserDirectory) so that it does
// not depend on how user records are stored; the database-backed directory supplies the
// record type User (with its tenant loaded) and each user's stored hash.
//
// Every refusal (unknown login, inactive user, a user name shared by several tenants, a
// wrong password, a NUL byte in the login or password) is a new error with the one text
// "invalid credentials", so callers cannot tell them apart. Lookup failures are returned as
// the directory gave them. Nothing here logs a password or a hash.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/auth/password.h"
#include "pkg/utils/logger.h"

namespace tavro::auth {

// The one text of every refused login.
inline constexpr std::string_view kInvalidCredentials = "invalid credentials";

// A record of a login session. Nothing creates or reads one yet.
struct Session {
  std::string id;
  std::string user_id;
  int64_t created_at = 0;
  int64_t expires_at = 0;
  std::string ip;
  std::string user_agent;
};

// Which column a login is matched against: logins holding "@" anywhere are e-mail addresses,
// all others user names. Both comparisons are exact and case-sensitive.
enum class LoginField { kEmail, kUsername };

inline LoginField LoginFieldOf(std::string_view login) {
  return login.find('@') != std::string_view::npos ? LoginField::kEmail : LoginField::kUsername;
}

template <class User>
struct UserMatch {
  std::shared_ptr<User> user;
  std::string password_hash;
};

// The user lookup a login check needs.
template <class User>
class UserDirectory {
 public:
  virtual ~UserDirectory() = default;
  // The active users whose `field` equals login exactly, each with its tenant loaded, at
  // most `limit` of them.
  virtual Result<std::vector<UserMatch<User>>> FindActiveUsers(const Context& ctx, LoginField field,
                                                               std::string_view login,
                                                               int limit) = 0;
};

// An additional source of credentials consulted before the directory.
template <class User>
class Backend {
 public:
  virtual ~Backend() = default;
  // A user, or an error; a null user without an error counts as a refusal.
  virtual Result<std::shared_ptr<User>> Authenticate(const Context& ctx, std::string_view login,
                                                     std::string_view password) = 0;
  virtual Error Close() = 0;
  virtual std::string Name() const = 0;
};

template <class User>
class Manager {
 public:
  virtual ~Manager() = default;
  // The active user that login names, when password matches its stored hash.
  virtual Result<std::shared_ptr<User>> Authenticate(const Context& ctx, std::string_view login,
                                                     std::string_view password) = 0;
  // The session operations below are placeholders: they find and change nothing.
  virtual Result<std::shared_ptr<User>> ValidateToken(const Context& ctx,
                                                      std::string_view token) = 0;
  virtual Result<std::string> CreateSession(const Context& ctx, const User& user) = 0;
  virtual Error DestroySession(const Context& ctx, std::string_view session_id) = 0;
  virtual Result<std::optional<Session>> GetSession(const Context& ctx,
                                                    std::string_view session_id) = 0;
  virtual Result<std::vector<Session>> ListSessions(const Context& ctx,
                                                    std::string_view user_id) = 0;
};

template <class User>
class manager : public Manager<User> {
 public:
  manager(std::shared_ptr<UserDirectory<User>> db, std::shared_ptr<utils::Logger> logger,
          std::vector<std::shared_ptr<Backend<User>>> backends)
      : db_(std::move(db)), logger_(std::move(logger)), backends_(std::move(backends)) {}

  Result<std::shared_ptr<User>> Authenticate(const Context& ctx, std::string_view login,
                                             std::string_view password) override {
    if (login.find('\0') != std::string_view::npos ||
        password.find('\0') != std::string_view::npos) {
      return Fail(invalidCredentials());
    }
    for (const auto& backend : backends_) {
      auto user = backend->Authenticate(ctx, login, password);
      if (user && *user) return *user;
      logger_->Debug("Authentication failed, trying next backend",
                     {utils::F("backend", backend->Name()), utils::F("username", login)});
    }
    auto found = db_->FindActiveUsers(ctx, LoginFieldOf(login), login, 2);
    if (!found) return Fail(found.error());
    if (found->size() != 1) {
      VerifyNoPassword(password);  // as long as a wrong password takes
      return Fail(invalidCredentials());
    }
    UserMatch<User>& match = found->front();
    if (!VerifyPassword(match.password_hash, password)) return Fail(invalidCredentials());
    return std::move(match.user);
  }

  Result<std::shared_ptr<User>> ValidateToken(const Context&, std::string_view) override {
    return std::shared_ptr<User>();
  }
  Result<std::string> CreateSession(const Context&, const User&) override { return std::string(); }
  Error DestroySession(const Context&, std::string_view) override { return Error(); }
  Result<std::optional<Session>> GetSession(const Context&, std::string_view) override {
    return std::optional<Session>();
  }
  Result<std::vector<Session>> ListSessions(const Context&, std::string_view) override {
    return std::vector<Session>();
  }

 private:
  static Error invalidCredentials() { return Error::New(std::string(kInvalidCredentials)); }

  const std::shared_ptr<UserDirectory<User>> db_;
  const std::shared_ptr<utils::Logger> logger_;
  const std::vector<std::shared_ptr<Backend<User>>> backends_;
};

// A manager over the given user directory, logging to the process logger. The system makes
// every manager without backends.
template <class User>
std::shared_ptr<Manager<User>> NewManager(
    std::shared_ptr<UserDirectory<User>> db, std::shared_ptr<utils::Logger> logger,
    std::vector<std::shared_ptr<Backend<User>>> backends = {}) {
  return std::make_shared<manager<User>>(std::move(db), std::move(logger), std::move(backends));
}

}  // namespace tavro::auth
