#include "internal/imap/mailbox_view.h"

#include <algorithm>
#include <array>

#include "imapproto/imapserver/tracker.h"
#include "pkg/pg/param.h"

namespace tavro::imap {
namespace {

constexpr std::string_view kUIDsQuery =
    R"(SELECT "uid" FROM "messages" WHERE "mailbox_messages" = $1 ORDER BY "uid")";

constexpr std::string_view kFlagsByUIDQuery =
    R"(SELECT m."uid", f."name" FROM "messages" AS m)"
    R"( JOIN "message_flags" AS mf ON mf."message_id" = m."id")"
    R"( JOIN "flags" AS f ON f."id" = mf."flag_id")"
    R"( WHERE m."mailbox_messages" = $1 AND m."uid" = ANY($2) ORDER BY m."uid", f."name")";

constexpr std::string_view kFlagsInRangeQuery =
    R"(SELECT m."uid", f."name" FROM "messages" AS m)"
    R"( JOIN "message_flags" AS mf ON mf."message_id" = m."id")"
    R"( JOIN "flags" AS f ON f."id" = mf."flag_id")"
    R"( WHERE m."mailbox_messages" = $1 AND m."uid" BETWEEN $2 AND $3)"
    R"( ORDER BY m."uid", f."name")";

// The set with "*" given the value max and each range's ends in order; empty when max is 0.
imapnum::Set concrete(const imapnum::Set& set, uint32_t max) {
  imapnum::Set out;
  if (max == 0) return out;
  for (const imapnum::Range& r : set.Ranges()) {
    out.AddRange(r.Start == 0 ? max : r.Start, r.Stop == 0 ? max : r.Stop);
  }
  return out;
}

Result<FlagTable> readFlagRows(const Context& ctx, const ent::Client& client,
                               std::string_view query, std::span<const pg::Param> params) {
  auto rows = client.config().driver->Exec(ctx, query, params);
  if (!rows) return Fail(Wrap(rows.error(), "failed to query message flags"));
  std::vector<std::pair<imapproto::UID, std::vector<std::string>>> entries;
  for (int i = 0; i < rows->RowCount(); ++i) {
    auto uid = rows->Int(i, 0);
    if (!uid) return Fail(Wrap(uid.error(), "failed to query message flags"));
    auto u = static_cast<imapproto::UID>(*uid);
    if (entries.empty() || entries.back().first != u) entries.emplace_back(u, 0);
    entries.back().second.emplace_back(rows->Text(i, 1));
  }
  return FlagTable(std::move(entries));
}

}  // namespace

Result<MailboxView> MailboxView::Load(const Context& ctx, const ent::Client& client,
                                      const Uuid& mailbox_id,
                                      const imapserver::SessionTracker* tracker) {
  std::array<pg::Param, 1> params = {pg::Param::Id(mailbox_id)};
  auto rows = client.config().driver->Exec(ctx, kUIDsQuery, params);
  if (!rows) return Fail(Wrap(rows.error(), "failed to query message UIDs"));
  std::vector<imapproto::UID> uids;
  uids.reserve(rows->RowCount());
  for (int i = 0; i < rows->RowCount(); ++i) {
    auto uid = rows->Int(i, 0);
    if (!uid) return Fail(Wrap(uid.error(), "failed to query message UIDs"));
    uids.push_back(static_cast<imapproto::UID>(*uid));
  }
  return MailboxView(std::move(uids), tracker);
}

uint32_t MailboxView::ClientSeq(uint32_t seq) const {
  if (seq == 0 || seq > uids_.size()) return 0;
  return tracker_ != nullptr ? tracker_->EncodeSeqNum(seq) : seq;
}

uint32_t MailboxView::CurrentSeq(uint32_t client_seq) const {
  uint32_t seq = tracker_ != nullptr ? tracker_->DecodeSeqNum(client_seq) : client_seq;
  return seq > uids_.size() ? 0 : seq;
}

uint32_t MailboxView::MaxClientSeq() const {
  // Client numbers grow with the place, so the last message the client knows has the
  // largest; messages it has not been told of yet all lie at the end.
  for (size_t seq = uids_.size(); seq > 0; --seq) {
    if (uint32_t c = ClientSeq(static_cast<uint32_t>(seq)); c != 0) return c;
  }
  return 0;
}

imapproto::UID MailboxView::MaxClientUID() const {
  for (size_t seq = uids_.size(); seq > 0; --seq) {
    if (ClientSeq(static_cast<uint32_t>(seq)) != 0) return uids_[seq - 1];
  }
  return 0;
}

uint32_t MailboxView::SeqOfUID(imapproto::UID uid) const {
  auto it = std::lower_bound(uids_.begin(), uids_.end(), uid);
  if (it == uids_.end() || *it != uid) return 0;
  return static_cast<uint32_t>(it - uids_.begin()) + 1;
}

ViewMessage MailboxView::At(size_t index) const {
  auto seq = static_cast<uint32_t>(index + 1);
  return ViewMessage{.uid = uids_[index], .seq = seq, .client_seq = ClientSeq(seq)};
}

imapnum::Set MailboxView::Concrete(const imapproto::SeqSet& set) const {
  return concrete(set.ToSet(), MaxClientSeq());
}

imapnum::Set MailboxView::Concrete(const imapproto::UIDSet& set) const {
  if (set.IsSearchRes()) return imapnum::Set();
  return concrete(set.ToSet(), MaxClientUID());
}

std::vector<ViewMessage> MailboxView::Resolve(const imapproto::NumSet& set) const {
  if (const imapproto::UIDSet* uids = set.AsUIDSet()) return Resolve(*uids);
  return Resolve(*set.AsSeqSet());
}

std::vector<ViewMessage> MailboxView::Resolve(const imapproto::SeqSet& set) const {
  std::vector<ViewMessage> out;
  const uint32_t max = MaxClientSeq();
  const imapnum::Set ranges = concrete(set.ToSet(), max);
  for (const imapnum::Range& r : ranges.Ranges()) {
    // Decoding keeps the order of the numbers that still name a message, and the ranges
    // are ascending and disjoint, so the result is ascending without a sort.
    for (uint64_t c = r.Start; c <= std::min(r.Stop, max); ++c) {
      uint32_t seq = CurrentSeq(static_cast<uint32_t>(c));
      if (seq == 0) continue;
      out.push_back(
          ViewMessage{.uid = uids_[seq - 1], .seq = seq, .client_seq = static_cast<uint32_t>(c)});
    }
  }
  return out;
}

std::vector<ViewMessage> MailboxView::Resolve(const imapproto::UIDSet& set) const {
  std::vector<ViewMessage> out;
  const imapnum::Set ranges = Concrete(set);
  for (const imapnum::Range& r : ranges.Ranges()) {
    auto first = std::lower_bound(uids_.begin(), uids_.end(), r.Start);
    auto last = std::upper_bound(first, uids_.end(), r.Stop);
    for (auto it = first; it != last; ++it) out.push_back(At(it - uids_.begin()));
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
    if (i > 0 && messages[i].seq == messages[i - 1].seq + 1) {
      out.back().Stop = messages[i].uid;
    } else {
      out.push_back(imapnum::Range{messages[i].uid, messages[i].uid});
    }
  }
  return out;
}

std::span<const std::string> FlagTable::Of(imapproto::UID uid) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), uid,
                             [](const auto& e, imapproto::UID u) { return e.first < u; });
  if (it == entries_.end() || it->first != uid) return {};
  return it->second;
}

bool FlagTable::Has(imapproto::UID uid, std::string_view name) const {
  auto names = Of(uid);
  return std::find(names.begin(), names.end(), name) != names.end();
}

Result<FlagTable> ReadFlags(const Context& ctx, const ent::Client& client, const Uuid& mailbox_id,
                            std::span<const int64_t> uids) {
  if (uids.empty()) return FlagTable();
  std::array<pg::Param, 2> params = {pg::Param::Id(mailbox_id), pg::Param::IntArray(uids)};
  return readFlagRows(ctx, client, kFlagsByUIDQuery, params);
}

Result<FlagTable> ReadFlagsInRange(const Context& ctx, const ent::Client& client,
                                   const Uuid& mailbox_id, imapproto::UID first,
                                   imapproto::UID last) {
  if (first > last) return FlagTable();
  std::array<pg::Param, 3> params = {pg::Param::Id(mailbox_id), pg::Param::Int(first),
                                     pg::Param::Int(last)};
  return readFlagRows(ctx, client, kFlagsInRangeQuery, params);
}

}  // namespace tavro::imap
