// Full-text index inside PostgreSQL: a weighted tsvector column `search_vector` on the
// messages table (subject A, sender B, recipients C, body D) with the GIN index
// `idx_messages_search_vector`, built with the configuration DetectLanguage picks and
// recorded in `search_language`.
#pragma once

#include <algorithm>
#include <memory>
#include <string_view>

#include "internal/search/engine.h"
#include "internal/search/extractor.h"
#include "pkg/pg/pool.h"
#include "pkg/sql/schema.h"
#include "pkg/utils/logger.h"

namespace tavro::search {

inline constexpr int64_t kDefaultMaxBodySize = 1048576;

// The most body text a vector holds of one message, in characters (fewer when the engine's
// max body size is lower); the subject, sender and recipients are always indexed whole. What
// a vector costs to write grows with the distinct words of its text: every one is an entry
// of the GIN index and carries its positions in the vector. Mail puts what it says first
// (the fresh text of a reply sits above the quoted messages, which are indexed on their own
// rows, and signatures, disclaimers and lists come last), and nothing the server answers
// reads the vector (SEARCH BODY and TEXT read the stored body), so the index keeps the first
// 4,096 characters: about 700 words, the whole text of most mail. APPEND of 20 KB of prose
// (a vocabulary of 20,000 words) from 1 to 50 clients, before and after this bound (65,536):
// a vector of 21 KB against 5 KB, 62-78 KB of WAL per message against 28-30 KB, 8.2-9.4 ms
// of the database's CPU against 3.1-3.4 ms. The language is chosen from the same bounded text.
inline constexpr int64_t kIndexedBodyChars = 4096;

// Holds no mutable state; the pool is shared with its creator and stays open on Close.
class PostgresEngine final : public Engine {
 public:
  Error IndexMessage(const Context& ctx, const MessageFields& msg) override;
  // Each message's body text is bounded by kIndexedBodyChars and the engine's max body size.
  // The vectors are built without a lock; the write takes only rows no writer holds and waits
  // for none (a held row is tried again twice, 200 ms apart, then left unindexed).
  Error IndexBatch(const Context& ctx, std::span<const Uuid> message_ids) override;
  bool Indexes() const override { return true; }
  // Built from the same bounded texts as IndexBatch, so that a row stored with it matches
  // the searches as one the runner indexed.
  Result<std::optional<RowVector>> VectorOf(const Context& ctx, const MessageFields& msg) override;
  Error DeleteMessage(const Context& ctx, const Uuid& message_id) override;
  Result<std::vector<Uuid>> Search(const Context& ctx, const Uuid& mailbox_id,
                                   const std::string& query) override;
  Result<std::vector<Uuid>> AdvancedSearch(const Context& ctx, const Uuid& mailbox_id,
                                           const SearchCriteria& criteria) override;
  Error Close() override;

  // Indexes a message from its raw bytes (text extracted by the engine's extractor).
  Error IndexMessageFromRaw(const Context& ctx, const Uuid& message_id, std::string_view raw);
  // Recomputes the vector of every message of the mailbox from its own columns; returns
  // the number of rows updated.
  Result<int64_t> ReindexAll(const Context& ctx, const Uuid& mailbox_id);

 private:
  friend Result<std::unique_ptr<PostgresEngine>> NewPostgresEngine(std::shared_ptr<pg::Pool>,
                                                                   std::shared_ptr<utils::Logger>,
                                                                   int64_t,
                                                                   const sql::SchemaLockWait&);
  PostgresEngine(std::shared_ptr<pg::Pool> db, std::shared_ptr<utils::Logger> logger,
                 int64_t max_body_size, const sql::SchemaLockWait& lock_wait)
      : db_(std::move(db)),
        logger_(std::move(logger)),
        max_body_size_(max_body_size),
        lock_wait_(lock_wait),
        mimeExtractor_(max_body_size) {}

  Error ensureSchema(const Context& ctx);
  // The characters of body text a vector holds at most.
  int64_t bodyBound() const {
    return max_body_size_ > 0 ? std::min(max_body_size_, kIndexedBodyChars) : kIndexedBodyChars;
  }
  Error update(const Context& ctx, const Uuid& id, std::string_view language,
               std::string_view subject, std::string_view from, std::string_view recipients,
               std::string_view body);

  std::shared_ptr<pg::Pool> db_;
  std::shared_ptr<utils::Logger> logger_;
  int64_t max_body_size_;
  sql::SchemaLockWait lock_wait_;
  MIMEExtractor mimeExtractor_;
};

// Creates the column and index when the catalog lacks them (logs "PostgreSQL FTS schema
// verified"); when both exist it only reads the catalog and takes no lock on messages. A
// change waits for its lock as lockWait bounds it and then fails with a sql::SchemaLockError
// in the chain. Fails with "failed to ensure search schema: ...".
Result<std::unique_ptr<PostgresEngine>> NewPostgresEngine(std::shared_ptr<pg::Pool> db,
                                                          std::shared_ptr<utils::Logger> logger,
                                                          int64_t maxBodySize = kDefaultMaxBodySize,
                                                          const sql::SchemaLockWait& lockWait = {});

}  // namespace tavro::search
