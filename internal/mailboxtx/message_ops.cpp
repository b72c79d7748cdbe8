#include "internal/mailboxtx/message_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <set>

#include "base/time.h"
#include "internal/mailboxtx/flag_links.h"
#include "internal/mailboxtx/message_reads.h"
#include "internal/mailboxtx/modseq_sql.h"
#include "internal/mailboxtx/run_tx.h"
#include "internal/mailboxtx/sql_names.h"
#include "pkg/ent/expungedmessage/expungedmessage.h"
#include "pkg/ent/flag/flag.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/ent/message/message.h"
#include "pkg/ent/user/user.h"
#include "pkg/pg/param.h"

namespace tavro::mailboxtx {
namespace {

using pg::Param;

std::atomic<size_t> g_flag_chunk{5000};

// One statement on the driver of a client or of a transaction.
template <class On>
Result<pg::Rows> exec(const Context& ctx, const On& on, std::string_view text,
                      const std::vector<Param>& params) {
  return on.config().driver->Exec(ctx, text, params);
}

// The text with the declared names of the message table: {messages} the table, {id},
// {uid}, {modseq}, {size}, {location}, {envelope}, {body}, {headers}, {search_subject},
// {search_from} its columns and {mailbox} its link to the mailbox.
std::string messageSql(std::string_view pattern) {
  namespace m = ent::message;
  return fmt::format(
      fmt::runtime(pattern), fmt::arg("messages", m::kTable), fmt::arg("id", m::kFieldID),
      fmt::arg("uid", m::kFieldUID), fmt::arg("modseq", m::kFieldModseq),
      fmt::arg("size", m::kFieldSize), fmt::arg("location", m::kFieldStorageLocation),
      fmt::arg("envelope", m::kFieldEnvelope), fmt::arg("body", m::kFieldBodyStructure),
      fmt::arg("headers", m::kFieldHeaders), fmt::arg("search_subject", m::kFieldSearchSubject),
      fmt::arg("search_from", m::kFieldSearchFrom), fmt::arg("mailbox", kMailboxLink));
}

std::vector<Uuid> idsOf(std::span<const MessageRef> rows) {
  std::vector<Uuid> out;
  out.reserve(rows.size());
  for (const MessageRef& r : rows) out.push_back(r.id);
  return out;
}

std::vector<int64_t> uidsOf(std::span<const MessageRef> rows) {
  std::vector<int64_t> out;
  out.reserve(rows.size());
  for (const MessageRef& r : rows) out.push_back(r.uid);
  return out;
}

// The sums the rows take from (or add to) the counters: those without \Seen, and bytes.
struct RowSums {
  int64_t unseen = 0;
  int64_t size = 0;
};

RowSums sumsOf(std::span<const MessageRef> rows) {
  RowSums s;
  for (const MessageRef& r : rows) {
    s.unseen += r.seen ? 0 : 1;
    s.size += r.size;
  }
  return s;
}

// The new modseq goes to each message's narrow row, not to the message row: that one is
// wide and in fourteen indexes, two of them over its modseq, so rewriting it cost about a
// millisecond and 24 KB of WAL a message. Taken from the message rows, so that a message
// gone meanwhile is left out. The link change ($1 messages, $2 flags) runs in a WITH of the
// same statement: a data-modifying WITH runs to its end whether or not the statement reads
// it, and the link change and the touch write different tables.
//
// The WITH of the link change (unlink: the flags' links removed, else added).
std::string linkWith(bool unlink) {
  return fmt::format(R"("l" AS ({}))", unlink ? UnlinkFlagsSql() : LinkFlagsSql());
}

// The touch of the messages $1 with the value `modseq`, `from` joined to the messages.
std::string touchSql(std::string_view modseq, std::string_view from) {
  return fmt::format(
      R"(INSERT INTO "{0}" ("{1}", "{2}", "{3}")
         SELECT m."{4}", m."{5}", {7} FROM "{6}" AS m{8} WHERE m."{4}" = ANY($1)
         ON CONFLICT ("{1}") DO UPDATE SET "{3}" = EXCLUDED."{3}", "{2}" = EXCLUDED."{2}")",
      flag_change::kTable, flag_change::kFieldID, flag_change::kFieldMailboxID,
      flag_change::kFieldModseq, ent::message::kFieldID, kMailboxLink, ent::message::kTable, modseq,
      from);
}

// Runs the flag change's statements on one chunk of messages: the links that FLAGS drops
// first, then the links added or removed together with the new modseq ($3), in one statement.
Error changeChunk(const Context& ctx, const ent::Tx& tx, FlagOp op, std::span<const Uuid> messages,
                  std::span<const Uuid> flag_ids, int64_t modseq) {
  static const std::string kLink = "WITH " + linkWith(false) + " " + touchSql("$3", "");
  static const std::string kUnlink = "WITH " + linkWith(true) + " " + touchSql("$3", "");
  if (op == FlagOp::kSet) {
    if (Error e = UnlinkOtherFlagsTx(ctx, tx, messages, flag_ids)) return e;
  }
  auto upd =
      exec(ctx, tx, BatchStatementText(op == FlagOp::kRemove ? kUnlink : kLink, messages.size()),
           {Param::UuidArray(messages), Param::UuidArray(flag_ids), Param::Int(modseq)});
  return upd ? Error() : upd.error();
}

// Drops the flag changes of the messages: they leave for another mailbox, whose modseq they
// take in their own rows.
Error dropFlagChanges(const Context& ctx, const ent::Tx& tx, std::span<const MessageRef> rows) {
  static const std::string kDrop = fmt::format(R"(DELETE FROM "{}" WHERE "{}" = ANY($1))",
                                               flag_change::kTable, flag_change::kFieldID);
  auto gone = exec(ctx, tx, kDrop, {Param::UuidArray(idsOf(rows))});
  return gone ? Error() : gone.error();
}

}  // namespace

