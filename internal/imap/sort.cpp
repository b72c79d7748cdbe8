// SORT and UID SORT: the SEARCH program filters, the keys order (each message's keys computed
// once, holding only the compared columns), the UID breaks ties.
#include <algorithm>

#include "internal/imap/read_scope.h"
#include "internal/imap/sort_order.h"
#include "internal/imap/text_fold.h"
#include "internal/imap/thread_build.h"
#include "pkg/mail/text.h"

namespace tavro::imap {
namespace {

bool is(const imapproto::SortCriterion& k, std::string_view name) { return k.Key == name; }

template <class T>
int compare(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The mailbox part of an address (before its last "@"): what FROM, TO and CC sort by.
std::string_view mailboxPart(std::string_view address) {
  size_t at = address.rfind('@');
  return at == std::string_view::npos ? address : address.substr(0, at);
}

}  // namespace

std::string baseSubject(std::string_view subject) { return normalizeSubject(subject); }

unsigned SortColumns(std::span<const imapproto::SortCriterion> keys) {
  unsigned cols = 0;
  for (const auto& k : keys) {
    if (is(k, imapproto::kSortKeyArrival)) cols |= kColReceivedAt;
    if (is(k, imapproto::kSortKeyDate)) cols |= kColDate;
    if (is(k, imapproto::kSortKeySize)) cols |= kColSize;
    if (is(k, imapproto::kSortKeyFrom) || is(k, imapproto::kSortKeyDisplayFrom)) cols |= kColFrom;
    if (is(k, imapproto::kSortKeyTo) || is(k, imapproto::kSortKeyDisplayTo) ||
        is(k, imapproto::kSortKeyCc)) {
      cols |= kColRecipients;
    }
    if (is(k, imapproto::kSortKeySubject)) cols |= kColSubject;
  }
  return cols;
}

SortEntry MakeSortEntry(const MessageRow& row, uint32_t number,
                        std::span<const imapproto::SortCriterion> keys) {
  SortEntry e{.uid = row.uid,
              .number = number,
              .received_at = row.received_at,
              .date = row.date,
              .size = row.size};
  const unsigned cols = SortColumns(keys);
  if (cols & kColFrom) e.from = LowerText(mailboxPart(row.from_address));
  if (cols & kColRecipients) {
    if (!row.to_addresses.empty()) e.to = LowerText(mailboxPart(row.to_addresses.front()));
    if (!row.cc_addresses.empty()) e.cc = LowerText(mailboxPart(row.cc_addresses.front()));
  }
  if (cols & kColSubject) e.subject = baseSubject(row.subject);
  return e;
}

bool SortLess(const SortEntry& a, const SortEntry& b,
              std::span<const imapproto::SortCriterion> keys) {
  for (const auto& k : keys) {
    int c = 0;
    if (is(k, imapproto::kSortKeyArrival)) {
      c = compare(a.received_at, b.received_at);
    } else if (is(k, imapproto::kSortKeyDate)) {
      c = compare(a.date, b.date);
    } else if (is(k, imapproto::kSortKeySize)) {
      c = compare(a.size, b.size);
    } else if (is(k, imapproto::kSortKeyFrom) || is(k, imapproto::kSortKeyDisplayFrom)) {
      c = a.from.compare(b.from);
    } else if (is(k, imapproto::kSortKeyTo) || is(k, imapproto::kSortKeyDisplayTo)) {
      c = a.to.compare(b.to);
    } else if (is(k, imapproto::kSortKeyCc)) {
      c = a.cc.compare(b.cc);
    } else if (is(k, imapproto::kSortKeySubject)) {
      c = a.subject.compare(b.subject);
    }
    if (c != 0) return k.Reverse ? c > 0 : c < 0;
  }
  return a.uid < b.uid;
}

Result<imapproto::SortData> PostgresSession::Sort(imapserver::NumKind kind,
                                                  const std::vector<imapproto::SortCriterion>& keys,
                                                  const std::string&,
                                                  const imapproto::SearchCriteria& search,
                                                  const imapproto::SortOptions&) {
  OpContext op = opCtx();
  auto scope = OpenReadScope(op.ctx(), *this);
  if (!scope) return Fail(scope.error());
  const ReadScope& rs = **scope;
  const PreparedCriteria program = PrepareCriteria(search, rs.view);
  const bool by_uid = kind == imapserver::NumKind::kUID;
  std::vector<SortEntry> entries;
  Error e =
      ForEachMatch(op.ctx(), rs.Match(*this), program, SortColumns(keys),
                   [&](MessageRow& row, const ViewMessage& m) {
                     if (!by_uid && m.client_seq == 0) return;
                     entries.push_back(MakeSortEntry(row, by_uid ? m.uid : m.client_seq, keys));
                   });
  if (e) return Fail(e);
  std::sort(entries.begin(), entries.end(),
            [&](const SortEntry& a, const SortEntry& b) { return SortLess(a, b, keys); });
  imapproto::SortData data;
  data.All.reserve(entries.size());
  for (const SortEntry& s : entries) data.All.push_back(s.number);
  if (!data.All.empty()) {
    auto [lo, hi] = std::minmax_element(data.All.begin(), data.All.end());
    data.Min = *lo;
    data.Max = *hi;
  }
  data.Count = static_cast<uint32_t>(data.All.size());
  return data;
}

}  // namespace tavro::imap
