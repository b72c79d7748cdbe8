// SORT and UID SORT: the SEARCH program filters, the keys order (each message's keys computed
// once, holding only the compared values), the UID breaks ties. Texts compare in the
// i;ascii-casemap collation.
#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "internal/imap/backend.h"
#include "internal/imap/envelope.h"
#include "internal/imap/order_key_cache.h"
#include "internal/imap/read_scope.h"
#include "internal/imap/sort_order.h"
#include "internal/imap/text_fold.h"
#include "internal/mailboxtx/order_keys.h"
#include "pkg/mail/address.h"

namespace tavro::imap {
namespace {

bool is(const imapproto::SortCriterion& k, std::string_view name) { return k.Key == name; }

template <class T>
int compare(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

bool isWsp(char c) { return c == ' ' || c == '\t'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool startsWithNoCase(std::string_view s, size_t pos, std::string_view word) {
  if (s.size() - pos < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (upper(s[pos + i]) != upper(word[i])) return false;
  }
  return true;
}

// The base subject, in the grammar's own terms:
//   subj-blob    = "[" *BLOBCHAR "]" *WSP          (BLOBCHAR: any octet but NUL, "[" and "]")
//   subj-refwd   = ("re" / ("fw" ["d"])) *WSP [subj-blob] ":"
//   subj-leader  = (*subj-blob subj-refwd) / WSP
//   subj-trailer = "(fwd)" / WSP
//   subj-fwd-hdr = "[fwd:"   subj-fwd-trl = "]"
// Every length below is of a match at the start of `s` from `pos`, 0 for none (none of the
// rules matches the empty text).
class BaseSubject {
 public:
  // *marked (when given) tells whether a reply or forward mark went on the way: a
  // subj-refwd, a "(fwd)" or a "[fwd: ...]" around the whole.
  static std::string Of(std::string_view subject, bool* marked) {
    std::string s = collapseBlanks(subject);
    std::string_view text = s;
    bool mark = false;
    while (true) {
      mark = removeTrailers(text) || mark;  // (2)
      // (3) and (4), repeated (5) until neither removes anything.
      while (removeLeaders(text, mark) || removeBlobs(text)) {
      }
      // (6) A whole "[fwd: ...]" is the subject inside it; and again from (2).
      if (text.size() >= 6 && startsWithNoCase(text, 0, "[fwd:") && text.back() == ']') {
        text = text.substr(5, text.size() - 6);
        mark = true;
        continue;
      }
      if (marked != nullptr) *marked = mark;
      return std::string(text);
    }
  }

 private:
  // (1) Tabs, line ends and runs of them become one space (encoded words are decoded when
  // the message is stored).
  static std::string collapseBlanks(std::string_view subject) {
    std::string out;
    out.reserve(subject.size());
    bool blank = false;
    for (char c : subject) {
      if (isWsp(c) || c == '\r' || c == '\n') {
        blank = true;
        continue;
      }
      if (blank) out.push_back(' ');
      blank = false;
      out.push_back(c);
    }
    if (blank) out.push_back(' ');
    return out;
  }

  static size_t blob(std::string_view s, size_t pos) {
    if (pos >= s.size() || s[pos] != '[') return 0;
    size_t i = pos + 1;
    while (i < s.size() && s[i] != ']' && s[i] != '[' && s[i] != '\0') ++i;
    if (i >= s.size() || s[i] != ']') return 0;
    ++i;
    while (i < s.size() && isWsp(s[i])) ++i;
    return i - pos;
  }

  static size_t refwd(std::string_view s, size_t pos) {
    size_t i = pos;
    if (startsWithNoCase(s, i, "re")) {
      i += 2;
    } else if (startsWithNoCase(s, i, "fw")) {
      i += 2;
      // "fw" then "d" or not: after a bare "fw" only blanks, "[" or ":" may follow, so
      // taking the "d" when it is there loses no match.
      if (i < s.size() && upper(s[i]) == 'D') ++i;
    } else {
      return 0;
    }
    while (i < s.size() && isWsp(s[i])) ++i;
    i += blob(s, i);
    if (i >= s.size() || s[i] != ':') return 0;
    return i + 1 - pos;
  }

  // The leading blobs (each right after the one before), and the length of their run.
  static size_t blobRun(std::string_view s, size_t pos, size_t* last = nullptr) {
    size_t i = pos;
    for (size_t b = blob(s, i); b > 0; b = blob(s, i)) {
      if (last != nullptr) *last = i;
      i += b;
    }
    return i - pos;
  }

  // *refwd is set when the leader is a reply or forward mark (not a blank).
  static size_t leader(std::string_view s, bool& is_refwd) {
    is_refwd = false;
    if (!s.empty() && isWsp(s[0])) return 1;
    const size_t blobs = blobRun(s, 0);
    const size_t r = refwd(s, blobs);
    is_refwd = r > 0;
    return r > 0 ? blobs + r : 0;
  }

  // (2) Every trailing "(fwd)" and blank; whether a "(fwd)" went.
  static bool removeTrailers(std::string_view& s) {
    bool fwd = false;
    while (true) {
      if (!s.empty() && isWsp(s.back())) {
        s.remove_suffix(1);
      } else if (s.size() >= 5 && startsWithNoCase(s, s.size() - 5, "(fwd)")) {
        s.remove_suffix(5);
        fwd = true;
      } else {
        return fwd;
      }
    }
  }

  // (3) Every leading subj-leader; `mark` is set when one was a reply or forward mark.
  static bool removeLeaders(std::string_view& s, bool& mark) {
    bool removed = false;
    bool is_refwd = false;
    for (size_t n = leader(s, is_refwd); n > 0; n = leader(s, is_refwd)) {
      s.remove_prefix(n);
      removed = true;
      mark = mark || is_refwd;
    }
    return removed;
  }

  // (4) A leading subj-blob when text is left after it. Once (3) has found no leader, a run of
  // blobs has no subj-refwd after it, and removing its first blob leaves the same run one blob
  // shorter before the same text: (3) and (4) in turn remove the blobs one by one for as long
  // as text is left, so the run goes at once, all of it or all but its last blob.
  static bool removeBlobs(std::string_view& s) {
    size_t last = 0;
    const size_t run = blobRun(s, 0, &last);
    if (run == 0) return false;
    const size_t cut = run < s.size() ? run : last;
    s.remove_prefix(cut);
    return cut > 0;
  }
};

// The first address of an address field as an IMAP envelope lists it: a group starts with
// an entry whose local part is the group's name and whose domain is empty. Read from the
// stored header; a message stored without the field, or whose field does not parse, has the
// stored bare address (or text) instead, split at its last "@".
std::optional<mail::Address> firstAddress(const MessageRow& row, std::string_view field,
                                          std::string_view stored) {
  std::vector<std::string> values = messageHeader(row, field);
  if (!values.empty()) {
    auto list = mail::ParseAddressListWithGroups(values.front());
    if (list) {
      if (list->empty()) return std::nullopt;
      return std::move(list->front());
    }
  }
  if (stored.empty()) return std::nullopt;
  mail::Address a;
  const size_t at = stored.rfind('@');
  a.local = std::string(stored.substr(0, at));
  if (at != std::string_view::npos) a.domain = std::string(stored.substr(at + 1));
  return a;
}

// addr-mailbox: the local part, or the group's name.
std::string mailboxKey(const std::optional<mail::Address>& a) {
  return a ? AsciiCasemap(a->local) : std::string();
}

// The display name, else the mailbox and host (a group without a name: its name).
std::string displayKey(const std::optional<mail::Address>& a) {
  if (!a) return {};
  if (!a->name.empty()) return AsciiCasemap(a->name);
  return AsciiCasemap(a->domain.empty() ? a->local : a->local + "@" + a->domain);
}

std::string_view first(const std::vector<std::string>& list) {
  return list.empty() ? std::string_view() : std::string_view(list.front());
}

bool fromKey(const imapproto::SortCriterion& k) {
  return is(k, imapproto::kSortKeyFrom) || is(k, imapproto::kSortKeyDisplayFrom);
}

bool recipientKey(const imapproto::SortCriterion& k) {
  return is(k, imapproto::kSortKeyTo) || is(k, imapproto::kSortKeyDisplayTo) ||
         is(k, imapproto::kSortKeyCc);
}

}  // namespace

std::string baseSubject(std::string_view subject, bool* reply_or_forward) {
  return BaseSubject::Of(subject, reply_or_forward);
}

std::span<const std::string> SortHeaderFields(std::span<const imapproto::SortCriterion> keys) {
  static const std::string kFields[] = {"from", "to", "cc"};
  const bool addresses = std::any_of(keys.begin(), keys.end(),
                                     [](const auto& k) { return fromKey(k) || recipientKey(k); });
  return addresses ? std::span<const std::string>(kFields) : std::span<const std::string>();
}

unsigned SortColumns(std::span<const imapproto::SortCriterion> keys) {
  unsigned cols = 0;
  for (const auto& k : keys) {
    if (is(k, imapproto::kSortKeyArrival)) cols |= kColReceivedAt;
    if (is(k, imapproto::kSortKeyDate)) cols |= kColDate;
    if (is(k, imapproto::kSortKeySize)) cols |= kColSize;
    if (fromKey(k)) cols |= kColFrom | kColHeaders;
    if (recipientKey(k)) cols |= kColRecipients | kColHeaders;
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
  if (cols & kColFrom) {
    auto a = firstAddress(row, "From", row.from_address);
    e.from = mailboxKey(a);
    e.display_from = displayKey(a);
  }
  if (cols & kColRecipients) {
    auto to = firstAddress(row, "To", first(row.to_addresses));
    e.to = mailboxKey(to);
    e.display_to = displayKey(to);
    e.cc = mailboxKey(firstAddress(row, "Cc", first(row.cc_addresses)));
  }
  if (cols & kColSubject) e.subject = AsciiCasemap(baseSubject(row.subject));
  return e;
}

namespace {

// A sort key as the comparisons go through it: the name looked at once per command, not at
// every comparison.
enum class KeyKind {
  kArrival,
  kDate,
  kSize,
  kFrom,
  kDisplayFrom,
  kTo,
  kDisplayTo,
  kCc,
  kSubject,
  kUnknown
};

struct CompiledKey {
  KeyKind kind = KeyKind::kUnknown;
  bool reverse = false;
};

std::vector<CompiledKey> compileKeys(std::span<const imapproto::SortCriterion> keys) {
  static const std::pair<std::string_view, KeyKind> kKinds[] = {
      {imapproto::kSortKeyArrival, KeyKind::kArrival},
      {imapproto::kSortKeyDate, KeyKind::kDate},
      {imapproto::kSortKeySize, KeyKind::kSize},
      {imapproto::kSortKeyFrom, KeyKind::kFrom},
      {imapproto::kSortKeyDisplayFrom, KeyKind::kDisplayFrom},
      {imapproto::kSortKeyTo, KeyKind::kTo},
      {imapproto::kSortKeyDisplayTo, KeyKind::kDisplayTo},
      {imapproto::kSortKeyCc, KeyKind::kCc},
      {imapproto::kSortKeySubject, KeyKind::kSubject}};
  std::vector<CompiledKey> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    CompiledKey c{.reverse = k.Reverse};
    for (const auto& [name, kind] : kKinds) {
      if (is(k, name)) c.kind = kind;
    }
    out.push_back(c);
  }
  return out;
}

int compareBy(KeyKind kind, const SortEntry& a, const SortEntry& b) {
  switch (kind) {
    case KeyKind::kArrival:
      return compare(a.received_at, b.received_at);
    case KeyKind::kDate:
      return compare(a.date, b.date);
    case KeyKind::kSize:
      return compare(a.size, b.size);
    case KeyKind::kFrom:
      return a.from.compare(b.from);
    case KeyKind::kDisplayFrom:
      return a.display_from.compare(b.display_from);
    case KeyKind::kTo:
      return a.to.compare(b.to);
    case KeyKind::kDisplayTo:
      return a.display_to.compare(b.display_to);
    case KeyKind::kCc:
      return a.cc.compare(b.cc);
    case KeyKind::kSubject:
      return a.subject.compare(b.subject);
    case KeyKind::kUnknown:
      break;
  }
  return 0;
}

bool lessBy(const SortEntry& a, const SortEntry& b, std::span<const CompiledKey> keys) {
  for (const CompiledKey& k : keys) {
    const int c = compareBy(k.kind, a, b);
    if (c != 0) return k.reverse ? c > 0 : c < 0;
  }
  return a.uid < b.uid;
}

// The result of n entries in the order of `less` over their places: the entries stay where
// they are and only their places are sorted, so that a comparison moves no text; number(i)
// is what the result lists for the entry at place i.
template <class Less, class Number>
imapproto::SortData sortedPlaces(size_t n, Less less, Number number) {
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), less);
  imapproto::SortData data;
  data.All.reserve(n);
  for (uint32_t i : order) data.All.push_back(number(i));
  if (!data.All.empty()) {
    auto [lo, hi] = std::minmax_element(data.All.begin(), data.All.end());
    data.Min = *lo;
    data.Max = *hi;
  }
  data.Count = static_cast<uint32_t>(data.All.size());
  return data;
}

imapproto::SortData sortedData(const std::vector<SortEntry>& entries,
                               std::span<const imapproto::SortCriterion> keys) {
  const std::vector<CompiledKey> compiled = compileKeys(keys);
  return sortedPlaces(
      entries.size(),
      [&](uint32_t a, uint32_t b) { return lessBy(entries[a], entries[b], compiled); },
      [&](uint32_t i) { return entries[i].number; });
}

// The place of each entry's text among the distinct texts in byte order: equal texts take
// the same rank, so that the sort compares integers and each distinct text once.
std::vector<uint32_t> textRanks(const std::vector<const OrderKeyCache::Keys*>& keys) {
  std::unordered_map<std::string_view, uint32_t> ids;
  std::vector<std::string_view> texts;
  std::vector<uint32_t> out;
  out.reserve(keys.size());
  for (const OrderKeyCache::Keys* k : keys) {
    auto [it, fresh] = ids.try_emplace(k->sort_subject, static_cast<uint32_t>(texts.size()));
    if (fresh) texts.push_back(k->sort_subject);
    out.push_back(it->second);
  }
  std::vector<uint32_t> order(texts.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return texts[a] < texts[b]; });
  std::vector<uint32_t> rank(texts.size());
  for (uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
  for (uint32_t& id : out) id = rank[id];
  return out;
}

// The same order over kept keys, which hold the date and the base subject alone (what
// orderColumns allows), each base subject ranked once.
imapproto::SortData sortedKept(const OrderKeyCache::Found& found,
                               const std::vector<uint32_t>& numbers,
                               std::span<const imapproto::SortCriterion> keys) {
  const std::vector<CompiledKey> compiled = compileKeys(keys);
  const bool by_subject = std::any_of(compiled.begin(), compiled.end(), [](const CompiledKey& k) {
    return k.kind == KeyKind::kSubject;
  });
  struct Row {
    SysTime date;
    uint32_t subject = 0;
    imapproto::UID uid = 0;
  };
  std::vector<Row> rows;
  rows.reserve(found.keys.size());
  const std::vector<uint32_t> ranks = by_subject ? textRanks(found.keys) : std::vector<uint32_t>();
  for (size_t i = 0; i < found.keys.size(); ++i) {
    rows.push_back(Row{.date = found.keys[i]->date,
                       .subject = by_subject ? ranks[i] : 0,
                       .uid = found.keys[i]->uid});
  }
  auto less = [&](uint32_t ia, uint32_t ib) {
    const Row& a = rows[ia];
    const Row& b = rows[ib];
    for (const CompiledKey& k : compiled) {
      int c = 0;
      if (k.kind == KeyKind::kDate) c = compare(a.date, b.date);
      if (k.kind == KeyKind::kSubject) c = compare(a.subject, b.subject);
      if (c != 0) return k.reverse ? c > 0 : c < 0;
    }
    return a.uid < b.uid;
  };
  return sortedPlaces(rows.size(), less, [&](uint32_t i) { return numbers[found.match[i]]; });
}

// The key columns the keys' read of their own can give, or nullopt when a key needs a column
// it does not have.
std::optional<unsigned> orderColumns(std::span<const imapproto::SortCriterion> keys) {
  const unsigned cols = SortColumns(keys);
  if ((cols & ~(kColDate | kColSubject)) != 0) return std::nullopt;
  unsigned out = 0;
  if (cols & kColDate) out |= mailboxtx::kOrderDate;
  if (cols & kColSubject) out |= mailboxtx::kOrderSubject;
  return out;
}

}  // namespace

bool SortLess(const SortEntry& a, const SortEntry& b,
              std::span<const imapproto::SortCriterion> keys) {
  return lessBy(a, b, compileKeys(keys));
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
  const std::optional<unsigned> order_cols = orderColumns(keys);
  if (order_cols && CriteriaColumns(program) == 0) {
    // The program reads no column and the keys are the date and the subject: the matches
    // first, answered without reading their rows, then their keys alone.
    std::vector<int64_t> uids;
    std::vector<uint32_t> numbers;
    Error e = ForEachMatch(op.ctx(), rs.Match(*this), program, 0,
                           [&](MessageRow& row, const ViewMessage& m) {
                             uids.push_back(row.uid);
                             numbers.push_back(by_uid ? m.uid : m.seq);
                           });
    if (e) return Fail(e);
    // A large mailbox's keys kept in memory, those missing read and kept.
    auto now = rs.Kept(op.ctx());
    if (!now) return Fail(now.error());
    if (*now) {
      auto found = backend()->orderKeys().Find(op.ctx(), *rs.db, rs.mailbox->ID, **now, uids,
                                               /*threading=*/false);
      if (!found) return Fail(found.error());
      if (*found) return sortedKept(**found, numbers, keys);
    }
    entries.reserve(uids.size());
    size_t next = 0;  // keys come ascending, as the matches do: walk both together
    e = mailboxtx::ForEachOrderKeys(
        op.ctx(), *rs.db, rs.mailbox->ID, uids, *order_cols,
        [&](std::vector<mailboxtx::OrderKeys>& page) -> Error {
          for (const mailboxtx::OrderKeys& k : page) {
            while (next < uids.size() && uids[next] < k.uid) ++next;
            if (next == uids.size() || uids[next] != k.uid) continue;
            SortEntry& s = entries.emplace_back(SortEntry{.uid = static_cast<imapproto::UID>(k.uid),
                                                          .number = numbers[next],
                                                          .date = k.date});
            if (*order_cols & mailboxtx::kOrderSubject) {
              s.subject = AsciiCasemap(baseSubject(k.subject));
            }
          }
          return Error();
        });
    if (e) return Fail(e);
    return sortedData(entries, keys);
  }
  Error e = ForEachMatch(
      op.ctx(), rs.Match(*this), program, SortColumns(keys),
      [&](MessageRow& row, const ViewMessage& m) {
        entries.push_back(MakeSortEntry(row, by_uid ? m.uid : m.seq, keys));
      },
      SortHeaderFields(keys));
  if (e) return Fail(e);
  return sortedData(entries, keys);
}

}  // namespace tavro::imap
