/*
 * Keeps flag rows and the links between messages and flags, working on whole sets per statement.
 * Names are first turned into flag ids, creating missing rows, and those ids then go to the
 * statements that link, unlink or copy. The SQL is built once from the declared table and column
 * names and shared by the functions here. Functions ending in Tx run on the caller's transaction
 * and neither commit nor roll back, so a failure is left for the caller to handle.
 */
#include "internal/mailboxtx/flag_links.h"

#include <fmt/format.h>

#include <optional>
#include <set>

#include "base/time.h"
#include "imapproto/status_error.h"
#include "internal/mailboxtx/message_reads.h"
#include "pkg/ent/flag/flag.h"
#include "pkg/pg/param.h"

namespace tavro::mailboxtx {
namespace {

using pg::Param;

Result<pg::Rows> exec(const Context& ctx, const ent::Tx& tx, std::string_view text,
                      std::initializer_list<Param> args) {
  std::vector<Param> params(args);
  return tx.config().driver->Exec(ctx, text, params);
}

// Elements are written in PostgreSQL's text form for booleans, and the array type is given
// explicitly.
Param boolArray(const std::vector<bool>& v) {
  std::vector<std::optional<std::string>> elems;
  elems.reserve(v.size());
  for (bool b : v) elems.emplace_back(b ? "t" : "f");
  return Param::Array(elems, pg::oid::kBoolArray);
}

// The statements, from the declared names of the flag table and of the link table.
struct FlagSql {
  std::string read;          // (id, name) of the rows named by $1
  std::string create;        // the rows $1 (ids), $2 (names), $3 (system marks) at $4
  std::string link;          // every message of $1 to every flag of $2
  std::string unlink;        // the links of the messages $1 to the flags $2
  std::string unlink_other;  // the links of the messages $1 to flags not among $2
  std::string copy;          // the links of the sources $1 given to the targets $2
};

// Built on first use, which C++ makes thread-safe for a local static, and kept until the program
// ends. References to its texts can therefore be handed out.
const FlagSql& flagSql() {
  static const FlagSql sql = [] {
    namespace f = ent::flag;
    // Order matters: the first key column is the message and the second the flag. Swapped, the
    // statements would compare message ids with flag ids.
    const std::vector<std::string>& key = f::MessagesPrimaryKey();
    // The pattern is a function parameter, not a constant, so fmt needs runtime() to accept it.
    // Names are filled in here, while $1 and the like pass through as statement parameters.
    auto text = [&](std::string_view pattern) {
      return fmt::format(
          fmt::runtime(pattern), fmt::arg("flags", f::kTable), fmt::arg("id", f::kFieldID),
          fmt::arg("name", f::kFieldName), fmt::arg("system", f::kFieldSystem),
          fmt::arg("created", f::kFieldCreatedAt), fmt::arg("links", f::kMessagesTable),
          fmt::arg("message", key.at(0)), fmt::arg("flag", key.at(1)));
    };
    // In create, the ORDER BY makes concurrent transactions insert shared names in one order, so
    // they wait for each other rather than deadlock. In link, 2 messages and 3 flags give up to 6
    // rows, and links already present are skipped. In copy, the two arrays are paired by position,
    // so a source with 2 flags gives its target up to 2 links and a source with none gives
    // nothing.
    return FlagSql{
        .read = text(R"(SELECT "{id}", "{name}" FROM "{flags}" WHERE "{name}" = ANY($1))"),
        .create = text(R"(INSERT INTO "{flags}" ("{id}", "{name}", "{system}", "{created}")
                          SELECT g."id", g."name", g."system", $4
                          FROM unnest($1::uuid[], $2::text[], $3::bool[]) AS g("id", "name", "system")
                          ORDER BY g."name"
                          ON CONFLICT ("{name}") DO NOTHING)"),
        .link = text(R"(INSERT INTO "{links}" ("{message}", "{flag}")
                        SELECT m, f FROM unnest($1::uuid[]) AS m CROSS JOIN unnest($2::uuid[]) AS f
                        ON CONFLICT DO NOTHING)"),
        .unlink =
            text(R"(DELETE FROM "{links}" WHERE "{message}" = ANY($1) AND "{flag}" = ANY($2))"),
        .unlink_other = text(R"(DELETE FROM "{links}"
                                WHERE "{message}" = ANY($1) AND NOT ("{flag}" = ANY($2)))"),
        .copy = text(R"(INSERT INTO "{links}" ("{message}", "{flag}")
                        SELECT p."target", l."{flag}"
                        FROM unnest($1::uuid[], $2::uuid[]) AS p("source", "target")
                        JOIN "{links}" AS l ON l."{message}" = p."source"
                        ON CONFLICT DO NOTHING)"),
    };
  }();
  return sql;
}

// The (id, name) pairs of flag rows, into out.
Error keepFlagRows(const pg::Rows& rows, std::map<std::string, Uuid>& out) {
  // Adds to out without clearing it, so two reads can be merged. On a bad id, the rows before it
  // stay in out.
  for (int i = 0; i < rows.RowCount(); i++) {
    auto id = rows.Id(i, 0);
    if (!id) return id.error();
    out[std::string(rows.Text(i, 1))] = *id;
  }
  return Error();
}

// Reads (id, name) pairs of the flag rows with the given names.
Error readFlagRows(const Context& ctx, const ent::Tx& tx, const std::vector<std::string>& names,
                   std::map<std::string, Uuid>& out) {
  auto rows = exec(ctx, tx, flagSql().read, {Param::TextArray(names)});
  if (!rows) return rows.error();
  return keepFlagRows(*rows, out);
}

// Runs one of the link statements on the messages and flags.
Error linkStatement(const Context& ctx, const ent::Tx& tx, const std::string& text,
                    std::span<const Uuid> message_ids, std::span<const Uuid> flag_ids) {
  auto r = exec(ctx, tx, text, {Param::UuidArray(message_ids), Param::UuidArray(flag_ids)});
  return r ? Error() : r.error();
}

}  // namespace

// Reads first, so the usual case of existing names costs one query and no insert. Missing names
// are inserted and then read back.
Result<std::map<std::string, Uuid>> FindOrCreateFlagsTx(const Context& ctx, const ent::Tx& tx,
                                                        const std::vector<std::string>& names) {
  std::map<std::string, Uuid> ids;
  if (names.empty()) return ids;
  // Checked before the first statement, so one name that is too long refuses the whole list with
  // nothing created. The limit counts bytes, not characters.
  for (const std::string& n : names) {
    if (n.size() > kMaxKeywordSize) {
      return Fail(imapproto::NewIMAPError(
          imapproto::StatusResponseType::kNO, imapproto::kResponseCodeLimit,
          fmt::format("Keyword is too long: at most {} bytes", kMaxKeywordSize)));
    }
  }
  // The set drops repeats and sorts. Names b, a, b become a, b, and two rows found then mean all
  // are present; comparing with the three names given would miss that.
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
    system.push_back(ent::flag::IsSystemName(n));
  }
  // An id made above is lost when another transaction has already inserted the name, because the
  // conflict skips the row. The ids returned therefore come from the read that follows, not from
  // new_ids.
  auto ins = exec(ctx, tx, flagSql().create,
                  {Param::UuidArray(new_ids), Param::TextArray(new_names), boolArray(system),
                   Param::Time(Now())});
  if (!ins) return Fail(ins.error());
  // Rows another transaction made meanwhile are read here as well as the new ones.
  if (Error e = readFlagRows(ctx, tx, new_names, ids)) return Fail(e);
  // A successful result holds an id for every name asked for, which ResolveFlagIDsTx depends on.
  for (const std::string& n : new_names) {
    if (!ids.contains(n)) return Fail(Errorf("flag {} has no row after its creation", n));
  }
  return ids;
}

