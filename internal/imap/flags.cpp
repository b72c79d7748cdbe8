#include "internal/imap/flags.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/time.h"
#include "imapproto/status_error.h"
#include "internal/imap/sql_exec.h"
#include "pkg/pg/param.h"

namespace tavro::imap {

namespace {

using pg::Param;

Result<pg::Rows> exec(const Context& ctx, const ent::Tx& tx, std::string_view text,
                      std::initializer_list<Param> args) {
  std::vector<Param> params(args);
  return tx.config().driver->Exec(ctx, text, params);
}

Param boolArray(const std::vector<bool>& v) {
  std::vector<std::optional<std::string>> elems;
  elems.reserve(v.size());
  for (bool b : v) elems.emplace_back(b ? "t" : "f");
  return Param::Array(elems, pg::oid::kBoolArray);
}

// Reads (id, name) pairs of the flag rows with the given names.
Error readFlagRows(const Context& ctx, const ent::Tx& tx, const std::vector<std::string>& names,
                   std::map<std::string, Uuid>& out) {
  auto rows = exec(ctx, tx, R"(SELECT "id", "name" FROM "flags" WHERE "name" = ANY($1))",
                   {Param::TextArray(names)});
  if (!rows) return rows.error();
  for (int i = 0; i < rows->RowCount(); i++) {
    auto id = rows->Id(i, 0);
    if (!id) return id.error();
    out[std::string(rows->Text(i, 1))] = *id;
  }
  return Error();
}

}  // namespace

bool IsSystemFlagName(std::string_view name) {
  static constexpr std::string_view kSystem[] = {"\\Seen",    "\\Answered", "\\Flagged",
                                                 "\\Deleted", "\\Draft",    "\\Recent"};
  return std::find(std::begin(kSystem), std::end(kSystem), name) != std::end(kSystem);
}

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

Result<std::map<std::string, Uuid>> FindOrCreateFlagsTx(const Context& ctx, const ent::Tx& tx,
                                                        const std::vector<std::string>& names) {
  std::map<std::string, Uuid> ids;
  if (names.empty()) return ids;
  for (const std::string& n : names) {
    if (n.size() > kMaxKeywordSize) {
      return Fail(imapproto::NewIMAPError(
          imapproto::StatusResponseType::kNO, imapproto::kResponseCodeLimit,
          fmt::format("Keyword is too long: at most {} bytes", kMaxKeywordSize)));
    }
  }
  std::set<std::string> wanted(names.begin(), names.end());
  std::vector<std::string> sorted(wanted.begin(), wanted.end());
  if (Error e = readFlagRows(ctx, tx, sorted, ids)) return Fail(e);
  if (ids.size() == sorted.size()) return ids;

  // Missing names, in byte order, each with a new identifier and its system mark.
  std::vector<Uuid> new_ids;
  std::vector<std::string> new_names;
  std::vector<bool> system;
  for (const std::string& n : sorted) {
    if (ids.contains(n)) continue;
    new_ids.push_back(Uuid::NewV4());
    new_names.push_back(n);
    system.push_back(IsSystemFlagName(n));
  }
  auto ins = exec(ctx, tx,
                  R"(INSERT INTO "flags" ("id", "name", "system", "created_at")
                     SELECT g."id", g."name", g."system", $4
                     FROM unnest($1::uuid[], $2::text[], $3::bool[]) AS g("id", "name", "system")
                     ORDER BY g."name"
                     ON CONFLICT ("name") DO NOTHING)",
                  {Param::UuidArray(new_ids), Param::TextArray(new_names), boolArray(system),
                   Param::Time(Now())});
  if (!ins) return Fail(ins.error());
  // Rows another transaction made meanwhile are read here as well as the new ones.
  if (Error e = readFlagRows(ctx, tx, new_names, ids)) return Fail(e);
  for (const std::string& n : new_names) {
    if (!ids.contains(n)) return Fail(Errorf("flag {} has no row after its creation", n));
  }
  return ids;
}

Result<std::vector<Uuid>> resolveFlagIDsTx(const Context& ctx, const ent::Tx& tx,
                                           const std::vector<std::string>& names) {
  auto ids = FindOrCreateFlagsTx(ctx, tx, names);
  if (!ids) return Fail(ids.error());
  std::vector<Uuid> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(ids->at(n));
  return out;
}

