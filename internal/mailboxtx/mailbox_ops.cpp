#include "internal/mailboxtx/mailbox_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "base/quote.h"
#include "base/time.h"
#include "internal/mailboxtx/run_tx.h"
#include "internal/mailboxtx/sql_names.h"
#include "pkg/ent/acl/acl.h"
#include "pkg/ent/errors.h"
#include "pkg/ent/expungedmessage/expungedmessage.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/ent/message/message.h"
#include "pkg/ent/metadata/metadata.h"
#include "pkg/ent/user/user.h"
#include "pkg/pg/conn.h"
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

// The text with the declared names of the mailbox table: {mailboxes} the table, {id},
// {name}, {path}, {subscribed}, {updated_at} its columns and {owner} its link to the owner.
std::string mailboxSql(std::string_view pattern) {
  namespace mb = ent::mailbox;
  return fmt::format(fmt::runtime(pattern), fmt::arg("mailboxes", mb::kTable),
                     fmt::arg("id", mb::kFieldID), fmt::arg("name", mb::kFieldName),
                     fmt::arg("path", mb::kFieldPath), fmt::arg("subscribed", mb::kFieldSubscribed),
                     fmt::arg("updated_at", mb::kFieldUpdatedAt), fmt::arg("owner", kMailboxOwner));
}

// SQLSTATE 23505 anywhere in the chain: a unique key (for a mailbox: owner and name) is taken.
bool uniqueKeyTaken(const Error& err) { return pg::SqlState(err) == "23505"; }

// The owner's mailbox named `name`, its row locked until the transaction ends. A row renamed
// or removed by a transaction that held the lock first is not found: the name is read again
// once the lock is granted.
Result<Uuid> lockNamed(const Context& ctx, const ent::Tx& tx, const Uuid& owner,
                       std::string_view name) {
  static const std::string kSql = mailboxSql(
      R"(SELECT "{id}" FROM "{mailboxes}" WHERE "{owner}" = $1 AND "{name}" = $2 FOR UPDATE)");
  const std::vector<pg::Param> params{pg::Param::Id(owner), pg::Param::Text(std::string(name))};
  auto rows = tx.config().driver->Exec(ctx, kSql, params);
  if (!rows) return Fail(Wrap(rows.error(), "failed to lock mailbox"));
  if (rows->RowCount() == 0) return Fail(Error::Make<NoSuchMailboxError>());
  auto id = rows->Id(0, 0);
  if (!id) return Fail(Wrap(id.error(), "failed to lock mailbox"));
  return *id;
}

// Whether the mailbox row, which the transaction has locked, still has the name: read after
// the lock was granted, it sees every change committed before.
Error checkNamed(const Context& ctx, const ent::Tx& tx, const NamedMailbox& mailbox) {
  static const std::string kSql =
      mailboxSql(R"(SELECT 1 FROM "{mailboxes}" WHERE "{id}" = $1 AND "{name}" = $2)");
  const std::vector<pg::Param> params{pg::Param::Id(mailbox.id), pg::Param::Text(mailbox.name)};
  auto rows = tx.config().driver->Exec(ctx, kSql, params);
  if (!rows) return Wrap(rows.error(), "failed to check mailbox name");
  return rows->RowCount() == 0 ? Error::Make<NoSuchMailboxError>() : Error();
}

// MailboxExistsError when the owner has a mailbox of that name.
Error checkFree(const Context& ctx, const ent::Tx& tx, const Uuid& owner, std::string_view name) {
  static const std::string kSql =
      mailboxSql(R"(SELECT 1 FROM "{mailboxes}" WHERE "{owner}" = $1 AND "{name}" = $2)");
  const std::vector<pg::Param> params{pg::Param::Id(owner), pg::Param::Text(std::string(name))};
  auto rows = tx.config().driver->Exec(ctx, kSql, params);
  if (!rows) return Wrap(rows.error(), "failed to check mailbox existence");
  return rows->RowCount() > 0 ? Error::Make<MailboxExistsError>() : Error();
}

// One mailbox of a rename: its row, its name now and the name it takes (its path too).
struct MailboxRename {
  Uuid id;
  std::string from;
  std::string to;
};