// Lookup without creation, for callers that run the statement themselves and pass the rows to
// FlagRowsOf. A single name is bound as plain text to its own statement variant; otherwise, an
// empty list included, the names go as one array.
sql::Statement FlagRowsStatement(const std::vector<std::string>& names) {
  static const std::string kOne = OneElementText(flagSql().read, {{1, "text"}});
  if (names.size() == 1) return {kOne, {Param::Text(names[0])}};
  return {flagSql().read, {Param::TextArray(names)}};
}

// Names without a row are simply absent from the map.
Result<std::map<std::string, Uuid>> FlagRowsOf(const pg::Rows& rows) {
  std::map<std::string, Uuid> out;
  if (Error e = keepFlagRows(rows, out)) return Fail(e);
  return out;
}

// The result follows names position by position, repeats included: x, y, x gives three ids, the
// first and third equal.
Result<std::vector<Uuid>> ResolveFlagIDsTx(const Context& ctx, const ent::Tx& tx,
                                           const std::vector<std::string>& names) {
  auto ids = FindOrCreateFlagsTx(ctx, tx, names);
  if (!ids) return Fail(ids.error());
  std::vector<Uuid> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(ids->at(n));
  return out;
}

// Parameters are the message ids as $1 and the flag ids as $2, both as uuid arrays; the same holds
// for UnlinkFlagsSql.
const std::string& LinkFlagsSql() { return flagSql().link; }

const std::string& UnlinkFlagsSql() { return flagSql().unlink; }

// With either side empty there are no pairs to link, so the statement is skipped. Linking again
// what is already linked is no error.
Error LinkFlagsTx(const Context& ctx, const ent::Tx& tx, std::span<const Uuid> message_ids,
                  std::span<const Uuid> flag_ids) {
  if (message_ids.empty() || flag_ids.empty()) return Error();
  return linkStatement(ctx, tx, flagSql().link, message_ids, flag_ids);
}

Error UnlinkFlagsTx(const Context& ctx, const ent::Tx& tx, std::span<const Uuid> message_ids,
                    std::span<const Uuid> flag_ids) {
  if (message_ids.empty() || flag_ids.empty()) return Error();
  return linkStatement(ctx, tx, flagSql().unlink, message_ids, flag_ids);
}

// An empty keep is deliberately not a shortcut: no flag is among zero flags, so every link of
// these messages is removed.
Error UnlinkOtherFlagsTx(const Context& ctx, const ent::Tx& tx, std::span<const Uuid> message_ids,
                         std::span<const Uuid> keep) {
  if (message_ids.empty()) return Error();
  return linkStatement(ctx, tx, flagSql().unlink_other, message_ids, keep);
}

// Adds the source's flags to those the target already has; the target's own links are not removed.
Error CopyFlagLinksTx(const Context& ctx, const ent::Tx& tx,
                      const std::vector<std::pair<Uuid, Uuid>>& pairs) {
  if (pairs.empty()) return Error();
  // Filled in step so that index i in both arrays is the same pair, as the copy statement expects.
  std::vector<Uuid> sources, targets;
  for (const auto& [s, t] : pairs) {
    sources.push_back(s);
    targets.push_back(t);
  }
  return linkStatement(ctx, tx, flagSql().copy, sources, targets);
}

}  // namespace tavro::mailboxtx
