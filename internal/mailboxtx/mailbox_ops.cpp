#include "internal/mailboxtx/mailbox_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "base/quote.h"
#include "internal/mailboxtx/run_tx.h"
#include "pkg/ent/acl/acl.h"
#include "pkg/ent/errors.h"
#include "pkg/ent/expungedmessage/expungedmessage.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/ent/message/message.h"
#include "pkg/ent/metadata/metadata.h"
#include "pkg/ent/user/user.h"
#include "pkg/pg/param.h"

namespace tavro::mailboxtx {
namespace {

// RunWordedTx with the hooks' rollback warning.
TxResult runChange(const Context& ctx, const ent::Client& db, TxPlan plan, TxTexts texts,
                   const ChangeHooks& hooks, const std::function<Error(ent::Tx&)>& body) {
  plan.on_rollback_error = hooks.rollback_failed;
  return RunWordedTx(ctx, db, plan, texts, body);
}

// The column of a message row that names its mailbox.
const std::string& messageMailboxColumn() {
  static const std::string column = [] {
    const ent::TypeInfo& info = ent::Message::Info();
    return info.edges.at(static_cast<size_t>(info.Edge(ent::message::kEdgeMailbox))).columns.at(0);
  }();
  return column;
}

// The owner's next UIDVALIDITY, kept on the owner's row: the clock's seconds, or one above
// the last one given when that is not below them.
Result<int64_t> nextUIDValidity(const Context& ctx, const ent::Tx& tx, const Uuid& owner) {
  namespace us = ent::user;
  static const std::string kSql =
      fmt::format(R"(UPDATE "{0}" SET "{1}" = GREATEST("{1}" + 1, $2) WHERE "{2}" = $1
                     RETURNING "{1}")",
                  us::kTable, us::kFieldLastUIDValidity, us::kFieldID);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::vector<pg::Param> params{pg::Param::Id(owner), pg::Param::Int(now)};
  auto rows = tx.config().driver->Exec(ctx, kSql, params);
  if (!rows) return Fail(rows.error());
  if (rows->RowCount() != 1) return Fail(ent::MakeNotFound("user"));
  return rows->Int(0, 0);
}

// Removes the mailbox's messages; their sizes summed, their files' keys appended to files.
Result<int64_t> deleteMessages(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox,
                               std::vector<std::string>& files) {
  namespace m = ent::message;
  static const std::string kSql =
      fmt::format(R"(DELETE FROM "{}" WHERE "{}" = $1 RETURNING "{}", "{}")", m::kTable,
                  messageMailboxColumn(), m::kFieldSize, m::kFieldStorageLocation);
  const std::vector<pg::Param> params{pg::Param::Id(mailbox)};
  auto removed = tx.config().driver->Exec(ctx, kSql, params);
  if (!removed) return Fail(removed.error());
  int64_t sizes = 0;
  for (int i = 0; i < removed->RowCount(); ++i) {
    auto size = removed->Int(i, 0);
    if (!size) return Fail(size.error());
    sizes += *size;
    files.emplace_back(removed->Text(i, 1));
  }
  return sizes;
}

// A delete's error, wrapped with text; none when it succeeded.
Error deleted(const Result<int64_t>& removed, std::string text) {
  return removed ? Error() : Wrap(removed.error(), std::move(text));
}

// Stores the pair's rights: updates its row, or inserts one when there is none.
Error setRights(const Context& ctx, const ent::Client& tx, const Uuid& mailbox,
                const RightsChange& change) {
  auto ids = tx.ACL()
                 .Query()
                 .Where(ent::acl::MailboxIDEQ(mailbox), ent::acl::UserIDEQ(change.user))
                 .Limit(2)
                 .IDs(ctx);
  if (!ids) return Wrap(ids.error(), "failed to query ACL");
  if (ids->size() > 1) return Wrap(ent::MakeNotSingular("acl"), "failed to query ACL");
  if (ids->empty()) {
    auto created = tx.ACL()
                       .Create()
                       .SetMailboxID(mailbox)
                       .SetUserID(change.user)
                       .SetRights(change.rights)
                       .Save(ctx);
    return created ? Error() : created.error();
  }
  auto updated = tx.ACL().UpdateOneID(ids->front()).SetRights(change.rights).Save(ctx);
  return updated ? Error() : updated.error();
}

// The key of the advisory lock that serialises the writers of one entry identity.
std::string metadataLockKey(const MetadataTarget& target, const MetadataWrite& e) {
  return fmt::format("metadata/{}/{}/{}/{}", target.tenant.String(),
                     target.mailbox ? target.mailbox->String() : "-",
                     e.is_private ? target.user.String() : "-", e.entry);
}

// Writes one entry: its row updated, inserted or, for an absent value, deleted.
Error storeEntry(const Context& ctx, const ent::Client& tx, const MetadataTarget& target,
                 const MetadataWrite& e) {
  namespace md = ent::metadata;
  auto ids = tx.Metadata()
                 .Query()
                 .Where(md::TenantIDEQ(target.tenant), md::EntryEQ(e.entry),
                        target.mailbox ? md::MailboxIDEQ(*target.mailbox) : md::MailboxIDIsNil(),
                        e.is_private ? md::UserIDEQ(target.user) : md::UserIDIsNil())
                 .Limit(2)
                 .IDs(ctx);
  auto lookupFailure = [&](Error cause) {
    return Wrapf(std::move(cause), "failed to look up metadata entry {}", Quote(e.entry));
  };
  if (!ids) return lookupFailure(ids.error());
  if (ids->size() > 1) return lookupFailure(ent::MakeNotSingular("metadata"));
  if (!e.value) {
    if (ids->empty()) return Error();
    return tx.Metadata().DeleteOneID(ids->front()).Exec(ctx);
  }
  if (!ids->empty()) {
    auto updated = tx.Metadata().UpdateOneID(ids->front()).SetValue(*e.value).Save(ctx);
    return updated ? Error() : updated.error();
  }
  auto create = tx.Metadata().Create();
  create.SetTenantID(target.tenant)
      .SetEntry(e.entry)
      .SetValue(*e.value)
      .SetScope(std::string(e.is_private ? md::kScopePrivate : md::kScopeShared));
  if (target.mailbox) create.SetMailboxID(*target.mailbox);
  if (e.is_private) create.SetUserID(target.user);
  auto created = create.Save(ctx);
  return created ? Error() : created.error();
}

}  // namespace