// The owner's mailbox `from` and its inferiors with the names they take, their rows locked
// in ascending id; NoSuchMailboxError when there is no mailbox `from`.
Result<std::vector<MailboxRename>> lockRenamed(const Context& ctx, const ent::Tx& tx,
                                               const Uuid& owner, std::string_view from,
                                               std::string_view to) {
  static const std::string kSql = mailboxSql(
      R"(SELECT "{id}", "{name}" FROM "{mailboxes}"
         WHERE "{owner}" = $1 AND ("{name}" = $2 OR left("{name}", length($3)) = $3)
         ORDER BY "{id}" FOR UPDATE)");
  const std::string below = std::string(from) + '/';
  const std::vector<pg::Param> params{pg::Param::Id(owner), pg::Param::Text(std::string(from)),
                                      pg::Param::Text(below)};
  auto rows = tx.config().driver->Exec(ctx, kSql, params);
  if (!rows) return Fail(Wrap(rows.error(), "failed to lock mailboxes"));
  std::vector<MailboxRename> out;
  bool found = false;
  for (int i = 0; i < rows->RowCount(); ++i) {
    auto id = rows->Id(i, 0);
    if (!id) return Fail(Wrap(id.error(), "failed to lock mailboxes"));
    std::string name(rows->Text(i, 1));
    found = found || name == from;
    std::string renamed = std::string(to) + name.substr(from.size());
    out.push_back({.id = *id, .from = std::move(name), .to = std::move(renamed)});
  }
  if (!found) return Fail(Error::Make<NoSuchMailboxError>());
  return out;
}

// MailboxExistsError when a new name of the rename is held by a mailbox of the owner that
// the rename does not move.
Error checkNewNames(const Context& ctx, const ent::Tx& tx, const Uuid& owner,
                    const std::vector<MailboxRename>& renames) {
  static const std::string kSql = mailboxSql(
      R"(SELECT count(*) FROM "{mailboxes}"
         WHERE "{owner}" = $1 AND "{name}" = ANY($2) AND NOT ("{id}" = ANY($3)))");
  std::vector<std::string> names;
  std::vector<Uuid> ids;
  for (const MailboxRename& m : renames) {
    names.push_back(m.to);
    ids.push_back(m.id);
  }
  const std::vector<pg::Param> params{pg::Param::Id(owner), pg::Param::TextArray(names),
                                      pg::Param::UuidArray(ids)};
  auto rows = tx.config().driver->Exec(ctx, kSql, params);
  if (!rows) return Wrap(rows.error(), "failed to check new names");
  auto taken = rows->Int(0, 0);
  if (!taken) return Wrap(taken.error(), "failed to check new names");
  return *taken > 0 ? Error::Make<MailboxExistsError>() : Error();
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
                     target.mailbox ? target.mailbox->id.String() : "-",
                     e.is_private ? target.user.String() : "-", e.entry);
}

// Writes one entry: its row updated, inserted or, for an absent value, deleted.
Error storeEntry(const Context& ctx, const ent::Client& tx, const MetadataTarget& target,
                 const MetadataWrite& e) {
  namespace md = ent::metadata;
  auto ids = tx.Metadata()
                 .Query()
                 .Where(md::TenantIDEQ(target.tenant), md::EntryEQ(e.entry),
                        target.mailbox ? md::MailboxIDEQ(target.mailbox->id) : md::MailboxIDIsNil(),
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
  if (target.mailbox) create.SetMailboxID(target.mailbox->id);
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
                  // The owner's row, locked first, orders the CREATEs of one owner: the check
                  // reads every mailbox an earlier one made. A RENAME to the name meanwhile
                  // meets the unique key.
                  auto uid_validity = nextUIDValidity(ctx, tx, mailbox.owner);
                  if (!uid_validity)
                    return Wrap(uid_validity.error(), "failed to allocate UIDVALIDITY");
                  if (Error e = checkFree(ctx, tx, mailbox.owner, mailbox.name)) return e;
                  auto created = tx.Mailbox()
                                     .Create()
                                     .SetName(mailbox.name)
                                     .SetPath(mailbox.name)
                                     .SetType(mailbox.type)
                                     .SetUIDNext(1)
                                     .SetUIDValidity(*uid_validity)
                                     .SetUserID(mailbox.owner)
                                     .Save(ctx);
                  if (!created) {
                    if (uniqueKeyTaken(created.error())) {
                      return Error::Make<MailboxExistsError>();
                    }
                    return Wrap(created.error(), "failed to create mailbox");
                  }
                  id = (*created)->ID;
                  return Error();
                });
  if (r.error) return Fail(r.error);
  return id;
}

