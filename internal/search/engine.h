// Full-text index of messages: the operations every engine offers, and the engine that
// does nothing (used when the index is disabled or cannot be set up).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"

namespace tavro::search {

// The columns of a message record that indexing reads (callers copy them from the
// record). Absent texts count as empty.
struct MessageFields {
  Uuid ID;
  std::optional<std::string> Subject;
  std::optional<std::string> FromAddress;
  std::vector<std::string> ToAddresses;
  std::vector<std::string> CcAddresses;
  std::optional<std::string> BodyPlain;
};

// The indexed fields of a message record (any type with these members, such as the data
// layer's message record).
template <class Record>
MessageFields MessageFieldsOf(const Record& m) {
  return MessageFields{m.ID, m.Subject, m.FromAddress, m.ToAddresses, m.CcAddresses, m.BodyPlain};
}

// The search vector of a message whose rows are not stored yet, for their INSERT to carry.
struct RowVector {
  std::string vector;    // the tsvector in its binary form (tsvectorsend's bytes)
  std::string language;  // the configuration it was built with (the search_language column)
};

// Criteria of AdvancedSearch; texts empty, numbers zero or less, lists empty = unset.
struct SearchCriteria {
  std::string From;
  std::string To;
  std::string Subject;
  std::string Body;  // wins over Text when both are set
  std::string Text;
  int64_t Before = 0;  // Unix seconds
  int64_t After = 0;
  std::vector<std::string> HasFlags;
  std::vector<std::string> NotFlags;
  int64_t SizeMin = 0;
  int64_t SizeMax = 0;
  int Limit = 0;
  int Offset = 0;
};

// Safe for any number of threads at once.
class Engine {
 public:
  virtual ~Engine() = default;
  // Writes the message's search vector and language; an ID without row is no error.
  virtual Error IndexMessage(const Context& ctx, const MessageFields& msg) = 0;
  // Writes the vectors of those of the messages that have none yet (an identifier without
  // row, or with a vector, is skipped): one statement reads them, one writes them all.
  virtual Error IndexBatch(const Context& ctx, std::span<const Uuid> message_ids) = 0;
  // False for an engine that keeps no index (nothing need be queued for it).
  virtual bool Indexes() const = 0;
  // The vector and language that IndexBatch would write for a row with these fields (ID
  // unused), so that the row's INSERT carries them and the row is written once; nullopt
  // when the engine keeps no vector on the row.
  virtual Result<std::optional<RowVector>> VectorOf(const Context& /*ctx*/,
                                                    const MessageFields& /*msg*/) {
    return std::optional<RowVector>();
  }
  // Nothing to do: the vector lives on the message row and goes with it.
  virtual Error DeleteMessage(const Context& ctx, const Uuid& message_id) = 0;
  // IDs of the mailbox's messages that match the query text, best first.
  virtual Result<std::vector<Uuid>> Search(const Context& ctx, const Uuid& mailbox_id,
                                           const std::string& query) = 0;
  // IDs of the mailbox's messages that meet every criterion, newest first.
  virtual Result<std::vector<Uuid>> AdvancedSearch(const Context& ctx, const Uuid& mailbox_id,
                                                   const SearchCriteria& criteria) = 0;
  // Does nothing; the database handle belongs to the engine's creator.
  virtual Error Close() = 0;
};

// Every operation succeeds at once; searches find nothing.
std::unique_ptr<Engine> NewNoopEngine();

}  // namespace tavro::search
