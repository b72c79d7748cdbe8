/*
 * Serves a mailbox's UIDs, flag lists and keywords from memory, reading from the database what the
 * memory can't vouch for. ReadWithKeywords asks Current, which finds the kept snapshot and merges
 * the database's delta into it with bringForward, or falls back to readInFull; a mailbox too small
 * for a snapshot goes through findSmall and keepSmall instead. Commit records enter by Apply,
 * which edits or creates snapshots without a query. The maps and their running totals share one
 * mutex, which is not held during queries, so keep has to settle races between readers by
 * comparing stamps.
 */
#include "internal/imap/uid_snapshots.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "internal/imap/flags.h"
#include "internal/imap/mailbox_view.h"
#include "internal/mailboxtx/mailbox_keywords.h"
#include "internal/mailboxtx/mailbox_reads.h"
#include "internal/mailboxtx/message_reads.h"

namespace tavro::imap {
namespace {

// The kinds of the rows of mailboxtx::ReadMailboxDelta.
enum RowKind : int64_t { kMarks = 0, kNew = 1, kExpunged = 2, kRewritten = 3 };

// Messages per flag read of a full read: the flag reads' batch (see fetch.cpp).
constexpr size_t kFullReadBatch = 5000;

// bringForward walks the removed UIDs with one forward-moving cursor, so they must be ascending
// first.
void sortUnique(std::vector<imapproto::UID>& uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
}

// Being transparent, it lets the map be searched with a span, so looking up a list that is already
// there builds no vector. Names are compared in the order given: the same names in another order
// are a different list, which is why callers sort them or take them as the database sorted them.
struct ListLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

// A table of distinct flag lists being built: each list once, by its index.
class ListTable {
 public:
  // Indexes follow first appearance and never change: interning {a}, {}, {a} gives 0, 1, 0. The
  // empty list is a list like the others.
  uint32_t Intern(std::span<const std::string> names) {
    if (auto it = index_.find(names); it != index_.end()) return it->second;
    const auto i = static_cast<uint32_t>(lists_.size());
    lists_.emplace_back(names.begin(), names.end());
    // The key is a copy of the list, so growth of `lists_` doesn't disturb the map.
    index_.emplace(lists_.back(), i);
    return i;
  }
  // Moves the lists out but leaves `index_` filled, so the table must not be interned into
  // afterwards.
  std::vector<std::vector<std::string>> Take() { return std::move(lists_); }

