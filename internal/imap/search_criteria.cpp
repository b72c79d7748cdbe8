#include "internal/imap/search_criteria.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/imap/flags.h"
#include "internal/imap/sql_exec.h"
#include "internal/imap/text_fold.h"
#include "pkg/ent/message/message.h"
#include "pkg/mail/date.h"
#include "pkg/mail/encoded_word.h"

namespace tavro::imap {
namespace {

constexpr std::string_view kRecent = "\\Recent";

std::vector<std::string> lowerAll(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const auto& s : in) out.push_back(LowerText(s));
  return out;
}

std::optional<SysTime> bound(const imapproto::Time& t) {
  if (t.IsZero()) return std::nullopt;
  return t.Instant();
}

std::optional<int64_t> dayOf(const imapproto::Time& t) {
  if (t.IsZero()) return std::nullopt;
  return t.LocalDays();
}

int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// A row stored with its whole header has its envelope too; older rows have the header
// columns only.
bool hasWholeHeader(const MessageRow& row) { return !row.envelope.empty(); }

// The day the message was sent as its Date field writes it, in the field's own zone; the
// date column's UTC day when the field is missing or does not parse.
int64_t sentDay(const MessageRow& row) {
  if (hasWholeHeader(row)) {
    for (const auto& [name, values] : row.headers) {
      if (LowerText(name) != "date" || values.empty()) continue;
      if (auto dt = mail::ParseDate(values.front())) {
        return floorDiv(dt->unix_seconds + dt->offset_seconds, 86400);
      }
      break;
    }
  }
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(row.date.time_since_epoch()).count();
  return floorDiv(secs, 86400);
}

bool anyContains(const std::vector<std::string>& texts, std::string_view value) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return ContainsLower(t, value); });
}

// Every name of `wanted` is a flag of the message; "\Recent" is the session's, never stored.
bool hasFlag(const MessageFacts& f, std::string_view name) {
  if (name == kRecent) return f.recent;
  return std::find(f.flags.begin(), f.flags.end(), name) != f.flags.end();
}

}  // namespace

PreparedCriteria PrepareCriteria(const imapproto::SearchCriteria& c, const MailboxView& view) {
  PreparedCriteria p;
  for (const auto& s : c.SeqNum) p.seq.push_back(view.Concrete(s));
  for (const auto& s : c.UID) p.uid.push_back(view.Concrete(s));
  p.since = bound(c.Since);
  p.before = bound(c.Before);
  p.sent_since = dayOf(c.SentSince);
  p.sent_before = dayOf(c.SentBefore);
  for (const auto& h : c.Header) {
    p.header.push_back({LowerText(h.Key), LowerText(h.Value), h.ByHeaderKey});
  }
  p.body = lowerAll(c.Body);
  p.text = lowerAll(c.Text);
  p.flag = c.Flag;
  p.not_flag = c.NotFlag;
  p.larger = c.Larger;
  p.smaller = c.Smaller;
  if (c.ModSeq) p.modseq = c.ModSeq->ModSeq;
  for (const auto& n : c.Not) p.not_.push_back(PrepareCriteria(n, view));
  for (const auto& [a, b] : c.Or) {
    p.or_.push_back({PrepareCriteria(a, view), PrepareCriteria(b, view)});
  }
  return p;
}

unsigned CriteriaColumns(const PreparedCriteria& c) {
  unsigned cols = 0;
  if (c.since || c.before) cols |= kColReceivedAt;
  if (c.sent_since || c.sent_before) cols |= kColDate | kColHeaders | kColEnvelope;
  if (c.larger > 0 || c.smaller > 0) cols |= kColSize;
  if (!c.header.empty() || !c.text.empty()) cols |= kColHeaders | kColEnvelope;
  for (const PreparedHeader& h : c.header) {
    const std::string& key = h.key;
    if (key == "cc" || key == "to" || key == "bcc") {
      cols |= kColRecipients;
    } else if (key == "from") {
      cols |= kColFrom;
    } else if (key == "subject") {
      cols |= kColSubject;
    } else if (key == "message-id" || key == "in-reply-to") {
      cols |= kColIdentifiers;
    } else {
      cols |= kColHeaders;
    }
  }
  if (!c.body.empty()) cols |= kColBody;
  if (!c.text.empty()) cols |= kColBody | kColSubject | kColFrom;
  if (c.modseq) cols |= kColModseq;
  for (const auto& n : c.not_) cols |= CriteriaColumns(n);
  for (const auto& [a, b] : c.or_) cols |= CriteriaColumns(a) | CriteriaColumns(b);
  return cols;
}

