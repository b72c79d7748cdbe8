#include "internal/mailboxtx/message_reads.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "internal/mailboxtx/flag_names.h"
#include "internal/mailboxtx/modseq_sql.h"
#include "internal/mailboxtx/sql_names.h"
#include "pkg/ent/expungedmessage/expungedmessage.h"
#include "pkg/ent/flag/flag.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/ent/message/message.h"
#include "pkg/pg/conn.h"
#include "pkg/pg/param.h"

namespace tavro::mailboxtx {
namespace {

using pg::Param;

Result<pg::Rows> messageRead(const Context& ctx, const ent::Client& db, std::string_view text,
                             const std::vector<Param>& params) {
  return db.config().driver->Exec(ctx, text, params);
}

// The text with the declared names: {messages} and its columns {id}, {uid}, {modseq},
// {size}, {location}, {mailbox} (its link to the mailbox); {mailboxes} with {b_id},
// {b_uid_validity}, {b_uid_next}, {b_highest_modseq}, {b_messages_count}; {flags} with
// {f_id}, {f_name}; the link table {links} with {l_message}, {l_flag}; {expunged} with
// {x_mailbox}, {x_uid}, {x_modseq}.
std::string messageReadSql(std::string_view pattern) {
  namespace m = ent::message;
  namespace mb = ent::mailbox;
  namespace f = ent::flag;
  namespace x = ent::expungedmessage;
  const std::vector<std::string>& key = f::MessagesPrimaryKey();
  return fmt::format(
      fmt::runtime(pattern), fmt::arg("messages", m::kTable), fmt::arg("id", m::kFieldID),
      fmt::arg("uid", m::kFieldUID), fmt::arg("modseq", m::kFieldModseq),
      fmt::arg("size", m::kFieldSize), fmt::arg("location", m::kFieldStorageLocation),
      fmt::arg("mailbox", kMailboxLink), fmt::arg("mailboxes", mb::kTable),
      fmt::arg("b_id", mb::kFieldID), fmt::arg("b_uid_validity", mb::kFieldUIDValidity),
      fmt::arg("b_uid_next", mb::kFieldUIDNext),
      fmt::arg("b_highest_modseq", mb::kFieldHighestModseq),
      fmt::arg("b_messages_count", mb::kFieldMessagesCount), fmt::arg("flags", f::kTable),
      fmt::arg("f_id", f::kFieldID), fmt::arg("f_name", f::kFieldName),
      fmt::arg("links", f::kMessagesTable), fmt::arg("l_message", key.at(0)),
      fmt::arg("l_flag", key.at(1)), fmt::arg("expunged", x::kTable),
      fmt::arg("x_mailbox", x::kFieldMailboxID), fmt::arg("x_uid", x::kFieldUID),
      fmt::arg("x_modseq", x::kFieldModseq));
}

// The condition on `column` that takes the picked UIDs, its values appended to `params`. One
// UID is an equality: a range or list of a length the plan cannot know has the database plan
// the statement anew for every run, where the one message on the (mailbox, uid) key keeps
// its plan.
std::string pickFilter(const UIDPick& pick, std::string_view column, std::vector<Param>& params) {
  const size_t n = params.size();
  const bool range = pick.range && pick.first <= pick.last;
  if ((range && pick.first == pick.last) || (!pick.range && pick.list.size() == 1)) {
    params.push_back(Param::Int(pick.range ? pick.first : pick.list.front()));
    return fmt::format("{} = ${}", column, n + 1);
  }
  if (pick.range) {
    params.push_back(Param::Int(pick.first));
    params.push_back(Param::Int(pick.last));
    return fmt::format("{} BETWEEN ${} AND ${}", column, n + 1, n + 2);
  }
  params.push_back(Param::IntArray(pick.list));
  return fmt::format("{} = ANY(${})", column, n + 1);
}

// The messages with their flags, one row per name (a null name for a message without
// flags): {cols} from m and f."name", then what follows.
std::string withFlagNames(std::string_view cols) {
  return messageReadSql(
      fmt::format(R"(SELECT {} FROM "{{messages}}" AS m)"
                  R"( LEFT JOIN "{{links}}" AS mf ON mf."{{l_message}}" = m."{{id}}")"
                  R"( LEFT JOIN "{{flags}}" AS f ON f."{{f_id}}" = mf."{{l_flag}}")",
                  cols));
}

}  // namespace

std::string BatchStatementText(std::string_view text, size_t n) {
  std::string out;
  if (n > kPlannedBatchAbove) out = pg::kPlanEachRun;
  out += text;
  return out;
}

std::string OneElementText(std::string_view text,
                           std::initializer_list<std::pair<int, std::string_view>> arrays) {
  std::string out(text);
  auto replaceAll = [&out](const std::string& from, const std::string& to) {
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  };
  for (const auto& [n, type] : arrays) {
    const std::string element = fmt::format("${}::{}", n, type);
    replaceAll(element + "[]", "ARRAY[" + element + "]");
    replaceAll(fmt::format("ANY(${})", n), "ANY(ARRAY[" + element + "])");
  }
  return out;
}

sql::Statement MailboxUIDsStatement(const Uuid& mailbox_id,
                                    std::optional<std::string_view> first_without) {
  static const std::string kUIDs =
      messageReadSql(R"(SELECT "{uid}" FROM "{messages}" WHERE "{mailbox}" = $1 ORDER BY "{uid}")");
  // The subquery names no column of the outer rows: it runs once, along the mailbox's UID
  // index, and stops at the first message without a link to the flag. The look for the link
  // is fenced (OFFSET 0) so that it stays one probe of the links' key per message: as a join,
  // the planner took the links table for the few rows its statistics last counted and read
  // all of it once the table had grown (18 ms for a 1-message mailbox beside 333,333 links).
  static const std::string kWithFirst = messageReadSql(
      R"(SELECT m."{uid}", (SELECT s."{uid}" FROM "{messages}" AS s
           WHERE s."{mailbox}" = $1 AND NOT EXISTS (
             SELECT 1 FROM "{links}" AS l WHERE l."{l_message}" = s."{id}"
               AND l."{l_flag}" = (SELECT f."{f_id}" FROM "{flags}" AS f WHERE f."{f_name}" = $2)
             OFFSET 0)
           ORDER BY s."{uid}" LIMIT 1)
         FROM "{messages}" AS m WHERE m."{mailbox}" = $1 ORDER BY m."{uid}")");
  if (!first_without) return sql::Statement{kUIDs, {Param::Id(mailbox_id)}};
  return sql::Statement{kWithFirst,
                        {Param::Id(mailbox_id), Param::Text(std::string(*first_without))}};
}