 private:
  std::vector<std::vector<std::string>> lists_;
  std::map<std::vector<std::string>, uint32_t, ListLess> index_;
};

// The mailbox read in full: its UIDs, then their flags in UID ranges of kFullReadBatch
// messages. Stamped with `mbox`, the row read before: older than both reads, which the delta
// allows (what it reads again is already there or already gone). A message whose flag read
// no longer finds it is gone for good and is left out.
Result<std::shared_ptr<const UIDSnapshots::Snapshot>> readInFull(const Context& ctx,
                                                                 const ent::Client& db,
                                                                 const ent::Mailbox& mbox) {
  auto uids = ReadMailboxUIDs(ctx, db, mbox.ID);
  if (!uids) return Fail(uids.error());
  UIDSnapshots::Snapshot s{.uid_validity = mbox.UIDValidity,
                           .uid_next = mbox.UIDNext,
                           .highest_modseq = mbox.HighestModseq};
  // Grows in step with `s.list_of`: place i in one belongs to place i in the other. Both take a
  // message when its flags turn up, so a message gone between the two reads is in neither.
  std::vector<imapproto::UID> kept;
  kept.reserve(uids->size());
  s.list_of.reserve(uids->size());
  ListTable table;
  // With 12000 UIDs this makes three reads, of places 0-4999, 5000-9999 and 10000-11999. An empty
  // mailbox makes none and gives an empty snapshot.
  for (size_t i = 0; i < uids->size(); i += kFullReadBatch) {
    const size_t end = std::min(uids->size(), i + kFullReadBatch);
    auto flags = ReadFlagsInRange(ctx, db, mbox.ID, (*uids)[i], (*uids)[end - 1]);
    if (!flags) return Fail(flags.error());
    size_t k = i;
    // A merge of two ascending sequences. For UIDs 3, 5, 9 and entries 3, 9, the cursor passes
    // over 5 and the snapshot holds 3 and 9.
    for (const auto& [uid, names] : flags->entries()) {
      while (k < end && (*uids)[k] < uid) ++k;
      if (k == end) break;
      // The cursor already stands on a higher UID, so this entry's message is not among the UIDs
      // read before and is skipped.
      if ((*uids)[k] != uid) continue;
      kept.push_back(uid);
      s.list_of.push_back(table.Intern(names));
    }
  }
  s.uids = std::make_shared<const std::vector<imapproto::UID>>(std::move(kept));
  s.lists = table.Take();
  return std::make_shared<const UIDSnapshots::Snapshot>(std::move(s));
}

}  // namespace

void UIDSnapshots::ListIndexes::push_back(uint32_t index) {
  // True at sizes 0, 4096, 8192 and so on, when the last chunk is full or there is none yet.
  if (size_ % kChunk == 0) {
    chunks_.push_back(std::make_shared<std::vector<uint32_t>>());
    chunks_.back()->reserve(kChunk);
  }
  // Goes through own() because a copied ListIndexes shares its last, partly filled chunk with the
  // original.
  own(size_ / kChunk).push_back(index);
  ++size_;
}

// The place must be below size(). Place 5000 is chunk 1, offset 904; if that chunk is shared, its
// 4096 indexes are copied first and the other holder keeps the old values.
void UIDSnapshots::ListIndexes::Set(size_t i, uint32_t index) {
  own(i / kChunk)[i % kChunk] = index;
}

// Every write to a chunk has to come through here; writing to `chunks_` directly would change
// snapshots that other threads are reading without a lock.
std::vector<uint32_t>& UIDSnapshots::ListIndexes::own(size_t chunk) {
  std::shared_ptr<std::vector<uint32_t>>& c = chunks_[chunk];
  // Only this object holds it when the count is one: nobody can take a reference meanwhile.
  if (c.use_count() > 1) c = std::make_shared<std::vector<uint32_t>>(*c);
  return *c;
}

// The span points into this snapshot's `lists`, so the caller must hold the snapshot for as long
// as it uses the span.
std::optional<std::span<const std::string>> UIDSnapshots::Snapshot::FlagsOf(
    imapproto::UID uid) const {
  auto it = std::lower_bound(uids->begin(), uids->end(), uid);
  if (it == uids->end() || *it != uid) return std::nullopt;
  // The position found in `uids` is also the message's place in `list_of`, which holds because
  // both are filled together.
  return lists[list_of[static_cast<size_t>(it - uids->begin())]];
}

// Gives 0 for an empty mailbox, which equals uids.size() there, so a caller has to compare with
// the size before using the result as a place.
size_t UIDSnapshots::Snapshot::FirstWithout(std::string_view name) const {
  // Each distinct list is looked at once; the messages then by their list's index alone.
  std::vector<bool> lacks(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    lacks[i] = std::find(lists[i].begin(), lists[i].end(), name) == lists[i].end();
  }
  for (size_t i = 0; i < list_of.size(); ++i) {
    if (lacks[list_of[i]]) return i;
  }
  return uids->size();
}

std::vector<std::string> UIDSnapshots::Snapshot::Keywords() const {
  std::vector<bool> used(lists.size());
  // `lists` can hold a list that no message has any more: ApplyFlagChanges moves messages to other
  // lists and leaves the old ones in the table. Without this pass their keywords would still be
  // reported.
  for (size_t i = 0; i < list_of.size(); ++i) used[list_of[i]] = true;
  std::vector<std::string> out;
  for (size_t i = 0; i < lists.size(); ++i) {
    if (!used[i]) continue;
    for (const std::string& name : lists[i]) {
      if (!IsSystemFlagName(name)) out.push_back(name);
    }
  }
  // Two lists may share a keyword, for example {a, b} and {b, c}, so duplicates are removed after
  // sorting.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// An estimate: spare capacity is not counted, and chunks shared with another snapshot count in
// full for both. The cost is 4 bytes a message plus the table, so 1000 messages that share one
// list add 4000 bytes and that list once.
size_t UIDSnapshots::Snapshot::FlagBytes() const {
  size_t n = list_of.size() * sizeof(uint32_t);
  for (const std::vector<std::string>& list : lists) {
    n += sizeof(std::vector<std::string>) + list.size() * sizeof(std::string);
    for (const std::string& name : list) n += name.size();
  }
  return n;
}

size_t UIDSnapshots::KeptUIDs() const {
  MutexLock lk(mu_);
  return kept_uids_;
}

size_t UIDSnapshots::KeptFlagBytes() const {
  MutexLock lk(mu_);
  return kept_flag_bytes_;
}

// Counts as a use, which puts off both the idle drop and the eviction in keep(). The returned
// pointer keeps the snapshot alive even if its entry is dropped right after.
std::shared_ptr<const UIDSnapshots::Snapshot> UIDSnapshots::find(const Uuid& mailbox_id) {
  MutexLock lk(mu_);
  auto it = entries_.find(mailbox_id);
  if (it == entries_.end()) return nullptr;
  it->second.used = Clock::now();
  return it->second.snapshot;
}

// Takes off exactly what keep() added: the UIDs can't change once kept, and the flag bytes are the
// number stored with the entry. The iterator is invalid afterwards.
void UIDSnapshots::dropLocked(std::map<Uuid, Entry>::iterator it) {
  kept_uids_ -= it->second.snapshot->uids->size();
  kept_flag_bytes_ -= it->second.flag_bytes;
  entries_.erase(it);
}

void UIDSnapshots::keep(const Uuid& mailbox_id, std::shared_ptr<const Snapshot> snapshot,
                        bool forward) {
  const auto now = Clock::now();
  // Walks all the lists, so it is done before the lock is taken.
  const size_t flag_bytes = snapshot ? snapshot->FlagBytes() : 0;
  MutexLock lk(mu_);
  // Stays true when there is no entry yet, when `snapshot` is null (a plain drop) and when
  // `forward` is false. With `forward`, a kept snapshot at modseq 12 survives one at 11; at equal
  // modseq the higher uid_next wins.
  bool replace = true;
  if (auto it = entries_.find(mailbox_id); it != entries_.end()) {
    const Snapshot& kept = *it->second.snapshot;
    // Another read brought it further meanwhile: that one stays.
    replace = !(
        forward && snapshot && kept.uid_validity == snapshot->uid_validity &&
        (kept.highest_modseq > snapshot->highest_modseq ||
         (kept.highest_modseq == snapshot->highest_modseq && kept.uid_next > snapshot->uid_next)));
    if (replace) dropLocked(it);
  }
  // By now the mailbox has no entry, either from the start or because it was just dropped, so the
  // emplace below does insert and the totals match the map.
  if (replace && snapshot) {
    kept_uids_ += snapshot->uids->size();
    kept_flag_bytes_ += flag_bytes;
    entries_.emplace(mailbox_id,
                     Entry{.snapshot = std::move(snapshot), .used = now, .flag_bytes = flag_bytes});
  }
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken before the possible drop, which erases `it`.
    auto next = std::next(it);
    if (now - it->second.used >= limits_.idle_limit) dropLocked(it);
    it = next;
  }
  // Ends at the latest with an empty map, when both totals are 0. A snapshot that exceeds a limit
  // by itself is dropped too, after the ones used before it.
  while (kept_uids_ > limits_.max_uids || kept_flag_bytes_ > limits_.max_flag_bytes) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    dropLocked(oldest);
  }
}

