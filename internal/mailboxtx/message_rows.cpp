/*
 * Reads chosen columns of a mailbox's messages in ascending UID order and hands them to a callback
 * batch by batch. ForEachRowBatch builds one shared SELECT with fixed leading parameters, then
 * adds a condition that walks either the caller's UID list or pages of the mailbox. selectList
 * writes the columns and readRow takes them back by position, so both must follow the same group
 * order. Text tests are evaluated in the database, come last in each row and have three outcomes,
 * which also decide whether lazy columns are filled.
 */
#include "internal/mailboxtx/message_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/mailboxtx/message_reads.h"
#include "internal/mailboxtx/modseq_sql.h"
#include "internal/mailboxtx/sql_names.h"
#include "pkg/ent/message/message.h"
#include "pkg/pg/conn.h"
#include "pkg/pg/param.h"

namespace tavro::mailboxtx {
namespace {

namespace mrow = ent::message;

// Ties one bit to the columns it selects. A bit may stand for several, as the recipients do with
// three, and readRow must then consume as many cells.
struct ColumnGroup {
  unsigned bit;
  std::vector<std::string_view> names;
};

// The columns of each group, in the order they are selected after "uid".
const std::vector<ColumnGroup>& columnGroups() {
  // The order of this list, not the bit values, fixes the cell positions. A group added, moved or
  // widened here needs the same change in readRow, or later cells land in the wrong fields.
  static const std::vector<ColumnGroup> kGroups = {
      {kColSize, {mrow::kFieldSize}},
      {kColReceivedAt, {mrow::kFieldReceivedAt}},
      {kColDate, {mrow::kFieldDate}},
      {kColSubject, {mrow::kFieldSubject}},
      {kColFrom, {mrow::kFieldFromAddress}},
      {kColRecipients,
       {mrow::kFieldToAddresses, mrow::kFieldCcAddresses, mrow::kFieldBccAddresses}},
      {kColHeaders, {mrow::kFieldHeaders}},
      {kColIdentifiers, {mrow::kFieldMessageID, mrow::kFieldInReplyTo}},
      {kColReferences, {mrow::kFieldReferences}},
      {kColBody, {mrow::kFieldBodyPlain, mrow::kFieldBodyHTML}},
      {kColStorageLocation, {mrow::kFieldStorageLocation}},
      {kColModseq, {mrow::kFieldModseq}},
      {kColEnvelope, {mrow::kFieldEnvelope}},
      {kColBodyStructure, {mrow::kFieldBodyStructure}},
  };
  return kGroups;
}

// The select list; `fields`, when not empty, is the placeholder of the header field names
// that the headers column is narrowed to. The columns of `lazy` are read only `when` holds;
// `tests` (their SQL) follow the columns.
std::string selectList(unsigned columns, std::string_view fields, unsigned lazy,
                       std::string_view when, const std::vector<std::string>& tests) {
  std::string out = fmt::format(R"("{}")", mrow::kFieldUID);
  for (const ColumnGroup& g : columnGroups()) {
    if ((columns & g.bit) == 0) continue;
    for (std::string_view n : g.names) {
      std::string expr;
      if (g.bit == kColModseq) {
        expr = MessageModseqSql(fmt::format(R"("{}")", mrow::kTable));
      } else if (g.bit == kColHeaders && !fields.empty()) {
        // Rebuilds the object from the fields whose lower-cased name is in the array, under their
        // stored names. The aggregate gives NULL when none matches, which readRow turns into an
        // empty header map. The brackets appended after the placeholder close ANY( and the
        // subquery.
        expr.append(fmt::format(R"((SELECT jsonb_object_agg(h."key", h."value"))"
                                R"( FROM jsonb_each("{}") AS h WHERE lower(h."key") = ANY()",
                                mrow::kFieldHeaders))
            .append(fields)
            .append("))");
      } else {
        expr.append("\"").append(n).append("\"");
      }
      // Without an ELSE the other rows get NULL here, but still one cell per column, so the
      // positions do not shift.
      if ((lazy & g.bit) != 0) expr = fmt::format("CASE WHEN {} THEN {} END", when, expr);
      out.append(", ").append(expr);
    }
  }
  for (const std::string& t : tests) out.append(", ").append(t);
  return out;
}

// Anything but an array gives an empty list and elements that are not strings are skipped, so JSON
// of an unexpected shape yields fewer values, not an error.
std::vector<std::string> stringList(const nlohmann::json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// SQL NULL becomes a JSON null, which is neither array nor object, so the callers take it as no
// values.
Result<nlohmann::json> jsonCell(const pg::Rows& rows, int r, int c) {
  if (rows.IsNull(r, c)) return nlohmann::json();
  return rows.Json(r, c);
}

Result<std::vector<std::string>> listCell(const pg::Rows& rows, int r, int c) {
  auto j = jsonCell(rows, r, c);
  if (!j) return Fail(j.error());
  return stringList(*j);
}

// Reads the columns of one row in the order selectList wrote them.
Error readRow(const pg::Rows& rows, int r, unsigned columns, MessageRow& m) {
  // Each cell must move this cursor by exactly one, NULL included, because cells are matched to
  // fields by position alone.
  int c = 0;
  auto integer = [&](int64_t& out) -> Error {
    if (rows.IsNull(r, c)) return (++c, Error());
    auto v = rows.Int(r, c++);
    if (!v) return v.error();
    out = *v;
    return Error();
  };
  auto time = [&](SysTime& out) -> Error {
    if (rows.IsNull(r, c)) return (++c, Error());
    auto v = rows.Time(r, c++);
    if (!v) return v.error();
    out = *v;
    return Error();
  };
  auto text = [&](std::string& out) { out = rows.Text(r, c++); };
  auto list = [&](std::vector<std::string>& out) -> Error {
    auto v = listCell(rows, r, c++);
    if (!v) return v.error();
    out = std::move(*v);
    return Error();
  };
  int64_t uid = 0;
  if (Error e = integer(uid)) return e;
  m.uid = static_cast<imapproto::UID>(uid);
  if (columns & kColSize) {
    if (Error e = integer(m.size)) return e;
  }
  if (columns & kColReceivedAt) {
    if (Error e = time(m.received_at)) return e;
  }
  if (columns & kColDate) {
    if (Error e = time(m.date)) return e;
  }
  if (columns & kColSubject) text(m.subject);
  if (columns & kColFrom) text(m.from_address);
  if (columns & kColRecipients) {
    for (auto* l : {&m.to_addresses, &m.cc_addresses, &m.bcc_addresses}) {
      if (Error e = list(*l)) return e;
    }
  }
  if (columns & kColHeaders) {
    auto j = jsonCell(rows, r, c++);
    if (!j) return j.error();
    if (j->is_object()) {
      // Keyed by the stored name, so names that differ only in letter case stay separate entries.
      for (const auto& [k, v] : j->items()) m.headers[k] = stringList(v);
    }
  }
  if (columns & kColIdentifiers) {
    text(m.message_id);
    text(m.in_reply_to);
  }
  if (columns & kColReferences) {
    if (Error e = list(m.references)) return e;
  }
  if (columns & kColBody) {
    text(m.body_plain);
    text(m.body_html);
  }
  if (columns & kColStorageLocation) text(m.storage_location);
  if (columns & kColModseq) {
    if (Error e = integer(m.modseq)) return e;
  }
  if (columns & kColEnvelope) text(m.envelope);
  if (columns & kColBodyStructure) text(m.body_structure);
  // The vector's size, set by readBatch, tells how many test cells follow the columns. A NULL cell
  // leaves its -1 in place.
  for (size_t i = 0; i < m.tests.size(); ++i, ++c) {
    if (rows.IsNull(r, c)) continue;
    auto v = rows.Bool(r, c);
    if (!v) return v.error();
    m.tests[i] = *v ? 1 : 0;
  }
  return Error();
}

// Decodes the whole result before returning: one unreadable cell fails the batch, so the callback
// is not handed part of it.
Result<std::vector<MessageRow>> readBatch(const Context& ctx, const ent::Client& client,
                                          const std::string& sql,
                                          const std::vector<pg::Param>& params, unsigned columns,
                                          size_t tests) {
  auto rows = client.config().driver->Exec(ctx, sql, params);
  if (!rows) return Fail(rows.error());
  std::vector<MessageRow> batch(rows->RowCount());
  for (int r = 0; r < rows->RowCount(); ++r) {
    batch[r].tests.assign(tests, -1);
    if (Error e = readRow(*rows, r, columns, batch[r])) return Fail(e);
  }
  return batch;
}

}  // namespace

// An empty UID list runs no statement and does not call f, while a null pointer reads the whole
// mailbox.
Error ForEachRowBatch(const Context& ctx, const ent::Client& client, const RowSelection& sel,
                      unsigned columns,
                      const std::function<Error(std::vector<MessageRow>& batch)>& f) {
  // A size of 0 would keep the UID loop from advancing and make the page walk stop at an empty
  // first page.
  const size_t batch_size = std::max<size_t>(sel.batch_size, 1);
  // $1 mailbox, $2 modseq, $3 the header field names when narrowed; then the needles of the
  // tests; then those of the walk.
  const bool narrowed = (columns & kColHeaders) != 0 && !sel.header_fields.empty();
  std::vector<pg::Param> common = {pg::Param::Id(sel.mailbox_id),
                                   // modseq is never negative, so "above -1" is every row.
                                   pg::Param::Int(sel.modseq_above > 0 ? sel.modseq_above : -1)};
  if (narrowed) common.push_back(pg::Param::TextArray(sel.header_fields));
  // The tests, each over a bind parameter of its own; a row is read whole only where one
  // cannot tell.
  std::vector<std::string> tests;
  std::string unknown;
  for (const RowTest& t : sel.tests) {
    // Pushed before the text is formatted, so that common.size() is this needle's own number: the
    // first is $3, or $4 when the headers are narrowed.
    common.push_back(pg::Param::Text(t.needle));
    tests.push_back(fmt::format(R"((strpos("{}", ${}) > 0))", t.column, common.size()));
    unknown += fmt::format("{}{} IS NULL", unknown.empty() ? "" : " OR ", tests.back());
  }
  // Without tests `unknown` is empty and could not stand in a CASE, so every requested column is
  // then read outright.
  const unsigned lazy = tests.empty() ? 0 : sel.lazy_columns & columns;
  // The walk's parameters follow the common ones: with two tests and whole headers, common holds
  // four and these are $5 and $6.
  const std::string a = "$" + std::to_string(common.size() + 1);
  const std::string b = "$" + std::to_string(common.size() + 2);
  std::string sql =
      "SELECT " + selectList(columns, narrowed ? "$3" : "", lazy, unknown, tests) +
      fmt::format(R"( FROM "{}" WHERE "{}" = $1 AND )", mrow::kTable, kMailboxLink) +
      (sel.modseq_above > 0 ? ModseqAboveSql(fmt::format(R"("{}")", mrow::kTable), "$1", "$2")
                            : fmt::format(R"("{}" > $2)", mrow::kFieldModseq));
  const std::string uid = fmt::format(R"("{}")", mrow::kFieldUID);
  // IS NOT FALSE also keeps rows where the test is NULL, so the caller can decide those from the
  // lazy columns. An index outside `tests` makes at() throw.
  for (size_t i : sel.required) sql += fmt::format(" AND {} IS NOT FALSE", tests.at(i));
  // Captures sql by reference and so sends the text it holds at the time of the call; each walk
  // must set sql first.
  auto run = [&](std::initializer_list<pg::Param> walk) -> Result<std::vector<MessageRow>> {
    std::vector<pg::Param> params = common;
    params.insert(params.end(), walk.begin(), walk.end());
    auto batch = readBatch(ctx, client, sql, params, columns, tests.size());
    if (!batch) return Fail(Wrap(batch.error(), "failed to query messages"));
    return batch;
  };
  if (sel.uids != nullptr) {
    // A chunk whose UIDs lie close together (1:*, a run of neighbours) is read as the UID
    // range from its first to its last, one walk along the index, and the rows of that range
    // it does not name are dropped; a scattered one is read by its list.
    const std::string by_list = sql + " AND " + uid + " = ANY(" + a + ") ORDER BY " + uid;
    const std::string by_range =
        sql + " AND " + uid + " BETWEEN " + a + " AND " + b + " ORDER BY " + uid;
    // The list must be ascending: the chunk's ends serve as range bounds and the binary search
    // below relies on the order.
    for (size_t i = 0; i < sel.uids->size(); i += batch_size) {
      std::span<const int64_t> chunk(sel.uids->data() + i,
                                     std::min(batch_size, sel.uids->size() - i));
      // Dense means a spread below twice the count. 500 UIDs from 1 to 1000 differ by 999, under
      // 1000, and go by range; from 1 to 1001 they go by list. A single UID is dense.
      const bool dense = static_cast<size_t>(chunk.back() - chunk.front()) < 2 * chunk.size();
      sql = BatchStatementText(dense ? by_range : by_list, chunk.size());
      auto batch = dense ? run({pg::Param::Int(chunk.front()), pg::Param::Int(chunk.back())})
                         : run({pg::Param::IntArray(chunk)});
      if (!batch) return batch.error();
      if (dense) {
        // For the chunk 1, 3, 4 the range also returns 2, which is dropped here. The batch may end
        // up empty, and f is still called with it.
        std::erase_if(*batch, [&](const MessageRow& r) {
          return !std::binary_search(chunk.begin(), chunk.end(), static_cast<int64_t>(r.uid));
        });
      }
      if (Error e = f(*batch)) return e;
    }
    return Error();
  }
  // Every row: pages after the last UID of the previous page.
  sql = BatchStatementText(sql + " AND " + uid + " > " + a + " ORDER BY " + uid + " LIMIT " + b,
                           batch_size);
  int64_t after = 0;
  while (true) {
    auto batch = run({pg::Param::Int(after), pg::Param::Int(static_cast<int64_t>(batch_size))});
    if (!batch) return batch.error();
    if (batch->empty()) return Error();
    // Taken before f runs, as is `last`, because f receives the batch by mutable reference and may
    // empty it.
    after = batch->back().uid;
    // A short page ends the walk without another query. With pages of 500, 1200 rows take three
    // statements; 1000 rows also take three, the last returning nothing.
    const bool last = batch->size() < batch_size;
    if (Error e = f(*batch)) return e;
    if (last) return Error();
  }
}

}  // namespace tavro::mailboxtx
