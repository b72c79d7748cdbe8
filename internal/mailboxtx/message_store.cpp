#include "internal/mailboxtx/message_store.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "internal/mailboxtx/flag_links.h"
#include "internal/mailboxtx/quota.h"
#include "internal/mailboxtx/sql_names.h"
#include "pkg/ent/errors.h"
#include "pkg/ent/message/message.h"
#include "pkg/ent/value.h"
#include "pkg/pg/conn.h"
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

// The rows of `creates` as an INSERT ... SELECT takes them (the builders' defaults and checks
// applied as in a bulk create): each field's values and the mailbox link's as one array, the
// arrays unnested as "r" (one row: each value a parameter of its own, and no FROM item),
// parameters numbered from first_param. The search vectors
// (vectors[i] that of creates[i], null for none) go in the same rows, so that no later UPDATE
// writes each row and its index entries a second time; rows of one message share one vector,
// sent once; without any vector the column is not named (it exists only where a search engine
// keeps it). With `slotted` the UID and modseq columns are left out, for the reservation's
// statement to give them.
Result<InsertAtSlot> rowsInsert(std::vector<ent::MessageCreate>& creates,
                                std::span<const search::RowVector* const> vectors, bool slotted,
                                size_t first_param) {
  const ent::TypeInfo& info = ent::Message::Info();
  const int edge = info.Edge("mailbox");
  if (edge < 0) return Fail(Error::New("messages: no mailbox link"));
  std::vector<std::vector<ent::Value>> columns(info.fields.size() + 1);
  for (ent::MessageCreate& c : creates) {
    c.defaults();
    if (Error e = c.check()) return Fail(e);
    const ent::Mutation& m = c.mutation();
    for (size_t i = 0; i < info.fields.size(); ++i) {
      const ent::Value* v = m.Get(static_cast<int>(i));
      columns[i].push_back(v != nullptr ? *v : ent::Value());
    }
    const std::vector<Uuid> mailbox = m.EdgeIDs(edge);
    columns.back().push_back(mailbox.empty() ? ent::Value() : ent::Value(mailbox.front()));
  }
  InsertAtSlot out{.table = std::string(ent::message::kTable),
                   .rows = static_cast<int64_t>(creates.size())};
  // One row binds each value as it is: as an array element every text, the plain body
  // included, would cost the server a parse of the array literal.
  const bool one = creates.size() == 1;
  std::string arrays;
  auto next = [&] { return first_param + out.params.size(); };
  for (size_t i = 0; i < columns.size(); ++i) {
    const bool link = i == info.fields.size();
    const std::string& name =
        link ? info.edges[static_cast<size_t>(edge)].columns.front() : info.fields[i].name;
    if (slotted && !link &&
        (name == ent::message::kFieldUID || name == ent::message::kFieldModseq)) {
      continue;
    }
    out.columns += (out.columns.empty() ? "" : ", ") + sql::QuoteIdent(name);
    arrays += fmt::format("{}${}", arrays.empty() ? "" : ", ", next());
    const ent::Kind kind = link ? ent::Kind::kUuid : info.fields[i].kind;
    out.params.push_back(one ? ent::ToParam(kind, columns[i].front())
                             : ent::ToArrayParam(kind, columns[i]));
  }
  if (one) {
    out.values = arrays;
  } else {
    out.values = "r.*";
    out.from = fmt::format("unnest({}) AS r", arrays);
  }
  if (std::none_of(vectors.begin(), vectors.end(),
                   [](const search::RowVector* v) { return v != nullptr; })) {
    return out;
  }
  out.columns += R"(, "search_vector")";
  const bool shared = std::all_of(vectors.begin(), vectors.end(),
                                  [&](const search::RowVector* v) { return v == vectors.front(); });
  if (shared) {
    out.values += fmt::format(", ${}::tsvector", next());
    out.params.push_back(pg::Param::Binary(vectors.front()->vector, pg::oid::kTsvector));
  } else {
    std::vector<std::optional<std::string>> bytes;
    for (const search::RowVector* v : vectors) {
      bytes.push_back(v != nullptr ? std::optional<std::string>(v->vector) : std::nullopt);
    }
    out.from = fmt::format("unnest({}, ${}::tsvector[]) AS r", arrays, next());
    out.params.push_back(
        pg::Param::BinaryArray(bytes, pg::oid::kTsvector, pg::oid::kTsvectorArray));
  }
  return out;
}