// Merges three ascending sequences: the held messages, the new or rewritten ones, and the removed
// ones. `held` is only read, since other sessions may be using it, and the result is a new
// snapshot. A null result is not an error: it tells Current to do without the held snapshot.
Result<std::shared_ptr<const UIDSnapshots::Snapshot>> UIDSnapshots::bringForward(
    const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
    const std::shared_ptr<const Snapshot>& held) {
  auto rows =
      mailboxtx::ReadMailboxDelta(ctx, db, mailbox_id, held->uid_next, held->highest_modseq);
  if (!rows) return Fail(Wrap(rows.error(), "failed to query message UIDs"));
  std::optional<Snapshot> marks;
  int64_t count = -1;
  std::vector<imapproto::UID> removed;
  // The new and rewritten messages with their lists' indexes in `fresh`.
  std::vector<std::pair<imapproto::UID, uint32_t>> changed;
  ListTable fresh;
  std::vector<std::string> names;  // of the message whose rows are being read
  std::optional<imapproto::UID> reading;
  // A message arrives as one row per flag name, so its list is complete when a row of another
  // message follows or the rows end. This relies on a message's rows being adjacent.
  auto endMessage = [&] {
    if (reading) changed.emplace_back(*reading, fresh.Intern(names));
    names.clear();
    reading.reset();
  };
  for (int i = 0; i < rows->RowCount(); ++i) {
    std::array<int64_t, 5> v{};
    for (int c = 0; c < 5; ++c) {
      auto n = rows->Int(i, c);
      if (!n) return Fail(Wrap(n.error(), "failed to query message UIDs"));
      v[c] = *n;
    }
    // In this row the columns after the kind are uid_validity, uid_next, highest_modseq and the
    // message count; in the others the first of them is the UID.
    if (v[0] == kMarks) {
      marks = Snapshot{.uid_validity = v[1], .uid_next = v[2], .highest_modseq = v[3]};
      count = v[4];
      continue;
    }
    // A value outside the UID type's range would wrap to another message's UID in the cast below.
    if (v[1] <= 0 || v[1] > std::numeric_limits<imapproto::UID>::max()) continue;
    const auto uid = static_cast<imapproto::UID>(v[1]);
    if (v[0] == kExpunged) {
      removed.push_back(uid);
      continue;
    }
    // Also true for the first message, as an empty optional differs from every UID.
    if (reading != uid) {
      endMessage();
      reading = uid;
    }
    // A null name marks a message without flags. Rows (7, a), (7, b), (9, null) give 7 the list
    // {a, b} and 9 the empty list.
    if (!rows->IsNull(i, 5)) names.emplace_back(rows->Text(i, 5));
  }
  // No further row closes the last message, so it is closed here; without this its change would be
  // lost.
  endMessage();
  if (!marks || marks->uid_validity != held->uid_validity) return nullptr;
  sortUnique(removed);
  std::stable_sort(changed.begin(), changed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Returning `held` itself lets Current see by the pointer that there is nothing new to keep.
  if (changed.empty() && removed.empty() && marks->uid_next == held->uid_next &&
      marks->highest_modseq == held->highest_modseq) {
    // Equal marks with a different count mean that the UIDs differ from the mailbox in a way the
    // delta doesn't show, so they can't be used.
    if (static_cast<int64_t>(held->uids->size()) != count) return nullptr;
    return held;
  }
  // The held messages with the changed ones over them, without the removed ones; the lists
  // of the result are those it uses.
  const std::vector<std::vector<std::string>> fresh_lists = fresh.Take();
  ListTable out;
  // Maps from the old list indexes to those of the result, -1 until a list is first met. A list is
  // thus compared and copied once, however many messages have it.
  std::vector<int64_t> held_index(held->lists.size(), -1), fresh_index(fresh_lists.size(), -1);
  auto reindex = [&](std::vector<int64_t>& index, const auto& lists, uint32_t i) {
    if (index[i] < 0) index[i] = out.Intern(lists[i]);
    return static_cast<uint32_t>(index[i]);
  };
  const std::vector<imapproto::UID>& had = *held->uids;
  std::vector<imapproto::UID> uids;
  uids.reserve(had.size() + changed.size());
  marks->list_of.reserve(had.size() + changed.size());
  size_t h = 0, c = 0, r = 0;
  while (h < had.size() || c < changed.size()) {
    imapproto::UID uid = 0;
    uint32_t list = 0;
    // A held message goes first only when its UID is strictly lower. On a tie the changed one is
    // taken and the held one skipped, so the new flags win. Held 3, 5, 8 with changed 5, 9 and
    // removed 3 gives 5 (new flags), 8, 9.
    if (c == changed.size() || (h < had.size() && had[h] < changed[c].first)) {
      uid = had[h];
      list = reindex(held_index, held->lists, held->list_of[h]);
      ++h;
    } else {
      uid = changed[c].first;
      list = reindex(fresh_index, fresh_lists, changed[c].second);
      if (h < had.size() && had[h] == uid) ++h;
      ++c;
    }
    while (r < removed.size() && removed[r] < uid) ++r;
    // Checked for changed messages as well: one that was rewritten and then expunged within the
    // same delta must not come back.
    if (r < removed.size() && removed[r] == uid) continue;
    uids.push_back(uid);
    marks->list_of.push_back(list);
  }
  marks->uids = std::make_shared<const std::vector<imapproto::UID>>(std::move(uids));
  marks->lists = out.Take();
  // The count came from the same statement as the rows, so a difference means the merge missed
  // something, and the caller must not use the result.
  if (static_cast<int64_t>(marks->uids->size()) != count) return nullptr;
  return std::make_shared<const Snapshot>(std::move(*marks));
}

// Builds the successor snapshot aside and publishes it at the end through keep(), so each early
// return leaves the kept one as it was.
void UIDSnapshots::ApplyFlagChanges(const Uuid& mailbox_id, int64_t uid_validity, int64_t modseq,
                                    std::span<const FlagChange> changes) {
  std::shared_ptr<const Snapshot> held = find(mailbox_id);
  // Only the state just before the commit plus the commit's changes is the state at its
  // modification sequence; a snapshot of another moment is left to the next read.
  if (!held || held->uid_validity != uid_validity || held->highest_modseq != modseq - 1) return;
  // The kept lists are in byte order, as every flag read gives them (see kDeltaQuery), so a
  // list the snapshot lacks can be added as its sorted names. Each kept list is there once
  // (the reads intern them), so interning them again keeps their indexes.
  ListTable lists;
  // Fills the table so that the existing indexes in `list_of` stay valid. If a list comes out at
  // another index, those indexes would point to the wrong flags, so the change is left to the next
  // read.
  for (size_t i = 0; i < held->lists.size(); ++i) {
    if (lists.Intern(held->lists[i]) != i) return;
  }
  // The UIDs and the untouched chunks of flag indexes are shared with the kept snapshot,
  // whose readers go on reading it unchanged.
  Snapshot next{.uid_validity = held->uid_validity,
                .uid_next = held->uid_next,
                .highest_modseq = modseq,
                .uids = held->uids,
                .list_of = held->list_of};
  const std::vector<imapproto::UID>& uids = *next.uids;
  for (const FlagChange& change : changes) {
    auto at = std::lower_bound(uids.begin(), uids.end(), change.uid);
    // The change names a message the snapshot lacks, so the two don't describe the same state.
    if (at == uids.end() || *at != change.uid) return;
    std::vector<std::string> names = StorableFlagNames(change.flags);
    // Sorted so that the names match a list already in the table; in another order they would be
    // interned as a second list.
    std::sort(names.begin(), names.end());
    next.list_of.Set(static_cast<size_t>(at - uids.begin()), lists.Intern(names));
  }
  next.lists = lists.Take();
  applied_changes_.fetch_add(1);
  // Passed as brought forward, since a reader may have stored a newer snapshot after find() above.
  keep(mailbox_id, std::make_shared<const Snapshot>(std::move(next)), true);
}

void UIDSnapshots::Apply(const mailboxtx::CommitRecord& record) {
  for (const mailboxtx::MailboxChange& change : record.mailboxes) {
    // Other changes in the same commit would make the added messages and their flags an incomplete
    // picture of the mailbox, so it counts as filled from empty only without them.
    if (change.filled_from_empty && change.uid_validity != 0 && change.flags.empty() &&
        change.expunged.empty()) {
      std::vector<FlagChange> added;
      added.reserve(change.added.size());
      for (const mailboxtx::AddedMessage& m : change.added) added.push_back({m.uid, m.flags});
      KeepFilled(change.mailbox_id, change.uid_validity, change.uid_next, change.highest_modseq,
                 added);
      continue;
    }
    if (change.flags_modseq == 0 || change.flags.empty()) continue;
    // Stamps with the flag change's own sequence, not the mailbox's highest_modseq, so that
    // whatever the commit did at higher sequences is still fetched by the next delta.
    ApplyFlagChanges(change.mailbox_id, change.uid_validity, change.flags_modseq, change.flags);
  }
}

void UIDSnapshots::KeepFilled(const Uuid& mailbox_id, int64_t uid_validity, int64_t uid_next,
                              int64_t highest_modseq, std::span<const FlagChange> messages) {
  if (messages.size() < limits_.min_messages) return;
  Snapshot s{.uid_validity = uid_validity, .uid_next = uid_next, .highest_modseq = highest_modseq};
  auto uids = std::make_shared<std::vector<imapproto::UID>>();
  uids->reserve(messages.size());
  s.list_of.reserve(messages.size());
  ListTable lists;
  for (const FlagChange& m : messages) {
    // Lookups by binary search and the merge in bringForward need strictly ascending UIDs; a
    // repeated or lower one gives up the whole snapshot.
    if (!uids->empty() && m.uid <= uids->back()) return;
    // In byte order, as every flag read gives a message's names.
    std::vector<std::string> names = StorableFlagNames(m.flags);
    std::sort(names.begin(), names.end());
    uids->push_back(static_cast<imapproto::UID>(m.uid));
    s.list_of.push_back(lists.Intern(names));
  }
  s.uids = std::move(uids);
  s.lists = lists.Take();
  // A session may have read the mailbox after the commit and before this call; its newer snapshot
  // then stays.
  keep(mailbox_id, std::make_shared<const Snapshot>(std::move(s)), true);
}

// Tries the delta first, then the full read. Two sessions may do this for one mailbox at the same
// time, as no lock is held across the queries; keep() decides which result stays.
Result<std::shared_ptr<const UIDSnapshots::Snapshot>> UIDSnapshots::Current(
    const Context& ctx, const ent::Client& db, const ent::Mailbox& mbox) {
  std::shared_ptr<const Snapshot> held = find(mbox.ID);
  if (held && held->uid_validity == mbox.UIDValidity) {
    auto forward = bringForward(ctx, db, mbox.ID, held);
    if (!forward) return Fail(forward.error());
    // Null here means the delta couldn't be used, and control falls through to the choice between
    // a full read and none.
    if (std::shared_ptr<const Snapshot> now = std::move(*forward)) {
      forward_reads_.fetch_add(1);
      if (now != held) {
        // A mailbox that shrank below min_messages loses its entry, yet the snapshot just made is
        // still correct and answers this call.
        keep(mbox.ID, now->uids->size() < limits_.min_messages ? nullptr : now, true);
      }
      return now;
    }
  }
  if (mbox.MessagesCount < static_cast<int64_t>(limits_.min_messages)) {
    // The held snapshot has just proved unusable, by its uid_validity or by the delta, so it is
    // dropped rather than tried again by the next call.
    if (held) keep(mbox.ID, nullptr, false);
    return nullptr;
  }
  full_reads_.fetch_add(1);
  auto read = readInFull(ctx, db, mbox);
  if (!read) return Fail(read.error());
  // Replaces whatever is kept, without comparing stamps: what was there may be the snapshot whose
  // delta failed, possibly with the same or higher marks.
  keep(mbox.ID, (*read)->uids->size() < limits_.min_messages ? nullptr : *read, false);
  return read;
}

Result<std::vector<std::string>> UIDSnapshots::Keywords(const Context& ctx, const ent::Client& db,
                                                        const ent::Mailbox& mbox) {
  std::shared_ptr<const Snapshot> held;
  {
    MutexLock lk(mu_);
    // The entry is looked up again because Current may have dropped it, or another session
    // replaced it. In either case the marks below decide whether its flags can answer.
    if (auto it = entries_.find(mbox.ID); it != entries_.end()) held = it->second.snapshot;
  }
  if (held && held->uid_validity == mbox.UIDValidity &&
      held->highest_modseq >= mbox.HighestModseq && held->uid_next >= mbox.UIDNext) {
    return held->Keywords();
  }
  keyword_reads_.fetch_add(1);
  return MailboxKeywords(ctx, db, mbox.ID, mbox.MessagesCount);
}

Result<UIDSnapshots::UIDsAndKeywords> UIDSnapshots::ReadWithKeywords(
    const Context& ctx, const ent::Client& db, const ent::Mailbox& mbox,
    std::shared_ptr<const Snapshot>* kept, imapproto::UID* first_unseen) {
  auto now = Current(ctx, db, mbox);
  if (!now) return Fail(now.error());
  // Set before the branches, so the caller can tell from null that the small path answered and
  // that `first_unseen`, if given, was filled in.
  if (kept != nullptr) *kept = *now;
  UIDsAndKeywords out;
  if (*now) {
    out.uids = *(*now)->uids;
    auto keywords = Keywords(ctx, db, mbox);
    if (!keywords) return Fail(keywords.error());
    out.keywords = std::move(*keywords);
    return out;
  }
  const bool with_first_unseen = first_unseen != nullptr;
  if (std::shared_ptr<const SmallRead> held = findSmall(mbox, with_first_unseen)) {
    // The row was read before the session joined the fan-out; its marks again, now: a change
    // committed since is in neither the kept read nor the session's queue.
    auto marks = mailboxtx::ReadMailboxMarks(ctx, db, mbox.ID);
    if (!marks) return Fail(Wrap(marks.error(), "failed to query message UIDs"));
    auto uid_next = marks->RowCount() == 1 ? marks->Int(0, 0) : Result<int64_t>(0);
    auto modseq = marks->RowCount() == 1 ? marks->Int(0, 1) : Result<int64_t>(0);
    // A mark that can't be read is treated like one that moved: the mailbox is read again instead
    // of failing the call.
    if (uid_next && modseq && *uid_next == held->uid_next && *modseq == held->highest_modseq) {
      small_hits_.fetch_add(1);
      if (with_first_unseen) *first_unseen = held->first_unseen;
      return held->read;
    }
  }
  full_reads_.fetch_add(1);
  keyword_reads_.fetch_add(1);
  // The results are taken by position below, the UIDs at 0 and the keywords at 1, so the order
  // here must match.
  const std::vector<sql::Statement> reads = {
      mailboxtx::MailboxUIDsStatement(mbox.ID, first_unseen != nullptr
                                                   ? std::optional<std::string_view>(kFlagSeen)
                                                   : std::nullopt),
      mailboxtx::MailboxKeywordsStatement(mbox.ID, nullptr, mbox.MessagesCount)};
  auto rows = db.config().driver->ExecAll(ctx, reads);
  if (!rows) return Fail(Wrap(rows.error(), "failed to query message UIDs"));
  auto uids = MailboxUIDsOf(rows->at(0), first_unseen);
  if (!uids) return Fail(uids.error());
  out.uids = std::move(*uids);
  out.keywords = mailboxtx::KeywordsOf(rows->at(1));
  // A count other than the row's shows that the read and its stamp are of different moments. Such
  // a read still answers this call but isn't kept.
  if (limits_.max_small_bytes > 0 && out.uids.size() == static_cast<size_t>(mbox.MessagesCount)) {
    auto read = std::make_shared<SmallRead>(
        SmallRead{.uid_validity = mbox.UIDValidity,
                  .uid_next = mbox.UIDNext,
                  .highest_modseq = mbox.HighestModseq,
                  .with_first_unseen = with_first_unseen,
                  .first_unseen = with_first_unseen ? *first_unseen : imapproto::UID{0},
                  .read = out});
    read->bytes = sizeof(SmallRead) + out.uids.size() * sizeof(imapproto::UID);
    for (const std::string& k : out.keywords) read->bytes += sizeof(std::string) + k.size();
    keepSmall(mbox.ID, std::move(read));
  }
  return out;
}

std::shared_ptr<const UIDSnapshots::SmallRead> UIDSnapshots::findSmall(const ent::Mailbox& mbox,
                                                                       bool first_unseen) {
  MutexLock lk(mu_);
  auto it = small_.find(mbox.ID);
  if (it == small_.end()) return nullptr;
  const SmallRead& r = *it->second.read;
  // A read made with the first unseen UID also serves a caller that didn't ask for it, but not the
  // other way round. A read that doesn't match stays in the map until keepSmall replaces or evicts
  // it.
  if (r.uid_validity != mbox.UIDValidity || r.uid_next != mbox.UIDNext ||
      r.highest_modseq != mbox.HighestModseq || (first_unseen && !r.with_first_unseen) ||
      r.read.uids.size() != static_cast<size_t>(mbox.MessagesCount)) {
    return nullptr;
  }
  // Splicing moves the node to the front without invalidating the iterator stored in the entry.
  small_order_.splice(small_order_.begin(), small_order_, it->second.order);
  return it->second.read;
}

void UIDSnapshots::keepSmall(const Uuid& mailbox_id, std::shared_ptr<const SmallRead> read) {
  MutexLock lk(mu_);
  // A read over the limit by itself would push out all the others and then itself, so it is
  // refused at the start.
  if (read->bytes > limits_.max_small_bytes) return;
  auto it = small_.find(mailbox_id);
  if (it != small_.end()) {
    // The old read's bytes come off before the pointer is replaced; afterwards its size is no
    // longer known.
    small_bytes_ -= it->second.read->bytes;
    small_order_.splice(small_order_.begin(), small_order_, it->second.order);
    it->second.read = std::move(read);
  } else {
    small_order_.push_front(mailbox_id);
    it = small_.emplace(mailbox_id, SmallEntry{std::move(read), small_order_.begin()}).first;
  }
  // Read through the entry, as `read` has been moved from in both branches.
  small_bytes_ += it->second.read->bytes;
  // The read just kept is at the front and fits the limit alone, so the loop ends before reaching
  // it. With a limit of 8, kept reads of 5 (oldest) and 2 and a new one of 3, the total of 10
  // drops to 5 after one eviction.
  while (small_bytes_ > limits_.max_small_bytes) {
    auto last = small_.find(small_order_.back());
    small_bytes_ -= last->second.read->bytes;
    small_.erase(last);
    small_order_.pop_back();
  }
}

size_t UIDSnapshots::KeptSmallBytes() const {
  MutexLock lk(mu_);
  return small_bytes_;
}

}  // namespace tavro::imap
