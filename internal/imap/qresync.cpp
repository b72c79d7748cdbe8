#include "internal/imap/qresync.h"

#include <algorithm>
#include <limits>

#include "internal/mailboxtx/message_reads.h"

namespace tavro::imap {
namespace {

// Prefix counts of a set's ranges, for reaching its n-th member without listing them.
struct Positions {
  explicit Positions(const imapnum::Set& set) : ranges(set.Ranges()) {
    uint64_t total = 0;
    for (const imapnum::Range& r : ranges) {
      starts.push_back(total);
      total += uint64_t{r.Stop} - r.Start + 1;
    }
    size = total;
  }
  // The member at a 0-based position below size.
  uint32_t At(uint64_t pos) const {
    auto it = std::upper_bound(starts.begin(), starts.end(), pos);
    const size_t i = static_cast<size_t>(it - starts.begin()) - 1;
    return static_cast<uint32_t>(ranges[i].Start + (pos - starts[i]));
  }
  // The position of the largest member not above n, when there is one.
  std::optional<uint64_t> AtMost(uint32_t n) const {
    for (size_t i = ranges.size(); i-- > 0;) {
      if (ranges[i].Start > n) continue;
      return starts[i] + (std::min(ranges[i].Stop, n) - ranges[i].Start);
    }
    return std::nullopt;
  }

  const std::vector<imapnum::Range>& ranges;
  std::vector<uint64_t> starts;
  uint64_t size = 0;
};

}  // namespace

Result<std::vector<imapproto::UID>> ReadExpungedSince(const Context& ctx, const ent::Client& db,
                                                      const Uuid& mailbox_id, uint64_t since) {
  const auto above = static_cast<int64_t>(
      std::min<uint64_t>(since, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  auto rows = mailboxtx::ReadExpungedAbove(ctx, db, mailbox_id, above);
  if (!rows) return Fail(Wrap(rows.error(), "failed to query expunged messages"));
  std::vector<imapproto::UID> uids;
  uids.reserve(rows->RowCount());
  for (int i = 0; i < rows->RowCount(); ++i) {
    auto uid = rows->Int(i, 0);
    if (!uid) return Fail(Wrap(uid.error(), "failed to query expunged messages"));
    if (*uid > 0 && *uid <= std::numeric_limits<imapproto::UID>::max()) {
      uids.push_back(static_cast<imapproto::UID>(*uid));
    }
  }
  return uids;
}

ClientUIDs::ClientUIDs(const imapproto::UIDSet& set, const MailboxView& view) {
  if (set.IsSearchRes()) return;
  const imapproto::UID star = std::max<imapproto::UID>(view.MaxUID(), 1);
  for (const imapnum::Range& r : set.Ranges()) {
    const imapproto::UID a = r.Start == 0 ? star : r.Start;
    if (r.Stop == 0) {
      // "n:*" is star:n as well when n lies above the largest UID.
      ranges_.push_back(
          imapnum::Range{std::min(a, star), std::numeric_limits<imapproto::UID>::max()});
    } else {
      ranges_.push_back(imapnum::Range{std::min(a, r.Stop), std::max(a, r.Stop)});
    }
  }
  // Only a range ending in "*" can start out of order; overlaps do no harm below.
  std::sort(ranges_.begin(), ranges_.end(),
            [](const imapnum::Range& x, const imapnum::Range& y) { return x.Start < y.Start; });
  for (size_t i = 1; i < ranges_.size(); ++i) {
    ranges_[i].Stop = std::max(ranges_[i].Stop, ranges_[i - 1].Stop);
  }
}

bool ClientUIDs::Contains(imapproto::UID uid) const {
  // The last range starting at or below uid; the running maximum of the ends makes its end
  // the furthest any such range reaches.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), uid,
                             [](imapproto::UID u, const imapnum::Range& r) { return u < r.Start; });
  return it != ranges_.begin() && std::prev(it)->Stop >= uid;
}

imapproto::UIDSet VanishedEarlier(std::span<const imapproto::UID> expunged,
                                  const ClientUIDs* within, const MailboxView& view,
                                  imapproto::UID floor) {
  imapproto::UIDSet out;
  for (imapproto::UID uid : expunged) {
    if (uid <= floor || view.SeqOfUID(uid) != 0) continue;
    if (within != nullptr && !within->Contains(uid)) continue;
    out.AddNum(uid);
  }
  return out;
}

imapproto::UID SeqMatchFloor(const imapproto::QResyncSeqMatch& match, const MailboxView& view) {
  if (match.SeqNums.Dynamic() || match.UIDs.Dynamic()) return 0;
  const Positions seqs(match.SeqNums.ToSet());
  const Positions uids(match.UIDs.ToSet());
  if (seqs.size == 0 || seqs.size != uids.size) return 0;
  // From the highest pair down, skipping numbers the view does not reach; a client that
  // sends a long list gets its answer from the first few pairs or none.
  constexpr int kMaxPairs = 1024;
  uint32_t limit = static_cast<uint32_t>(std::min<size_t>(view.size(), UINT32_MAX));
  for (int examined = 0; examined < kMaxPairs && limit > 0; ++examined) {
    auto pos = seqs.AtMost(limit);
    if (!pos) break;
    const uint32_t seq = seqs.At(*pos);
    const imapproto::UID uid = uids.At(*pos);
    if (seq == 0) break;
    if (view.At(seq - 1).uid == uid) return uid;
    limit = seq - 1;
  }
  return 0;
}

Error WriteVanishedSince(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
                         const MailboxView& view, const imapproto::UIDSet& uids, uint64_t since,
                         imapserver::FetchWriter& w) {
  auto expunged = ReadExpungedSince(ctx, db, mailbox_id, since);
  if (!expunged) return expunged.error();
  const ClientUIDs within(uids, view);
  imapproto::UIDSet gone = VanishedEarlier(*expunged, &within, view, 0);
  if (gone.empty()) return Error();
  return w.WriteVanishedEarlier(gone);
}

}  // namespace tavro::imap
