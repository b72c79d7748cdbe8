// The named read of message rows as the read commands (FETCH, SEARCH, SORT, THREAD) need
// them: only the columns a command asks for, streamed in batches ascending by UID, so that
// memory follows the batch size and not the size of the mailbox. Its statements are built
// from the schema's declared names of the message table, every value a bind parameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "imapproto/names.h"
#include "pkg/ent/client.h"

namespace tavro::mailboxtx {

// Groups of columns, combined with |. The uid column is always read.
enum RowColumns : unsigned {
  kColSize = 1u << 0,              // size
  kColReceivedAt = 1u << 1,        // received_at
  kColDate = 1u << 2,              // date
  kColSubject = 1u << 3,           // subject
  kColFrom = 1u << 4,              // from_address
  kColRecipients = 1u << 5,        // to_addresses, cc_addresses, bcc_addresses
  kColHeaders = 1u << 6,           // headers
  kColIdentifiers = 1u << 7,       // message_id, in_reply_to
  kColReferences = 1u << 8,        // references
  kColBody = 1u << 9,              // body_plain, body_html
  kColStorageLocation = 1u << 10,  // storage_location
  kColModseq = 1u << 11,           // modseq
  kColEnvelope = 1u << 12,         // envelope
  kColBodyStructure = 1u << 13,    // body_structure
};

// One message row; columns not read keep their zero values.
struct MessageRow {
  imapproto::UID uid = 0;
  int64_t size = 0;
  int64_t modseq = 0;
  SysTime received_at{};
  SysTime date{};
  std::string subject;
  std::string from_address;
  std::vector<std::string> to_addresses, cc_addresses, bcc_addresses;
  std::map<std::string, std::vector<std::string>> headers;
  std::string message_id;
  std::string in_reply_to;
  std::vector<std::string> references;
  std::string body_plain, body_html;
  std::string storage_location;
  std::string envelope;        // the stored envelope's JSON form; "" before it was computed
  std::string body_structure;  // likewise for the body structure
  // The outcome of each RowSelection::tests in its order: 1 holds, 0 does not, -1 the column
  // is unset (the test cannot tell).
  std::vector<int8_t> tests;
};

// Whether a text column of the row holds a text, decided in the database: strpos over the
// column, which is one of the search columns (ent::message::kFieldSearchSubject,
// kFieldSearchFrom).
struct RowTest {
  std::string_view column;
  std::string needle;
};

// Which rows to read.
struct RowSelection {
  Uuid mailbox_id;
  // Only these UIDs (ascending); nullptr: every message of the mailbox.
  const std::vector<int64_t>* uids = nullptr;
  int64_t modseq_above = 0;  // 0: any modification sequence
  size_t batch_size = 500;
  // With kColHeaders: only the header fields of these names (lower case) are read, the
  // letter case of the stored names aside; empty: the whole header.
  std::vector<std::string> header_fields;
  // Read into MessageRow::tests.
  std::vector<RowTest> tests;
  // Indexes of `tests` that a row must not fail: rows that fail one are not read.
  std::vector<size_t> required;
  // Columns (of those asked for) read only for a row with a test that cannot tell; the
  // other rows keep their zero values there.
  unsigned lazy_columns = 0;
};

// Reads the selected rows ascending by UID, at most batch_size per statement, and hands each
// batch to `f` before the next is read; an error of f ends the walk and is returned.
// Error: "failed to query messages: %w".
Error ForEachRowBatch(const Context& ctx, const ent::Client& client, const RowSelection& sel,
                      unsigned columns,
                      const std::function<Error(std::vector<MessageRow>& batch)>& f);

}  // namespace tavro::mailboxtx
