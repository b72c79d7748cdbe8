// The user lookup of login checks over the users table.
//
// EntUserDirectory answers FindActiveUsers with one query on the data-access client: active
// users only, the e-mail or user-name column compared exactly (case-sensitive), each user's
// tenant loaded, at most `limit` rows. It keeps no state beyond the client and may be used by
// any number of tasks at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/manager.h"
#include "pkg/ent/user/user.h"

namespace tavro::auth {

class EntUserDirectory : public UserDirectory<ent::User> {
 public:
  explicit EntUserDirectory(ent::Client db) : db_(std::move(db)) {}

  // Failures of the query are returned as the data-access layer gave them.
  Result<std::vector<UserMatch<ent::User>>> FindActiveUsers(const Context& ctx, LoginField field,
                                                            std::string_view login,
                                                            int limit) override;

 private:
  const ent::Client db_;
};

// The key under which login limits and session counts take the account a login names: one
// active user found gives the same key for its user name and its e-mail address; a login
// that names no one user (none, or a user name that two tenants hold) is keyed by itself,
// apart from every user's key.
std::string LoginAccountKey(const std::vector<UserMatch<ent::User>>& found, std::string_view login);

// The login checker of the server: a manager over the users table of `db`, without backends.
std::shared_ptr<Manager<ent::User>> NewManager(const ent::Client& db,
                                               std::shared_ptr<utils::Logger> logger);

}  // namespace tavro::auth
