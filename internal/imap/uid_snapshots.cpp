#include "internal/imap/uid_snapshots.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

#include "internal/imap/flags.h"
#include "internal/imap/mailbox_view.h"
#include "pkg/pg/param.h"

namespace tavro::imap {
namespace {

// The mailbox row's marks (kind 0), the UIDs from a uid_next on (kind 1) and the expunge
// records above a modification sequence (kind 2), in one statement so that the three are
// of one moment. Each part reads an index that starts with the mailbox.
constexpr std::string_view kDeltaQuery =
    R"(SELECT 0, "uid_validity"::bigint, "uid_next"::bigint, "highest_modseq"::bigint,)"
    R"( "messages_count"::bigint FROM "mailboxes" WHERE "id" = $1)"
    R"( UNION ALL SELECT 1, "uid"::bigint, 0, 0, 0 FROM "messages")"
    R"( WHERE "mailbox_messages" = $1 AND "uid" >= $2)"
    R"( UNION ALL SELECT 2, "uid"::bigint, 0, 0, 0 FROM "expunged_messages")"
    R"( WHERE "mailbox_id" = $1 AND "modseq" > $3)";

enum RowKind : int64_t { kMarks = 0, kNew = 1, kExpunged = 2 };

void sortUnique(std::vector<imapproto::UID>& uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
}

}  // namespace

size_t UIDSnapshots::KeptUIDs() const {
  MutexLock lk(mu_);
  return kept_uids_;
}

std::shared_ptr<const UIDSnapshots::Snapshot> UIDSnapshots::find(const Uuid& mailbox_id) {
  MutexLock lk(mu_);
  auto it = entries_.find(mailbox_id);
  if (it == entries_.end()) return nullptr;
  it->second.used = Clock::now();
  return it->second.snapshot;
}

void UIDSnapshots::dropLocked(std::map<Uuid, Entry>::iterator it) {
  kept_uids_ -= it->second.snapshot->uids.size();
  entries_.erase(it);
}

void UIDSnapshots::keep(const Uuid& mailbox_id, std::shared_ptr<const Snapshot> snapshot) {
  const auto now = Clock::now();
  MutexLock lk(mu_);
  // The keyword list carries its own stamp: it stays with the new UIDs and is used only
  // while that stamp is the mailbox's.
  std::shared_ptr<const KeptKeywords> keywords;
  if (auto it = entries_.find(mailbox_id); it != entries_.end()) {
    keywords = std::move(it->second.keywords);
    dropLocked(it);
  }
  if (snapshot) {
    kept_uids_ += snapshot->uids.size();
    entries_.emplace(
        mailbox_id,
        Entry{.snapshot = std::move(snapshot), .used = now, .keywords = std::move(keywords)});
  }
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (now - it->second.used >= limits_.idle_limit) dropLocked(it);
    it = next;
  }
  while (kept_uids_ > limits_.max_uids) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    dropLocked(oldest);
  }
}

Result<std::shared_ptr<const UIDSnapshots::Snapshot>> UIDSnapshots::bringForward(
    const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
    const std::shared_ptr<const Snapshot>& held) {
  std::array<pg::Param, 3> params = {pg::Param::Id(mailbox_id), pg::Param::Int(held->uid_next),
                                     pg::Param::Int(held->highest_modseq)};
  auto rows = db.config().driver->Exec(ctx, kDeltaQuery, params);
  if (!rows) return Fail(Wrap(rows.error(), "failed to query message UIDs"));
  std::optional<Snapshot> marks;
  int64_t count = -1;
  std::vector<imapproto::UID> added, removed;
  for (int i = 0; i < rows->RowCount(); ++i) {
    std::array<int64_t, 5> v{};
    for (int c = 0; c < 5; ++c) {
      auto n = rows->Int(i, c);
      if (!n) return Fail(Wrap(n.error(), "failed to query message UIDs"));
      v[c] = *n;
    }
    if (v[0] == kMarks) {
      marks = Snapshot{.uid_validity = v[1], .uid_next = v[2], .highest_modseq = v[3]};
      count = v[4];
    } else if (v[1] > 0 && v[1] <= std::numeric_limits<imapproto::UID>::max()) {
      (v[0] == kNew ? added : removed).push_back(static_cast<imapproto::UID>(v[1]));
    }
  }
  if (!marks || marks->uid_validity != held->uid_validity) return nullptr;
  sortUnique(added);
  sortUnique(removed);
  if (added.empty() && removed.empty() && marks->uid_next == held->uid_next &&
      marks->highest_modseq == held->highest_modseq) {
    if (static_cast<int64_t>(held->uids.size()) != count) return nullptr;
    return held;
  }
  std::vector<imapproto::UID> joined;
  joined.reserve(held->uids.size() + added.size());
  std::set_union(held->uids.begin(), held->uids.end(), added.begin(), added.end(),
                 std::back_inserter(joined));
  marks->uids.reserve(joined.size());
  std::set_difference(joined.begin(), joined.end(), removed.begin(), removed.end(),
                      std::back_inserter(marks->uids));
  if (static_cast<int64_t>(marks->uids.size()) != count) return nullptr;
  return std::make_shared<const Snapshot>(std::move(*marks));
}

Result<std::vector<imapproto::UID>> UIDSnapshots::Read(const Context& ctx, const ent::Client& db,
                                                       const ent::Mailbox& mbox) {
  std::shared_ptr<const Snapshot> held = find(mbox.ID);
  if (held && held->uid_validity == mbox.UIDValidity) {
    auto forward = bringForward(ctx, db, mbox.ID, held);
    if (!forward) return Fail(forward.error());
    if (std::shared_ptr<const Snapshot> now = std::move(*forward)) {
      forward_reads_.fetch_add(1);
      if (now != held) {
        if (now->uids.size() < limits_.min_messages) {
          keep(mbox.ID, nullptr);
        } else {
          keep(mbox.ID, now);
        }
      }
      return now->uids;
    }
  }
  full_reads_.fetch_add(1);
  auto uids = ReadMailboxUIDs(ctx, db, mbox.ID);
  if (!uids) return Fail(uids.error());
  if (uids->size() < limits_.min_messages) {
    if (held) keep(mbox.ID, nullptr);
    return uids;
  }
  // Stamped with the row read before the UIDs: older than them, which the delta allows.
  keep(mbox.ID, std::make_shared<const Snapshot>(Snapshot{.uid_validity = mbox.UIDValidity,
                                                          .uid_next = mbox.UIDNext,
                                                          .highest_modseq = mbox.HighestModseq,
                                                          .uids = *uids}));
  return uids;
}

Result<std::vector<std::string>> UIDSnapshots::Keywords(const Context& ctx, const ent::Client& db,
                                                        const ent::Mailbox& mbox) {
  const Stamp stamp{.uid_validity = mbox.UIDValidity,
                    .uid_next = mbox.UIDNext,
                    .highest_modseq = mbox.HighestModseq,
                    .messages_count = mbox.MessagesCount};
  {
    MutexLock lk(mu_);
    auto it = entries_.find(mbox.ID);
    if (it != entries_.end() && it->second.keywords && it->second.keywords->stamp == stamp) {
      return it->second.keywords->names;
    }
  }
  keyword_reads_.fetch_add(1);
  auto names = MailboxKeywords(ctx, db, mbox.ID);
  if (!names) return Fail(names.error());
  MutexLock lk(mu_);
  if (auto it = entries_.find(mbox.ID); it != entries_.end()) {
    it->second.keywords =
        std::make_shared<const KeptKeywords>(KeptKeywords{.stamp = stamp, .names = *names});
  }
  return names;
}

}  // namespace tavro::imap