// The rows of `creates` in one INSERT that also sets their search vectors (rowsInsert).
Error insertWithVectors(const Context& ctx, const ent::Tx& tx,
                        std::vector<ent::MessageCreate>& creates,
                        std::span<const search::RowVector* const> vectors) {
  auto rows = rowsInsert(creates, vectors, false, 1);
  if (!rows) return rows.error();
  const std::string statement =
      fmt::format(R"(INSERT INTO "{}" ({}) SELECT {}{}{})", rows->table, rows->columns,
                  rows->values, rows->from.empty() ? "" : " FROM ", rows->from);
  auto made = tx.config().driver->Exec(ctx, statement, rows->params);
  if (!made) return ent::AsConstraintError(made.error());
  if (made->Affected() != rows->rows) {
    return Errorf("{} of {} messages inserted", made->Affected(), creates.size());
  }
  return Error();
}

// The rows of `creates` in one INSERT: with their search vectors when any has one (the column
// exists only where a search engine keeps it), else as a bulk create.
Error insertMessages(const Context& ctx, const ent::Tx& tx,
                     std::vector<ent::MessageCreate>& creates,
                     std::span<const search::RowVector* const> vectors) {
  if (std::any_of(vectors.begin(), vectors.end(),
                  [](const search::RowVector* v) { return v != nullptr; })) {
    return insertWithVectors(ctx, tx, creates, vectors);
  }
  auto saved = tx.Message().CreateBulk(std::move(creates)).Save(ctx);
  return saved ? Error() : saved.error();
}

// The builder of a row of the message at its reserved slot, naming the file `key`.
ent::MessageCreate messageCreate(const ent::Tx& tx, const NewMessage& msg, const Placement& p,
                                 const std::string& key,
                                 const std::optional<search::RowVector>& vector) {
  auto create = tx.Message().Create();
  create.SetID(p.record_id)
      .SetMailboxID(p.mailbox_id)
      .SetUID(p.slot.UID)
      .SetModseq(p.slot.Modseq)
      .SetSize(msg.Size())
      .SetStorageLocation(key);
  if (msg.received_at) create.SetReceivedAt(*msg.received_at);
  search::SetHeaderColumns(create, *msg.metadata, msg.fallback_date);
  if (vector) create.SetSearchLanguage(vector->language);
  return create;
}

// Kind of the end of a transaction whose one row turned out to be over its owner's quota
// once its reservation had moved the counters: the transaction is rolled back, and the row
// is only marked.
class OverQuotaRollback : public ErrorNode {
 public:
  std::string Text() const override { return "over quota"; }
};

// The locked user rows by id (none for null).
std::map<Uuid, LockedUser> ownersOf(const std::vector<LockedUser>* locked) {
  std::map<Uuid, LockedUser> owners;
  if (locked != nullptr) {
    for (const LockedUser& u : *locked) owners.emplace(u.id, u);
  }
  return owners;
}

// The owner of the row as locked.
Result<LockedUser*> lockedOwner(std::map<Uuid, LockedUser>& owners, const Placement& p) {
  auto found = owners.find(p.user_id);
  if (found == owners.end()) {
    return Fail(Errorf("failed to lock rows: user {} not found", p.user_id.String()));
  }
  return &found->second;
}

// The one row of a transaction that locked nothing before (TxPlan::body_locks): one statement
// reserves its slot, which locks the mailbox and its owner, and inserts it; the owner's usage
// it returns (the row's size credited) decides the quota, an OverQuotaRollback (which undoes
// the row) when over.
Error insertAtSlot(const Context& ctx, ent::Tx& tx, const NewMessage& msg, Placement& p,
                   const std::optional<search::RowVector>& vector, const StoreHooks& hooks) {
  const auto size = msg.Size();
  p.stored = false;
  p.over_quota = false;
  // The builder wants a UID; the statement gives the reserved one in its place.
  p.slot = Slot{.UID = 1};
  std::vector<ent::MessageCreate> creates{
      messageCreate(tx, msg, p, MessageStore::FileKey(p, msg.file_id), vector)};
  const search::RowVector* vectors[] = {vector ? &*vector : nullptr};
  auto insert = rowsInsert(creates, vectors, true, 8);
  if (!insert) return wrapped(insert.error(), hooks.create_text);
  auto slot = ReserveSlotAndInsert(ctx, tx, p.mailbox_id, 1, p.unseen, 1, size, *insert);
  if (!slot) {
    if (pg::IsConstraintViolation(slot.error())) {
      return wrapped(ent::AsConstraintError(slot.error()), hooks.create_text);
    }
    return wrapped(slot.error(), hooks.reserve_text);
  }
  p.slot = *slot;
  if (OverQuota(slot->OwnerStorageQuota, slot->OwnerStorageUsed - size, size)) {
    p.over_quota = true;
    return Error::Make<OverQuotaRollback>();
  }
  p.stored = true;
  return Error();
}

