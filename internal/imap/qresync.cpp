#include "internal/imap/qresync.h"

#include <algorithm>
#include <limits>

#include "internal/imap/sql_exec.h"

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
  auto rows = ExecSQL(ctx, db,
                      R"(SELECT "uid" FROM "expunged_messages" WHERE "mailbox_id" = $1)"
                      R"( AND "modseq" > $2 ORDER BY "uid")",
                      {pg::Param::Id(mailbox_id), pg::Param::Int(above)});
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

bool InClientUIDs(const imapproto::UIDSet& set, const MailboxView& view, imapproto::UID uid) {
  if (set.IsSearchRes()) return false;
  const imapproto::UID star = std::max<imapproto::UID>(view.MaxUID(), 1);
  for (const imapnum::Range& r : set.Ranges()) {
    const imapproto::UID a = r.Start == 0 ? star : r.Start;
    const imapproto::UID b = r.Stop == 0 ? std::numeric_limits<imapproto::UID>::max() : r.Stop;
    if (uid >= std::min(a, b) && uid <= std::max(a, b)) return true;
  }
  return false;
}

imapproto::UIDSet VanishedEarlier(std::span<const imapproto::UID> expunged,
                                  const imapproto::UIDSet* within, const MailboxView& view,
                                  imapproto::UID floor) {
  imapproto::UIDSet out;
  for (imapproto::UID uid : expunged) {
    if (uid <= floor || view.SeqOfUID(uid) != 0) continue;
    if (within != nullptr && !InClientUIDs(*within, view, uid)) continue;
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
  imapproto::UIDSet gone = VanishedEarlier(*expunged, &uids, view, 0);
  if (gone.empty()) return Error();
  return w.WriteVanishedEarlier(gone);
}

}  // namespace tavro::imap