Error RecordExpungedTx(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id,
                       std::span<const int64_t> uids, int64_t modseq) {
  if (uids.empty()) return Error();
  // One statement whose text does not depend on the number of UIDs.
  static const std::string kInsert = [] {
    namespace x = ent::expungedmessage;
    return fmt::format(
        R"(INSERT INTO "{}" ("{}", "{}", "{}", "{}", "{}")
           SELECT gen_random_uuid(), $1, u, $3, $4 FROM unnest($2::bigint[]) AS u)",
        x::kTable, x::kFieldID, x::kFieldMailboxID, x::kFieldUID, x::kFieldModseq,
        x::kFieldExpungedAt);
  }();
  auto saved =
      exec(ctx, tx, kInsert,
           {Param::Id(mailbox_id), Param::IntArray(uids), Param::Int(modseq), Param::Time(Now())});
  if (!saved) return Wrap(saved.error(), "failed to record expunged messages");
  return Error();
}

Result<MovedRows> MoveRowsTx(const Context& ctx, const ent::Tx& tx, const Uuid& source,
                             const Uuid& dest, std::span<const MessageRef> rows,
                             CommitRecord* record) {
  if (rows.empty()) return Fail(Error::New("failed to move message: no rows"));
  const RowSums sums = sumsOf(rows);
  const auto n = static_cast<int64_t>(rows.size());
  // Moved in, the messages are new (recent) in dest.
  auto slots = ReserveSlots(ctx, tx, dest, n, sums.unseen, n, sums.size);
  if (!slots) return Fail(Wrap(slots.error(), "failed to reserve dest slot for move"));
  std::vector<int64_t> uids(rows.size()), modseqs(rows.size());
  for (int64_t i = 0; i < n; i++) {
    uids[static_cast<size_t>(i)] = slots->FirstUID + i;
    modseqs[static_cast<size_t>(i)] = slots->FirstModseq + i;
  }
  static const std::string kMove = messageSql(
      R"(UPDATE "{messages}" AS m
         SET "{mailbox}" = $4, "{uid}" = n."uid", "{modseq}" = n."modseq"
         FROM unnest($1::uuid[], $2::bigint[], $3::bigint[]) AS n("id", "uid", "modseq")
         WHERE m."{id}" = n."id" AND m."{mailbox}" = $5)");
  auto moved = exec(ctx, tx, kMove,
                    {Param::UuidArray(idsOf(rows)), Param::IntArray(uids), Param::IntArray(modseqs),
                     Param::Id(dest), Param::Id(source)});
  if (!moved) return Fail(Wrap(moved.error(), "failed to move message"));
  if (moved->Affected() != n) {
    return Fail(Errorf("failed to move message: {} of {} messages moved", moved->Affected(), n));
  }
  if (Error e = dropFlagChanges(ctx, tx, rows)) return Fail(Wrap(e, "failed to move message"));
  const std::vector<int64_t> removed = uidsOf(rows);
  auto modseq = ReleaseUIDs(ctx, tx, source, removed, sums.unseen, sums.size);
  if (!modseq) return Fail(Wrap(modseq.error(), "failed to decrement source mailbox"));
  if (Error e = RecordExpungedTx(ctx, tx, source, removed, *modseq)) return Fail(e);
  if (record != nullptr) {
    // The removal first: a move within one mailbox leaves it before it arrives again.
    RecordExpunged(*record, source, removed, *modseq);
    RecordAdded(*record, dest, *slots, rows);
  }
  return MovedRows{.slots = *slots, .source_modseq = *modseq};
}

