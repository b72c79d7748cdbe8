#include "internal/imap/flags.h"

#include <algorithm>
#include <set>

#include "internal/imap/sql_exec.h"
#include "pkg/ent/flag/flag.h"
#include "pkg/pg/param.h"

namespace tavro::imap {

using pg::Param;

namespace {

// The keywords of the mailbox, or of those among `only` (all when null), in byte order.
//
// message_flags has no mailbox column: whether a keyword is in a mailbox is where its links
// (the (flag_id, message_id) index) meet the mailbox's messages (the (mailbox, uid) index,
// which carries the id). The uses of each keyword are read up to a bound, `cap`, ten times
// the mailbox's size (at least 1,000), and matched against the mailbox's ids, hashed once
// for all keywords: a keyword no message carries costs one probe of the index, and a
// keyword used in the database at large costs at most the bound, not all of its uses. Only
// a keyword with more uses than the bound and none of them met in the mailbox is then
// looked for message by message in the mailbox, which stops at the first. So the read
// costs about the mailbox and the number of keywords, whatever the size of the database.
// The mailbox's ids are a subquery of their own (OFFSET 0) so that they are read once and
// hashed: matched against them, each use would otherwise be a probe of the messages' key,
// which the planner prefers when it misjudges how many uses a keyword has. Planned with its
// values, as the size of the mailbox decides the plan.
Result<std::vector<std::string>> keywordsIn(const Context& ctx, const ent::Client& client,
                                            const Uuid& mailbox_id,
                                            const std::vector<std::string>* only) {
  std::string sql(pg::kPlanEachRun);
  sql += R"(WITH "cap" AS MATERIALIZED (
  SELECT 10 * GREATEST(COALESCE(max("messages_count"), 0), 100) AS "n" FROM "mailboxes"
  WHERE "id" = $1),
"k" AS MATERIALIZED (
  SELECT f."id", f."name", count(u."message_id") AS "uses", count(m."id") AS "here"
  FROM "flags" f
  LEFT JOIN LATERAL (SELECT u."message_id" FROM "message_flags" u WHERE u."flag_id" = f."id"
                     LIMIT (SELECT "n" FROM "cap")) u ON true
  LEFT JOIN (SELECT "id" FROM "messages" WHERE "mailbox_messages" = $1 OFFSET 0) m
    ON m."id" = u."message_id"
  WHERE NOT f."system")";
  if (only != nullptr) sql += R"( AND f."name" = ANY($2))";
  sql += R"(
  GROUP BY f."id", f."name")
SELECT k."name" FROM "k"
WHERE k."here" > 0 OR (k."uses" = (SELECT "n" FROM "cap") AND EXISTS (
  SELECT 1 FROM "messages" m WHERE m."mailbox_messages" = $1 AND EXISTS (
    SELECT 1 FROM "message_flags" mf WHERE mf."message_id" = m."id" AND mf."flag_id" = k."id"
    OFFSET 0)))
ORDER BY k."name" COLLATE "C")";
  std::vector<Param> params = {Param::Id(mailbox_id)};
  if (only != nullptr) params.push_back(Param::TextArray(*only));
  auto rows = client.config().driver->Exec(ctx, sql, params);
  if (!rows) return Fail(Wrap(rows.error(), "failed to read the mailbox's keywords"));
  std::vector<std::string> out;
  out.reserve(rows->RowCount());
  for (int i = 0; i < rows->RowCount(); i++) out.emplace_back(rows->Text(i, 0));
  return out;
}

}  // namespace

Result<std::vector<std::string>> MailboxKeywords(const Context& ctx, const ent::Client& client,
                                                 const Uuid& mailbox_id) {
  return keywordsIn(ctx, client, mailbox_id, nullptr);
}

Result<bool> IntroducesKeyword(const Context& ctx, const ent::Client& client,
                               const Uuid& mailbox_id, const std::vector<std::string>& names) {
  std::set<std::string> keywords;
  for (const std::string& n : names) {
    if (!IsSystemFlagName(n)) keywords.insert(n);
  }
  if (keywords.empty()) return false;
  const std::vector<std::string> list(keywords.begin(), keywords.end());
  auto known = keywordsIn(ctx, client, mailbox_id, &list);
  if (!known) return Fail(known.error());
  return known->size() < list.size();
}

Result<std::vector<std::string>> MailboxFlagList(const Context& ctx, const ent::Client& client,
                                                 const Uuid& mailbox_id) {
  auto keywords = MailboxKeywords(ctx, client, mailbox_id);
  if (!keywords) return Fail(keywords.error());
  std::vector<std::string> out = SystemFlagList();
  out.insert(out.end(), keywords->begin(), keywords->end());
  return out;
}

}  // namespace tavro::imap