Result<pg::Rows> ReadMailboxUIDs(const Context& ctx, const ent::Client& db,
                                 const Uuid& mailbox_id) {
  const sql::Statement st = MailboxUIDsStatement(mailbox_id, std::nullopt);
  return messageRead(ctx, db, st.text, st.args);
}

Result<pg::Rows> ReadUIDsBetween(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
                                 int64_t from, int64_t below) {
  static const std::string kText =
      messageReadSql(R"(SELECT "{uid}" FROM "{messages}" WHERE "{mailbox}" = $1)"
                     R"( AND "{uid}" >= $2 AND "{uid}" < $3 ORDER BY "{uid}")");
  return messageRead(ctx, db, kText, {Param::Id(mailbox_id), Param::Int(from), Param::Int(below)});
}

Result<pg::Rows> ReadFlagRows(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
                              std::span<const int64_t> uids) {
  static const std::string kText =
      withFlagNames(R"(m."{uid}", f."{f_name}", )" + MessageModseqSql("m")) +
      messageReadSql(R"( WHERE m."{mailbox}" = $1 AND m."{uid}" = ANY($2))"
                     R"( ORDER BY m."{uid}", f."{f_name}" COLLATE "C")");
  return messageRead(ctx, db, kText, {Param::Id(mailbox_id), Param::IntArray(uids)});
}

