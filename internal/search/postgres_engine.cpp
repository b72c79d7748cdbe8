#include "internal/search/postgres_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/search/language.h"
#include "pkg/mail/charset.h"
#include "pkg/sql/driver.h"

namespace tavro::search {
namespace {

// The GIN index's storage parameter, as the catalog lists it. A new row's index entries go to
// the index's pending list, which the writer that fills it past this limit (in kB) merges into
// the index inside its own statement, so one APPEND in every few hundred waits for the merge.
// Measured with 1, 10 and 50 writers of 20 KB messages: a list of 256 or 512 kB wrote up to
// twice the WAL per message (the frequent words of many messages are merged together less
// often); from 1 MB up rate and WAL were the same, and 1 MB, a quarter of PostgreSQL's
// default, gave the lowest longest APPEND (406 ms against 644 ms at 50 writers). Without the
// list (fastupdate off) every writer updates the shared pages of the frequent words itself:
// a tenth of the rate and many times the WAL.
constexpr std::string_view kIndexOption = "gin_pending_list_limit=1024";

// The row's own configuration, for reading its vector.
constexpr std::string_view kRowConfig = R"(COALESCE(m."search_language", 'simple')::regconfig)";

// The weighted vector of four texts given as SQL expressions, with the configuration the
// SQL expression `config` names.
std::string vectorExprWith(std::string_view config, std::string_view subject, std::string_view from,
                           std::string_view recipients, std::string_view body) {
  return fmt::format(
      "setweight(to_tsvector({0}, COALESCE({1}, '')), 'A') || "
      "setweight(to_tsvector({0}, COALESCE({2}, '')), 'B') || "
      "setweight(to_tsvector({0}, COALESCE({3}, '')), 'C') || "
      "setweight(to_tsvector({0}, COALESCE({4}, '')), 'D')",
      config, subject, from, recipients, body);
}

// The same with configuration $2.
std::string vectorExpr(std::string_view subject, std::string_view from, std::string_view recipients,
                       std::string_view body) {
  return vectorExprWith("$2::regconfig", subject, from, recipients, body);
}

// The row's To and Cc addresses, space-separated, read from its own columns.
constexpr std::string_view kRowRecipients =
    R"(array_to_string(ARRAY(SELECT jsonb_array_elements_text(CASE WHEN )"
    R"(jsonb_typeof("to_addresses") = 'array' THEN "to_addresses" END)), ' ') )"
    R"(|| ' ' || array_to_string(ARRAY(SELECT jsonb_array_elements_text(CASE )"
    R"(WHEN jsonb_typeof("cc_addresses") = 'array' THEN "cc_addresses" END)), ' '))";

std::string joinSpaces(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out.push_back(' ');
    out += s;
  }
  return out;
}

// The first `n` characters of the UTF-8 text (as the database's left() counts them).
std::string leftChars(std::string_view text, int64_t n) {
  size_t end = 0;
  for (int64_t seen = 0; end < text.size(); ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == n) break;
  }
  return std::string(text.substr(0, end));
}

// The bytes of lowercase or uppercase hex digits (encode(..., 'hex')); nullopt for any other.
std::optional<std::string> fromHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// A batch's rows that writers hold are tried this many times in all, this far apart.
constexpr int kBusyRowRounds = 3;
constexpr auto kBusyRowPause = std::chrono::milliseconds(200);

// Texts bound to statements: valid UTF-8 without NUL, as text columns require.
pg::Param textParam(std::string_view s) { return pg::Param::Text(mail::SanitizeUtf8(s)); }

