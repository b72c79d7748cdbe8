// What one committed transaction changed in the mailboxes it wrote, as the storage API's steps
// record it while they write: the messages added (UID, modification sequence, flags), the
// flag changes, the messages removed, and the mailbox's new marks. It is what everything kept
// outside the database learns of a commit from (the sessions' trackers, the kept UIDs and
// flags of large mailboxes, the sessions' marks of changes told): RunTx hands it, right after
// the COMMIT and in the mailboxes' commit order, to the subscribers of the CommitOrder
// (run_tx.h), each registered once. No command tells them itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"

namespace tavro::mailboxtx {

// A message a transaction stored in a mailbox (APPEND, delivery, COPY, the destination of a
// MOVE).
struct AddedMessage {
  int64_t uid = 0;
  int64_t modseq = 0;              // its row's modification sequence as stored
  std::vector<std::string> flags;  // its stored flag names
};

// A message's flags after a flag change.
struct ChangedFlags {
  int64_t uid = 0;
  std::vector<std::string> flags;  // the stored names afterwards
};

// What one transaction changed in one mailbox.
struct MailboxChange {
  Uuid mailbox_id;
  int64_t uid_validity = 0;  // 0 when the steps did not read it
  // Removed messages, by UID (EXPUNGE, the source of a MOVE).
  std::vector<int64_t> expunged;
  // Flag changes: every row change of the transaction in the mailbox, all with the one
  // modification sequence flags_modseq (a flag change takes one for all its rows).
  std::vector<ChangedFlags> flags;
  int64_t flags_modseq = 0;
  // Added messages, ascending by UID.
  std::vector<AddedMessage> added;
  // The mailbox held no message before the transaction added these (a COPY or MOVE into an
  // empty mailbox): the added messages are then the whole mailbox.
  bool filled_from_empty = false;
  // The system flags and the mailbox's keywords, when the transaction gave one of its
  // messages a keyword that none had before.
  std::optional<std::vector<std::string>> flag_list;
  // The highest modification sequence the transaction took in the mailbox, and uid_next
  // after it when it took UIDs (0: it took none).
  int64_t highest_modseq = 0;
  int64_t uid_next = 0;

  bool Empty() const { return expunged.empty() && flags.empty() && added.empty() && !flag_list; }
};

// Everything one transaction changed, mailbox by mailbox in the order its steps wrote them
// (a MOVE's source before its destination).
struct CommitRecord {
  std::vector<MailboxChange> mailboxes;
  // Who made the commit, compared and never followed: a session whose own command answers
  // the flag changes to its client (set by the caller, kept by Clear). Null for delivery
  // and for changes no session answers.
  const void* origin = nullptr;

  // The change of the mailbox, added at the end when there is none yet.
  MailboxChange& Of(const Uuid& mailbox_id) {
    for (MailboxChange& c : mailboxes) {
      if (c.mailbox_id == mailbox_id) return c;
    }
    return mailboxes.emplace_back(MailboxChange{.mailbox_id = mailbox_id});
  }
  // Forgets what an attempt recorded (RunTx, before each attempt); the origin stays.
  void Clear() { mailboxes.clear(); }
  bool Empty() const {
    return std::all_of(mailboxes.begin(), mailboxes.end(),
                       [](const MailboxChange& c) { return c.Empty(); });
  }
};

}  // namespace tavro::mailboxtx
