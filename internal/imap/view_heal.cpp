// The session's look at its mailbox in the database, for changes that no tracker brought:
// rows written by another server on the same database or by tavro-migrate, and commits
// that were told late (a COMMIT whose answer was lost). The trackers stay the quick path;
// this look settles what they missed.
//
// One read of the mailbox row (uid_next, highest_modseq) per look; only when one of them
// passed what the session was told are the differences read: the messages from the lowest
// UID the client may not have been told of up to uid_next, the flag changes since the
// session's modification sequence, and the expunge records since then. All UIDs below a
// uid_next that was read have committed (they are taken under the mailbox row lock), and
// every change at or below a highest_modseq that was read has committed too, so what the
// look reads up to those two marks is complete, and the next look starts from them.
//
// The marks only move to what was read: a tracker's new message above a UID the session
// was not told of is held back until a look has read that UID (the tracker's gap check),
// so the UIDs below the floor are always in the view or gone. Flag changes are read for
// every message the client was told of when the look began (below the floor): a message
// the tracker told since the last look may have been changed by another server right
// after it arrived. Messages told by the look itself, or later, are told after the changes
// it read had committed: the client reads their flags itself, and a change of one of them
// that a tracker brings after the look, no newer than the marks it read, is not told.
//
// Commits told whole at the ends of that range are not read back: the session's own flag
// changes (each row that carries their modification sequence was answered by its command),
// the flag changes of another session of this server that the tracker brought whole, and
// the new messages it brought with the modification sequences they were stored with
// (SessionTracker::TakeToldCommits). None wrote an expunge record, so both reads leave them
// out; after a STORE or APPEND of another session the look reads only the mailbox row. What
// another server or tavro-migrate changed never comes through the trackers: its
// modification sequences are not told, and the look reads them, and what lies beyond them.
#include <algorithm>
#include <limits>

#include "imapproto/imapserver/conn.h"
#include "internal/imap/session.h"
#include "internal/mailboxtx/mailbox_reads.h"
#include "internal/mailboxtx/message_reads.h"