Error DeleteMailbox(const Context& ctx, const ent::Client& db, storage::Storage* storage,
                    const Uuid& owner, std::string_view name, const ChangeHooks& hooks) {
  std::vector<std::string> files;
  // The body locks the mailbox row by its name, then the owner's row by the debit.
  TxResult r = runChange(
      ctx, db, {},
      {.start = "failed to start delete transaction", .commit = "failed to commit delete"}, hooks,
      [&](ent::Tx& tx) -> Error {
        files.clear();
        auto mailbox = lockNamed(ctx, tx, owner, name);
        if (!mailbox) return mailbox.error();
        auto debit = deleteMessages(ctx, tx, *mailbox, files);
        if (!debit) return Wrap(debit.error(), "failed to delete messages");
        if (Error e = deleted(
                tx.Metadata().Delete().Where(ent::metadata::MailboxIDEQ(*mailbox)).Exec(ctx),
                "failed to delete mailbox metadata")) {
          return e;
        }
        if (Error e = deleted(tx.ExpungedMessage()
                                  .Delete()
                                  .Where(ent::expungedmessage::MailboxIDEQ(*mailbox))
                                  .Exec(ctx),
                              "failed to delete expunge records")) {
          return e;
        }
        if (Error e = deleted(tx.ACL().Delete().Where(ent::acl::MailboxIDEQ(*mailbox)).Exec(ctx),
                              "failed to delete mailbox ACL")) {
          return e;
        }
        if (*debit != 0) {
          auto debited = tx.User().UpdateOneID(owner).AddStorageUsed(-*debit).Save(ctx);
          if (!debited) return Wrap(debited.error(), "failed to debit user storage on delete");
        }
        if (Error e = tx.Mailbox().DeleteOneID(*mailbox).Exec(ctx)) {
          return Wrap(e, "failed to delete mailbox");
        }
        return Error();
      });
  if (r.error) return r.error;
  if (storage != nullptr) RemoveUnreferencedFiles(db, *storage, files, hooks.file_warning);
  return Error();
}

Error RenameMailbox(const Context& ctx, const ent::Client& db, const Uuid& owner,
                    std::string_view from, std::string_view to, const ChangeHooks& hooks) {
  // The body locks the rows by their names; they are the only rows it writes.
  return runChange(
             ctx, db, {},
             {.start = "failed to begin rename transaction", .commit = "failed to commit rename"},
             hooks,
             [&](ent::Tx& tx) -> Error {
               auto renames = lockRenamed(ctx, tx, owner, from, to);
               if (!renames) return renames.error();
               if (Error e = checkFree(ctx, tx, owner, to)) return e;  // `from` itself too
               if (to.starts_with(std::string(from) + '/')) {
                 return Error::Make<RenameIntoItselfError>();
               }
               if (Error e = checkNewNames(ctx, tx, owner, *renames)) return e;
               const bool shorter = to.size() < from.size();
               std::sort(renames->begin(), renames->end(), [shorter](const auto& x, const auto& y) {
                 return shorter ? x.to.size() < y.to.size() : x.to.size() > y.to.size();
               });
               for (const MailboxRename& m : *renames) {
                 auto renamed =
                     tx.Mailbox().UpdateOneID(m.id).SetName(m.to).SetPath(m.to).Save(ctx);
                 if (!renamed) {
                   // A concurrent change gave the name after the check.
                   if (uniqueKeyTaken(renamed.error())) return Error::Make<MailboxExistsError>();
                   return Wrap(renamed.error(), "failed to rename mailbox");
                 }
               }
               return Error();
             })
      .error;
}

Error SetSubscribed(const Context& ctx, const ent::Client& db, const Uuid& owner,
                    std::string_view name, bool subscribed, const ChangeHooks& hooks) {
  static const std::string kSql = mailboxSql(
      R"(UPDATE "{mailboxes}" SET "{subscribed}" = $3, "{updated_at}" = $4
         WHERE "{owner}" = $1 AND "{name}" = $2 RETURNING "{id}")");
  return runChange(ctx, db, {},
                   {.start = "failed to start subscription change",
                    .commit = "failed to commit subscription change"},
                   hooks,
                   [&](ent::Tx& tx) -> Error {
                     const std::vector<pg::Param> params{
                         pg::Param::Id(owner), pg::Param::Text(std::string(name)),
                         pg::Param::Bool(subscribed), pg::Param::Time(Now())};
                     auto rows = tx.config().driver->Exec(ctx, kSql, params);
                     if (!rows) return Wrap(rows.error(), "failed to change subscription");
                     return rows->RowCount() == 0 ? Error::Make<NoSuchMailboxError>() : Error();
                   })
      .error;
}

Error ChangeRights(const Context& ctx, const ent::Client& db, const NamedMailbox& named,
                   const std::function<Result<RightsChange>(const ent::Client& tx)>& decide,
                   const ChangeHooks& hooks) {
  const Uuid& mailbox = named.id;
  TxPlan plan{.mailboxes = {mailbox}, .on_rollback_error = hooks.rollback_failed};
  return RunTx(ctx, db, plan,
               [&](ent::Tx& tx) -> Error {
                 if (Error e = checkNamed(ctx, tx, named)) return e;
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
  if (target.mailbox) plan.mailboxes.push_back(target.mailbox->id);
  return runChange(ctx, db, plan,
                   {.start = "failed to begin metadata transaction",
                    .commit = "failed to commit metadata transaction"},
                   hooks,
                   [&](ent::Tx& tx) -> Error {
                     if (target.mailbox) {
                       if (Error e = checkNamed(ctx, tx, *target.mailbox)) return e;
                     }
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
