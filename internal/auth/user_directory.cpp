/*
 * Answers login lookups with a single query on the user table and pairs each user found with its
 * stored hash. It also derives a per-account key from such a result and builds the manager over
 * this directory.
 */
#include "internal/auth/user_directory.h"

#include <string>

namespace tavro::auth {

Result<std::vector<UserMatch<ent::User>>> EntUserDirectory::FindActiveUsers(const Context& ctx,
                                                                            LoginField field,
                                                                            std::string_view login,
                                                                            int limit) {
  if (limit <= 0) return std::vector<UserMatch<ent::User>>();
  const std::string value(login);
  auto query = db_.User().Query();
  // Filtering on active in the query keeps inactive users from using up the limit.
  query.Where(ent::user::ActiveEQ(true), field == LoginField::kEmail
                                             ? ent::user::EmailEQ(value)
                                             : ent::user::UsernameEQ(value));
  query.WithTenant().Limit(limit);
  auto users = query.All(ctx);
  if (!users) return Fail(users.error());
  std::vector<UserMatch<ent::User>> out;
  out.reserve(users->size());
  for (auto& user : *users) {
    // The hash is copied first because the next line moves user away.
    std::string hash = user->PasswordHash;
    out.push_back({std::move(user), std::move(hash)});
  }
  return out;
}

std::string LoginAccountKey(const std::vector<UserMatch<ent::User>>& found,
                            std::string_view login) {
  if (found.size() == 1 && found.front().user) return "user:" + found.front().user->ID.String();
  return "name:" + std::string(login);
}

std::shared_ptr<Manager<ent::User>> NewManager(const ent::Client& db,
                                               std::shared_ptr<utils::Logger> logger) {
  // The explicit template argument selects the template, so this does not call itself.
  return NewManager<ent::User>(std::make_shared<EntUserDirectory>(db), std::move(logger));
}

}  // namespace tavro::auth