// With `locked` null the transaction locked nothing before (TxPlan::body_locks, one row):
// insertAtSlot, unless hooks are registered on message writes (nothing but tests registers
// any), which see a row only through the builders' own INSERT after the reservation.
Error insertRows(const Context& ctx, ent::Tx& tx, const NewMessage& msg, std::span<Placement> rows,
                 const std::vector<LockedUser>* locked,
                 const std::optional<search::RowVector>& vector, const StoreHooks& hooks) {
  if (locked == nullptr && rows.size() == 1 && msg.Size() > 0 && tx.Message().Hooks().empty()) {
    return insertAtSlot(ctx, tx, msg, rows.front(), vector, hooks);
  }
  const auto size = msg.Size();
  std::map<Uuid, LockedUser> owners = ownersOf(locked);
  const std::string key = MessageStore::FileKey(rows.front(), msg.file_id);
  std::vector<ent::MessageCreate> creates;
  for (Placement& p : rows) {
    p.stored = false;
    p.over_quota = false;
    p.slot = Slot();
    LockedUser* owner = nullptr;
    if (locked != nullptr) {
      auto found = lockedOwner(owners, p);
      if (!found) return found.error();
      owner = *found;
      if (OverQuota(owner->storage_quota, owner->storage_used, size)) {
        p.over_quota = true;
        continue;
      }
    }
    // A new message is recent: its UID is at or above first_recent_uid.
    auto slot = ReserveSlot(ctx, tx, p.mailbox_id, 1, p.unseen, 1, size);
    if (!slot) return wrapped(slot.error(), hooks.reserve_text);
    if (owner != nullptr) {
      owner->storage_used += size;
    } else if (OverQuota(slot->OwnerStorageQuota, slot->OwnerStorageUsed - size, size)) {
      p.over_quota = true;
      return Error::Make<OverQuotaRollback>();
    }
    p.slot = *slot;
    creates.push_back(messageCreate(tx, msg, p, key, vector));
  }
  if (creates.empty()) return Error();
  // Every row in one INSERT.
  const std::vector<const search::RowVector*> vectors(creates.size(), vector ? &*vector : nullptr);
  if (Error e = insertMessages(ctx, tx, creates, vectors)) return wrapped(e, hooks.create_text);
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

// A stored row with the flags of its message.
struct StoredRow {
  const Placement* row;
  const std::vector<std::string>* flags;
};

// Links the stored rows to their messages' flags and notes them in the record (ascending by
// UID within each mailbox, as they come): per mailbox, when the flags give it a keyword that
// none of its messages carried, its flag list after the links. One link statement per
// distinct list of flags.
Error linkAndRecord(const Context& ctx, ent::Tx& tx, const FlagListReader& lists,
                    std::span<const StoredRow> rows, CommitRecord& record) {
  // The mailboxes whose flag list grows, decided before any row is linked.
  std::vector<Uuid> grown;
  std::map<std::vector<std::string>, std::vector<Uuid>> by_flags;
  std::map<Uuid, std::vector<std::string>> names_of;
  for (const StoredRow& r : rows) {
    if (r.flags->empty()) continue;
    by_flags[*r.flags].push_back(r.row->record_id);
    std::vector<std::string>& names = names_of[r.row->mailbox_id];
    names.insert(names.end(), r.flags->begin(), r.flags->end());
  }
  if (lists.introduces && lists.list) {
    for (const auto& [mailbox, names] : names_of) {
      auto introduced = lists.introduces(ctx, tx.Client(), mailbox, names);
      if (!introduced) return introduced.error();
      if (*introduced) grown.push_back(mailbox);
    }
  }
  for (const auto& [names, ids] : by_flags) {
    auto flag_ids = ResolveFlagIDsTx(ctx, tx, names);
    if (!flag_ids) return Wrap(flag_ids.error(), "failed to set flags on appended message");
    if (Error e = LinkFlagsTx(ctx, tx, ids, *flag_ids)) {
      return Wrap(e, "failed to set flags on appended message");
    }
  }
  for (const StoredRow& r : rows) {
    const Placement& p = *r.row;
    MailboxChange& change = record.Of(p.mailbox_id);
    change.uid_validity = p.slot.UIDValidity;
    change.added.push_back(
        AddedMessage{.uid = p.slot.UID, .modseq = p.slot.Modseq, .flags = *r.flags});
    change.highest_modseq = std::max(change.highest_modseq, p.slot.Modseq);
    change.uid_next = std::max(change.uid_next, p.slot.UID + 1);
  }
  for (const Uuid& mailbox : grown) {
    auto list = lists.list(ctx, tx.Client(), mailbox);
    if (!list) return Wrap(list.error(), "failed to read the mailbox's flags");
    record.Of(mailbox).flag_list = std::move(*list);
  }
  return Error();
}

// How long a group's transaction may take when one of its messages has no deadline.
constexpr auto kGroupTimeout = std::chrono::seconds(30);

// One message of a group: its row, and the file and search vector made for it beforehand.
struct GroupMember {
  const NewMessage* msg;
  Placement* row;
  const std::string* key;
  const std::optional<search::RowVector>* vector;
};

// Creates the group's rows in the mailbox: each message checked against its owner's quota and
// usage as locked (usage growing with the messages before it; one over it is only marked),
// then one reservation of a UID range for the others in their order and one INSERT.
Error insertGroup(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox,
                  std::span<const GroupMember> group, const std::vector<LockedUser>& locked,
                  const StoreHooks& hooks) {
  std::map<Uuid, LockedUser> owners = ownersOf(&locked);
  std::vector<const GroupMember*> fit;
  int64_t unseen = 0, size = 0;
  for (const GroupMember& m : group) {
    Placement& p = *m.row;
    p.stored = false;
    p.over_quota = false;
    p.slot = Slot();
    auto owner = lockedOwner(owners, p);
    if (!owner) return owner.error();
    const auto bytes = m.msg->Size();
    if (OverQuota((*owner)->storage_quota, (*owner)->storage_used, bytes)) {
      p.over_quota = true;
      continue;
    }
    (*owner)->storage_used += bytes;
    unseen += p.unseen;
    size += bytes;
    fit.push_back(&m);
  }
  if (fit.empty()) return Error();
  const auto n = static_cast<int64_t>(fit.size());
  auto slots = ReserveSlots(ctx, tx, mailbox, n, unseen, n, size);  // all of them recent
  if (!slots) return wrapped(slots.error(), hooks.reserve_text);
  std::vector<ent::MessageCreate> creates;
  std::vector<const search::RowVector*> vectors;
  for (int64_t i = 0; i < n; ++i) {
    const GroupMember& m = *fit[static_cast<size_t>(i)];
    // The owner's figures are those after the whole group's credit.
    m.row->slot = Slot{.UID = slots->FirstUID + i,
                       .Modseq = slots->FirstModseq + i,
                       .UIDValidity = slots->UIDValidity,
                       .MessagesCount = slots->MessagesCount - (n - 1 - i),
                       .OwnerStorageQuota = slots->OwnerStorageQuota,
                       .OwnerStorageUsed = slots->OwnerStorageUsed};
    creates.push_back(messageCreate(tx, *m.msg, *m.row, *m.key, *m.vector));
    vectors.push_back(*m.vector ? &**m.vector : nullptr);
  }
  if (Error e = insertMessages(ctx, tx, creates, vectors)) return wrapped(e, hooks.create_text);
  for (const GroupMember* m : fit) m->row->stored = true;
  return Error();
}

}  // namespace