namespace {

// The header fields a program reads (lower case), or nullopt when it reads the whole header
// (TEXT).
std::optional<std::set<std::string>> headerFields(const PreparedCriteria& c) {
  if (!c.text.empty()) return std::nullopt;
  std::set<std::string> out;
  for (const PreparedHeader& h : c.header) out.insert(h.key);
  if (c.sent_since || c.sent_before) out.insert("date");
  auto add = [&](const PreparedCriteria& sub) {
    auto f = headerFields(sub);
    if (f) out.insert(f->begin(), f->end());
    return f.has_value();
  };
  for (const auto& n : c.not_) {
    if (!add(n)) return std::nullopt;
  }
  for (const auto& [a, b] : c.or_) {
    if (!add(a) || !add(b)) return std::nullopt;
  }
  return out;
}

}  // namespace

bool CriteriaNeedFlags(const PreparedCriteria& c) {
  auto stored = [](const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& n) { return n != kRecent; });
  };
  if (stored(c.flag) || stored(c.not_flag)) return true;
  for (const auto& n : c.not_) {
    if (CriteriaNeedFlags(n)) return true;
  }
  for (const auto& [a, b] : c.or_) {
    if (CriteriaNeedFlags(a) || CriteriaNeedFlags(b)) return true;
  }
  return false;
}

bool matchesHeader(const MessageRow& row, const PreparedHeader& h) {
  const std::string_view key = h.key, value = h.value;
  // Every message has a FROM and a SUBJECT of which the empty text is a part, if an empty
  // one; HEADER asks for the field itself.
  if (value.empty() && !h.by_header_key && (key == "from" || key == "subject")) return true;
  if (h.test >= 0 && static_cast<size_t>(h.test) < row.tests.size() && row.tests[h.test] >= 0) {
    return row.tests[h.test] == 1;
  }
  if (hasWholeHeader(row)) {
    // The field as written (display names and addresses alike), and for the address keys
    // the addresses as parsed, which the field may write with comments, quotes and folds
    // between their parts; a message without the field does not match.
    const bool addresses =
        !h.by_header_key && (key == "from" || key == "to" || key == "cc" || key == "bcc");
    for (const auto& [name, values] : row.headers) {
      if (LowerText(name) != key) continue;
      for (const std::string& v : values) {
        if (search::AnyFieldSearchText(
                v, addresses, [&](std::string_view t) { return ContainsLower(t, value); })) {
          return true;
        }
      }
    }
    return false;
  }
  if (key == "cc") return anyContains(row.cc_addresses, value);
  if (key == "to") return anyContains(row.to_addresses, value);
  if (key == "bcc") return anyContains(row.bcc_addresses, value);
  if (key == "from") return ContainsLower(row.from_address, value);
  if (key == "subject") return ContainsLower(row.subject, value);
  if (key == "message-id") return ContainsLower(row.message_id, value);
  if (key == "in-reply-to") return ContainsLower(row.in_reply_to, value);
  for (const auto& [name, values] : row.headers) {
    if (LowerText(name) == key && anyContains(values, value)) return true;
  }
  return false;
}

