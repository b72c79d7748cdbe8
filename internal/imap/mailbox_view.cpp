/*
 * Turns the numbers a client sends into messages of its own view, and looks up the flag names of
 * those messages. A number set first has "*" replaced by the largest number of the view; its
 * ranges are then matched against the ascending UID list, giving pairs of UID and place. UIDList
 * and UIDRanges reshape such pairs for reads by UID, whose rows become a FlagTable. The UID
 * lookups are binary searches, so UID lists and table entries must be ascending. AnnouncedFlags
 * stands apart: it keeps its two flag collections under one mutex and reports when they grow.
 */
#include "internal/imap/mailbox_view.h"

#include <algorithm>

#include "internal/imap/flags.h"
#include "internal/mailboxtx/message_reads.h"

namespace tavro::imap {
namespace {

// The set with "*" given the value max and each range's ends in order; empty when max is 0.
imapnum::Set concrete(const imapnum::Set& set, uint32_t max) {
  // A 0 at either end of a range stands for "*". With max 12, the range 20:* gets the ends 20 and
  // 12, which AddRange keeps as 12:20.
  imapnum::Set out;
  if (max == 0) return out;
  for (const imapnum::Range& r : set.Ranges()) {
    out.AddRange(r.Start == 0 ? max : r.Start, r.Stop == 0 ? max : r.Stop);
  }
  return out;
}

// The table of the rows of a flag read (mailboxtx::ReadFlagRows): every message read gives at
// least one row (a null name when it has no flag), so that the table tells a message without
// flags from one that is gone.
Result<FlagTable> flagTableOf(const Result<pg::Rows>& rows) {
  if (!rows) return Fail(Wrap(rows.error(), "failed to query message flags"));
  std::vector<std::pair<imapproto::UID, std::vector<std::string>>> entries;
  std::vector<int64_t> modseqs;
  for (int i = 0; i < rows->RowCount(); ++i) {
    auto uid = rows->Int(i, 0);
    if (!uid) return Fail(Wrap(uid.error(), "failed to query message flags"));
    auto u = static_cast<imapproto::UID>(*uid);
    // Only the last entry is compared, so the rows of one message must be adjacent and the UIDs
    // ascending. Rows for 4, 4, 9 give two entries; rows for 4, 9, 4 would give three and break
    // the binary searches of FlagTable.
    if (entries.empty() || entries.back().first != u) {
      entries.emplace_back(u, 0);
      // Taken from the first row of each message only, so that modseqs stays parallel to entries,
      // index by index.
      auto modseq = rows->Int(i, 2);
      if (!modseq) return Fail(Wrap(modseq.error(), "failed to query message flags"));
      modseqs.push_back(*modseq);
    }
    // A null name adds nothing, but the entry made above stays, which is what Holds relies on.
    if (!rows->IsNull(i, 1)) entries.back().second.emplace_back(rows->Text(i, 1));
  }
  return FlagTable(std::move(entries), std::move(modseqs));
}

}  // namespace

Result<std::vector<imapproto::UID>> MailboxUIDsOf(const pg::Rows& rows,
                                                  imapproto::UID* first_unseen) {
  std::vector<imapproto::UID> uids;
  uids.reserve(rows.RowCount());
  for (int i = 0; i < rows.RowCount(); ++i) {
    auto uid = rows.Int(i, 0);
    if (!uid) return Fail(Wrap(uid.error(), "failed to query message UIDs"));
    uids.push_back(static_cast<imapproto::UID>(*uid));
  }
  // The second column is read from the first row alone. No rows, or a null there, leaves 0, so a
  // caller can take 0 as "none".
  if (first_unseen != nullptr) {
    *first_unseen = 0;
    if (rows.RowCount() > 0 && !rows.IsNull(0, 1)) {
      auto first = rows.Int(0, 1);
      if (!first) return Fail(Wrap(first.error(), "failed to query message UIDs"));
      *first_unseen = static_cast<imapproto::UID>(*first);
    }
  }
  return uids;
}

Result<std::vector<imapproto::UID>> ReadMailboxUIDs(const Context& ctx, const ent::Client& client,
                                                    const Uuid& mailbox_id) {
  auto rows = mailboxtx::ReadMailboxUIDs(ctx, client, mailbox_id);
  if (!rows) return Fail(Wrap(rows.error(), "failed to query message UIDs"));
  return MailboxUIDsOf(*rows, nullptr);
}

uint32_t MailboxView::SeqOfUID(imapproto::UID uid) const {
  const std::vector<imapproto::UID>& list = uids();
  auto it = std::lower_bound(list.begin(), list.end(), uid);
  if (it == list.end() || *it != uid) return 0;
  // In the view 4, 9, 12, UID 9 is found at offset 1 and gets number 2. The shift by one keeps 0
  // free to mean "not in the view".
  return static_cast<uint32_t>(it - list.begin()) + 1;
}

ViewMessage MailboxView::At(size_t index) const {
  // The index is not checked here: callers must keep it below size().
  auto seq = static_cast<uint32_t>(index + 1);
  return ViewMessage{.uid = uids()[index], .seq = seq};
}

imapnum::Set MailboxView::Concrete(const imapproto::SeqSet& set) const {
  // Numbers beyond the view are not cut off: 2:9 over three messages stays 2:9. Resolve does its
  // own clipping.
  return concrete(set.ToSet(), static_cast<uint32_t>(size()));
}

imapnum::Set MailboxView::Concrete(const imapproto::UIDSet& set) const {
  if (set.IsSearchRes()) return imapnum::Set();
  return concrete(set.ToSet(), MaxUID());
}

std::vector<ViewMessage> MailboxView::Resolve(const imapproto::NumSet& set) const {
  // AsUIDSet gives null when the set holds sequence numbers, and only then is AsSeqSet
  // dereferenced.
  if (const imapproto::UIDSet* uids = set.AsUIDSet()) return Resolve(*uids);
  return Resolve(*set.AsSeqSet());
}

std::vector<ViewMessage> MailboxView::Resolve(const imapproto::SeqSet& set) const {
  std::vector<ViewMessage> out;
  const auto max = static_cast<uint32_t>(size());
  // No range starts at 0 after this, so the c - 1 below cannot wrap. With three messages, 7:*
  // becomes 3:7 and the loop, stopping at max, yields place 3 only.
  const imapnum::Set ranges = concrete(set.ToSet(), max);
  for (const imapnum::Range& r : ranges.Ranges()) {
    // The ranges are ascending and disjoint, so the result is ascending without a sort.
    for (uint64_t c = r.Start; c <= std::min(r.Stop, max); ++c) out.push_back(At(c - 1));
  }
  return out;
}

std::vector<ViewMessage> MailboxView::Resolve(const imapproto::UIDSet& set) const {
  std::vector<ViewMessage> out;
  const imapnum::Set ranges = Concrete(set);
  for (const imapnum::Range& r : ranges.Ranges()) {
    const std::vector<imapproto::UID>& list = uids();
    // The UIDs within the range form one unbroken run of the list. For 5:10 over 4, 9, 12, first
    // points at 9 and last at 12, so only 9 is taken; a range that falls in a gap gives first ==
    // last.
    auto first = std::lower_bound(list.begin(), list.end(), r.Start);
    auto last = std::upper_bound(first, list.end(), r.Stop);
    for (auto it = first; it != last; ++it) out.push_back(At(it - list.begin()));
  }
  return out;
}

std::vector<int64_t> UIDList(std::span<const ViewMessage> messages) {
  std::vector<int64_t> out;
  out.reserve(messages.size());
  for (const ViewMessage& m : messages) out.push_back(m.uid);
  return out;
}

std::vector<imapnum::Range> UIDRanges(std::span<const ViewMessage> messages) {
  std::vector<imapnum::Range> out;
  for (size_t i = 0; i < messages.size(); ++i) {
    // Places are compared, not UIDs, so a gap between UIDs does not split a range. The messages
    // must come in ascending order, as Resolve gives them.
    if (i > 0 && messages[i].seq == messages[i - 1].seq + 1) {
      out.back().Stop = messages[i].uid;
    } else {
      out.push_back(imapnum::Range{messages[i].uid, messages[i].uid});
    }
  }
  return out;
}

// The span points into the table, so it must not outlive it. An unknown UID and a message without
// flags both give an empty span; Holds tells them apart.
std::span<const std::string> FlagTable::Of(imapproto::UID uid) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), uid,
                             [](const auto& e, imapproto::UID u) { return e.first < u; });
  if (it == entries_.end() || it->first != uid) return {};
  return it->second;
}