// One message of StoreInGroup, on its caller's stack while it waits. turn, group, err and
// file_kept are guarded by Groups::mu until the turn is no longer kWait.
struct MessageStore::Waiter {
  enum class Turn {
    kWait,   // queued, or in a group that another message's call stores
    kLead,   // stores `group` (itself first), then hands the mailbox on
    kAlone,  // stores itself alone: its group failed, or its ctx ended while it waited
    kDone,   // stored with its group, as err says
  };
  const Context& ctx;
  const NewMessage& msg;
  Placement& row;
  const StoreHooks& hooks;
  const std::string& key;
  const std::optional<search::RowVector>& vector;
  Turn turn = Turn::kWait;
  std::vector<Waiter*> group;
  Error err;               // kDone: the group's error for this message
  bool file_kept = false;  // kDone: a COMMIT of unknown outcome, so the file stays
  std::condition_variable_any cv;
};

struct MessageStore::Groups {
  explicit Groups(GroupLimits l) : limits(l) {}

  const GroupLimits limits;
  Mutex mu;
  // The mailboxes with a StoreInGroup transaction in flight, each with the messages waiting
  // for it to end, in the order they came.
  std::map<Uuid, std::deque<Waiter*>> busy TAVRO_GUARDED_BY(mu);
};

MessageStore::MessageStore(ent::Client db, std::shared_ptr<storage::Storage> storage,
                           std::shared_ptr<search::IndexRunner> indexer, GroupLimits limits,
                           FlagListReader flag_lists)
    : db_(std::move(db)),
      storage_(std::move(storage)),
      indexer_(std::move(indexer)),
      groups_(std::make_shared<Groups>(limits)),
      flag_lists_(std::move(flag_lists)) {}