bool matchesCriteria(const MessageRow& row, const PreparedCriteria& c, const MessageFacts& f) {
  for (const auto& s : c.seq) {
    if (!s.Contains(f.client_seq)) return false;
  }
  for (const auto& s : c.uid) {
    if (!s.Contains(row.uid)) return false;
  }
  if (c.since && row.received_at < *c.since) return false;
  if (c.before && !(row.received_at < *c.before)) return false;
  if (c.sent_since || c.sent_before) {
    const int64_t day = sentDay(row);
    if (c.sent_since && day < *c.sent_since) return false;
    if (c.sent_before && !(day < *c.sent_before)) return false;
  }
  if (c.larger > 0 && !(row.size > c.larger)) return false;
  if (c.smaller > 0 && !(row.size < c.smaller)) return false;
  for (const auto& name : c.flag) {
    if (!hasFlag(f, name)) return false;
  }
  for (const auto& name : c.not_flag) {
    if (hasFlag(f, name)) return false;
  }
  for (const PreparedHeader& h : c.header) {
    if (!matchesHeader(row, h)) return false;
  }
  if (!c.body.empty() || !c.text.empty()) {
    const std::string body = LowerText(!row.body_plain.empty() ? row.body_plain : row.body_html);
    for (const auto& v : c.body) {
      if (body.find(v) == std::string::npos) return false;
    }
    for (const auto& v : c.text) {
      if (body.find(v) != std::string::npos) continue;
      if (hasWholeHeader(row)) {
        bool in_header = false;
        for (const auto& [name, values] : row.headers) {
          for (const std::string& hv : values) {
            if (ContainsLower(mail::DecodeHeader(hv), v) || ContainsLower(name, v)) {
              in_header = true;
              break;
            }
          }
          if (in_header) break;
        }
        if (!in_header) return false;
      } else if (!ContainsLower(row.subject, v) && !ContainsLower(row.from_address, v)) {
        return false;
      }
    }
  }
  if (c.modseq && !(row.modseq >= 0 && static_cast<uint64_t>(row.modseq) >= *c.modseq)) {
    return false;
  }
  for (const auto& n : c.not_) {
    if (matchesCriteria(row, n, f)) return false;
  }
  for (const auto& [a, b] : c.or_) {
    if (!matchesCriteria(row, a, f) && !matchesCriteria(row, b, f)) return false;
  }
  return true;
}