bool FlagTable::Holds(imapproto::UID uid) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), uid,
                             [](const auto& e, imapproto::UID u) { return e.first < u; });
  return it != entries_.end() && it->first == uid;
}

uint64_t FlagTable::ModSeqOf(imapproto::UID uid) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), uid,
                             [](const auto& e, imapproto::UID u) { return e.first < u; });
  if (it == entries_.end() || it->first != uid) return 0;
  const auto at = static_cast<size_t>(it - entries_.begin());
  // A table built without modseqs has a shorter vector, hence the bounds check. A negative value
  // is raised to 0 first, since the cast would turn it into a huge number.
  return at < modseqs_.size() ? static_cast<uint64_t>(std::max<int64_t>(modseqs_[at], 0)) : 0;
}

bool FlagTable::Has(imapproto::UID uid, std::string_view name) const {
  auto names = Of(uid);
  return std::find(names.begin(), names.end(), name) != names.end();
}

void AnnouncedFlags::Reset(const std::vector<std::string>& flags) {
  MutexLock g(mu_);
  system_.clear();
  keywords_.clear();
  for (const std::string& f : flags) {
    if (IsSystemFlagName(f)) {
      system_.push_back(f);
    } else {
      keywords_.insert(f);
    }
  }
}

std::optional<std::vector<std::string>> AnnouncedFlags::addLocked(
    std::span<const std::string> names) {
  bool grew = false;
  for (const std::string& n : names) {
    // System flags are skipped and so never count as growth. The loop does not stop at the first
    // new keyword, because the others must be recorded too.
    if (!IsSystemFlagName(n) && keywords_.insert(n).second) grew = true;
  }
  if (!grew) return std::nullopt;
  std::vector<std::string> out = system_;
  out.insert(out.end(), keywords_.begin(), keywords_.end());
  return out;
}