Result<CopiedRows> MessageStore::CopyRowsTx(const Context& ctx, const ent::Tx& tx, const Uuid& dest,
                                            std::span<const CopySource> sources,
                                            CommitRecord* record) const {
  CopiedRows out;
  if (sources.empty()) return out;
  int64_t unseen = 0, size = 0;
  for (const CopySource& s : sources) {
    unseen += s.seen ? 0 : 1;
    size += s.size;
  }
  const auto n = static_cast<int64_t>(sources.size());
  // The copies are new (recent) in dest.
  auto slots = ReserveSlots(ctx, tx, dest, n, unseen, n, size);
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
  if (record != nullptr) RecordAdded(*record, dest, *slots, sources);
  return out;
}

std::string MessageStore::FileKey(const Placement& first, const Uuid& file_id) {
  return storage::MessageKey(first.user_id, first.mailbox_id, file_id);
}

Error MessageStore::writeFile(const std::string& key, const NewMessage& msg) const {
  Error e = msg.file != nullptr ? msg.file->Commit(key) : storage_->Put(key, msg.bytes);
  return e ? Error::MakeWrapping<FileWriteError>(e) : Error();
}

Error MessageStore::writeFileAndVector(const Context& ctx, const std::string& key,
                                       const NewMessage& msg,
                                       std::optional<search::RowVector>& vector) const {
  vector.reset();
  if (!indexer_ || !indexer_->Active()) return writeFile(key, msg);
  Error written;
  {
    std::jthread writer([&] { written = writeFile(key, msg); });
    vector = indexer_->VectorOf(ctx, *msg.metadata);
  }
  return written;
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
  // The search vector is made once for all the rows, before any row is locked; without one
  // (no index kept, or it could not be made) the rows are queued for indexing after the
  // commit.
  std::optional<search::RowVector> vector;
  if (Error e = writeFileAndVector(ctx, key, msg, vector)) return e;
  return storeWritten(ctx, msg, rows, hooks, vector);
}

