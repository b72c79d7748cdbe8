// The keywords a mailbox's messages carry: what FLAGS and PERMANENTFLAGS list besides the
// system flags, and whether a STORE or APPEND brings a new one.
//
// message_flags has no mailbox column, so the read meets the mailbox's messages with the
// links in one of two ways, chosen in the statement by the mailbox row's messages_count
// (either gives the same answer; the count only decides the cost):
// - a mailbox of at most KeywordScanLimit() messages is read from its side: its message ids
//   along the (mailbox, uid) index, the links of each through the links' key, then each
//   distinct flag by its key. It costs about the mailbox's links, whatever the database
//   holds, and so does a 1-message mailbox in a database of millions of links.
// - a larger one is read from the keywords' side: the uses of each keyword along the
//   (flag, message) index up to a bound (ten times the mailbox's size), matched against the
//   mailbox's ids hashed once; a keyword with more uses than the bound and none of them met
//   is then looked for message by message, which stops at the first.
// Every step is an index probe or a scan fenced so that the planner has no other way to go:
// the plan does not depend on statistics (the small flags table is seldom analyzed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "pkg/ent/client.h"
#include "pkg/pg/rows.h"
#include "pkg/sql/builder.h"

namespace tavro::mailboxtx {

// The keywords (flags that are not system flags) the mailbox's messages carry, in byte
// order; with `only`, those among `only` alone. Names are compared exactly. `messages`, when
// given, is the mailbox's size as the caller last read it: at most KeywordScanLimit() sends
// the messages' side alone (the answer is the same should the mailbox have grown since).
// Error: "failed to read the mailbox's keywords: %w".
Result<std::vector<std::string>> ReadMailboxKeywords(const Context& ctx, const ent::Client& db,
                                                     const Uuid& mailbox_id,
                                                     const std::vector<std::string>* only,
                                                     std::optional<int64_t> messages = {});

// ReadMailboxKeywords's statement, to send with others (sql::Driver::ExecAll), and the
// keywords of its rows.
sql::Statement MailboxKeywordsStatement(const Uuid& mailbox_id,
                                        const std::vector<std::string>* only,
                                        std::optional<int64_t> messages);
std::vector<std::string> KeywordsOf(const pg::Rows& rows);

// The largest mailbox read from its messages' side (1,000 messages).
int64_t KeywordScanLimit();
void SetKeywordScanLimitForTesting(int64_t n);

}  // namespace tavro::mailboxtx