Error attachMessageFlagsTx(const Context& ctx, const ent::Tx& tx, const Uuid& message_id,
                           const std::vector<std::string>& names) {
  auto ids = resolveFlagIDsTx(ctx, tx, StorableFlagNames(names));
  if (!ids) return ids.error();
  std::vector<Uuid> messages{message_id};
  if (Error e = UnlinkOtherFlagsTx(ctx, tx, messages, *ids)) return e;
  return LinkFlagsTx(ctx, tx, messages, *ids);
}

Error LinkFlagsTx(const Context& ctx, const ent::Tx& tx, const std::vector<Uuid>& message_ids,
                  const std::vector<Uuid>& flag_ids) {
  if (message_ids.empty() || flag_ids.empty()) return Error();
  auto r = exec(ctx, tx,
                R"(INSERT INTO "message_flags" ("message_id", "flag_id")
                   SELECT m, f FROM unnest($1::uuid[]) AS m CROSS JOIN unnest($2::uuid[]) AS f
                   ON CONFLICT DO NOTHING)",
                {Param::UuidArray(message_ids), Param::UuidArray(flag_ids)});
  return r ? Error() : r.error();
}

Error UnlinkFlagsTx(const Context& ctx, const ent::Tx& tx, const std::vector<Uuid>& message_ids,
                    const std::vector<Uuid>& flag_ids) {
  if (message_ids.empty() || flag_ids.empty()) return Error();
  auto r =
      exec(ctx, tx,
           R"(DELETE FROM "message_flags" WHERE "message_id" = ANY($1) AND "flag_id" = ANY($2))",
           {Param::UuidArray(message_ids), Param::UuidArray(flag_ids)});
  return r ? Error() : r.error();
}

Error UnlinkOtherFlagsTx(const Context& ctx, const ent::Tx& tx,
                         const std::vector<Uuid>& message_ids, const std::vector<Uuid>& keep) {
  if (message_ids.empty()) return Error();
  auto r = exec(ctx, tx,
                R"(DELETE FROM "message_flags"
                   WHERE "message_id" = ANY($1) AND NOT ("flag_id" = ANY($2)))",
                {Param::UuidArray(message_ids), Param::UuidArray(keep)});
  return r ? Error() : r.error();
}

Error CopyFlagLinksTx(const Context& ctx, const ent::Tx& tx,
                      const std::vector<std::pair<Uuid, Uuid>>& pairs) {
  if (pairs.empty()) return Error();
  std::vector<Uuid> sources, targets;
  for (const auto& [s, t] : pairs) {
    sources.push_back(s);
    targets.push_back(t);
  }
  auto r = exec(ctx, tx,
                R"(INSERT INTO "message_flags" ("message_id", "flag_id")
                   SELECT p."target", mf."flag_id"
                   FROM unnest($1::uuid[], $2::uuid[]) AS p("source", "target")
                   JOIN "message_flags" mf ON mf."message_id" = p."source"
                   ON CONFLICT DO NOTHING)",
                {Param::UuidArray(sources), Param::UuidArray(targets)});
  return r ? Error() : r.error();
}

Result<std::map<Uuid, std::vector<std::string>>> ReadMessageFlags(
    const Context& ctx, sql::Driver& driver, const std::vector<Uuid>& message_ids) {
  std::map<Uuid, std::vector<std::string>> out;
  if (message_ids.empty()) return out;
  std::vector<Param> args{Param::UuidArray(message_ids)};
  auto rows = driver.Exec(ctx,
                          R"(SELECT mf."message_id", f."name" FROM "message_flags" mf
                             JOIN "flags" f ON f."id" = mf."flag_id"
                             WHERE mf."message_id" = ANY($1)
                             ORDER BY mf."message_id", f."name" COLLATE "C")",
                          args);
  if (!rows) return Fail(rows.error());
  for (int i = 0; i < rows->RowCount(); i++) {
    auto id = rows->Id(i, 0);
    if (!id) return Fail(id.error());
    out[*id].emplace_back(rows->Text(i, 1));
  }
  return out;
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
