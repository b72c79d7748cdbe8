#include "internal/mailboxtx/mailboxtx.h"

#include <algorithm>
#include <memory>
#include <string>

#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/ent/user/user.h"
#include "pkg/sql/driver.h"

namespace tavro::mailboxtx {
namespace {

int64_t clampInt64(int64_t v) { return std::max<int64_t>(0, v); }

// The mailbox row, locked until the transaction ends (read without a lock under dialects
// other than PostgreSQL). Exactly one row: otherwise the not-found or not-singular error,
// wrapped as every step reports it.
Result<std::shared_ptr<ent::Mailbox>> lockMailbox(const Context& ctx, const ent::Tx& tx,
                                                  const Uuid& mailbox_id) {
  auto query = tx.Mailbox().Query();
  query.Where(ent::mailbox::IDEQ(mailbox_id));
  if (tx.DialectName() == sql::kPostgres) query.ForUpdate();
  auto mb = query.Only(ctx);
  if (!mb) return Fail(Wrap(mb.error(), "failed to lock mailbox row"));
  return mb;
}

// Runs the one UPDATE of a step; its failure wrapped with the step's text.
Error save(const Context& ctx, ent::MailboxUpdateOne& update, std::string failure) {
  auto saved = update.Save(ctx);
  return saved ? Error() : Wrap(saved.error(), std::move(failure));
}

// Adds delta to the storage_used of the mailbox's owner (one relative UPDATE, which returns
// the owner's quota and new usage into slots when given); nothing for 0.
Error adjustUserStorage(const Context& ctx, const ent::Tx& tx, int64_t delta,
                        const Uuid& mailbox_id, Slots* slots = nullptr) {
  if (delta == 0) return Error();
  auto owner = tx.Mailbox()
                   .Query()
                   .Where(ent::mailbox::IDEQ(mailbox_id))
                   .QueryUser<ent::UserQuery>()
                   .Only(ctx);
  if (!owner) return Wrap(owner.error(), "resolve owning user for storage");
  auto saved = tx.User()
                   .UpdateOneID((*owner)->ID)
                   .AddStorageUsed(delta)
                   .Select({"storage_quota", "storage_used"})
                   .Save(ctx);
  if (!saved) return saved.error();
  if (slots != nullptr) {
    slots->OwnerStorageQuota = (*saved)->StorageQuota;
    slots->OwnerStorageUsed = (*saved)->StorageUsed;
  }
  return Error();
}

// Takes `uids` UIDs and as many modification sequences, adding the deltas (ReserveSlot with
// uids 1, ReserveSlots with uids = message_delta = the count).
Result<Slots> reserve(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id, int64_t uids,
                      int64_t message_delta, int64_t unseen_delta, int64_t recent_delta,
                      int64_t size_delta) {
  auto mb = lockMailbox(ctx, tx, mailbox_id);
  if (!mb) return Fail(mb.error());
  const ent::Mailbox& m = **mb;

  auto update = tx.Mailbox().UpdateOneID(m.ID);
  update.SetUIDNext(m.UIDNext + uids).AddHighestModseq(uids);
  if (message_delta != 0) update.AddMessagesCount(message_delta);
  if (unseen_delta != 0) update.AddUnseenCount(unseen_delta);
  if (recent_delta != 0) update.AddRecentCount(recent_delta);
  if (size_delta != 0) update.AddSize(size_delta);
  if (Error e = save(ctx, update, "failed to advance mailbox counters")) return Fail(e);
  Slots slots{.FirstUID = m.UIDNext,
              .FirstModseq = m.HighestModseq + 1,
              .UIDValidity = m.UIDValidity,
              .MessagesCount = m.MessagesCount + message_delta};
  if (Error e = adjustUserStorage(ctx, tx, size_delta, m.ID, &slots)) {
    return Fail(Wrap(e, "failed to credit user storage"));
  }
  return slots;
}

}  // namespace

Result<Slot> ReserveSlot(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id,
                         int64_t message_delta, int64_t unseen_delta, int64_t recent_delta,
                         int64_t size_delta) {
  auto s = reserve(ctx, tx, mailbox_id, 1, message_delta, unseen_delta, recent_delta, size_delta);
  if (!s) return Fail(s.error());
  return Slot{.UID = s->FirstUID,
              .Modseq = s->FirstModseq,
              .UIDValidity = s->UIDValidity,
              .MessagesCount = s->MessagesCount,
              .OwnerStorageQuota = s->OwnerStorageQuota,
              .OwnerStorageUsed = s->OwnerStorageUsed};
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
  auto mb = lockMailbox(ctx, tx, mailbox_id);
  if (!mb) return Fail(mb.error());
  const ent::Mailbox& m = **mb;

  auto update = tx.Mailbox().UpdateOneID(m.ID);
  update.SetMessagesCount(clampInt64(m.MessagesCount - message_delta))
      .SetUnseenCount(clampInt64(m.UnseenCount - unseen_delta))
      .SetRecentCount(clampInt64(m.RecentCount - recent_delta))
      .SetSize(clampInt64(m.Size - size_delta))
      .AddHighestModseq(1);
  if (Error e = save(ctx, update, "failed to decrement mailbox counters")) return Fail(e);
  if (Error e = adjustUserStorage(ctx, tx, -size_delta, m.ID)) {
    return Fail(Wrap(e, "failed to debit user storage"));
  }
  return m.HighestModseq + 1;
}

Result<RecentClaim> ClaimRecent(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id) {
  auto mb = lockMailbox(ctx, tx, mailbox_id);
  if (!mb) return Fail(mb.error());
  const ent::Mailbox& m = **mb;
  if (m.FirstRecentUID < m.UIDNext) {
    auto update = tx.Mailbox().UpdateOneID(m.ID);
    update.SetFirstRecentUID(m.UIDNext);
    if (Error e = save(ctx, update, "failed to advance first_recent_uid")) return Fail(e);
  }
  return RecentClaim{.FirstRecentUID = m.FirstRecentUID, .UIDNext = m.UIDNext};
}

Result<int64_t> BumpModseq(const Context& ctx, const ent::Tx& tx, const Uuid& mailbox_id) {
  auto mb = lockMailbox(ctx, tx, mailbox_id);
  if (!mb) return Fail(mb.error());
  const ent::Mailbox& m = **mb;
  auto update = tx.Mailbox().UpdateOneID(m.ID);
  update.AddHighestModseq(1);
  if (Error e = save(ctx, update, "failed to bump highest_modseq")) return Fail(e);
  return m.HighestModseq + 1;
}

}  // namespace tavro::mailboxtx