Result<Uuid> CreateMailbox(const Context& ctx, const ent::Client& db, const NewMailbox& mailbox,
                           const ChangeHooks& hooks) {
  Uuid id;
  TxResult r =
      runChange(ctx, db, {.user = mailbox.owner},
                {.start = "failed to create mailbox", .commit = "failed to create mailbox"}, hooks,
                [&](ent::Tx& tx) -> Error {
                  auto uid_validity = nextUIDValidity(ctx, tx, mailbox.owner);
                  if (!uid_validity)
                    return Wrap(uid_validity.error(), "failed to allocate UIDVALIDITY");
                  auto created = tx.Mailbox()
                                     .Create()
                                     .SetName(mailbox.name)
                                     .SetPath(mailbox.name)
                                     .SetType(mailbox.type)
                                     .SetUIDNext(1)
                                     .SetUIDValidity(*uid_validity)
                                     .SetUserID(mailbox.owner)
                                     .Save(ctx);
                  if (!created) return Wrap(created.error(), "failed to create mailbox");
                  id = (*created)->ID;
                  return Error();
                });
  if (r.error) return Fail(r.error);
  return id;
}

Error DeleteMailbox(const Context& ctx, const ent::Client& db, storage::Storage* storage,
                    const Uuid& owner, const Uuid& mailbox, const ChangeHooks& hooks) {
  std::vector<std::string> files;
  TxResult r = runChange(
      ctx, db, {.mailboxes = {mailbox}, .user = owner},
      {.start = "failed to start delete transaction", .commit = "failed to commit delete"}, hooks,
      [&](ent::Tx& tx) -> Error {
        files.clear();
        auto debit = deleteMessages(ctx, tx, mailbox, files);
        if (!debit) return Wrap(debit.error(), "failed to delete messages");
        if (Error e =
                deleted(tx.Metadata().Delete().Where(ent::metadata::MailboxIDEQ(mailbox)).Exec(ctx),
                        "failed to delete mailbox metadata")) {
          return e;
        }
        if (Error e = deleted(tx.ExpungedMessage()
                                  .Delete()
                                  .Where(ent::expungedmessage::MailboxIDEQ(mailbox))
                                  .Exec(ctx),
                              "failed to delete expunge records")) {
          return e;
        }
        if (Error e = deleted(tx.ACL().Delete().Where(ent::acl::MailboxIDEQ(mailbox)).Exec(ctx),
                              "failed to delete mailbox ACL")) {
          return e;
        }
        if (*debit != 0) {
          auto debited = tx.User().UpdateOneID(owner).AddStorageUsed(-*debit).Save(ctx);
          if (!debited) return Wrap(debited.error(), "failed to debit user storage on delete");
        }
        if (Error e = tx.Mailbox().DeleteOneID(mailbox).Exec(ctx)) {
          return Wrap(e, "failed to delete mailbox");
        }
        return Error();
      });
  if (r.error) return r.error;
  if (storage != nullptr) RemoveUnreferencedFiles(db, *storage, files, hooks.file_warning);
  return Error();
}

