// The selected mailbox as one message command sees it: its UIDs, read once per command, and
// the translation between the client's sequence numbers and the current numbering.
//
// A MailboxView owns the ascending UID list of the mailbox as read at the start of the
// command (one statement, the uid column only). A message's current sequence number is its
// 1-based place in that list. The client may not have been told of every change yet: every
// sequence number the client sends goes through the session tracker's DecodeSeqNum, every
// one written goes through EncodeSeqNum (without a tracker both are the identity). "*" is
// the largest number in the client's view (largest UID for UID sets); a range covers the
// numbers between its two ends whatever their order; numbers no message has choose nothing;
// the saved-result marker "$" chooses nothing.
//
// The tracker is only borrowed: it must outlive the view, which is meant to live for one
// command. The flag readers read the flag names of many messages in one statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "imapproto/internal/imapnum/numset.h"
#include "imapproto/numset.h"
#include "pkg/ent/client.h"

namespace tavro::imapserver {
class SessionTracker;
}

namespace tavro::imap {

// One message chosen by a number set.
struct ViewMessage {
  imapproto::UID uid = 0;
  uint32_t seq = 0;         // current sequence number (place among the UIDs read)
  uint32_t client_seq = 0;  // the number the client knows it by; 0: not told of it yet

  friend bool operator==(const ViewMessage&, const ViewMessage&) = default;
};

class MailboxView {
 public:
  // Reads the UIDs of the mailbox, ascending, in one statement.
  // Error: "failed to query message UIDs: %w".
  static Result<MailboxView> Load(const Context& ctx, const ent::Client& client,
                                  const Uuid& mailbox_id,
                                  const imapserver::SessionTracker* tracker);

  // A view over a UID list already read (ascending, no duplicates).
  MailboxView(std::vector<imapproto::UID> uids, const imapserver::SessionTracker* tracker)
      : uids_(std::move(uids)), tracker_(tracker) {}

  size_t size() const { return uids_.size(); }
  bool empty() const { return uids_.empty(); }
  const std::vector<imapproto::UID>& uids() const { return uids_; }
  // The largest UID, 0 for an empty mailbox.
  imapproto::UID MaxUID() const { return uids_.empty() ? 0 : uids_.back(); }
  // The largest client sequence number of a message present; 0 when there is none.
  uint32_t MaxClientSeq() const;
  // The UID of the message with that number; 0 when there is none.
  imapproto::UID MaxClientUID() const;
  // The client's number for a current sequence number (EncodeSeqNum); 0: not told yet.
  uint32_t ClientSeq(uint32_t seq) const;
  // The current sequence number of a client's number (DecodeSeqNum), 0 when no message
  // present has it.
  uint32_t CurrentSeq(uint32_t client_seq) const;
  // The current sequence number of a UID, 0 when the mailbox has no such UID.
  uint32_t SeqOfUID(imapproto::UID uid) const;
  // The message at a 0-based place.
  ViewMessage At(size_t index) const;

  // The messages the set chooses, ascending. A SeqSet is in client numbers, so every
  // message chosen has a client number; a UIDSet may choose messages the client has not
  // been told of yet (client_seq 0).
  std::vector<ViewMessage> Resolve(const imapproto::NumSet& set) const;
  std::vector<ViewMessage> Resolve(const imapproto::SeqSet& set) const;
  std::vector<ViewMessage> Resolve(const imapproto::UIDSet& set) const;

  // The set with "*" replaced by MaxClientSeq (resp. MaxClientUID) and its ends in order, for
  // membership tests of client numbers (resp. UIDs); empty when the view has no number to
  // give "*" and for the marker "$".
  imapnum::Set Concrete(const imapproto::SeqSet& set) const;
  imapnum::Set Concrete(const imapproto::UIDSet& set) const;

 private:
  std::vector<imapproto::UID> uids_;
  const imapserver::SessionTracker* tracker_ = nullptr;
};

// The UIDs of chosen messages, for `"uid" = ANY($n)` (Param::IntArray).
std::vector<int64_t> UIDList(std::span<const ViewMessage> messages);
// The chosen messages as UID ranges, each covering messages at consecutive places of the
// view, so that no range takes in a message that was not chosen (as the UIDs were read).
std::vector<imapnum::Range> UIDRanges(std::span<const ViewMessage> messages);

// Flag names of many messages. Each message's names are ordered by name; a message without
// flags has none. Holds one entry per message that has a flag.
class FlagTable {
 public:
  FlagTable() = default;
  // Entries ascending by UID.
  explicit FlagTable(std::vector<std::pair<imapproto::UID, std::vector<std::string>>> entries)
      : entries_(std::move(entries)) {}

  // The names of one message; empty when it has none.
  std::span<const std::string> Of(imapproto::UID uid) const;
  bool Has(imapproto::UID uid, std::string_view name) const;
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<imapproto::UID, std::vector<std::string>>> entries_;
};

// The flag names of the mailbox's messages with these UIDs, in one statement (a join of
// message_flags and flags). Error: "failed to query message flags: %w".
Result<FlagTable> ReadFlags(const Context& ctx, const ent::Client& client, const Uuid& mailbox_id,
                            std::span<const int64_t> uids);
// The flag names of the mailbox's messages whose UIDs lie in [first, last], in one statement.
Result<FlagTable> ReadFlagsInRange(const Context& ctx, const ent::Client& client,
                                   const Uuid& mailbox_id, imapproto::UID first,
                                   imapproto::UID last);

}  // namespace tavro::imap
