/*
 * Answers questions about mailboxes, their messages, rights, users and METADATA entries with
 * SELECT statements written out as SQL text. Most texts are patterns whose placeholders
 * mailboxReadSql fills with the data layer's table and column names, once, at the first call that
 * needs them; METADATA lookups are put together on each call, because their conditions depend on
 * which ids are set. Values travel apart from the text as numbered parameters, and mailboxRead
 * passes both to the driver. The rows come back undecoded, in the column order of the SELECT, and
 * a row that does not exist shows as an empty result, not as an error. No statement here takes a
 * row lock.
 */
#include "internal/mailboxtx/mailbox_reads.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/mailboxtx/flag_names.h"
#include "internal/mailboxtx/sql_names.h"
#include "pkg/ent/acl/acl.h"
#include "pkg/ent/domain/domain.h"
#include "pkg/ent/flag/flag.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/ent/message/message.h"
#include "pkg/ent/metadata/metadata.h"
#include "pkg/ent/tenant/tenant.h"
#include "pkg/ent/user/user.h"
#include "pkg/pg/param.h"

namespace tavro::mailboxtx {
namespace {

using pg::Param;

// Runs the text on the driver the given client is configured with and hands back its rows or its
// error unchanged. The order of params must match the $1, $2 of the text.
Result<pg::Rows> mailboxRead(const Context& ctx, const ent::Client& db, std::string_view text,
                             const std::vector<Param>& params) {
  return db.config().driver->Exec(ctx, text, params);
}

// The text with the declared names: {mailboxes} and its columns {b_…}, {messages} and its
// columns {m_…}, {flags} {f_id} {f_name}, the link table {links} with {l_message} {l_flag},
// {acl} {a_rights} {a_mailbox} {a_user}, {users} {u_…}, {tenants} {t_id} {t_active},
// {domains} {d_name} {d_active}.
std::string mailboxReadSql(std::string_view pattern) {
  namespace mb = ent::mailbox;
  namespace m = ent::message;
  namespace f = ent::flag;
  namespace u = ent::user;
  // The link table's key columns are taken by position, message first and flag second; the other
  // order would swap {l_message} and {l_flag} in every statement that joins the links.
  const std::vector<std::string>& key = f::MessagesPrimaryKey();
  // The pattern is checked only at run time: a placeholder not listed here throws
  // fmt::format_error when the statement is first built, and a literal brace in the SQL must be
  // doubled. Arguments a pattern does not use are ignored.
  return fmt::format(
      fmt::runtime(pattern), fmt::arg("mailboxes", mb::kTable), fmt::arg("b_id", mb::kFieldID),
      fmt::arg("b_name", mb::kFieldName), fmt::arg("b_path", mb::kFieldPath),
      fmt::arg("b_type", mb::kFieldType), fmt::arg("b_uid_next", mb::kFieldUIDNext),
      fmt::arg("b_uid_validity", mb::kFieldUIDValidity),
      fmt::arg("b_messages_count", mb::kFieldMessagesCount),
      fmt::arg("b_unseen_count", mb::kFieldUnseenCount), fmt::arg("b_size", mb::kFieldSize),
      fmt::arg("b_first_recent_uid", mb::kFieldFirstRecentUID),
      fmt::arg("b_subscribed", mb::kFieldSubscribed),
      fmt::arg("b_highest_modseq", mb::kFieldHighestModseq), fmt::arg("b_owner", kMailboxOwner),
      fmt::arg("messages", m::kTable), fmt::arg("m_id", m::kFieldID),
      fmt::arg("m_uid", m::kFieldUID), fmt::arg("m_modseq", m::kFieldModseq),
      fmt::arg("m_size", m::kFieldSize), fmt::arg("m_mailbox", kMailboxLink),
      fmt::arg("flags", f::kTable), fmt::arg("f_id", f::kFieldID),
      fmt::arg("f_name", f::kFieldName), fmt::arg("links", f::kMessagesTable),
      fmt::arg("l_message", key.at(0)), fmt::arg("l_flag", key.at(1)),
      fmt::arg("acl", ent::acl::kTable), fmt::arg("a_rights", ent::acl::kFieldRights),
      fmt::arg("a_mailbox", kACLMailbox), fmt::arg("a_user", kACLUser),
      fmt::arg("users", u::kTable), fmt::arg("u_id", u::kFieldID),
      fmt::arg("u_email", u::kFieldEmail), fmt::arg("u_username", u::kFieldUsername),
      fmt::arg("u_active", u::kFieldActive), fmt::arg("u_tenant", kUserTenant),
      fmt::arg("tenants", ent::tenant::kTable), fmt::arg("t_id", ent::tenant::kFieldID),
      fmt::arg("t_active", ent::tenant::kFieldActive), fmt::arg("domains", ent::domain::kTable),
      fmt::arg("d_name", ent::domain::kFieldName), fmt::arg("d_active", ent::domain::kFieldActive));
}

// Common start of the two reads of a user's mailboxes, so both give the same twelve columns in the
// same order. It ends inside the WHERE clause with $1 taken by the owner, so a caller can append a
// further AND or an ORDER BY.
const std::string& userMailboxesText() {
  static const std::string kText = mailboxReadSql(
      R"(SELECT "{b_id}", "{b_name}", "{b_path}", "{b_type}", "{b_uid_next}", "{b_uid_validity}",)"
      R"( "{b_messages_count}", "{b_unseen_count}", "{b_size}", "{b_first_recent_uid}",)"
      R"( "{b_subscribed}", "{b_highest_modseq}" FROM "{mailboxes}" WHERE "{b_owner}" = $1)");
  return kText;
}

// The statement of ReadMetadataValue (below false) or ReadMetadataBelow, and its values.
std::pair<std::string, std::vector<Param>> metadataQuery(const MetadataKey& key, bool below) {
  namespace md = ent::metadata;
  // The added slash limits the match to entries below the key: "/shared/a" becomes "/shared/a/",
  // which finds "/shared/a/b" but neither "/shared/ab" nor "/shared/a" itself.
  std::vector<Param> params{Param::Id(key.tenant), Param::Text(below ? std::string(key.entry) + "/"
                                                                     : std::string(key.entry))};
  std::string text = below ? fmt::format(R"(SELECT "{0}", "{1}")", md::kFieldEntry, md::kFieldValue)
                           : fmt::format(R"(SELECT "{}")", md::kFieldValue);
  // starts_with compares literally, so a % or _ in an entry name is no wildcard, as it would be
  // with LIKE.
  text +=
      fmt::format(fmt::runtime(below ? R"( FROM "{0}" WHERE "{1}" = $1 AND starts_with("{2}", $2))"
                                     : R"( FROM "{0}" WHERE "{1}" = $1 AND "{2}" = $2)"),
                  md::kTable, md::kFieldTenantID, md::kFieldEntry);
  // Adds one condition on an optional id. An absent id needs IS NULL, since "= NULL" is never true
  // in SQL and would find no server-wide or shared entry.
  auto identity = [&](std::string_view column, const std::optional<Uuid>& id) {
    if (id) {
      params.push_back(Param::Id(*id));
      // The value was pushed just before, so the size is its own number: with a mailbox and a user
      // these are $3 and $4, with a user alone the user is $3.
      text += fmt::format(R"( AND "{}" = ${})", column, params.size());
    } else {
      text += fmt::format(R"( AND "{}" IS NULL)", column);
    }
  };
  identity(md::kFieldMailboxID, key.mailbox);
  identity(md::kFieldUserID, key.user);
  // Two rows are enough to show a caller that the entry is stored more than once; LIMIT 1 would
  // hide it.
  text += below ? fmt::format(R"( ORDER BY "{}")", md::kFieldEntry) : std::string(" LIMIT 2");
  return {std::move(text), std::move(params)};
}

}  // namespace

Result<pg::Rows> ReadUserMailboxes(const Context& ctx, const ent::Client& db, const Uuid& owner) {
  static const std::string kText = userMailboxesText() + mailboxReadSql(R"( ORDER BY "{b_name}")");
  return mailboxRead(ctx, db, kText, {Param::Id(owner)});
}

Result<pg::Rows> ReadMailboxByName(const Context& ctx, const ent::Client& db, const Uuid& owner,
                                   std::string_view name) {
  static const std::string kText = userMailboxesText() + mailboxReadSql(R"( AND "{b_name}" = $2)");
  return mailboxRead(ctx, db, kText, {Param::Id(owner), Param::Text(std::string(name))});
}

// One row per mailbox: its id, the highest modseq of its messages, the number of messages from the
// first recent UID on, and the number and total size of those flagged deleted. With first recent
// UID 8, a deleted message of UID 7 and 100 bytes and a plain one of UID 9 give 1, 1 and 100. A
// mailbox without messages yields no row.
Result<pg::Rows> ReadMessageAggregates(const Context& ctx, const ent::Client& db,
                                       std::span<const Uuid> mailboxes) {
  // The flag condition belongs to the LEFT JOIN: in the WHERE clause it would drop the messages
  // not flagged deleted and falsify the first two figures.
  static const std::string kText = mailboxReadSql(
      R"(SELECT m."{m_mailbox}", COALESCE(MAX(m."{m_modseq}"), 0),)"
      R"( COUNT(*) FILTER (WHERE m."{m_uid}" >= b."{b_first_recent_uid}"),)"
      R"( COUNT(d."{l_message}"),)"
      R"( COALESCE(SUM(m."{m_size}") FILTER (WHERE d."{l_message}" IS NOT NULL), 0))"
      R"( FROM "{messages}" m JOIN "{mailboxes}" b ON b."{b_id}" = m."{m_mailbox}")"
      R"( LEFT JOIN "{links}" d ON d."{l_message}" = m."{m_id}")"
      R"(  AND d."{l_flag}" IN (SELECT f."{f_id}" FROM "{flags}" f WHERE f."{f_name}" = $2))"
      R"( WHERE m."{m_mailbox}" = ANY($1) GROUP BY m."{m_mailbox}")");
  return mailboxRead(ctx, db, kText,
                     {Param::UuidArray(mailboxes), Param::Text(std::string(kFlagDeleted))});
}

// Gives the statement without running it; ReadMailboxMarks runs the same one, so the text exists
// once.
sql::Statement MailboxMarksStatement(const Uuid& mailbox_id) {
  static const std::string kText = mailboxReadSql(
      R"(SELECT "{b_uid_next}", "{b_highest_modseq}" FROM "{mailboxes}" WHERE "{b_id}" = $1)");
  return {kText, {Param::Id(mailbox_id)}};
}

Result<pg::Rows> ReadMailboxMarks(const Context& ctx, const ent::Client& db,
                                  const Uuid& mailbox_id) {
  const sql::Statement read = MailboxMarksStatement(mailbox_id);
  return mailboxRead(ctx, db, read.text, read.args);
}

// Takes the larger of the mailbox row's mark and the highest modseq among its messages: 12 and 15
// give 15, and a mailbox without messages gives its own mark.
Result<pg::Rows> ReadHighestModseq(const Context& ctx, const ent::Client& db,
                                   const Uuid& mailbox_id) {
  static const std::string kText =
      mailboxReadSql(R"(SELECT GREATEST(b."{b_highest_modseq}", COALESCE((SELECT m."{m_modseq}")"
                     R"( FROM "{messages}" m WHERE m."{m_mailbox}" = b."{b_id}")"
                     R"( ORDER BY m."{m_modseq}" DESC LIMIT 1), 0)))"
                     R"( FROM "{mailboxes}" b WHERE b."{b_id}" = $1)");
  return mailboxRead(ctx, db, kText, {Param::Id(mailbox_id)});
}

// The LEFT JOIN keeps an entry that matches no user row; its email is then NULL.
Result<pg::Rows> ReadMailboxACL(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id) {
  static const std::string kText =
      mailboxReadSql(R"(SELECT a."{a_rights}", u."{u_email}" FROM "{acl}" a)"
                     R"( LEFT JOIN "{users}" u ON u."{u_id}" = a."{a_user}")"
                     R"( WHERE a."{a_mailbox}" = $1)");
  return mailboxRead(ctx, db, kText, {Param::Id(mailbox_id)});
}

// A mailbox that exists always gives a row, with NULL rights when the user has no entry, so the
// owner can be read either way; no row means no such mailbox. A second row reveals a duplicate
// entry for the pair.
Result<pg::Rows> ReadRightsOf(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
                              const Uuid& user) {
  static const std::string kText =
      mailboxReadSql(R"(SELECT b."{b_owner}", a."{a_rights}" FROM "{mailboxes}" b)"
                     R"( LEFT JOIN "{acl}" a ON a."{a_mailbox}" = b."{b_id}")"
                     R"(  AND a."{a_user}" = $2)"
                     R"( WHERE b."{b_id}" = $1 LIMIT 2)");
  return mailboxRead(ctx, db, kText, {Param::Id(mailbox_id), Param::Id(user)});
}

// The value is $1 and the tenant $2, the reverse of the arguments. LIMIT 2 lets the caller tell a
// single match from an ambiguous one.
Result<pg::Rows> ReadTenantUserByEmail(const Context& ctx, const ent::Client& db,
                                       const Uuid& tenant, std::string_view value) {
  static const std::string kText = mailboxReadSql(
      R"(SELECT "{u_id}" FROM "{users}" WHERE "{u_email}" = $1 AND "{u_tenant}" = $2 LIMIT 2)");
  return mailboxRead(ctx, db, kText, {Param::Text(std::string(value)), Param::Id(tenant)});
}

Result<pg::Rows> ReadTenantUserByUsername(const Context& ctx, const ent::Client& db,
                                          const Uuid& tenant, std::string_view value) {
  static const std::string kText = mailboxReadSql(
      R"(SELECT "{u_id}" FROM "{users}" WHERE "{u_username}" = $1 AND "{u_tenant}" = $2 LIMIT 2)");
  return mailboxRead(ctx, db, kText, {Param::Text(std::string(value)), Param::Id(tenant)});
}

Result<pg::Rows> ReadAccountActive(const Context& ctx, const ent::Client& db, const Uuid& user) {
  static const std::string kText = mailboxReadSql(
      R"(SELECT u."{u_active}" AND t."{t_active}" AND NOT EXISTS (
           SELECT 1 FROM "{domains}" d
           WHERE d."{d_name}" = lower(substr(u."{u_email}", strpos(u."{u_email}", '@') + 1))
             AND NOT d."{d_active}")
         FROM "{users}" u JOIN "{tenants}" t ON t."{t_id}" = u."{u_tenant}" WHERE u."{u_id}" = $1)");
  return mailboxRead(ctx, db, kText, {Param::Id(user)});
}

Result<pg::Rows> ReadMetadataValue(const Context& ctx, const ent::Client& db,
                                   const MetadataKey& key) {
  auto [text, params] = metadataQuery(key, false);
  return mailboxRead(ctx, db, text, params);
}

Result<pg::Rows> ReadMetadataBelow(const Context& ctx, const ent::Client& db,
                                   const MetadataKey& key) {
  auto [text, params] = metadataQuery(key, true);
  return mailboxRead(ctx, db, text, params);
}

}  // namespace tavro::mailboxtx
