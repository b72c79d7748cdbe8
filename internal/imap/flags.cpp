#include "internal/imap/flags.h"

#include <algorithm>
#include <set>

#include "internal/imap/sql_exec.h"
#include "pkg/ent/flag/flag.h"
#include "pkg/pg/param.h"

namespace tavro::imap {

using pg::Param;

bool IsSystemFlagName(std::string_view name) { return ent::flag::IsSystemName(name); }

std::vector<std::string> StorableFlagNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const std::string& n : names) {
    if (n == kFlagRecent || !seen.insert(n).second) continue;
    out.push_back(n);
  }
  return out;
}

bool HasSeenFlag(const std::vector<std::string>& names) {
  return std::find(names.begin(), names.end(), kFlagSeen) != names.end();
}

Result<std::vector<std::string>> MailboxKeywords(const Context& ctx, const ent::Client& client,
                                                 const Uuid& mailbox_id) {
  // From the keywords, each looked for in the mailbox: with no keyword in use anywhere this
  // reads no message at all, where a join from the messages read all of the mailbox's.
  auto rows = ExecSQL(ctx, client,
                      R"(SELECT f."name" FROM "flags" f
                         WHERE NOT f."system" AND EXISTS (
                           SELECT 1 FROM "message_flags" mf
                           JOIN "messages" m ON m."id" = mf."message_id"
                           WHERE mf."flag_id" = f."id" AND m."mailbox_messages" = $1)
                         ORDER BY f."name" COLLATE "C")",
                      {Param::Id(mailbox_id)});
  if (!rows) return Fail(Wrap(rows.error(), "failed to read the mailbox's keywords"));
  std::vector<std::string> out;
  out.reserve(rows->RowCount());
  for (int i = 0; i < rows->RowCount(); i++) out.emplace_back(rows->Text(i, 0));
  return out;
}

Result<bool> IntroducesKeyword(const Context& ctx, const ent::Client& client,
                               const Uuid& mailbox_id, const std::vector<std::string>& names) {
  std::set<std::string> keywords;
  for (const std::string& n : names) {
    if (!IsSystemFlagName(n)) keywords.insert(n);
  }
  if (keywords.empty()) return false;
  const std::vector<std::string> list(keywords.begin(), keywords.end());
  auto rows = ExecSQL(ctx, client,
                      R"(SELECT count(DISTINCT f."name") FROM "messages" m
                         JOIN "message_flags" mf ON mf."message_id" = m."id"
                         JOIN "flags" f ON f."id" = mf."flag_id"
                         WHERE m."mailbox_messages" = $1 AND f."name" = ANY($2))",
                      {Param::Id(mailbox_id), Param::TextArray(list)});
  if (!rows) return Fail(Wrap(rows.error(), "failed to read the mailbox's keywords"));
  auto known = rows->Int(0, 0);
  if (!known) return Fail(known.error());
  return *known < static_cast<int64_t>(list.size());
}

Result<std::vector<std::string>> MailboxFlagList(const Context& ctx, const ent::Client& client,
                                                 const Uuid& mailbox_id) {
  auto keywords = MailboxKeywords(ctx, client, mailbox_id);
  if (!keywords) return Fail(keywords.error());
  std::vector<std::string> out = {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft"};
  out.insert(out.end(), keywords->begin(), keywords->end());
  return out;
}

}  // namespace tavro::imap
