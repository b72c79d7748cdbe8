/*
 * Gives a user a mailbox on demand by looking it up, creating it when the lookup finds nothing,
 * and looking again when the insert hits a constraint. The database decides between simultaneous
 * creators, so no state is kept here. EnsureInbox fixes the name and type, and ensureMailbox does
 * the work through the client it is given.
 */
#include "internal/mailboxprov/mailboxprov.h"

#include <string>
#include <string_view>

#include "base/quote.h"
#include "base/time.h"
#include "pkg/ent/user/user.h"

namespace tavro::mailboxprov {
namespace {

// The one mailbox of the user with exactly this name (case-sensitive).
Result<std::shared_ptr<ent::Mailbox>> queryMailbox(const Context& ctx,
                                                   const ent::MailboxClient& creator,
                                                   const std::string& name, const Uuid& user_id) {
  return creator.Query()
      .Where(ent::mailbox::NameEQ(name), ent::mailbox::HasUserWith(ent::user::IDEQ(user_id)))
      .Only(ctx);
}

// The error's prefix names the step that failed, and the wrapped cause stays available to callers.
Result<std::shared_ptr<ent::Mailbox>> ensureMailbox(const Context& ctx,
                                                    const ent::MailboxClient& creator,
                                                    const std::string& name, std::string_view type,
                                                    const Uuid& user_id) {
  auto found = queryMailbox(ctx, creator, name, user_id);
  if (found) return found;
  // Creation goes ahead on not-found alone; a cancelled context, for example, ends the call here.
  if (!ent::IsNotFound(found.error())) {
    return Fail(Wrapf(found.error(), "query mailbox {}", Quote(name)));
  }
  auto created = creator.Create()
                     .SetName(name)
                     .SetPath(name)
                     .SetType(std::string(type))
                     .SetUIDNext(1)
                     .SetUIDValidity(UnixSeconds(Now()))
                     .SetUserID(user_id)
                     .SetSubscribed(true)
                     .Save(ctx);
  if (created) return created;
  // A missing owner also counts as a constraint error. The second lookup then finds nothing, and
  // its not-found error is returned under the re-query prefix.
  if (!ent::IsConstraintError(created.error())) {
    return Fail(Wrapf(created.error(), "create mailbox {}", Quote(name)));
  }
  // Another task or process created it in the meantime.
  auto again = queryMailbox(ctx, creator, name, user_id);
  if (!again) {
    return Fail(Wrapf(again.error(), "re-query mailbox {} after create conflict", Quote(name)));
  }
  return again;
}

}  // namespace

Result<std::shared_ptr<ent::Mailbox>> EnsureInbox(const Context& ctx,
                                                  const ent::MailboxClient& creator,
                                                  const Uuid& user_id) {
  return ensureMailbox(ctx, creator, "INBOX", ent::mailbox::TypeInbox, user_id);
}

}  // namespace tavro::mailboxprov
