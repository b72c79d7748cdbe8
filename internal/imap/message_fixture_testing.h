// Stored messages for the tests of the read commands: rows with chosen header columns and
// flags, and their message files. For tests only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "internal/imap/imap_testing.h"

namespace tavro::imap::testing {

struct StoredMessage {
  int64_t uid = 0;
  std::optional<std::string> raw;  // the file's bytes; absent: no file is written
  std::string subject, from, message_id, in_reply_to, body_plain, body_html;
  std::vector<std::string> to, cc, bcc, references, flags;
  std::map<std::string, std::vector<std::string>> headers;
  SysTime date = FromUnixSeconds(1'700'000'000);
  SysTime received_at = FromUnixSeconds(1'700'000'000);
  int64_t size = -1;  // -1: the size of raw (0 without raw)
  int64_t modseq = 1;
};

// Stores the messages (rows, flag links, files) in the mailbox and moves its uid_next past
// the largest UID and its messages_count by their number.
void StoreMessages(ImapTestEnv& env, const TestUser& user, const Uuid& mailbox_id,
                   const std::vector<StoredMessage>& messages);

}  // namespace tavro::imap::testing