namespace {

// Whether the stored flags the program asks about are all named at its top level (SEEN,
// UNSEEN, KEYWORD, ...), so that one statement can test them: none inside a NOT or an OR.
bool storedFlagsAtTop(const PreparedCriteria& c) {
  return std::none_of(c.not_.begin(), c.not_.end(), CriteriaNeedFlags) &&
         std::none_of(c.or_.begin(), c.or_.end(), [](const PreparedOr& o) {
           return CriteriaNeedFlags(o.first) || CriteriaNeedFlags(o.second);
         });
}

// The UIDs (ascending) of the mailbox's messages that carry every stored flag of
// c.flag and none of c.not_flag, within [first, last], in one statement. The set tests
// run in the database, where a read of each message's flags would fetch every row's flags
// to the server. Prepared: its kept plan probes message_flags by key for each message of
// the range, whatever the size of the table.
Result<std::vector<imapproto::UID>> uidsWithFlags(const Context& ctx, const MatchScope& scope,
                                                  const PreparedCriteria& c, int64_t first,
                                                  int64_t last) {
  std::vector<pg::Param> params = {pg::Param::Id(scope.mailbox_id), pg::Param::Int(first),
                                   pg::Param::Int(last)};
  std::string sql = R"(SELECT m."uid" FROM "messages" m WHERE m."mailbox_messages" = $1)"
                    R"( AND m."uid" BETWEEN $2 AND $3)";
  auto holds = [&](std::string_view op, pg::Param names) {
    params.push_back(std::move(names));
    // The flags' identifiers are looked up once per statement, so that each message costs
    // one probe of the link table's key.
    sql += fmt::format(
        R"( AND {} (SELECT 1 FROM "message_flags" mf WHERE mf."message_id" = m."id")"
        R"( AND mf."flag_id" = ANY(ARRAY(SELECT f."id" FROM "flags" f WHERE f."name" = ANY(${})))))",
        op, params.size());
  };
  for (const std::string& name : c.flag) {
    if (name != kRecent) holds("EXISTS", pg::Param::TextArray(std::vector<std::string>{name}));
  }
  std::vector<std::string> absent;
  for (const std::string& name : c.not_flag) {
    if (name != kRecent) absent.push_back(name);
  }
  if (!absent.empty()) holds("NOT EXISTS", pg::Param::TextArray(absent));
  sql += R"( ORDER BY m."uid")";
  auto rows = ExecSQL(ctx, *scope.db, sql, params);
  if (!rows) return Fail(Wrap(rows.error(), "failed to query message flags"));
  std::vector<imapproto::UID> out;
  out.reserve(rows->RowCount());
  for (int i = 0; i < rows->RowCount(); ++i) {
    auto uid = rows->Int(i, 0);
    if (!uid) return Fail(Wrap(uid.error(), "failed to query message flags"));
    out.push_back(static_cast<imapproto::UID>(*uid));
  }
  return out;
}

// The search column that answers a header key exactly, or "" when none does: SUBJECT (and
// HEADER Subject) and FROM with a text that is not empty and does not hold the columns'
// separator. A row with the column set answers as its whole header would
// (search::SearchColumnText).
std::string_view searchColumn(const PreparedHeader& h) {
  if (h.value.empty() || h.value.find(search::kSearchTextSeparator) != std::string::npos) {
    return {};
  }
  if (h.key == "subject") return ent::message::kFieldSearchSubject;
  if (h.key == "from" && !h.by_header_key) return ent::message::kFieldSearchFrom;
  return {};
}

// Gives each header key of the program that a search column answers its test, appended to
// `tests`; `top` (when given) takes the tests of the program's own level, which every match
// passes.
void assignTests(PreparedCriteria& c, std::vector<RowTest>& tests, std::vector<size_t>* top) {
  for (PreparedHeader& h : c.header) {
    const std::string_view column = searchColumn(h);
    if (column.empty()) continue;
    h.test = static_cast<int>(tests.size());
    if (top != nullptr) top->push_back(tests.size());
    tests.push_back({column, h.value});
  }
  for (PreparedCriteria& n : c.not_) assignTests(n, tests, nullptr);
  for (PreparedOr& o : c.or_) {
    assignTests(o.first, tests, nullptr);
    assignTests(o.second, tests, nullptr);
  }
}

// The program without the header keys that have a test: what it reads besides them.
PreparedCriteria withoutTestedHeaders(PreparedCriteria c) {
  std::erase_if(c.header, [](const PreparedHeader& h) { return h.test >= 0; });
  for (PreparedCriteria& n : c.not_) n = withoutTestedHeaders(std::move(n));
  for (PreparedOr& o : c.or_) {
    o.first = withoutTestedHeaders(std::move(o.first));
    o.second = withoutTestedHeaders(std::move(o.second));
  }
  return c;
}

// The program without its top-level stored flags, which uidsWithFlags tested.
PreparedCriteria withoutStoredFlags(PreparedCriteria c) {
  std::erase_if(c.flag, [](const std::string& n) { return n != kRecent; });
  std::erase_if(c.not_flag, [](const std::string& n) { return n != kRecent; });
  return c;
}

}  // namespace

namespace {

// The UIDs of the view that the program's top-level number sets name (ascending), or nullopt
// when it has none: they narrow the rows read before anything else is looked at.
std::optional<std::vector<int64_t>> candidateUIDs(const MailboxView& view,
                                                  const PreparedCriteria& criteria) {
  if (criteria.seq.empty() && criteria.uid.empty()) return std::nullopt;
  std::vector<int64_t> out;
  auto in = [](const imapnum::Set& s, uint32_t n) { return n != 0 && s.Contains(n); };
  for (size_t i = 0; i < view.size(); ++i) {
    ViewMessage m = view.At(i);
    if (std::all_of(criteria.seq.begin(), criteria.seq.end(),
                    [&](const auto& s) { return in(s, m.seq); }) &&
        std::all_of(criteria.uid.begin(), criteria.uid.end(),
                    [&](const auto& s) { return in(s, m.uid); })) {
      out.push_back(m.uid);
    }
  }
  return out;
}

// One walk of ForEachMatch: the program with its database tests assigned, the columns it
// reads, and the ways the matches are found, from the cheapest that can answer.
class MatchWalk {
 public:
  using Visitor = std::function<void(MessageRow& row, const ViewMessage& msg)>;