Result<std::vector<Uuid>> readIds(const Result<pg::Rows>& rows) {
  std::vector<Uuid> ids;
  ids.reserve(size_t(rows->RowCount()));
  for (int i = 0; i < rows->RowCount(); ++i) {
    auto id = rows->Id(i, 0);
    if (!id) return Fail(Wrap(id.error(), "failed to scan result"));
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace

Result<std::unique_ptr<PostgresEngine>> NewPostgresEngine(std::shared_ptr<pg::Pool> db,
                                                          std::shared_ptr<utils::Logger> logger,
                                                          int64_t maxBodySize,
                                                          const sql::SchemaLockWait& lockWait) {
  std::unique_ptr<PostgresEngine> engine(
      new PostgresEngine(std::move(db), std::move(logger), maxBodySize, lockWait));
  if (Error err = engine->ensureSchema(Context::Background()); !err.ok()) {
    return Fail(Wrap(err, "failed to ensure search schema"));
  }
  return engine;
}

Error PostgresEngine::ensureSchema(const Context& ctx) {
  // The catalog tells whether the column and the index exist on the table "messages" names
  // (whichever schema of the search path holds it). Reading it locks nothing of the table,
  // whereas ALTER TABLE, even one that changes nothing, queues for an exclusive lock behind
  // every open reader and holds up every writer of every server behind it.
  const pg::Param option[] = {pg::Param::Text(std::string(kIndexOption))};
  auto rows = db_->Exec(ctx, R"(SELECT EXISTS (SELECT 1 FROM pg_attribute a WHERE
                                  a.attrelid = t.oid AND a.attname = 'search_vector'
                                  AND NOT a.attisdropped),
                                i.oid IS NOT NULL, COALESCE($1 = ANY(i.reloptions), false)
                         FROM pg_class t LEFT JOIN pg_class i
                           ON i.relname = 'idx_messages_search_vector'
                           AND i.relnamespace = t.relnamespace
                         WHERE t.oid = to_regclass('"messages"'))",
                        option);
  if (!rows) return Wrap(rows.error(), "failed to read the search schema");
  const bool has_column = rows->RowCount() == 1 && rows->Bool(0, 0).value_or(false);
  const bool has_index = rows->RowCount() == 1 && rows->Bool(0, 1).value_or(false);
  const bool has_options = rows->RowCount() == 1 && rows->Bool(0, 2).value_or(false);
  // IF NOT EXISTS still matters: another server may add them first.
  sql::PgDriver drv(db_);
  if (!has_column) {
    const std::string add[] = {
        R"(ALTER TABLE "messages" ADD COLUMN IF NOT EXISTS "search_vector" tsvector)"};
    if (Error err = sql::ApplySchemaChange(ctx, drv, add, lock_wait_)) {
      return Wrap(err, "failed to add search_vector column");
    }
  }
  if (!has_index) {
    const std::string create[] = {
        fmt::format(R"(CREATE INDEX IF NOT EXISTS "idx_messages_search_vector" ON "messages" )"
                    R"(USING GIN ("search_vector") WITH ({}))",
                    kIndexOption)};
    if (Error err = sql::ApplySchemaChange(ctx, drv, create, lock_wait_)) {
      return Wrap(err, "failed to create GIN index");
    }
  } else if (!has_options) {
    // An index made before its storage parameter was declared. The change waits for every
    // reader and writer of the messages to finish (boundedly); as the index serves as well
    // without it, a change that cannot be made now is left to the next start.
    const std::string set[] = {
        fmt::format(R"(ALTER INDEX "idx_messages_search_vector" SET ({}))", kIndexOption)};
    if (Error err = sql::ApplySchemaChange(ctx, drv, set, lock_wait_); err && logger_) {
      logger_->Warn("Search index pending list limit not set, trying again at the next start",
                    {utils::Err(err)});
    }
  }
  if (logger_) logger_->Info("PostgreSQL FTS schema verified");
  return Error();
}

Error PostgresEngine::update(const Context& ctx, const Uuid& id, std::string_view language,
                             std::string_view subject, std::string_view from,
                             std::string_view recipients, std::string_view body) {
  static const std::string kSql = R"(UPDATE "messages" SET "search_vector" = )" +
                                  vectorExpr("$3::text", "$4::text", "$5::text", "$6::text") +
                                  R"(, "search_language" = $2 WHERE "id" = $1)";
  const pg::Param params[] = {pg::Param::Id(id),     pg::Param::Text(std::string(language)),
                              textParam(subject),    textParam(from),
                              textParam(recipients), textParam(body)};
  auto r = db_->Exec(ctx, kSql, params);
  return r ? Error() : r.error();
}

Error PostgresEngine::IndexMessage(const Context& ctx, const MessageFields& msg) {
  const std::string& subject = msg.Subject.value_or("");
  const std::string& body = msg.BodyPlain.value_or("");
  std::string_view language = DetectLanguage(subject + " " + body);
  std::string recipients = joinSpaces(msg.ToAddresses);
  if (!msg.CcAddresses.empty()) {
    if (!recipients.empty()) recipients.push_back(' ');
    recipients += joinSpaces(msg.CcAddresses);
  }
  Error err =
      update(ctx, msg.ID, language, subject, msg.FromAddress.value_or(""), recipients, body);
  if (!err.ok()) {
    if (logger_)
      logger_->Error("Failed to index message",
                     {utils::Err(err), utils::F("message_id", msg.ID.String())});
    return Wrap(err, "failed to index message");
  }
  if (logger_) {
    logger_->Debug("Message indexed for FTS",
                   {utils::F("message_id", msg.ID.String()), utils::F("language", language)});
  }
  return Error();
}

