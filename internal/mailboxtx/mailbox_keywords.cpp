#include "internal/mailboxtx/mailbox_keywords.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>

#include "internal/mailboxtx/sql_names.h"
#include "pkg/ent/flag/flag.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/ent/message/message.h"
#include "pkg/pg/param.h"

namespace tavro::mailboxtx {
namespace {

using pg::Param;

std::atomic<int64_t> g_scan_limit{1000};

// The read from the mailbox's side: the ids of its messages ($1), the links of each, then each
// distinct flag by its key, keeping the keywords for which `gate` holds (a condition followed
// by AND, or nothing) and that pass `among` (the `only` filter, or nothing). The subqueries
// fenced with OFFSET 0 are run as written, one probe of an index per row of the one before,
// whatever the planner estimates.
std::string messagesSideSql(std::string_view gate, std::string_view among) {
  namespace f = ent::flag;
  namespace m = ent::message;
  const std::vector<std::string>& key = f::MessagesPrimaryKey();
  return fmt::format(
      R"(SELECT f."{name}" FROM (
    SELECT DISTINCT l."{link_flag}" FROM
      (SELECT m."{id}" FROM "{messages}" m WHERE m."{mailbox}" = $1 OFFSET 0) m
      CROSS JOIN LATERAL (SELECT l."{link_flag}" FROM "{links}" l
                          WHERE l."{link_message}" = m."{id}" OFFSET 0) l) d
  CROSS JOIN LATERAL (SELECT f."{name}", f."{system}" FROM "{flags}" f
                      WHERE f."{flag_id}" = d."{link_flag}" OFFSET 0) f
  WHERE {gate}NOT f."{system}"{among})",
      fmt::arg("flags", f::kTable), fmt::arg("flag_id", f::kFieldID),
      fmt::arg("name", f::kFieldName), fmt::arg("system", f::kFieldSystem),
      fmt::arg("links", f::kMessagesTable), fmt::arg("link_message", key.at(0)),
      fmt::arg("link_flag", key.at(1)), fmt::arg("messages", m::kTable),
      fmt::arg("id", m::kFieldID), fmt::arg("mailbox", kMailboxLink), fmt::arg("gate", gate),
      fmt::arg("among", among));
}

// The `only` filter on the flag's name, parameter $n.
std::string amongSql(int n) {
  return fmt::format(R"( AND f."{}" = ANY(${}))", ent::flag::kFieldName, n);
}

// The statement, with or without the `only` filter ($3). $1 is the mailbox, $2 the largest
// count read from the messages' side. Both ways are in it, each behind a condition on the
// mailbox row's count alone, which the executor checks once before it runs the way's plan:
// only one of them reads anything. The uses of a keyword are read in the order of their
// index, so that the bound stops the index scan rather than a scan of every link. The
// database plans it for every run (its plan follows the mailbox at hand), and planning both
// ways costs more than running the small one: a caller that knows the mailbox to be small
// sends the messages' side alone (messagesSideSql).
std::string keywordsSql(bool only) {
  namespace f = ent::flag;
  namespace m = ent::message;
  namespace mb = ent::mailbox;
  const std::vector<std::string>& key = f::MessagesPrimaryKey();
  const std::string among = only ? amongSql(3) : "";
  return fmt::format(
      R"(WITH "box" AS MATERIALIZED (
  SELECT COALESCE(max(b."{count}"), 0) AS "n" FROM "{mailboxes}" b WHERE b."{box_id}" = $1),
"cap" AS MATERIALIZED (SELECT 10 * GREATEST("n", 100) AS "n" FROM "box"),
"k" AS MATERIALIZED (
  SELECT f."{flag_id}" AS "id", f."{name}" AS "name", count(u."{link_message}") AS "uses",
         count(m."{id}") AS "here"
  FROM "{flags}" f
  LEFT JOIN LATERAL (
    SELECT u."{link_message}" FROM "{links}" u WHERE u."{link_flag}" = f."{flag_id}"
    ORDER BY u."{link_flag}", u."{link_message}" LIMIT (SELECT "n" FROM "cap")) u ON true
  LEFT JOIN (SELECT "{id}" FROM "{messages}" WHERE "{mailbox}" = $1 OFFSET 0) m
    ON m."{id}" = u."{link_message}"
  WHERE NOT f."{system}"{among}
  GROUP BY f."{flag_id}", f."{name}")
{small}
UNION ALL
SELECT k."name" FROM "k"
WHERE (SELECT "n" FROM "box") > $2 AND (k."here" > 0 OR (
  k."uses" = (SELECT "n" FROM "cap") AND EXISTS (
    SELECT 1 FROM "{messages}" m WHERE m."{mailbox}" = $1 AND EXISTS (
      SELECT 1 FROM "{links}" l WHERE l."{link_message}" = m."{id}"
        AND l."{link_flag}" = k."id" OFFSET 0)))))",
      fmt::arg("count", mb::kFieldMessagesCount), fmt::arg("mailboxes", mb::kTable),
      fmt::arg("box_id", mb::kFieldID), fmt::arg("flags", f::kTable),
      fmt::arg("flag_id", f::kFieldID), fmt::arg("name", f::kFieldName),
      fmt::arg("system", f::kFieldSystem), fmt::arg("links", f::kMessagesTable),
      fmt::arg("link_message", key.at(0)), fmt::arg("link_flag", key.at(1)),
      fmt::arg("messages", m::kTable), fmt::arg("id", m::kFieldID),
      fmt::arg("mailbox", kMailboxLink), fmt::arg("among", among),
      fmt::arg("small", messagesSideSql(R"((SELECT "n" FROM "box") <= $2 AND )", among)));
}

}  // namespace

int64_t KeywordScanLimit() { return g_scan_limit.load(); }
void SetKeywordScanLimitForTesting(int64_t n) { g_scan_limit.store(n); }

sql::Statement MailboxKeywordsStatement(const Uuid& mailbox_id,
                                        const std::vector<std::string>* only,
                                        std::optional<int64_t> messages) {
  static const std::string kAll = keywordsSql(false);
  static const std::string kAmong = keywordsSql(true);
  static const std::string kSmallAll = messagesSideSql("", "");
  static const std::string kSmallAmong = messagesSideSql("", amongSql(2));
  const bool small = messages && *messages <= KeywordScanLimit();
  std::vector<Param> params = {Param::Id(mailbox_id)};
  if (!small) params.push_back(Param::Int(KeywordScanLimit()));
  if (only != nullptr) params.push_back(Param::TextArray(*only));
  const std::string& text =
      small ? (only != nullptr ? kSmallAmong : kSmallAll) : (only != nullptr ? kAmong : kAll);
  return sql::Statement{text, std::move(params)};
}

std::vector<std::string> KeywordsOf(const pg::Rows& rows) {
  std::vector<std::string> out;
  out.reserve(rows.RowCount());
  for (int i = 0; i < rows.RowCount(); i++) out.emplace_back(rows.Text(i, 0));
  // Byte order (std::string compares its bytes unsigned), as every flag read gives names.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> ReadMailboxKeywords(const Context& ctx, const ent::Client& db,
                                                     const Uuid& mailbox_id,
                                                     const std::vector<std::string>* only,
                                                     std::optional<int64_t> messages) {
  const sql::Statement st = MailboxKeywordsStatement(mailbox_id, only, messages);
  auto rows = db.config().driver->Exec(ctx, st);
  if (!rows) return Fail(Wrap(rows.error(), "failed to read the mailbox's keywords"));
  return KeywordsOf(*rows);
}

}  // namespace tavro::mailboxtx