Result<pg::Rows> ReadFlagRowsInRange(const Context& ctx, const ent::Client& db,
                                     const Uuid& mailbox_id, int64_t first, int64_t last) {
  static const std::string kText =
      withFlagNames(R"(m."{uid}", f."{f_name}", )" + MessageModseqSql("m")) +
      messageReadSql(R"( WHERE m."{mailbox}" = $1 AND m."{uid}" BETWEEN $2 AND $3)"
                     R"( ORDER BY m."{uid}", f."{f_name}" COLLATE "C")");
  return messageRead(ctx, db, kText, {Param::Id(mailbox_id), Param::Int(first), Param::Int(last)});
}

Result<pg::Rows> ReadChangedUIDs(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
                                 int64_t above, int64_t upto, int64_t below) {
  static const std::string kText = messageReadSql(
      R"(SELECT "{uid}", "{modseq}" FROM (SELECT m."{uid}", )" + MessageModseqSql("m") +
      R"( AS "{modseq}" FROM "{messages}" AS m WHERE m."{mailbox}" = $1 AND )" +
      ModseqAboveSql("m", "$1", "$2") +
      R"( AND m."{uid}" < $4) AS t WHERE "{modseq}" <= $3 ORDER BY "{uid}")");
  return messageRead(
      ctx, db, kText,
      {Param::Id(mailbox_id), Param::Int(above), Param::Int(upto), Param::Int(below)});
}

Result<pg::Rows> ReadPickedRows(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
                                const UIDPick& pick, bool share_lock) {
  const sql::Statement st = PickedRowsStatement(mailbox_id, pick, share_lock);
  return messageRead(ctx, db, st.text, st.args);
}

sql::Statement PickedRowsStatement(const Uuid& mailbox_id, const UIDPick& pick, bool share_lock) {
  // The flag change comes as a join: a subquery per row, its cost counted for every row the
  // planner expects, made it choose a slow parallel plan for a chunk of a bulk STORE.
  static const std::string kHead =
      messageReadSql(R"(SELECT m."{id}", m."{uid}", )" + JoinedModseqSql("m", "c") +
                     R"(, m."{size}", m."{location}", f."{f_name}" FROM "{messages}" AS m)") +
      FlagChangeJoinSql("m", "c") +
      messageReadSql(R"( LEFT JOIN "{links}" AS mf ON mf."{l_message}" = m."{id}")"
                     R"( LEFT JOIN "{flags}" AS f ON f."{f_id}" = mf."{l_flag}")");
  static const std::string kUID = messageReadSql(R"(m."{uid}")");
  static const std::string kOrder =
      messageReadSql(R"( ORDER BY m."{uid}", f."{f_name}" COLLATE "C")");
  std::vector<Param> params{Param::Id(mailbox_id)};
  const std::string filter = pickFilter(pick, kUID, params);
  std::string text = kHead + messageReadSql(R"( WHERE m."{mailbox}" = $1 AND )") + filter + kOrder;
  if (share_lock) text += " FOR SHARE OF m";
  const size_t n = pick.range ? static_cast<size_t>(pick.last - pick.first + 1) : pick.list.size();
  return sql::Statement{BatchStatementText(text, n), std::move(params)};
}

Result<pg::Rows> ReadMailboxDelta(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
                                  int64_t uid_from, int64_t modseq_above) {
  static const std::string kText = messageReadSql(
      R"(SELECT 0, "{b_uid_validity}"::bigint, "{b_uid_next}"::bigint,)"
      R"( "{b_highest_modseq}"::bigint, "{b_messages_count}"::bigint, NULL::text COLLATE "C")"
      R"( FROM "{mailboxes}" WHERE "{b_id}" = $1)"
      R"( UNION ALL SELECT 1, m."{uid}"::bigint, 0, 0, 0, f."{f_name}" COLLATE "C")"
      R"( FROM "{messages}" m)"
      R"( LEFT JOIN "{links}" mf ON mf."{l_message}" = m."{id}")"
      R"( LEFT JOIN "{flags}" f ON f."{f_id}" = mf."{l_flag}")"
      R"( WHERE m."{mailbox}" = $1 AND m."{uid}" >= $2)"
      R"( UNION ALL SELECT 3, m."{uid}"::bigint, 0, 0, 0, f."{f_name}" COLLATE "C")"
      R"( FROM "{messages}" m)" +
      FlagChangeJoinSql("m", "c") +
      R"( LEFT JOIN "{links}" mf ON mf."{l_message}" = m."{id}")"
      R"( LEFT JOIN "{flags}" f ON f."{f_id}" = mf."{l_flag}")"
      R"( WHERE m."{mailbox}" = $1 AND )" +
      ModseqAboveSql("m", "$1", "$3") + R"( AND )" + JoinedModseqSql("m", "c") +
      R"( <= (SELECT "{b_highest_modseq}" FROM "{mailboxes}" WHERE "{b_id}" = $1))"
      R"( AND m."{uid}" < $2)"
      R"( UNION ALL SELECT 2, "{x_uid}"::bigint, 0, 0, 0, NULL::text COLLATE "C")"
      R"( FROM "{expunged}")"
      R"( WHERE "{x_mailbox}" = $1 AND "{x_modseq}" > $3)"
      R"( ORDER BY 1, 2, 6)");
  return messageRead(ctx, db, kText,
                     {Param::Id(mailbox_id), Param::Int(uid_from), Param::Int(modseq_above)});
}