Error PostgresEngine::IndexMessageFromRaw(const Context& ctx, const Uuid& message_id,
                                          std::string_view raw) {
  ExtractedContent content;
  if (auto extracted = mimeExtractor_.ExtractFromRaw(raw); extracted) {
    content = std::move(*extracted);
  } else if (logger_) {
    logger_->Warn("Failed to extract MIME content, using fallback",
                  {utils::Err(extracted.error()), utils::F("message_id", message_id.String())});
  }
  std::string_view language = DetectLanguage(content.AllText);
  std::string recipients = joinSpaces(content.To) + " " + joinSpaces(content.Cc);
  const std::string& body = content.PlainText.empty() ? content.HTMLText : content.PlainText;
  Error err = update(ctx, message_id, language, content.Subject, content.From, recipients, body);
  return err.ok() ? Error() : Wrap(err, "failed to index message");
}

Error PostgresEngine::IndexBatch(const Context& ctx, std::span<const Uuid> message_ids) {
  if (message_ids.empty()) return Error();
  const std::vector<Uuid> ids(message_ids.begin(), message_ids.end());
  // The language is chosen from the same bounded texts the vector is built of.
  const int64_t bound = bodyBound();
  const pg::Param read_params[] = {pg::Param::UuidArray(ids), pg::Param::Int(bound)};
  auto rows = db_->Exec(ctx,
                        R"(SELECT "id", COALESCE("subject", '') || ' ' ||
                                  left(COALESCE("body_plain", ''), $2::integer)
                           FROM "messages" WHERE "id" = ANY($1) AND "search_vector" IS NULL)",
                        read_params);
  if (!rows) return Wrap(rows.error(), "failed to read messages for indexing");
  if (rows->RowCount() == 0) return Error();
  std::vector<Uuid> found;
  std::vector<std::string> languages;
  for (int i = 0; i < rows->RowCount(); ++i) {
    auto id = rows->Id(i, 0);
    if (!id) return Wrap(id.error(), "failed to read messages for indexing");
    found.push_back(*id);
    languages.emplace_back(DetectLanguage(rows->Text(i, 1)));
  }
  // The vectors are built by a statement that locks nothing: building them is the slow part
  // (a quarter of a second for a long body), and the rows belong to many mailboxes, whose
  // writers lock their mailbox first and then its messages. The write then takes only the
  // rows no writer holds, in id order, and never waits: a row a writer holds now is tried
  // again after a pause, a few times.
  static const std::string kBuild =
      R"(SELECT m."id", ()" +
      vectorExprWith(R"(n."language"::regconfig)", R"(m."subject")", R"(m."from_address")",
                     kRowRecipients, R"(left(m."body_plain", $2::integer))") +
      R"()::text, n."language" FROM "messages" AS m
         JOIN unnest($1::uuid[], $3::text[]) AS n("id", "language") ON m."id" = n."id")";
  const pg::Param build_params[] = {pg::Param::UuidArray(found), pg::Param::Int(bound),
                                    pg::Param::TextArray(languages)};
  auto built = db_->Exec(ctx, kBuild, build_params);
  if (!built) return Wrap(built.error(), "failed to write search vectors");
  std::map<Uuid, std::pair<std::string, std::string>> pending;  // id: vector, language
  for (int i = 0; i < built->RowCount(); ++i) {
    auto id = built->Id(i, 0);
    if (!id) return Wrap(id.error(), "failed to write search vectors");
    pending[*id] = {std::string(built->Text(i, 1)), std::string(built->Text(i, 2))};
  }
  static const std::string kWrite =
      R"(WITH "free" AS (SELECT "id" FROM "messages" WHERE "id" = ANY($1)
                           AND "search_vector" IS NULL ORDER BY "id" FOR NO KEY UPDATE SKIP LOCKED)
         UPDATE "messages" AS m SET "search_vector" = v."vector"::tsvector,
                "search_language" = v."language"
         FROM "free" JOIN unnest($1::uuid[], $2::text[], $3::text[]) AS v("id", "vector", "language")
           ON v."id" = "free"."id"
         WHERE m."id" = "free"."id"
         RETURNING m."id")";
  int64_t written_count = 0;
  for (int round = 0; !pending.empty(); ++round) {
    if (round > 0 && (round >= kBusyRowRounds || ctx.Sleep(kBusyRowPause))) break;
    std::vector<Uuid> ids;
    std::vector<std::string> vectors, langs;
    ids.reserve(pending.size());
    vectors.reserve(pending.size());
    langs.reserve(pending.size());
    for (const auto& [id, v] : pending) {
      ids.push_back(id);
      vectors.push_back(v.first);
      langs.push_back(v.second);
    }
    const pg::Param write_params[] = {pg::Param::UuidArray(ids), pg::Param::TextArray(vectors),
                                      pg::Param::TextArray(langs)};
    auto written = db_->Exec(ctx, kWrite, write_params);
    if (!written) return Wrap(written.error(), "failed to write search vectors");
    for (int i = 0; i < written->RowCount(); ++i) {
      if (auto id = written->Id(i, 0)) pending.erase(*id);
      ++written_count;
    }
  }
  if (logger_) {
    logger_->Debug("Messages indexed for FTS", {utils::F("count", written_count)});
    if (!pending.empty()) {
      // Rows a writer held throughout, or that it removed or another batch indexed meanwhile.
      logger_->Debug("Messages not indexed by this batch, their rows stayed busy",
                     {utils::F("count", static_cast<int64_t>(pending.size()))});
    }
  }
  return Error();
}