sql::Statement ExpungeRowsStatement(const Uuid& mailbox_id, std::span<const MessageRef> rows) {
  // The release in one statement, each step taking what it needs from the one before: the
  // rows deleted ($1 of mailbox $2; one removed meanwhile is not returned), the sums of what
  // was deleted ($3 the ids without \Seen), the counters' step as ReleaseUIDs writes it, its
  // new modseq for the expunge records, and the owner's debit (none for no bytes), at time $4.
  // The mailbox and owner rows are locked by the caller's plan, so the steps' order within
  // the statement takes no lock out of turn. One row per deleted message (one with no id
  // when none was); no row: no mailbox.
  static const std::string kRelease = [] {
    namespace mb = ent::mailbox;
    namespace u = ent::user;
    namespace x = ent::expungedmessage;
    namespace m = ent::message;
    return fmt::format(
        R"(WITH "d" AS (DELETE FROM "{m}" WHERE "{m_id}" = ANY($1) AND "{m_box}" = $2
                        RETURNING "{m_id}" AS "id", "{m_uid}" AS "uid", "{m_size}" AS "size"),
           "s" AS (SELECT count(*) AS "n", count(*) FILTER (WHERE "id" = ANY($3)) AS "unseen",
                          COALESCE(sum("size"), 0) AS "bytes" FROM "d"),
           "r" AS (UPDATE "{b}" AS b
                   SET "{b_count}" = GREATEST(0, b."{b_count}" - s."n"),
                       "{b_unseen}" = GREATEST(0, b."{b_unseen}" - s."unseen"),
                       "{b_recent}" = GREATEST(0, b."{b_recent}" -
                           (SELECT count(*) FROM "d" WHERE "d"."uid" >= b."{b_first_recent}")),
                       "{b_size}" = GREATEST(0, b."{b_size}" - s."bytes"),
                       "{b_modseq}" = b."{b_modseq}" + 1, "{b_updated}" = $4
                   FROM "s" WHERE b."{b_id}" = $2
                   RETURNING b."{b_modseq}" AS "modseq", b."{b_owner}" AS "owner", s."bytes"),
           "x" AS (INSERT INTO "{x}" ("{x_id}", "{x_box}", "{x_uid}", "{x_modseq}", "{x_at}")
                   SELECT gen_random_uuid(), $2, d."uid", r."modseq", $4 FROM "d", "r"),
           "o" AS (UPDATE "{u}" AS o SET "{u_used}" = o."{u_used}" - r."bytes", "{u_updated}" = $4
                   FROM "r" WHERE o."{u_id}" = r."owner" AND r."bytes" <> 0)
           SELECT r."modseq", d."id" FROM "r" LEFT JOIN "d" ON true)",
        fmt::arg("m", m::kTable), fmt::arg("m_id", m::kFieldID), fmt::arg("m_box", kMailboxLink),
        fmt::arg("m_uid", m::kFieldUID), fmt::arg("m_size", m::kFieldSize),
        fmt::arg("b", mb::kTable), fmt::arg("b_id", mb::kFieldID),
        fmt::arg("b_count", mb::kFieldMessagesCount), fmt::arg("b_unseen", mb::kFieldUnseenCount),
        fmt::arg("b_recent", mb::kFieldRecentCount),
        fmt::arg("b_first_recent", mb::kFieldFirstRecentUID), fmt::arg("b_size", mb::kFieldSize),
        fmt::arg("b_modseq", mb::kFieldHighestModseq), fmt::arg("b_updated", mb::kFieldUpdatedAt),
        fmt::arg("b_owner", kMailboxOwner), fmt::arg("x", x::kTable), fmt::arg("x_id", x::kFieldID),
        fmt::arg("x_box", x::kFieldMailboxID), fmt::arg("x_uid", x::kFieldUID),
        fmt::arg("x_modseq", x::kFieldModseq), fmt::arg("x_at", x::kFieldExpungedAt),
        fmt::arg("u", u::kTable), fmt::arg("u_id", u::kFieldID),
        fmt::arg("u_used", u::kFieldStorageUsed), fmt::arg("u_updated", u::kFieldUpdatedAt));
  }();
  std::vector<Uuid> unseen;
  for (const MessageRef& r : rows) {
    if (!r.seen) unseen.push_back(r.id);
  }
  // One message (an EXPUNGE of one) goes as a one-element array.
  static const std::string kReleaseOne = OneElementText(kRelease, {{1, "uuid"}});
  const bool one = rows.size() == 1;
  return {one ? kReleaseOne : kRelease,
          {one ? Param::Id(rows[0].id) : Param::UuidArray(idsOf(rows)), Param::Id(mailbox_id),
           Param::UuidArray(unseen), Param::Time(Now())}};
}