sql::Statement FlaggedRowsStatement(const Uuid& mailbox_id, std::string_view flag,
                                    const UIDPick* pick) {
  // The flag's row is found once, by a subquery the plan runs before it reads any message
  // (none when no message ever had the flag: then no link matches).
  static const std::string kHead = messageReadSql(
      R"(SELECT m."{id}", m."{uid}", m."{size}", m."{location}",
                EXISTS (SELECT 1 FROM "{links}" AS s
                        JOIN "{flags}" AS f ON f."{f_id}" = s."{l_flag}"
                        WHERE s."{l_message}" = m."{id}" AND f."{f_name}" = $3)
         FROM "{messages}" AS m
         JOIN "{links}" AS d ON d."{l_message}" = m."{id}"
              AND d."{l_flag}" = (SELECT "{f_id}" FROM "{flags}" WHERE "{f_name}" = $2)
         WHERE m."{mailbox}" = $1)");
  static const std::string kUID = messageReadSql(R"(m."{uid}")");
  static const std::string kOrder = messageReadSql(R"( ORDER BY m."{uid}" DESC)");
  std::vector<Param> params{Param::Id(mailbox_id), Param::Text(std::string(flag)),
                            Param::Text(std::string(kFlagSeen))};
  std::string filter;
  if (pick) filter = " AND " + pickFilter(*pick, kUID, params);
  return sql::Statement{kHead + filter + kOrder, std::move(params)};
}

sql::Statement AnyFlaggedStatement(const Uuid& mailbox_id, std::string_view flag) {
  static const std::string kText = messageReadSql(R"(SELECT EXISTS (SELECT 1 FROM "{messages}" AS m
                                JOIN "{links}" AS d ON d."{l_message}" = m."{id}"
                                WHERE m."{mailbox}" = $1 AND d."{l_flag}" =
                                      (SELECT "{f_id}" FROM "{flags}" WHERE "{f_name}" = $2)))");
  return sql::Statement{kText, {Param::Id(mailbox_id), Param::Text(std::string(flag))}};
}

Result<pg::Rows> ReadExpungedAbove(const Context& ctx, const ent::Client& db,
                                   const Uuid& mailbox_id, int64_t above) {
  static const std::string kText =
      messageReadSql(R"(SELECT "{x_uid}" FROM "{expunged}" WHERE "{x_mailbox}" = $1)"
                     R"( AND "{x_modseq}" > $2 ORDER BY "{x_uid}")");
  return messageRead(ctx, db, kText, {Param::Id(mailbox_id), Param::Int(above)});
}

Result<pg::Rows> ReadExpungedBetween(const Context& ctx, const ent::Client& db,
                                     const Uuid& mailbox_id, int64_t above, int64_t upto) {
  static const std::string kText =
      messageReadSql(R"(SELECT "{x_uid}" FROM "{expunged}" WHERE "{x_mailbox}" = $1)"
                     R"( AND "{x_modseq}" > $2 AND "{x_modseq}" <= $3 ORDER BY "{x_uid}")");
  return messageRead(ctx, db, kText, {Param::Id(mailbox_id), Param::Int(above), Param::Int(upto)});
}

}  // namespace tavro::mailboxtx
