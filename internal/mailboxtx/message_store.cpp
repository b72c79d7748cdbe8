#include "internal/mailboxtx/message_store.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <map>
#include <vector>

#include "internal/imap/quota.h"
#include "internal/mailboxtx/sql_names.h"
#include "pkg/ent/errors.h"
#include "pkg/ent/message/message.h"
#include "pkg/ent/value.h"
#include "pkg/pg/param.h"
#include "pkg/sql/builder.h"

namespace tavro::mailboxtx {
namespace {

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

// The rows of `creates` in one INSERT that also sets their search vector (the same for
// every row of a message), so that no later UPDATE writes each row and its index entries a
// second time. The builders' defaults and checks apply as in a bulk create.
Error insertWithVector(const Context& ctx, const ent::Tx& tx,
                       std::vector<ent::MessageCreate>& creates, const search::RowVector& vector) {
  const ent::TypeInfo& info = ent::Message::Info();
  const int edge = info.Edge("mailbox");
  if (edge < 0) return Error::New("messages: no mailbox link");
  std::vector<std::vector<ent::Value>> columns(info.fields.size() + 1);
  for (ent::MessageCreate& c : creates) {
    c.defaults();
    if (Error e = c.check()) return e;
    const ent::Mutation& m = c.mutation();
    for (size_t i = 0; i < info.fields.size(); ++i) {
      const ent::Value* v = m.Get(static_cast<int>(i));
      columns[i].push_back(v != nullptr ? *v : ent::Value());
    }
    const std::vector<Uuid> mailbox = m.EdgeIDs(edge);
    columns.back().push_back(mailbox.empty() ? ent::Value() : ent::Value(mailbox.front()));
  }
  std::vector<pg::Param> params;
  std::string names, arrays;
  for (size_t i = 0; i < columns.size(); ++i) {
    const bool link = i == info.fields.size();
    const std::string& name =
        link ? info.edges[static_cast<size_t>(edge)].columns.front() : info.fields[i].name;
    params.push_back(ent::ToArrayParam(link ? ent::Kind::kUuid : info.fields[i].kind, columns[i]));
    names += sql::QuoteIdent(name) + ", ";
    arrays += fmt::format("{}${}", i == 0 ? "" : ", ", i + 1);
  }
  params.push_back(pg::Param::Text(vector.vector));
  const std::string statement =
      fmt::format(R"(INSERT INTO "messages" ({}"search_vector") SELECT u.*, ${}::tsvector
                     FROM unnest({}) AS u)",
                  names, params.size(), arrays);
  auto made = tx.config().driver->Exec(ctx, statement, params);
  if (!made) return ent::AsConstraintError(made.error());
  if (made->Affected() != static_cast<int64_t>(creates.size())) {
    return Errorf("{} of {} messages inserted", made->Affected(), creates.size());
  }
  return Error();
}

// Kind of the end of a transaction whose one row turned out to be over its owner's quota
// once its reservation had moved the counters: the transaction is rolled back, and the row
// is only marked.
class OverQuotaRollback : public ErrorNode {
 public:
  std::string Text() const override { return "over quota"; }
};

// With `locked` null the transaction locked nothing before (TxPlan::body_locks, one row):
// the reservation locks the mailbox and its owner, and the owner's usage it returns (the
// row's size credited) decides the quota, an OverQuotaRollback when over.
Error insertRows(const Context& ctx, ent::Tx& tx, const NewMessage& msg, std::span<Placement> rows,
                 const std::vector<LockedUser>* locked,
                 const std::optional<search::RowVector>& vector, const StoreHooks& hooks) {
  const auto size = static_cast<int64_t>(msg.bytes.size());
  std::map<Uuid, LockedUser> owners;
  if (locked != nullptr) {
    for (const LockedUser& u : *locked) owners.emplace(u.id, u);
  }
  const std::string key = MessageStore::FileKey(rows.front(), msg.file_id);
  std::vector<ent::MessageCreate> creates;
  for (Placement& p : rows) {
    p.stored = false;
    p.over_quota = false;
    p.slot = Slot();
    LockedUser* owner = nullptr;
    if (locked != nullptr) {
      auto found = owners.find(p.user_id);
      if (found == owners.end()) {
        return Errorf("failed to lock rows: user {} not found", p.user_id.String());
      }
      owner = &found->second;
      if (imap::OverQuota(owner->storage_quota, owner->storage_used, size)) {
        p.over_quota = true;
        continue;
      }
    }
    auto slot = ReserveSlot(ctx, tx, p.mailbox_id, 1, p.unseen, p.recent, size);
    if (!slot) return wrapped(slot.error(), hooks.reserve_text);
    if (owner != nullptr) {
      owner->storage_used += size;
    } else if (imap::OverQuota(slot->OwnerStorageQuota, slot->OwnerStorageUsed - size, size)) {
      p.over_quota = true;
      return Error::Make<OverQuotaRollback>();
    }
    p.slot = *slot;
    auto create = tx.Message().Create();
    create.SetID(p.record_id)
        .SetMailboxID(p.mailbox_id)
        .SetUID(slot->UID)
        .SetModseq(slot->Modseq)
        .SetSize(size)
        .SetStorageLocation(key);
    if (msg.received_at) create.SetReceivedAt(*msg.received_at);
    search::SetHeaderColumns(create, *msg.metadata, msg.fallback_date);
    if (vector) create.SetSearchLanguage(vector->language);
    creates.push_back(std::move(create));
  }
  if (creates.empty()) return Error();
  // Every row in one INSERT.
  if (vector) {
    if (Error e = insertWithVector(ctx, tx, creates, *vector)) {
      return wrapped(e, hooks.create_text);
    }
  } else if (auto saved = tx.Message().CreateBulk(std::move(creates)).Save(ctx); !saved) {
    return wrapped(saved.error(), hooks.create_text);
  }
  for (Placement& p : rows) p.stored = !p.over_quota;
  return Error();
}

// The copies of the rows named by $1 as $2 (UIDs $3, modification sequences $4) into
// mailbox $5 at time $6. Every column of the message table is copied from the source but the
// identifier, UID, modification sequence, mailbox and creation time, so a column the table
// gains is copied too. with_vector carries the source's search vector along (the column exists
// only where a search engine keeps it), so that an indexed message is not indexed again.
std::string copySql(bool with_vector) {
  namespace m = ent::message;
  std::vector<std::string> columns, values;
  auto add = [&](std::string_view column, std::string value) {
    columns.push_back(fmt::format(R"("{}")", column));
    values.push_back(std::move(value));
  };
  for (const std::string& column : m::Columns()) {
    if (column == m::kFieldID) {
      add(column, R"(n."id")");
    } else if (column == m::kFieldUID) {
      add(column, R"(n."uid")");
    } else if (column == m::kFieldModseq) {
      add(column, R"(n."modseq")");
    } else if (column == m::kFieldCreatedAt) {
      add(column, "$6");
    } else {
      add(column, fmt::format(R"(s."{}")", column));
    }
  }
  for (const std::string& column : m::ForeignKeys()) {
    add(column, column == kMailboxLink ? "$5" : fmt::format(R"(s."{}")", column));
  }
  if (with_vector) add("search_vector", R"(s."search_vector")");
  return fmt::format(R"(INSERT INTO "{0}" ({1}) SELECT {2}
         FROM unnest($1::uuid[], $2::uuid[], $3::bigint[], $4::bigint[])
             AS n("source", "id", "uid", "modseq")
         JOIN "{0}" AS s ON s."id" = n."source")",
                     m::kTable, fmt::join(columns, ", "), fmt::join(values, ", "));
}

}  // namespace