  MatchWalk(const Context& ctx, const MatchScope& scope, const PreparedCriteria& prepared,
            unsigned columns, const Visitor& f, std::span<const std::string> header_fields)
      : ctx_(ctx),
        scope_(scope),
        view_(*scope.view),
        criteria_(prepared),
        columns_(columns),
        f_(f),
        header_fields_(header_fields) {
    // The header keys that the search columns answer are tested in the database.
    assignTests(criteria_, tests_, &required_);
    cols_ = columns_ | CriteriaColumns(criteria_);
    need_flags_ = CriteriaNeedFlags(criteria_);
    candidates_ = candidateUIDs(view_, criteria_);
  }

  Error Run() {
    if (cols_ == 0 && need_flags_ && scope_.kept) {
      auto kept = scope_.kept(ctx_);
      if (!kept) return kept.error();
      if (*kept) {
        fromKeptFlags(**kept);
        return Error();
      }
    }
    if (cols_ == 0 && need_flags_ && storedFlagsAtTop(criteria_)) return byStoredFlags();
    if (cols_ == 0) return byFlagsOnly();
    return byRows();
  }

 private:
  bool recent(imapproto::UID uid) const { return scope_.is_recent && scope_.is_recent(uid); }

  // The messages in the walk: the candidates, else every message of the view.
  template <class F>
  void eachChosenUID(F&& g) const {
    if (candidates_) {
      for (int64_t uid : *candidates_) g(static_cast<imapproto::UID>(uid));
    } else {
      for (imapproto::UID uid : view_.uids()) g(uid);
    }
  }

  // The rows of one batch, with their flags read in one statement when the program needs
  // them; a row the view does not hold (stored after it was read) is passed over.
  Error visitBatch(std::vector<MessageRow>& batch) const {
    if (batch.empty()) return Error();
    FlagTable flags;
    if (need_flags_) {
      auto read = ReadFlagsInRange(ctx_, *scope_.db, scope_.mailbox_id, batch.front().uid,
                                   batch.back().uid);
      if (!read) return read.error();
      flags = std::move(*read);
    }
    for (MessageRow& row : batch) {
      uint32_t seq = view_.SeqOfUID(row.uid);
      if (seq == 0) continue;
      ViewMessage m = view_.At(seq - 1);
      MessageFacts facts{
          .client_seq = m.seq, .flags = flags.Of(row.uid), .recent = recent(row.uid)};
      if (matchesCriteria(row, criteria_, facts)) f_(row, m);
    }
    return Error();
  }

  // Nothing but UIDs and flags, and the flags kept: no row is read. A message of the view
  // that the kept flags no longer hold was removed since and is passed over.
  void fromKeptFlags(const UIDSnapshots::Snapshot& kept) const {
    eachChosenUID([&](imapproto::UID uid) {
      auto flags = kept.FlagsOf(uid);
      if (!flags) return;
      const uint32_t seq = view_.SeqOfUID(uid);
      if (seq == 0) return;
      MessageRow row{.uid = uid};
      MessageFacts facts{.client_seq = seq, .flags = *flags, .recent = recent(uid)};
      if (matchesCriteria(row, criteria_, facts)) f_(row, view_.At(seq - 1));
    });
  }

