// The mailbox's flag list, and the system-flag rule of the storage layer
// (internal/mailboxtx/flag_names.h) named for the session's code.
//
// The flags table holds one row per flag name for the whole system (names compared
// exactly, so keywords differ by letter case); a message carries a flag when message_flags
// links the two. "\Recent" is never stored: it lives in the session. The rows and links are
// written by the storage API (internal/mailboxtx/flag_links.h); what is here reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "internal/mailboxtx/flag_names.h"
#include "pkg/ent/client.h"

namespace tavro::imap {

using mailboxtx::HasSeenFlag;
using mailboxtx::IsSystemFlagName;
using mailboxtx::kFlagDeleted;
using mailboxtx::kFlagRecent;
using mailboxtx::kFlagSeen;
using mailboxtx::StorableFlagNames;
using mailboxtx::SystemFlagList;

// The keywords (names that are not system flags) the mailbox's messages carry, in byte
// order: what FLAGS and PERMANENTFLAGS list besides the system flags. One statement, whose
// cost follows the mailbox and the number of keywords, not the database
// (internal/mailboxtx/mailbox_keywords.h). `messages`: the mailbox's size as last read, when
// known (it picks the cheaper statement of a small mailbox).
Result<std::vector<std::string>> MailboxKeywords(const Context& ctx, const ent::Client& client,
                                                 const Uuid& mailbox_id,
                                                 std::optional<int64_t> messages = {});

// Whether some of the names is a keyword that no message of the mailbox carries yet. One
// statement of the same shape for those keywords alone, none when the names hold no
// keyword. `messages` as for MailboxKeywords.
Result<bool> IntroducesKeyword(const Context& ctx, const ent::Client& client,
                               const Uuid& mailbox_id, const std::vector<std::string>& names,
                               std::optional<int64_t> messages = {});

// The keywords among the names, distinct and in byte order: what IntroducesKeyword looks
// for. With its statement (mailboxtx::MailboxKeywordsStatement over them) sent with others,
// the names bring a new keyword when KeywordsOf its rows holds fewer.
std::vector<std::string> KeywordsAmong(const std::vector<std::string>& names);

// The system flags and the mailbox's keywords, for a FLAGS response.
Result<std::vector<std::string>> MailboxFlagList(const Context& ctx, const ent::Client& client,
                                                 const Uuid& mailbox_id);

}  // namespace tavro::imap
