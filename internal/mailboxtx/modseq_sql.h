// A message's modification sequence as every reader sees it, in SQL.
//
// A message row holds the modseq it took when it was stored, copied or moved; a flag change
// writes its modseq into the message's narrow row of flag_changes instead
// (pkg/ent/schema/flag_change.def), which is cheap where rewriting the wide message row is
// not. The message's modseq is the larger of the two. Every statement that reads a message's
// modseq or picks messages by it builds the expression and the filter here, so that none
// reads messages.modseq alone.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "internal/mailboxtx/sql_names.h"

namespace tavro::mailboxtx {

// The declared names of the flag_changes table.
namespace flag_change {
#define ENT_TYPE(Name, label, table) inline constexpr std::string_view kTable = #table;
#define ENT_FIELD(Member, column, ...) inline constexpr std::string_view kField##Member = #column;
#include "pkg/ent/schema/flag_change.def"
}  // namespace flag_change

// The message table's modseq and id columns (ent::message::kFieldModseq, kFieldID).
inline constexpr std::string_view kMessageModseq = "modseq";
inline constexpr std::string_view kMessageID = "id";

// The modseq of the message row `m` (an alias or the table's name): the row's own, or the
// one of its last flag change when that is larger. One probe of the narrow table's primary
// key per row.
inline std::string MessageModseqSql(std::string_view m) {
  return fmt::format(
      R"(GREATEST({0}."{1}", COALESCE((SELECT c."{2}" FROM "{3}" AS c WHERE c."{4}" = {0}."{5}"), 0)))",
      m, kMessageModseq, flag_change::kFieldModseq, flag_change::kTable, flag_change::kFieldID,
      kMessageID);
}

// The same for a statement that reads many rows, as a join: FlagChangeJoinSql(m, c) joins
// the flag change of the message row `m` as `c` (none: nulls), and JoinedModseqSql(m, c) is
// the modseq. A join leaves the planner a hash or merge of the two tables where a subquery
// per row, its cost taken for every row estimated, made it choose a parallel plan four times
// slower for a chunk of a bulk STORE.
inline std::string FlagChangeJoinSql(std::string_view m, std::string_view c) {
  return fmt::format(R"( LEFT JOIN "{}" AS {} ON {}."{}" = {}."{}")", flag_change::kTable, c, c,
                     flag_change::kFieldID, m, kMessageID);
}
inline std::string JoinedModseqSql(std::string_view m, std::string_view c) {
  return fmt::format(R"(GREATEST({}."{}", COALESCE({}."{}", 0)))", m, kMessageModseq, c,
                     flag_change::kFieldModseq);
}

// A condition on the message row `m` of the mailbox in parameter `box` (as "$1"): its modseq
// (MessageModseqSql) is above the value of parameter `above`. It reads the messages stored,
// copied or moved since along messages' (mailbox, modseq) index and the flag changes since
// along flag_changes' (mailbox_id, modseq) index, so its cost follows what changed, not the
// size of the mailbox.
inline std::string ModseqAboveSql(std::string_view m, std::string_view box,
                                  std::string_view above) {
  return fmt::format(
      R"({0}."{6}" IN (SELECT s."{6}" FROM "messages" AS s WHERE s."{7}" = {1} AND s."{5}" > {2})"
      R"( UNION ALL SELECT c."{3}" FROM "{8}" AS c WHERE c."{4}" = {1} AND c."{9}" > {2}))",
      m, box, above, flag_change::kFieldID, flag_change::kFieldMailboxID, kMessageModseq,
      kMessageID, kMailboxLink, flag_change::kTable, flag_change::kFieldModseq);
}

}  // namespace tavro::mailboxtx