Result<ExpungedRows> ExpungedRowsOf(const pg::Rows& gone, std::span<const MessageRef> rows) {
  if (gone.RowCount() == 0) {
    return Fail(Wrap(Wrap(ent::MakeNotFound("mailbox"), "failed to lock mailbox row"),
                     "failed to decrement mailbox counters on expunge"));
  }
  auto modseq = gone.Int(0, 0);
  if (!modseq) return Fail(Wrap(modseq.error(), "failed to decrement mailbox counters on expunge"));
  std::set<Uuid> deleted;
  for (int i = 0; i < gone.RowCount(); i++) {
    if (gone.IsNull(i, 1)) continue;
    auto id = gone.Id(i, 1);
    if (!id) return Fail(Wrap(id.error(), "failed to delete message"));
    deleted.insert(*id);
  }
  ExpungedRows out;
  for (const MessageRef& r : rows) {
    if (deleted.contains(r.id)) out.removed.push_back(r);
  }
  out.modseq = *modseq;
  return out;
}

void RecordExpunged(CommitRecord& record, const Uuid& mailbox_id, std::span<const int64_t> uids,
                    int64_t modseq) {
  MailboxChange& change = record.Of(mailbox_id);
  change.expunged.insert(change.expunged.end(), uids.begin(), uids.end());
  change.highest_modseq = std::max(change.highest_modseq, modseq);
}

void RecordAdded(CommitRecord& record, const Uuid& mailbox_id, const Slots& slots,
                 std::span<const MessageRef> rows) {
  if (rows.empty()) return;
  MailboxChange& change = record.Of(mailbox_id);
  change.uid_validity = slots.UIDValidity;
  const auto n = static_cast<int64_t>(rows.size());
  // The slots' count is the mailbox's after these rows.
  if (change.added.empty() && change.expunged.empty() && slots.MessagesCount == n) {
    change.filled_from_empty = true;
  }
  for (int64_t i = 0; i < n; i++) {
    change.added.push_back(AddedMessage{.uid = slots.FirstUID + i,
                                        .modseq = slots.FirstModseq + i,
                                        .flags = rows[static_cast<size_t>(i)].flags});
  }
  change.highest_modseq = std::max(change.highest_modseq, slots.FirstModseq + n - 1);
  change.uid_next = std::max(change.uid_next, slots.FirstUID + n);
}

