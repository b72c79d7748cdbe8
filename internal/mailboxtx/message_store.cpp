#include "internal/mailboxtx/message_store.h"

#include <chrono>
#include <map>
#include <vector>

#include "internal/imap/quota.h"
#include "pkg/ent/message/message.h"
#include "pkg/pg/param.h"

namespace tavro::mailboxtx {
namespace {

// How long the look for the rows after a COMMIT of unknown outcome may take.
constexpr auto kCommitCheckTimeout = std::chrono::seconds(10);

// How many of the rows exist, read on a fresh connection under a fresh deadline (the
// operation's context may be the one that ended).
Result<int64_t> countRows(const ent::Client& db, const std::vector<Uuid>& ids) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCommitCheckTimeout);
  const std::vector<pg::Param> params{pg::Param::UuidArray(ids)};
  auto rows = db.config().driver->Exec(
      ctx, R"(SELECT count(*) FROM "messages" WHERE "id" = ANY($1))", params);
  cancel();
  if (!rows) return Fail(rows.error());
  return rows->Int(0, 0);
}

std::vector<Uuid> storedIDs(std::span<const Placement> rows) {
  std::vector<Uuid> out;
  for (const Placement& p : rows) {
    if (p.stored) out.push_back(p.record_id);
  }
  return out;
}

// Creates the rows in the transaction, each checked against its owner's quota and usage as
// locked (usage growing with the rows before it).
// The error wrapped with text, unless that is empty.
Error wrapped(Error err, std::string_view text) {
  return text.empty() ? err : Wrap(std::move(err), std::string(text));
}

Error insertRows(const Context& ctx, ent::Tx& tx, const NewMessage& msg, std::span<Placement> rows,
                 const std::vector<LockedUser>& locked, const StoreHooks& hooks) {
  const auto size = static_cast<int64_t>(msg.bytes.size());
  std::map<Uuid, LockedUser> owners;
  for (const LockedUser& u : locked) owners.emplace(u.id, u);
  const std::string key = MessageStore::FileKey(rows.front(), msg.file_id);
  for (Placement& p : rows) {
    p.stored = false;
    p.over_quota = false;
    p.slot = Slot();
    auto owner = owners.find(p.user_id);
    if (owner == owners.end())
      return Errorf("failed to lock rows: user {} not found", p.user_id.String());
    if (imap::OverQuota(owner->second.storage_quota, owner->second.storage_used, size)) {
      p.over_quota = true;
      continue;
    }
    auto slot = ReserveSlot(ctx, tx, p.mailbox_id, 1, p.unseen, p.recent, size);
    if (!slot) return wrapped(slot.error(), hooks.reserve_text);
    owner->second.storage_used += size;
    auto create = tx.Message().Create();
    create.SetID(p.record_id)
        .SetMailboxID(p.mailbox_id)
        .SetUID(slot->UID)
        .SetModseq(slot->Modseq)
        .SetSize(size)
        .SetStorageLocation(key);
    if (msg.received_at) create.SetReceivedAt(*msg.received_at);
    search::SetHeaderColumns(create, *msg.metadata, msg.fallback_date);
    if (auto saved = create.Save(ctx); !saved) {
      return wrapped(saved.error(), hooks.create_text);
    }
    p.stored = true;
    p.slot = *slot;
  }
  return Error();
}

}  // namespace

std::string MessageStore::FileKey(const Placement& first, const Uuid& file_id) {
  return storage::MessageKey(first.user_id, first.mailbox_id, file_id);
}

void MessageStore::removeFile(const std::string& key, const StoreHooks& hooks) const {
  if (Error e = storage_->Delete(key); e && hooks.warn) {
    hooks.warn(StoreWarning::kRemovalFailed, e, key);
  }
}

Error MessageStore::Store(const Context& ctx, const NewMessage& msg, std::span<Placement> rows,
                          const StoreHooks& hooks) const {
  if (rows.empty()) return Error::New("no rows to store");
  const std::string key = FileKey(rows.front(), msg.file_id);
  if (Error e = storage_->Put(key, msg.bytes)) return Error::MakeWrapping<FileWriteError>(e);

  std::vector<LockedUser> locked;
  TxPlan plan{.locked_users = &locked, .order = hooks.order};
  for (const Placement& p : rows) {
    plan.mailboxes.push_back(p.mailbox_id);
    plan.users.push_back(p.user_id);
  }
  bool any_stored = false;
  plan.after_commit = [&] {
    if (any_stored && hooks.after_commit) hooks.after_commit();
  };
  if (hooks.warn) {
    plan.on_rollback_error = [&](const Error& e) {
      hooks.warn(StoreWarning::kRollbackFailed, e, "");
    };
  }
  bool ran = false, body_ok = false;
  Error err = RunTx(ctx, db_, plan, [&](ent::Tx& tx) -> Error {
    ran = true;
    any_stored = false;
    body_ok = false;
    if (Error e = insertRows(ctx, tx, msg, rows, locked, hooks)) return e;
    for (const Placement& p : rows) any_stored = any_stored || p.stored;
    if (any_stored && hooks.in_tx) {
      if (Error e = hooks.in_tx(tx, rows)) return e;
    }
    body_ok = true;
    return Error();
  });
  if (err && !ran) {
    err = wrapped(err, hooks.start_text);
  } else if (err && body_ok) {
    err = wrapped(err, hooks.commit_text);
  }
  if (err.Is<AmbiguousCommitError>() && any_stored) {
    const std::vector<Uuid> ids = storedIDs(rows);
    auto found = countRows(db_, ids);
    if (!found) {
      // Nothing is known: keep the file, which committed rows may name.
      if (hooks.warn) {
        hooks.warn(StoreWarning::kFileKept, found.error(), key);
      }
      for (Placement& p : rows) p.stored = false;
      return err;
    }
    if (*found == static_cast<int64_t>(ids.size())) {
      err = Error();
      plan.after_commit();  // it did commit, after all
    }
  }
  if (err || !any_stored) {
    for (Placement& p : rows) p.stored = false;
    removeFile(key, hooks);
    return err;
  }
  const std::vector<Uuid> ids = storedIDs(rows);
  if (indexer_) indexer_->Enqueue(ids);
  return Error();
}

}  // namespace tavro::mailboxtx