std::optional<std::vector<std::string>> AnnouncedFlags::Cover(std::span<const std::string> names) {
  MutexLock g(mu_);
  return addLocked(names);
}

std::optional<std::vector<std::string>> AnnouncedFlags::Cover(const FlagTable& table) {
  MutexLock g(mu_);
  std::optional<std::vector<std::string>> out;
  for (const auto& [uid, names] : table.entries()) {
    // Each grown list is the full one, including what earlier messages added, so keeping the last
    // is enough and the client gets a single list.
    if (auto grown = addLocked(names)) out = std::move(grown);
  }
  return out;
}

Result<FlagTable> ReadFlags(const Context& ctx, const ent::Client& client, const Uuid& mailbox_id,
                            std::span<const int64_t> uids) {
  if (uids.empty()) return FlagTable();
  return flagTableOf(mailboxtx::ReadFlagRows(ctx, client, mailbox_id, uids));
}

Result<FlagTable> ReadFlagsInRange(const Context& ctx, const ent::Client& client,
                                   const Uuid& mailbox_id, imapproto::UID first,
                                   imapproto::UID last) {
  // Reversed ends give an empty table here; unlike in client number sets, they are not swapped.
  if (first > last) return FlagTable();
  return flagTableOf(mailboxtx::ReadFlagRowsInRange(ctx, client, mailbox_id, first, last));
}

}  // namespace tavro::imap