void RecordFlagChanges(CommitRecord& record, const Uuid& mailbox_id, int64_t uid_validity,
                       int64_t modseq, std::vector<ChangedFlags> changes) {
  if (changes.empty()) return;
  MailboxChange& change = record.Of(mailbox_id);
  if (uid_validity != 0) change.uid_validity = uid_validity;
  change.flags_modseq = modseq;
  change.flags = std::move(changes);
  change.highest_modseq = std::max(change.highest_modseq, modseq);
}

size_t FlagChunk() { return g_flag_chunk.load(); }

void SetFlagChunkForTesting(size_t n) { g_flag_chunk.store(std::max<size_t>(n, 1)); }

Error ChangeFlagsTx(const Context& ctx, const ent::Tx& tx, FlagOp op,
                    std::span<const Uuid> messages, std::span<const Uuid> flag_ids,
                    int64_t modseq) {
  const size_t chunk = FlagChunk();
  for (size_t i = 0; i < messages.size(); i += chunk) {
    std::span<const Uuid> part = messages.subspan(i, std::min(chunk, messages.size() - i));
    if (Error e = changeChunk(ctx, tx, op, part, flag_ids, modseq)) {
      return Wrap(e, "failed to update flags");
    }
  }
  return Error();
}

sql::Statement BumpAndChangeFlagsStatement(const Uuid& mailbox_id, int64_t unseen_delta, FlagOp op,
                                           std::span<const Uuid> messages,
                                           std::span<const Uuid> flag_ids) {
  // BumpModseq's step ($3 the mailbox, $4 the unseen delta, $5 the time) in the first WITH;
  // the touch takes the modseq from it and the statement gives it back (no row: no mailbox).
  static const std::array<std::string, 2> kText = [] {
    namespace mb = ent::mailbox;
    const std::string bump = fmt::format(
        R"(WITH "b" AS (UPDATE "{0}" SET "{1}" = "{1}" + 1, "{2}" = GREATEST(0, "{2}" + $4),
                         "{3}" = $5 WHERE "{4}" = $3 RETURNING "{1}"), )",
        mb::kTable, mb::kFieldHighestModseq, mb::kFieldUnseenCount, mb::kFieldUpdatedAt,
        mb::kFieldID);
    const std::string touch =
        touchSql(fmt::format(R"(b."{}")", mb::kFieldHighestModseq), R"(, "b" AS b)");
    auto text = [&](bool unlink) {
      return bump + linkWith(unlink) + R"(, "t" AS ()" + touch +
             fmt::format(R"() SELECT "{}" FROM "b")", mb::kFieldHighestModseq);
    };
    return std::array<std::string, 2>{text(false), text(true)};
  }();
  // One message and one flag (a STORE of one flag on one message) go as one-element arrays.
  static const std::array<std::string, 2> kOne = {
      OneElementText(kText[0], {{1, "uuid"}, {2, "uuid"}}),
      OneElementText(kText[1], {{1, "uuid"}, {2, "uuid"}})};
  const size_t way = op == FlagOp::kRemove ? 1 : 0;
  const bool one = messages.size() == 1 && flag_ids.size() == 1;
  return {one ? kOne[way] : BatchStatementText(kText[way], messages.size()),
          {one ? Param::Id(messages[0]) : Param::UuidArray(messages),
           one ? Param::Id(flag_ids[0]) : Param::UuidArray(flag_ids), Param::Id(mailbox_id),
           Param::Int(unseen_delta), Param::Time(Now())}};
}

Result<int64_t> BumpedModseq(const pg::Rows& rows) {
  if (rows.RowCount() == 0) {
    return Fail(Wrap(ent::MakeNotFound("mailbox"), "failed to lock mailbox row"));
  }
  auto modseq = rows.Int(0, 0);
  if (!modseq) return Fail(Wrap(modseq.error(), "failed to update flags"));
  return *modseq;
}