  // Nothing but UIDs and flags, these at the top: the database picks the messages, in UID
  // ranges of a bounded number of the view's messages each (a statement over the whole of
  // a large mailbox is planned as costly enough to be compiled first, which costs more
  // than it saves).
  Error byStoredFlags() const {
    const std::vector<imapproto::UID>& all = view_.uids();
    std::vector<int64_t> every;
    if (!candidates_) every.assign(all.begin(), all.end());
    const std::vector<int64_t>& chosen = candidates_ ? *candidates_ : every;
    const PreparedCriteria rest = withoutStoredFlags(criteria_);
    constexpr size_t kChunk = 5000;
    for (size_t i = 0; i < chosen.size(); i += kChunk) {
      std::span<const int64_t> chunk(chosen.data() + i, std::min(kChunk, chosen.size() - i));
      auto uids = uidsWithFlags(ctx_, scope_, criteria_, chunk.front(), chunk.back());
      if (!uids) return uids.error();
      for (imapproto::UID uid : *uids) {
        if (!std::binary_search(chunk.begin(), chunk.end(), int64_t{uid})) continue;
        const uint32_t seq = view_.SeqOfUID(uid);
        if (seq == 0) continue;
        ViewMessage m = view_.At(seq - 1);
        MessageRow row{.uid = uid};
        MessageFacts facts{.client_seq = m.seq, .recent = recent(uid)};
        if (matchesCriteria(row, rest, facts)) f_(row, m);
      }
    }
    return Error();
  }

  // Nothing but UIDs and flags: the view has every UID, no row is read, and a flag read
  // of a few dozen bytes a message takes large batches.
  Error byFlagsOnly() const {
    constexpr size_t batch_size = 5000;
    std::vector<MessageRow> batch;
    Error failed;
    eachChosenUID([&](imapproto::UID uid) {
      if (failed) return;
      batch.push_back(MessageRow{.uid = uid});
      if (batch.size() < batch_size) return;
      failed = visitBatch(batch);
      batch.clear();
    });
    if (failed) return failed;
    return visitBatch(batch);
  }

  // The rows themselves, in batches with the columns the program and the caller read.
  Error byRows() {
    if (candidates_ && candidates_->empty()) return Error();
    RowSelection sel{.mailbox_id = scope_.mailbox_id,
                     .batch_size = (cols_ & kColBody) != 0 ? size_t{200} : size_t{1000},
                     .tests = tests_,
                     .required = required_};
    if (!tests_.empty()) {
      // The header columns that only the tested keys read are read for the rows whose
      // columns are unset (stored before them). The rows that fail a test of the top level
      // are not read at all, so the walk goes by UID ranges of the view: a statement's scan
      // stays bounded whatever few rows it returns, and most rows it returns are a few bytes.
      sel.lazy_columns = (kColHeaders | kColEnvelope | kColSubject | kColFrom) &
                         ~CriteriaColumns(withoutTestedHeaders(criteria_)) & ~columns_;
      if ((cols_ & kColBody) == 0) sel.batch_size = 5000;
      if (!candidates_) candidates_.emplace(view_.uids().begin(), view_.uids().end());
    }
    sel.uids = candidates_ ? &*candidates_ : nullptr;
    // A program that looks at a few header fields reads only those of the stored header,
    // unless the caller wants the whole header for itself.
    if ((columns_ & kColHeaders) == 0 || !header_fields_.empty()) {
      if (auto fields = headerFields(criteria_)) {
        fields->insert(header_fields_.begin(), header_fields_.end());
        if (!fields->empty()) sel.header_fields.assign(fields->begin(), fields->end());
      }
    }
    return ForEachRowBatch(ctx_, *scope_.db, sel, cols_,
                           [this](std::vector<MessageRow>& batch) { return visitBatch(batch); });
  }

  const Context& ctx_;
  const MatchScope& scope_;
  const MailboxView& view_;
  PreparedCriteria criteria_;
  const unsigned columns_;  // what the caller reads
  const Visitor& f_;
  const std::span<const std::string> header_fields_;
  std::vector<RowTest> tests_;
  std::vector<size_t> required_;
  unsigned cols_ = 0;  // what the walk reads: the caller's columns and the program's
  bool need_flags_ = false;
  std::optional<std::vector<int64_t>> candidates_;
};

}  // namespace

Error ForEachMatch(const Context& ctx, const MatchScope& scope, const PreparedCriteria& prepared,
                   unsigned columns,
                   const std::function<void(MessageRow& row, const ViewMessage& msg)>& f,
                   std::span<const std::string> header_fields) {
  return MatchWalk(ctx, scope, prepared, columns, f, header_fields).Run();
}

}  // namespace tavro::imap
