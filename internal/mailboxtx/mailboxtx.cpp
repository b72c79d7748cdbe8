#include "internal/mailboxtx/mailboxtx.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>

#include "pkg/ent/errors.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/ent/user/user.h"
#include "pkg/pg/conn.h"
#include "pkg/pg/param.h"
#include "pkg/sql/driver.h"

namespace tavro::mailboxtx {
namespace {

// Credits the owner's storage_used with delta (one relative UPDATE); nothing for 0.
Error creditOwner(const Context& ctx, const ent::Tx& tx, const Uuid& owner, int64_t delta) {
  if (delta == 0) return Error();
  auto saved =
      tx.User().UpdateOneID(owner).AddStorageUsed(delta).Select({"storage_used"}).Save(ctx);
  return saved ? Error() : saved.error();
}

// The statements of a reservation. $1 the mailbox, $2 the UIDs to take, $3 .. $5 the deltas
// of messages_count, unseen_count and recent_count, $6 the size delta, $7 the time.
const std::string& reserveMailboxSql() {
  static const std::string kSql =
      R"(UPDATE "mailboxes" SET "uid_next" = "uid_next" + $2,
                                "highest_modseq" = "highest_modseq" + $2,
                                "messages_count" = "messages_count" + $3,
                                "unseen_count" = "unseen_count" + $4,
                                "recent_count" = "recent_count" + $5,
                                "size" = "size" + $6, "updated_at" = $7
         WHERE "id" = $1
         RETURNING "uid_next" - $2 AS "uid", "highest_modseq" - $2 + 1 AS "modseq",
                   "uid_validity", "messages_count", "user_mailboxes" AS "owner",
                   pg_current_xact_id()::text AS "xid")";
  return kSql;
}

// The mailbox's UPDATE as "m" and the owner's as "u", then `more` (", name AS (...)" or
// nothing), then the one row of both; `extra` more columns of it.
std::string reserveWithOwnerSql(std::string_view more, std::string_view extra) {
  return fmt::format(
      R"(WITH "m" AS ({}),
              "u" AS (UPDATE "users" SET "storage_used" = COALESCE("storage_used", 0) + $6,
                                         "updated_at" = $7
                      WHERE "id" = (SELECT "owner" FROM "m")
                      RETURNING "storage_quota", "storage_used"){}
         SELECT m."uid", m."modseq", m."uid_validity", m."messages_count", m."owner",
                u."storage_quota", u."storage_used", m."xid"{}
         FROM "m" LEFT JOIN "u" ON true)",
      reserveMailboxSql(), more, extra);
}

std::vector<pg::Param> reserveParams(const Uuid& mailbox_id, int64_t uids, int64_t message_delta,
                                     int64_t unseen_delta, int64_t recent_delta,
                                     int64_t size_delta) {
  return {pg::Param::Id(mailbox_id),    pg::Param::Int(uids),         pg::Param::Int(message_delta),
          pg::Param::Int(unseen_delta), pg::Param::Int(recent_delta), pg::Param::Int(size_delta),
          pg::Param::Time(Now())};
}

// What a reservation's statement returned; with `credit`, the owner's figures too.
Result<Slots> reserved(const pg::Rows& rows, bool credit) {
  if (rows.RowCount() == 0) {
    return Fail(Wrap(ent::MakeNotFound("mailbox"), "failed to lock mailbox row"));
  }
  auto first_uid = rows.Int(0, 0);
  auto first_modseq = rows.Int(0, 1);
  auto validity = rows.Int(0, 2);
  auto count = rows.Int(0, 3);
  auto owner = rows.Id(0, 4);
  if (!first_uid || !first_modseq || !validity || !count || !owner) {
    return Fail(Error::New("failed to advance mailbox counters: unreadable mailbox row"));
  }
  Slots slots{.FirstUID = *first_uid,
              .FirstModseq = *first_modseq,
              .UIDValidity = *validity,
              .MessagesCount = *count,
              .Xid = std::string(rows.Text(0, credit ? 7 : 5))};
  if (!credit) return slots;
  if (rows.IsNull(0, 6)) {
    return Fail(Wrap(ent::MakeNotFound("user"), "failed to credit user storage"));
  }
  auto quota = rows.Int(0, 5);
  auto used = rows.Int(0, 6);
  if (!quota || !used) {
    return Fail(Error::New("failed to credit user storage: unreadable user row"));
  }
  slots.OwnerStorageQuota = *quota;
  slots.OwnerStorageUsed = *used;
  return slots;
}