Result<int64_t> BumpAndChangeFlagsTx(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id,
                                     int64_t unseen_delta, FlagOp op,
                                     std::span<const Uuid> messages,
                                     std::span<const Uuid> flag_ids) {
  std::span<const Uuid> first = messages.first(std::min(FlagChunk(), messages.size()));
  if (op == FlagOp::kSet) {
    if (Error e = UnlinkOtherFlagsTx(ctx, tx, first, flag_ids)) {
      return Fail(Wrap(e, "failed to update flags"));
    }
  }
  const sql::Statement bump =
      BumpAndChangeFlagsStatement(mailbox_id, unseen_delta, op, first, flag_ids);
  auto rows = exec(ctx, tx, bump.text, bump.args);
  if (!rows) return Fail(Wrap(rows.error(), "failed to update flags"));
  auto modseq = BumpedModseq(*rows);
  if (!modseq) return Fail(modseq.error());
  if (Error e = ChangeFlagsTx(ctx, tx, op, messages.subspan(first.size()), flag_ids, *modseq)) {
    return Fail(e);
  }
  return *modseq;
}

Error SaveStructure(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id, int64_t uid,
                    const StoredStructure& structure) {
  static const std::string kSave = messageSql(
      R"(UPDATE "{messages}" SET "{envelope}" = $1, "{body}" = $2, "{headers}" = $3,
             "{search_subject}" = $6, "{search_from}" = $7
         WHERE "{mailbox}" = $4 AND "{uid}" = $5)");
  auto text = [](const std::optional<std::string>& t) {
    return t ? Param::Text(*t) : Param::Null();
  };
  const std::vector<Param> params{Param::Text(structure.envelope),
                                  Param::Text(structure.body_structure),
                                  Param::Json(structure.headers),
                                  Param::Id(mailbox_id),
                                  Param::Int(uid),
                                  text(structure.search_subject),
                                  text(structure.search_from)};
  return RunTx(ctx, db, {},
               [&](ent::Tx& tx) -> Error {
                 auto saved = exec(ctx, tx, kSave, params);
                 return saved ? Error() : saved.error();
               })
      .error;
}

Result<std::optional<int64_t>> ClaimRecentBelow(const Context& ctx, const ent::Client& db,
                                                const Uuid& mailbox_id, int64_t end) {
  // The plan locks the mailbox row before the value is read, so two claims of one mailbox
  // read and move it one after the other; recent_count becomes the number of messages left
  // unclaimed (at or above `end`), counted under that lock.
  static const std::string kClaim = [] {
    namespace mb = ent::mailbox;
    namespace m = ent::message;
    return fmt::format(
        R"(UPDATE "{0}" AS b SET "{2}" = $2,
             "{3}" = (SELECT count(*) FROM "{4}" WHERE "{5}" = $1 AND "{6}" >= $2)
           FROM (SELECT "{2}" FROM "{0}" WHERE "{1}" = $1) AS "old"
           WHERE b."{1}" = $1 AND "old"."{2}" < $2
           RETURNING "old"."{2}")",
        mb::kTable, mb::kFieldID, mb::kFieldFirstRecentUID, mb::kFieldRecentCount, m::kTable,
        kMailboxLink, m::kFieldUID);
  }();
  const std::vector<Param> params{Param::Id(mailbox_id), Param::Int(end)};
  std::optional<int64_t> first;
  TxResult r = RunTx(ctx, db, {.mailboxes = {mailbox_id}}, [&](ent::Tx& tx) -> Error {
    first.reset();
    auto rows = exec(ctx, tx, kClaim, params);
    if (!rows) return rows.error();
    if (rows->RowCount() == 0) return Error();
    auto v = rows->Int(0, 0);
    if (!v) return v.error();
    first = *v;
    return Error();
  });
  if (!r.committed()) return Fail(Wrap(r.error, "failed to claim recent messages"));
  return first;
}

}  // namespace tavro::mailboxtx