Result<CopiedRows> MessageStore::CopyRowsTx(const Context& ctx, const ent::Tx& tx, const Uuid& dest,
                                            std::span<const CopySource> sources) const {
  CopiedRows out;
  if (sources.empty()) return out;
  int64_t unseen = 0, size = 0;
  for (const CopySource& s : sources) {
    unseen += s.seen ? 0 : 1;
    size += s.size;
  }
  const auto n = static_cast<int64_t>(sources.size());
  auto slots = ReserveSlots(ctx, tx, dest, n, unseen, 0, size);
  if (!slots) return Fail(Wrap(slots.error(), "failed to reserve dest slot for copy"));
  std::vector<Uuid> from;
  std::vector<int64_t> uids, modseqs;
  for (int64_t i = 0; i < n; i++) {
    from.push_back(sources[static_cast<size_t>(i)].id);
    out.ids.push_back(Uuid::NewV4());
    uids.push_back(slots->FirstUID + i);
    modseqs.push_back(slots->FirstModseq + i);
  }
  static const std::string kPlain = copySql(false), kWithVector = copySql(true);
  const bool with_vector = indexer_ && indexer_->Active();
  const std::vector<pg::Param> params{pg::Param::UuidArray(from), pg::Param::UuidArray(out.ids),
                                      pg::Param::IntArray(uids),  pg::Param::IntArray(modseqs),
                                      pg::Param::Id(dest),        pg::Param::Time(Now())};
  auto made = tx.config().driver->Exec(ctx, with_vector ? kWithVector : kPlain, params);
  if (!made) return Fail(Wrap(made.error(), "failed to create message copy"));
  if (made->Affected() != n) {
    return Fail(Errorf("failed to create message copy: {} of {} copies made", made->Affected(), n));
  }
  out.slots = *slots;
  return out;
}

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
  // The search vector is made once for all the rows, before any row is locked; without one
  // (no index kept, or it could not be made) the rows are queued for indexing after the
  // commit.
  std::optional<search::RowVector> vector;
  if (indexer_) vector = indexer_->VectorOf(ctx, *msg.metadata);

  // One row of a non-empty message takes its locks in its reservation (which returns the
  // owner's usage for the quota), so that the mailbox row is held only from the UID's
  // allocation to the COMMIT; several rows are locked first, all in the lock order.
  const bool body_locks = rows.size() == 1 && !msg.bytes.empty();
  std::vector<LockedUser> locked;
  TxPlan plan{.locked_users = body_locks ? nullptr : &locked,
              .order = hooks.order,
              .body_locks = body_locks};
  for (const Placement& p : rows) {
    plan.mailboxes.push_back(p.mailbox_id);
    if (!body_locks) plan.users.push_back(p.user_id);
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
  TxResult r = RunTx(ctx, db_, plan, [&](ent::Tx& tx) -> Error {
    ran = true;
    any_stored = false;
    body_ok = false;
    if (Error e = insertRows(ctx, tx, msg, rows, body_locks ? nullptr : &locked, vector, hooks)) {
      return e;
    }
    for (const Placement& p : rows) any_stored = any_stored || p.stored;
    if (any_stored && hooks.in_tx) {
      if (Error e = hooks.in_tx(tx, rows)) return e;
    }
    body_ok = true;
    return Error();
  });
  // A later attempt that could not begin or lock leaves what an earlier attempt's body
  // recorded: none of it holds, nothing was written.
  if (r.outcome == TxOutcome::kNotStarted) ran = body_ok = any_stored = false;
  Error err = std::move(r.error);
  if (err.Is<OverQuotaRollback>()) {
    // Rolled back: nothing stored, the row is only marked.
    err = Error();
    any_stored = false;
  } else if (err && !ran) {
    err = wrapped(err, hooks.start_text);
  } else if (err && body_ok) {
    err = wrapped(err, hooks.commit_text);
  }
  // A body that stored nothing (every row over quota) leaves nothing for the commit to lose.
  if (err && body_ok && !any_stored) err = Error();
  if (r.outcome == TxOutcome::kCommitLost && any_stored) {
    // Nothing is known: keep the file, which committed rows may name.
    if (hooks.warn) hooks.warn(StoreWarning::kFileKept, err, key);
    for (Placement& p : rows) p.stored = false;
    return err;
  }
  if (err || !any_stored) {
    for (Placement& p : rows) p.stored = false;
    removeFile(key, hooks);
    return err;
  }
  if (indexer_ && !vector) indexer_->Enqueue(storedIDs(rows));
  return Error();
}

}  // namespace tavro::mailboxtx