namespace tavro::imap {
namespace {

using imapserver::SessionTracker;

// A session looks at most this often before a command's updates; NOOP, CHECK and a new
// message that would leave out lower UIDs look at once.
constexpr Duration kLookSpacing = std::chrono::seconds(1);

// The most told commits kept between two looks.
constexpr size_t kMaxToldChanges = SessionTracker::kMaxToldCommits;

struct MailboxMarks {
  int64_t uid_next = 0;
  int64_t highest_modseq = 0;
};

Result<MailboxMarks> readMarks(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id) {
  auto rows = mailboxtx::ReadMailboxMarks(ctx, db, mailbox_id);
  if (!rows) return Fail(Wrap(rows.error(), "failed to read mailbox marks"));
  if (rows->RowCount() == 0) return MailboxMarks{};  // gone: nothing more to tell
  auto uid_next = rows->Int(0, 0);
  auto modseq = rows->Int(0, 1);
  if (!uid_next || !modseq) return Fail(Error::New("failed to read mailbox marks: unreadable row"));
  return MailboxMarks{.uid_next = *uid_next, .highest_modseq = *modseq};
}

// The UIDs of one column of the rows, skipping what no UID can be.
Result<std::vector<imapproto::UID>> uidColumn(const pg::Rows& rows, int col) {
  std::vector<imapproto::UID> out;
  out.reserve(static_cast<size_t>(rows.RowCount()));
  for (int i = 0; i < rows.RowCount(); ++i) {
    auto uid = rows.Int(i, col);
    if (!uid) return Fail(uid.error());
    if (*uid > 0 && *uid <= std::numeric_limits<imapproto::UID>::max()) {
      out.push_back(static_cast<imapproto::UID>(*uid));
    }
  }
  return out;
}

int64_t clampModseq(uint64_t m) {
  return static_cast<int64_t>(std::min<uint64_t>(m, std::numeric_limits<int64_t>::max()));
}

// The modification sequences (from, upto] that are left to read once the told ones (ascending)
// at either end are left out; from == upto: none.
std::pair<uint64_t, uint64_t> untold(uint64_t from, uint64_t upto,
                                     const std::vector<uint64_t>& told) {
  const auto in = [&told](uint64_t m) { return std::binary_search(told.begin(), told.end(), m); };
  while (from < upto && in(from + 1)) ++from;
  while (upto > from && in(upto)) --upto;
  return {from, upto};
}

}  // namespace

void PostgresSession::Refresh() { look_.asked = true; }

void PostgresSession::startLooking(imapserver::SessionTracker& tracker, const ent::Mailbox& mbox) {
  // Every message below the uid_next read at SELECT had committed before the view was
  // read: it is in the view or gone.
  const auto uid_next = static_cast<imapproto::UID>(
      std::clamp<int64_t>(mbox.UIDNext, 1, std::numeric_limits<imapproto::UID>::max()));
  tracker.RaiseUIDFloor(uid_next);
  const auto modseq = static_cast<uint64_t>(std::max<int64_t>(mbox.HighestModseq, 0));
  look_ = LookMarks{.mailbox_id = mbox.ID,
                    .modseq = modseq,
                    .expunge_modseq = modseq,
                    .forget_upto = modseq,
                    .looked = Clock::now()};
}

void PostgresSession::noteTold(uint64_t mod_seq) {
  if (mod_seq <= look_.modseq) return;
  // Mostly in order: commits are told in the order they took their modification sequences.
  auto at = std::lower_bound(look_.told.begin(), look_.told.end(), mod_seq);
  if (at != look_.told.end() && *at == mod_seq) return;
  // Bounded: a change left out is read back by the next look, as any other.
  if (look_.told.size() >= kMaxToldChanges) return;
  look_.told.insert(at, mod_seq);
}

Error PostgresSession::pollView(imapserver::SessionTracker& tracker, imapserver::UpdateWriter& w,
                                bool allow_expunge, bool look_now) {
  bool gap = false;
  if (Error e = tracker.Poll(w, allow_expunge, &gap)) return e;
  for (uint64_t m : tracker.TakeToldCommits()) noteTold(m);
  const auto now = Clock::now();
  const bool due = look_now || look_.asked || gap || now - look_.looked >= kLookSpacing;
  if (!due || !backend_ || look_.mailbox_id.IsNil()) return Error();
  look_.asked = false;
  look_.looked = now;
  OpContext ctx = opCtx();
  auto found = lookForChanges(ctx, tracker, allow_expunge);
  if (!found) {
    // The next look reads from the same marks; new messages above a gap wait for it (a
    // command's poll, IDLE's next update or interval).
    logger_.Warn("Failed to look for mailbox changes", {utils::Err(found.error())});
  } else if (Error e = tracker.WriteHealed(w, *found)) {
    return e;
  }
  // What was queued before the look read the mailbox row lies below the uid_next it read.
  // A message of this server queued since may lie above one of another server that the
  // look did not see: it waits for the next look, which the gap makes due at once.
  return tracker.Poll(w, allow_expunge, &gap);
}

Result<imapserver::SessionTracker::Healed> PostgresSession::lookForChanges(
    const Context& ctx, imapserver::SessionTracker& tracker, bool allow_expunge) {
  const ent::Client& db = backend_->db();
  const Uuid& box = look_.mailbox_id;
  auto marks = readMarks(ctx, db, box);
  if (!marks) return Fail(marks.error());
  SessionTracker::Healed found;

  const imapproto::UID floor = tracker.UIDFloor();
  const auto uid_next = static_cast<imapproto::UID>(
      std::clamp<int64_t>(marks->uid_next, 0, std::numeric_limits<imapproto::UID>::max()));
  if (uid_next > floor) {
    auto rows = mailboxtx::ReadUIDsBetween(ctx, db, box, floor, uid_next);
    if (!rows) return Fail(Wrap(rows.error(), "failed to query new messages"));
    auto uids = uidColumn(*rows, 0);
    if (!uids) return Fail(Wrap(uids.error(), "failed to query new messages"));
    found.new_uids = std::move(*uids);
    found.settle_below = uid_next;
    found.new_read_at = static_cast<uint64_t>(std::max<int64_t>(marks->highest_modseq, 0));
  }

  const auto highest = static_cast<uint64_t>(std::max<int64_t>(marks->highest_modseq, 0));
  // The commits told whole at either end of the range are left out: only the rows of the
  // modification sequences between are read.
  if (auto [from, upto] = untold(look_.modseq, highest, look_.told); upto > from && floor > 1) {
    // Only the messages the client was told of before this look: it learns of the others
    // after these changes committed, and reads their flags itself. A message the tracker
    // told since the last look shows here as stored (its row's modification sequence is
    // told with it) or with the changes made to it since.
    auto rows =
        mailboxtx::ReadChangedUIDs(ctx, db, box, clampModseq(from), clampModseq(upto), floor);
    if (!rows) return Fail(Wrap(rows.error(), "failed to query changed messages"));
    auto uids = uidColumn(*rows, 0);
    if (!uids) return Fail(Wrap(uids.error(), "failed to query changed messages"));
    std::vector<int64_t> ids(uids->begin(), uids->end());
    auto flags = ReadFlags(ctx, db, box, ids);
    if (!flags) return Fail(flags.error());
    for (int i = 0; i < rows->RowCount(); ++i) {
      auto uid = rows->Int(i, 0);
      auto modseq = rows->Int(i, 1);
      if (!uid || !modseq) return Fail(Error::New("failed to query changed messages: bad row"));
      const auto u = static_cast<imapproto::UID>(*uid);
      if (!flags->Holds(u)) continue;  // removed meanwhile: its removal follows
      auto stored = flags->Of(u);
      found.flags.push_back(imapserver::TrackerUpdate::Fetch{
          .uid = u,
          .flags = displayFlags(u, std::vector<std::string>(stored.begin(), stored.end())),
          .mod_seq = static_cast<uint64_t>(std::max<int64_t>(*modseq, 1))});
    }
  }

  if (auto [from, upto] = untold(look_.expunge_modseq, highest, look_.told);
      allow_expunge && upto > from) {
    auto rows = mailboxtx::ReadExpungedBetween(ctx, db, box, clampModseq(from), clampModseq(upto));
    if (!rows) return Fail(Wrap(rows.error(), "failed to query expunged messages"));
    auto uids = uidColumn(*rows, 0);
    if (!uids) return Fail(Wrap(uids.error(), "failed to query expunged messages"));
    found.expunged_uids = std::move(*uids);
  }

  // Everything read: the next look starts here. Told flag changes are kept one look longer
  // than needed, for a tracker's change that arrives just after the look that read it.
  tracker.ForgetToldFlags(look_.forget_upto);
  look_.forget_upto = look_.modseq;
  look_.modseq = std::max(look_.modseq, highest);
  std::erase_if(look_.told, [this](uint64_t m) { return m <= look_.modseq; });
  if (allow_expunge) look_.expunge_modseq = std::max(look_.expunge_modseq, highest);
  return found;
}

}  // namespace tavro::imap