Result<std::optional<RowVector>> PostgresEngine::VectorOf(const Context& ctx,
                                                          const MessageFields& msg) {
  // The texts IndexBatch reads from the row: subject, sender, the To then the Cc addresses
  // joined by spaces, and the body's first characters (the language chosen from the subject
  // and that bounded body).
  const std::string& subject = msg.Subject.value_or("");
  std::string body = leftChars(msg.BodyPlain.value_or(""), bodyBound());
  std::string language(DetectLanguage(subject + " " + body));
  const std::string recipients = joinSpaces(msg.ToAddresses) + " " + joinSpaces(msg.CcAddresses);
  // The vector comes back in its binary form (hex-encoded), which the INSERT hands back as
  // such: the server neither writes nor parses its text, and checks the binary form in one
  // pass instead of sorting its lexemes again.
  static const std::string kSql =
      "SELECT encode(tsvectorsend(" +
      vectorExprWith("$1::regconfig", "$2::text", "$3::text", "$4::text", "$5::text") + "), 'hex')";
  const pg::Param params[] = {pg::Param::Text(language), textParam(subject),
                              textParam(msg.FromAddress.value_or("")), textParam(recipients),
                              textParam(body)};
  auto rows = db_->Exec(ctx, kSql, params);
  if (!rows) return Fail(Wrap(rows.error(), "failed to build search vector"));
  if (rows->RowCount() != 1 || rows->IsNull(0, 0)) {
    return Fail(Error::New("failed to build search vector: no vector"));
  }
  auto bytes = fromHex(rows->Text(0, 0));
  if (!bytes) return Fail(Error::New("failed to build search vector: not hex"));
  return std::optional<RowVector>(
      RowVector{.vector = std::move(*bytes), .language = std::move(language)});
}

Error PostgresEngine::DeleteMessage(const Context&, const Uuid&) { return Error(); }

Error PostgresEngine::Close() { return Error(); }

Result<std::vector<Uuid>> PostgresEngine::Search(const Context& ctx, const Uuid& mailbox_id,
                                                 const std::string& query) {
  if (query.empty()) return std::vector<Uuid>{};
  static const std::string kSql = fmt::format(
      R"(SELECT m."id" FROM "messages" m WHERE m."mailbox_messages" = $1 AND m."search_vector" @@ )"
      R"((CASE WHEN numnode(websearch_to_tsquery({0}, $2)) > 0 THEN websearch_to_tsquery({0}, $2) )"
      R"(ELSE plainto_tsquery({0}, $2) END) )"
      R"(ORDER BY ts_rank(m."search_vector", plainto_tsquery({0}, $2)) DESC, m."id")",
      kRowConfig);
  const pg::Param params[] = {pg::Param::Id(mailbox_id), textParam(query)};
  auto rows = db_->Exec(ctx, kSql, params);
  if (!rows) return Fail(Wrap(rows.error(), "search query failed"));
  return readIds(rows);
}

