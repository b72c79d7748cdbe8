/*
 * Turns an ascending UID list into a series of SELECTs and hands their decoded rows to a callback.
 * ForEachOrderKeys builds both statement forms once through pageSql, picks one for each chunk by
 * how tightly its UIDs are packed, and decodes the rows with readKeys. pageSql and readKeys must
 * agree: both test the same column flags in the same order, so a new key column has to be added to
 * both at the same position.
 */
#include "internal/mailboxtx/order_keys.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/mailboxtx/sql_names.h"
#include "pkg/ent/message/message.h"
#include "pkg/pg/conn.h"
#include "pkg/pg/param.h"

namespace tavro::mailboxtx {
namespace {

using pg::Param;

// The statement of a page: by list ($2 the UIDs) or by range ($2 to $3).
std::string pageSql(unsigned columns, bool by_range) {
  namespace m = ent::message;
  std::string cols = fmt::format(R"("{}")", m::kFieldUID);
  if (columns & kOrderDate) cols += fmt::format(R"(, "{}")", m::kFieldDate);
  if (columns & kOrderSubject) cols += fmt::format(R"(, "{}")", m::kFieldSubject);
  if (columns & kOrderThreading) {
    cols += fmt::format(R"(, "{}", "{}", "{}")", m::kFieldMessageID, m::kFieldInReplyTo,
                        m::kFieldReferences);
  }
  const std::string which = by_range ? fmt::format(R"("{}" BETWEEN $2 AND $3)", m::kFieldUID)
                                     : fmt::format(R"("{}" = ANY($2))", m::kFieldUID);
  // Planned with its values: a prepared plan is made for a few rows, and a page is many.
  return fmt::format(R"({}SELECT {} FROM "{}" WHERE "{}" = $1 AND {} ORDER BY "{}")",
                     pg::kPlanEachRun, cols, m::kTable, kMailboxLink, which, m::kFieldUID);
}

// A null or a JSON value that is not an array gives an empty list, and elements that are not
// strings are skipped; a failure to read the JSON is returned.
Result<std::vector<std::string>> textList(const pg::Rows& rows, int r, int c) {
  std::vector<std::string> out;
  if (rows.IsNull(r, c)) return out;
  auto j = rows.Json(r, c);
  if (!j) return Fail(j.error());
  if (!j->is_array()) return out;
  for (const auto& e : *j) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

Error readKeys(const pg::Rows& rows, int r, unsigned columns, OrderKeys& k) {
  int c = 0;
  auto uid = rows.Int(r, c++);
  if (!uid) return uid.error();
  k.uid = *uid;
  if (columns & kOrderDate) {
    if (!rows.IsNull(r, c)) {
      auto date = rows.Time(r, c);
      if (!date) return date.error();
      k.date = *date;
    }
    // Advanced for a null date too, or the subject would be read from the date's column.
    ++c;
  }
  if (columns & kOrderSubject) k.subject = rows.Text(r, c++);
  if (columns & kOrderThreading) {
    k.message_id = rows.Text(r, c++);
    k.in_reply_to = rows.Text(r, c++);
    auto refs = textList(rows, r, c++);
    if (!refs) return refs.error();
    k.references = std::move(*refs);
  }
  return Error();
}

}  // namespace

Error ForEachOrderKeys(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
                       std::span<const int64_t> uids, unsigned columns,
                       const std::function<Error(std::vector<OrderKeys>& page)>& page) {
  const std::string by_range = pageSql(columns, true);
  const std::string by_list = pageSql(columns, false);
  for (size_t i = 0; i < uids.size(); i += kOrderKeysPage) {
    const std::span<const int64_t> chunk =
        uids.subspan(i, std::min(kOrderKeysPage, uids.size() - i));
    // Ten UIDs from 1 to 20 give 19 < 20, so a range; from 1 to 21, 20 < 20 fails and the list is
    // sent. A range therefore covers at most twice as many UIDs as the chunk names.
    const bool dense = static_cast<size_t>(chunk.back() - chunk.front()) < 2 * chunk.size();
    std::vector<Param> params = {Param::Id(mailbox_id)};
    if (dense) {
      params.push_back(Param::Int(chunk.front()));
      params.push_back(Param::Int(chunk.back()));
    } else {
      params.push_back(Param::IntArray(chunk));
    }
    auto rows = db.config().driver->Exec(ctx, dense ? by_range : by_list, params);
    if (!rows) return Wrap(rows.error(), "failed to query messages");
    std::vector<OrderKeys> keys;
    keys.reserve(rows->RowCount());
    for (int r = 0; r < rows->RowCount(); ++r) {
      OrderKeys& k = keys.emplace_back();
      if (Error e = readKeys(*rows, r, columns, k)) return Wrap(e, "failed to query messages");
      // The row was decoded in place, so one the chunk does not name is taken off the end again;
      // the search needs the chunk ascending.
      if (dense && !std::binary_search(chunk.begin(), chunk.end(), k.uid)) keys.pop_back();
    }
    // Also called with an empty page when none of the chunk's messages exist.
    if (Error e = page(keys)) return e;
  }
  return Error();
}

}  // namespace tavro::mailboxtx