Error RenameMailboxes(const Context& ctx, const ent::Client& db, std::vector<MailboxRename> renames,
                      const ChangeHooks& hooks) {
  if (renames.empty()) return Error();
  const bool shorter = renames.front().to.size() < renames.front().from.size();
  std::sort(renames.begin(), renames.end(), [shorter](const auto& x, const auto& y) {
    return shorter ? x.to.size() < y.to.size() : x.to.size() > y.to.size();
  });
  std::vector<Uuid> ids;
  ids.reserve(renames.size());
  for (const MailboxRename& m : renames) ids.push_back(m.id);
  return runChange(
             ctx, db, {.mailboxes = ids},
             {.start = "failed to begin rename transaction", .commit = "failed to commit rename"},
             hooks,
             [&](ent::Tx& tx) -> Error {
               for (const MailboxRename& m : renames) {
                 auto renamed =
                     tx.Mailbox().UpdateOneID(m.id).SetName(m.to).SetPath(m.to).Save(ctx);
                 if (!renamed) return Wrap(renamed.error(), "failed to rename mailbox");
               }
               return Error();
             })
      .error;
}

Error SetSubscribed(const Context& ctx, const ent::Client& db, const Uuid& mailbox, bool subscribed,
                    const ChangeHooks& hooks) {
  return runChange(ctx, db, {.mailboxes = {mailbox}},
                   {.start = "failed to start subscription change",
                    .commit = "failed to commit subscription change"},
                   hooks,
                   [&](ent::Tx& tx) -> Error {
                     auto saved =
                         tx.Mailbox().UpdateOneID(mailbox).SetSubscribed(subscribed).Save(ctx);
                     return saved ? Error() : saved.error();
                   })
      .error;
}

Error ChangeRights(const Context& ctx, const ent::Client& db, const Uuid& mailbox,
                   const std::function<Result<RightsChange>(const ent::Client& tx)>& decide,
                   const ChangeHooks& hooks) {
  TxPlan plan{.mailboxes = {mailbox}, .on_rollback_error = hooks.rollback_failed};
  return RunTx(ctx, db, plan,
               [&](ent::Tx& tx) -> Error {
                 const ent::Client& txc = tx.Client();
                 auto change = decide(txc);
                 if (!change) return change.error();
                 if (!change->rights.empty()) return setRights(ctx, txc, mailbox, *change);
                 auto removed =
                     txc.ACL()
                         .Delete()
                         .Where(ent::acl::MailboxIDEQ(mailbox), ent::acl::UserIDEQ(change->user))
                         .Exec(ctx);
                 return removed ? Error() : removed.error();
               })
      .error;
}

Error StoreMetadata(const Context& ctx, const ent::Client& db, const MetadataTarget& target,
                    std::span<const MetadataWrite> entries, const ChangeHooks& hooks) {
  // Every identity is locked before any row is read, in one order shared by all writers, so
  // that two commands with overlapping entries never wait on each other in a cycle.
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const MetadataWrite& e : entries) keys.push_back(metadataLockKey(target, e));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  TxPlan plan;
  if (target.mailbox) plan.mailboxes.push_back(*target.mailbox);
  return runChange(ctx, db, plan,
                   {.start = "failed to begin metadata transaction",
                    .commit = "failed to commit metadata transaction"},
                   hooks,
                   [&](ent::Tx& tx) -> Error {
                     const ent::Client& txc = tx.Client();
                     for (const std::string& key : keys) {
                       const std::vector<pg::Param> params{pg::Param::Text(key)};
                       auto locked = txc.config().driver->Exec(
                           ctx, "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", params);
                       if (!locked) return Wrap(locked.error(), "failed to lock metadata entry");
                     }
                     for (const MetadataWrite& e : entries) {
                       if (Error err = storeEntry(ctx, txc, target, e)) return err;
                     }
                     return Error();
                   })
      .error;
}

}  // namespace tavro::mailboxtx