Result<std::vector<Uuid>> PostgresEngine::AdvancedSearch(const Context& ctx, const Uuid& mailbox_id,
                                                         const SearchCriteria& c) {
  std::vector<std::string> conditions;
  std::vector<pg::Param> params;
  // Adds a condition whose "{}" is the next parameter's number.
  auto add = [&](std::string_view condition, pg::Param value) {
    params.push_back(std::move(value));
    conditions.push_back(fmt::format(fmt::runtime(condition), params.size()));
  };
  add(R"(m."mailbox_messages" = ${})", pg::Param::Id(mailbox_id));
  const std::string& text = !c.Body.empty() ? c.Body : c.Text;
  if (!text.empty()) {
    add(fmt::format(R"(m."search_vector" @@ plainto_tsquery({}, ${{}}))", kRowConfig),
        textParam(text));
  }
  if (!c.Subject.empty()) add(R"(m."subject" ILIKE ${})", textParam("%" + c.Subject + "%"));
  if (!c.From.empty()) add(R"(m."from_address" ILIKE ${})", textParam("%" + c.From + "%"));
  if (!c.To.empty()) {
    add(R"(EXISTS (SELECT 1 FROM jsonb_array_elements_text(CASE WHEN )"
        R"(jsonb_typeof(m."to_addresses") = 'array' THEN m."to_addresses" END) AS t(addr) )"
        R"(WHERE t.addr ILIKE ${}))",
        textParam("%" + c.To + "%"));
  }
  if (c.Before > 0) add(R"(m."date" < to_timestamp(${}))", pg::Param::Int(c.Before));
  if (c.After > 0) add(R"(m."date" > to_timestamp(${}))", pg::Param::Int(c.After));
  if (c.SizeMin > 0) add(R"(m."size" >= ${})", pg::Param::Int(c.SizeMin));
  if (c.SizeMax > 0) add(R"(m."size" <= ${})", pg::Param::Int(c.SizeMax));
  constexpr std::string_view kFlagLink =
      R"(EXISTS (SELECT 1 FROM "message_flags" mf JOIN "flags" f ON f."id" = mf."flag_id" )"
      R"(WHERE mf."message_id" = m."id" AND f."name" = ${}))";
  for (const auto& flag : c.HasFlags) add(kFlagLink, textParam(flag));
  for (const auto& flag : c.NotFlags) add("NOT " + std::string(kFlagLink), textParam(flag));

  std::string sql = R"(SELECT m."id" FROM "messages" m WHERE )";
  for (size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) sql += " AND ";
    sql += conditions[i];
  }
  sql += R"( ORDER BY m."date" DESC, m."id")";
  if (c.Limit >= 1) sql += fmt::format(" LIMIT {}", c.Limit);
  if (c.Offset > 0) sql += fmt::format(" OFFSET {}", c.Offset);
  auto rows = db_->Exec(ctx, sql, params);
  if (!rows) {
    if (logger_)
      logger_->Error("Advanced search failed", {utils::Err(rows.error()), utils::F("query", sql)});
    return Fail(Wrap(rows.error(), "advanced search failed"));
  }
  return readIds(rows);
}

Result<int64_t> PostgresEngine::ReindexAll(const Context& ctx, const Uuid& mailbox_id) {
  const pg::Param select_params[] = {pg::Param::Id(mailbox_id)};
  auto rows = db_->Exec(ctx,
                        R"(SELECT "id", "subject", "body_plain" FROM "messages" )"
                        R"(WHERE "mailbox_messages" = $1)",
                        select_params);
  if (!rows) return Fail(Wrap(rows.error(), "failed to query messages"));
  static const std::string kSql =
      R"(UPDATE "messages" SET "search_vector" = )" +
      vectorExpr(R"("subject")", R"("from_address")", kRowRecipients, R"("body_plain")") +
      R"(, "search_language" = $2 WHERE "id" = $1)";
  int64_t count = 0;
  for (int i = 0; i < rows->RowCount(); ++i) {
    if (ctx.Done()) break;
    auto id = rows->Id(i, 0);
    if (!id) {
      if (logger_) logger_->Warn("Failed to scan message for reindex", {utils::Err(id.error())});
      continue;
    }
    std::string text;
    if (!rows->IsNull(i, 1)) text = rows->Text(i, 1);
    if (!rows->IsNull(i, 2)) {
      text += ' ';
      text += rows->Text(i, 2);
    }
    const pg::Param params[] = {pg::Param::Id(*id),
                                pg::Param::Text(std::string(DetectLanguage(text)))};
    if (auto r = db_->Exec(ctx, kSql, params); !r) {
      if (logger_) {
        logger_->Warn("Failed to reindex message",
                      {utils::Err(r.error()), utils::F("message_id", id->String())});
      }
      continue;
    }
    ++count;
  }
  if (logger_) {
    logger_->Info("Reindex completed",
                  {utils::F("mailbox_id", mailbox_id.String()), utils::F("count", count)});
  }
  return count;
}

}  // namespace tavro::search