// Takes `uids` UIDs and as many modification sequences, adding the deltas (ReserveSlot with
// uids 1, ReserveSlots with uids = message_delta = the count). One statement takes the row
// lock, moves the counters and returns what was reserved with the owner; with a size to
// credit the same statement credits the owner's storage_used and returns its quota and new
// usage. It also returns the transaction's identifier, which its UPDATE makes it take. The
// owner's UPDATE finds its row through the mailbox's, so the mailbox row is locked before the
// user row, as every transaction locks them.
Result<Slots> reserve(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id, int64_t uids,
                      int64_t message_delta, int64_t unseen_delta, int64_t recent_delta,
                      int64_t size_delta) {
  static const std::string kWithOwner = reserveWithOwnerSql("", "");
  const bool credit = size_delta != 0;
  const std::vector<pg::Param> params =
      reserveParams(mailbox_id, uids, message_delta, unseen_delta, recent_delta, size_delta);
  auto rows = tx.config().driver->Exec(ctx, credit ? kWithOwner : reserveMailboxSql(), params);
  if (!rows) return Fail(Wrap(rows.error(), "failed to advance mailbox counters"));
  return reserved(*rows, credit);
}

Slot slotOf(Slots s) {
  return Slot{.UID = s.FirstUID,
              .Modseq = s.FirstModseq,
              .UIDValidity = s.UIDValidity,
              .MessagesCount = s.MessagesCount,
              .OwnerStorageQuota = s.OwnerStorageQuota,
              .OwnerStorageUsed = s.OwnerStorageUsed,
              .Xid = std::move(s.Xid)};
}

// Subtracts the deltas from the counters as ReleaseSlot, recent_count also by the number of
// `uids` at or above first_recent_uid as the UPDATE locked it (the recent ones among the
// removed messages). One UPDATE takes the row lock, writes the clamped counters and returns
// the new modification sequence with the owner to debit.
Result<int64_t> release(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id,
                        int64_t message_delta, int64_t unseen_delta, int64_t recent_delta,
                        std::span<const int64_t> uids, int64_t size_delta) {
  static constexpr std::string_view kSql =
      R"(UPDATE "mailboxes" SET "messages_count" = GREATEST(0, "messages_count" - $2),
                                "unseen_count" = GREATEST(0, "unseen_count" - $3),
                                "recent_count" = GREATEST(0, "recent_count" - $4 -
                                    (SELECT count(*) FROM unnest($7::bigint[]) AS "u"
                                     WHERE "u" >= "first_recent_uid")),
                                "size" = GREATEST(0, "size" - $5),
                                "highest_modseq" = "highest_modseq" + 1, "updated_at" = $6
         WHERE "id" = $1
         RETURNING "highest_modseq", "user_mailboxes")";
  const std::vector<pg::Param> params{pg::Param::Id(mailbox_id),    pg::Param::Int(message_delta),
                                      pg::Param::Int(unseen_delta), pg::Param::Int(recent_delta),
                                      pg::Param::Int(size_delta),   pg::Param::Time(Now()),
                                      pg::Param::IntArray(uids)};
  auto rows = tx.config().driver->Exec(ctx, kSql, params);
  if (!rows) return Fail(Wrap(rows.error(), "failed to decrement mailbox counters"));
  if (rows->RowCount() == 0) {
    return Fail(Wrap(ent::MakeNotFound("mailbox"), "failed to lock mailbox row"));
  }
  auto modseq = rows->Int(0, 0);
  auto owner = rows->Id(0, 1);
  if (!modseq || !owner) {
    return Fail(Error::New("failed to decrement mailbox counters: unreadable mailbox row"));
  }
  if (Error e = creditOwner(ctx, tx, *owner, -size_delta)) {
    return Fail(Wrap(e, "failed to debit user storage"));
  }
  return *modseq;
}

}  // namespace