Error MessageStore::storeWritten(const Context& ctx, const NewMessage& msg,
                                 std::span<Placement> rows, const StoreHooks& hooks,
                                 const std::optional<search::RowVector>& vector) const {
  const std::string key = FileKey(rows.front(), msg.file_id);
  // One row of a non-empty message takes its locks in its reservation (which returns the
  // owner's usage for the quota), so that the mailbox row is held only from the UID's
  // allocation to the COMMIT; several rows are locked first, all in the lock order.
  const bool body_locks = rows.size() == 1 && msg.Size() > 0;
  std::vector<LockedUser> locked;
  std::string xid;  // read by the reservation when it takes the locks
  TxPlan plan{.locked_users = body_locks ? nullptr : &locked,
              .order = hooks.order,
              .body_locks = body_locks,
              .body_xid = &xid};
  for (const Placement& p : rows) {
    plan.mailboxes.push_back(p.mailbox_id);
    if (!body_locks) plan.users.push_back(p.user_id);
  }
  bool any_stored = false;
  CommitRecord record;
  plan.record = &record;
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
    Error inserted = insertRows(ctx, tx, msg, rows, body_locks ? nullptr : &locked, vector, hooks);
    xid = rows.front().slot.Xid;
    if (inserted) return inserted;
    std::vector<StoredRow> stored;
    for (const Placement& p : rows) {
      if (p.stored) stored.push_back({&p, &msg.flags});
    }
    any_stored = !stored.empty();
    if (any_stored) {
      if (Error e = linkAndRecord(ctx, tx, flag_lists_, stored, record)) return e;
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

Error MessageStore::StoreInGroup(const Context& ctx, const NewMessage& msg, Placement& row,
                                 const StoreHooks& hooks) const {
  using Turn = Waiter::Turn;
  // The file and the vector before the message waits.
  std::optional<search::RowVector> vector;
  const std::string key = FileKey(row, msg.file_id);
  if (Error e = writeFileAndVector(ctx, key, msg, vector)) return e;
  Waiter me{.ctx = ctx, .msg = msg, .row = row, .hooks = hooks, .key = key, .vector = vector};
  {
    MutexLock lk(groups_->mu);
    auto [queue, idle] = groups_->busy.try_emplace(row.mailbox_id);
    if (idle) {
      me.turn = Turn::kLead;
      me.group = {&me};
    } else {
      queue->second.push_back(&me);
      // Bounded by the transaction in flight, which hands the mailbox on however it ends. A
      // message still queued when its ctx ends leaves; one already in a group is answered by
      // that group.
      auto turned = [&] { return me.turn != Turn::kWait; };
      if (Error e = ctx.Wait(lk.Native(), me.cv, turned)) {
        // Without a turn the mailbox is still busy (its entry stays), with this message
        // queued or in the group in flight.
        std::deque<Waiter*>& waiting = queue->second;
        if (auto it = std::find(waiting.begin(), waiting.end(), &me); it != waiting.end()) {
          waiting.erase(it);
          lk.Unlock();
          removeFile(key, hooks);
          return wrapped(e, hooks.start_text);
        }
        me.cv.wait(lk.Native(), turned);
      }
    }
  }
  if (me.turn == Turn::kLead) {
    // The mailbox goes to the next waiters once this transaction ended, even by a fault.
    struct HandOff {
      const MessageStore& store;
      const Uuid& mailbox;
      ~HandOff() { store.handOff(mailbox); }
    } next{*this, row.mailbox_id};
    if (me.group.size() == 1) return storeWritten(ctx, msg, std::span(&row, 1), hooks, vector);
    storeGroup(me.group);
  }
  if (me.turn == Turn::kAlone) return storeWritten(ctx, msg, std::span(&row, 1), hooks, vector);
  if (me.err) {
    row.stored = false;
    if (!me.file_kept) {
      removeFile(key, hooks);
    } else if (hooks.warn) {
      hooks.warn(StoreWarning::kFileKept, me.err, key);
    }
    return me.err;
  }
  if (!row.stored) {
    removeFile(key, hooks);  // over quota
  } else if (indexer_ && !vector) {
    indexer_->Enqueue(std::span(&row.record_id, 1));
  }
  return Error();
}

void MessageStore::storeGroup(std::span<Waiter* const> group) const {
  using Turn = Waiter::Turn;
  const Waiter& lead = *group.front();
  const Uuid mailbox = lead.row.mailbox_id;
  std::vector<GroupMember> members;
  for (Waiter* w : group) members.push_back({&w->msg, &w->row, &w->key, &w->vector});
  // Sets each message's turn and wakes it, under the lock: a waiter whose turn is set may
  // leave (and its Waiter go) as soon as the lock is free.
  auto answer = [&](const std::function<void(Waiter&)>& set) {
    MutexLock lk(groups_->mu);
    for (Waiter* w : group) {
      set(*w);
      w->cv.notify_one();
    }
  };
  // Whatever ends this call, every message of the group is answered: a fault leaves each with
  // an error and its file, which a committed row may name.
  struct Fault {
    const decltype(answer)& give;
    bool answered = false;
    ~Fault() {
      if (answered) return;
      give([](Waiter& w) {
        w.turn = Turn::kDone;
        w.err = Error::New("failed to store message: fault in its group");
        w.file_kept = true;
      });
    }
  } fault{answer};

  // The group's transaction is none of its messages': it ends with the latest of their
  // deadlines, so that one client leaving (its context ended) rolls back no other's message.
  std::optional<Clock::time_point> latest;
  bool bounded = true;
  for (const Waiter* w : group) {
    const std::optional<Clock::time_point> d = w->ctx.Deadline();
    bounded = bounded && d.has_value();
    if (d && (!latest || *d > *latest)) latest = d;
  }
  auto [ctx, cancel] = bounded && latest ? WithDeadline(Context::Background(), *latest)
                                         : WithTimeout(Context::Background(), kGroupTimeout);
  std::vector<LockedUser> locked;
  CommitRecord record;
  TxPlan plan{.mailboxes = {mailbox},
              .locked_users = &locked,
              .record = &record,
              .order = lead.hooks.order};
  for (const Waiter* w : group) plan.users.push_back(w->row.user_id);
  if (lead.hooks.warn) {
    plan.on_rollback_error = [&](const Error& e) {
      lead.hooks.warn(StoreWarning::kRollbackFailed, e, "");
    };
  }
  bool any_stored = false;
  TxResult r = RunTx(ctx, db_, plan, [&](ent::Tx& tx) -> Error {
    any_stored = false;
    if (Error e = insertGroup(ctx, tx, mailbox, members, locked, lead.hooks)) return e;
    std::vector<StoredRow> stored;
    for (const Waiter* w : group) {
      if (w->row.stored) stored.push_back({&w->row, &w->msg.flags});
    }
    any_stored = !stored.empty();
    return any_stored ? linkAndRecord(ctx, tx, flag_lists_, stored, record) : Error();
  });
  cancel();
  // A COMMIT after a body that stored nothing (every message over quota) had nothing to lose.
  const bool reached_commit =
      r.outcome == TxOutcome::kRefused || r.outcome == TxOutcome::kCommitLost;
  const bool settled = r.committed() || (reached_commit && !any_stored);
  const bool lost = r.outcome == TxOutcome::kCommitLost && any_stored;
  fault.answered = true;
  answer([&](Waiter& w) {
    if (settled) {
      w.turn = Turn::kDone;
    } else if (lost) {
      w.turn = Turn::kDone;
      if (w.row.stored) {
        w.err = wrapped(r.error, w.hooks.commit_text);
        w.file_kept = true;
      }
    } else {
      // The failure may belong to one message: each is stored alone.
      w.turn = Turn::kAlone;
    }
  });
}

size_t MessageStore::WaitingForTesting(const Uuid& mailbox_id) const {
  MutexLock lk(groups_->mu);
  auto queue = groups_->busy.find(mailbox_id);
  return queue == groups_->busy.end() ? 0 : queue->second.size();
}

void MessageStore::handOff(const Uuid& mailbox) const {
  MutexLock lk(groups_->mu);
  auto queue = groups_->busy.find(mailbox);
  if (queue == groups_->busy.end()) return;
  std::deque<Waiter*>& waiting = queue->second;
  // Messages whose ctx ended while they waited are stored alone, which answers with its error.
  while (!waiting.empty() && waiting.front()->ctx.Done()) {
    waiting.front()->turn = Waiter::Turn::kAlone;
    waiting.front()->cv.notify_one();
    waiting.pop_front();
  }
  if (waiting.empty()) {
    groups_->busy.erase(queue);
    return;
  }
  Waiter* lead = waiting.front();
  waiting.pop_front();
  lead->group = {lead};
  auto bytes = static_cast<size_t>(lead->msg.Size());
  while (!waiting.empty() && lead->group.size() < groups_->limits.max_messages) {
    Waiter* w = waiting.front();
    if (w->ctx.Done()) {
      w->turn = Waiter::Turn::kAlone;
      w->cv.notify_one();
    } else if (bytes + static_cast<size_t>(w->msg.Size()) > groups_->limits.max_bytes) {
      break;
    } else {
      bytes += static_cast<size_t>(w->msg.Size());
      lead->group.push_back(w);
    }
    waiting.pop_front();
  }
  lead->turn = Waiter::Turn::kLead;
  lead->cv.notify_one();
}

}  // namespace tavro::mailboxtx
