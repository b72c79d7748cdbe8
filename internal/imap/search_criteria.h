// SEARCH criteria evaluated in memory over the stored columns of message rows, and the walk
// over the selected mailbox that SEARCH, SORT and THREAD share.
//
// A program is prepared once per command: "*" in its number sets resolved against the
// command's MailboxView (client numbers for sequence sets), its texts lower-cased. The walk
// reads only the columns the program and the caller need, in UID batches with the flags of
// each batch in one statement, so a search for a UID range or a flag reads no message text
// and memory follows the batch, not the mailbox.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "imapproto/search.h"
#include "internal/imap/mailbox_view.h"
#include "internal/imap/message_rows.h"
#include "internal/imap/uid_snapshots.h"
#include "pkg/ent/client.h"

namespace tavro::imap {

struct PreparedOr;

// A header key: FROM, TO, CC, BCC, SUBJECT, or HEADER with any field.
struct PreparedHeader {
  std::string key, value;      // lower case
  bool by_header_key = false;  // HEADER: only a message with the field matches
  int test = -1;               // its place in MessageRow::tests when the walk tests it; -1 none
};

struct PreparedCriteria {
  std::vector<imapnum::Set> seq;  // client sequence numbers
  std::vector<imapnum::Set> uid;
  std::optional<SysTime> since, before;
  std::optional<int64_t> sent_since, sent_before;  // days since 1970-01-01 of the dates
  std::vector<PreparedHeader> header;
  std::vector<std::string> body, text;  // lower case
  std::vector<std::string> flag, not_flag;
  int64_t larger = 0, smaller = 0;
  std::optional<uint64_t> modseq;
  std::vector<PreparedCriteria> not_;
  std::vector<PreparedOr> or_;  // one of each pair
};

// A pair of programs of which one must hold. A struct and not a std::pair, which cannot be
// declared over the incomplete PreparedCriteria.
struct PreparedOr {
  PreparedCriteria first;
  PreparedCriteria second;
};

PreparedCriteria PrepareCriteria(const imapproto::SearchCriteria& criteria,
                                 const MailboxView& view);
// The row columns the program reads (besides uid).
unsigned CriteriaColumns(const PreparedCriteria& c);
bool CriteriaNeedFlags(const PreparedCriteria& c);

// What a message is besides its row.
struct MessageFacts {
  uint32_t client_seq = 0;             // its number in the client's view
  std::span<const std::string> flags;  // its stored flag names
  bool recent = false;                 // \Recent in this session
};

bool matchesCriteria(const MessageRow& row, const PreparedCriteria& c, const MessageFacts& facts);
// Header keys (FROM, TO, CC, BCC, SUBJECT and HEADER with any field), key and value lower case.
// The value is a substring of the field as written, its encoded words decoded; for FROM, TO,
// CC and BCC also of an address as the envelope shows it: the display name, mailbox@host or
// a group's name. An empty value matches every message for FROM and SUBJECT, and a message
// with the field for the others (the stored address lists of a message kept without its
// header: one with an address). A row whose test of the key (h.test) could tell answers
// with it.
bool matchesHeader(const MessageRow& row, const PreparedHeader& h);

// Where the walk reads.
struct MatchScope {
  const ent::Client* db = nullptr;
  Uuid mailbox_id;
  const MailboxView* view = nullptr;
  std::function<bool(imapproto::UID)> is_recent;  // may be empty: nothing is recent
  // The mailbox's flags as kept for a large mailbox, brought forward to now; may be empty,
  // or give null: the flags are read from the database.
  std::function<Result<std::shared_ptr<const UIDSnapshots::Snapshot>>(const Context&)> kept;
};

// Calls f for every message of the view that matches, ascending by UID, with its row
// (holding `columns` and what the program needs) and its place in the view. Messages stored
// after the view was read are not visited. A program that reads nothing but UIDs and flags
// is answered from scope.kept when it gives the flags. With kColHeaders in `columns`,
// `header_fields` (lower case) narrows the header read to those fields and the program's;
// none: the whole header. Error: "failed to query messages: %w" (and the flag query's
// error).
Error ForEachMatch(const Context& ctx, const MatchScope& scope, const PreparedCriteria& criteria,
                   unsigned columns,
                   const std::function<void(MessageRow& row, const ViewMessage& msg)>& f,
                   std::span<const std::string> header_fields = {});

}  // namespace tavro::imap