Result<Slot> ReserveSlot(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id,
                         int64_t message_delta, int64_t unseen_delta, int64_t recent_delta,
                         int64_t size_delta) {
  auto s = reserve(ctx, tx, mailbox_id, 1, message_delta, unseen_delta, recent_delta, size_delta);
  if (!s) return Fail(s.error());
  return slotOf(std::move(*s));
}

Result<Slot> ReserveSlotAndInsert(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id,
                                  int64_t message_delta, int64_t unseen_delta, int64_t recent_delta,
                                  int64_t size_delta, const InsertAtSlot& insert) {
  if (size_delta == 0) return Fail(Error::New("a reservation with rows needs a size to credit"));
  const std::string text =
      reserveWithOwnerSql(fmt::format(R"(, "i" AS (INSERT INTO "{}" ({}, "uid", "modseq")
                            SELECT {}, m."uid", m."modseq" FROM {}"m" RETURNING 1))",
                                      insert.table, insert.columns, insert.values,
                                      insert.from.empty() ? "" : insert.from + ", "),
                          R"(, (SELECT count(*) FROM "i"))");
  std::vector<pg::Param> params =
      reserveParams(mailbox_id, 1, message_delta, unseen_delta, recent_delta, size_delta);
  params.insert(params.end(), insert.params.begin(), insert.params.end());
  auto rows = tx.config().driver->Exec(ctx, text, params);
  if (!rows) {
    if (pg::IsConstraintViolation(rows.error())) return Fail(rows.error());
    return Fail(Wrap(rows.error(), "failed to advance mailbox counters"));
  }
  auto s = reserved(*rows, true);
  if (!s) return Fail(s.error());
  auto made = rows->Int(0, 8);
  if (!made) return Fail(made.error());
  if (*made != insert.rows) return Fail(Errorf("{} of {} rows inserted", *made, insert.rows));
  return slotOf(std::move(*s));
}

Result<Slots> ReserveSlots(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id,
                           int64_t count, int64_t unseen_delta, int64_t recent_delta,
                           int64_t size_delta) {
  if (count < 1) return Fail(Errorf("invalid slot count {}", count));
  return reserve(ctx, tx, mailbox_id, count, count, unseen_delta, recent_delta, size_delta);
}

Result<int64_t> ReleaseSlot(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id,
                            int64_t message_delta, int64_t unseen_delta, int64_t recent_delta,
                            int64_t size_delta) {
  return release(ctx, tx, mailbox_id, message_delta, unseen_delta, recent_delta, {}, size_delta);
}

Result<int64_t> ReleaseUIDs(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id,
                            std::span<const int64_t> uids, int64_t unseen_delta,
                            int64_t size_delta) {
  return release(ctx, tx, mailbox_id, static_cast<int64_t>(uids.size()), unseen_delta, 0, uids,
                 size_delta);
}

Result<int64_t> BumpModseq(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id,
                           int64_t unseen_delta) {
  // One UPDATE takes the row lock and moves both counters.
  static constexpr std::string_view kSql =
      R"(UPDATE "mailboxes" SET "highest_modseq" = "highest_modseq" + 1,
                                "unseen_count" = GREATEST(0, "unseen_count" + $2),
                                "updated_at" = $3
         WHERE "id" = $1
         RETURNING "highest_modseq")";
  const std::vector<pg::Param> params{pg::Param::Id(mailbox_id), pg::Param::Int(unseen_delta),
                                      pg::Param::Time(Now())};
  auto rows = tx.config().driver->Exec(ctx, kSql, params);
  if (!rows) return Fail(Wrap(rows.error(), "failed to bump highest_modseq"));
  if (rows->RowCount() == 0) {
    return Fail(Wrap(ent::MakeNotFound("mailbox"), "failed to lock mailbox row"));
  }
  auto modseq = rows->Int(0, 0);
  if (!modseq) return Fail(Wrap(modseq.error(), "failed to bump highest_modseq"));
  return *modseq;
}

}  // namespace tavro::mailboxtx
