// The selected mailbox as one message command sees it: the client's view, that is the
// ascending UIDs the session has told its client of, held by the session tracker and kept
// unchanged for the whole command.
//
// A message's sequence number is its 1-based place in the view, for what the client sends
// and for what is written back alike; the database is never read to learn what a number
// means. A command maps the numbers to UIDs here and then acts by UID: a UID whose message
// is gone from the database (removed by another session, not yet told) is skipped by the
// read that follows. "*" is the largest number in the view (its largest UID for UID sets); a
// range covers the numbers between its two ends whatever their order; numbers no message
// has choose nothing; the saved-result marker "$" chooses nothing.
//
// The tracker is only borrowed: it must outlive the view, which is meant to live for one
// command. The flag readers read the flag names of many messages in one statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/uuid.h"
#include "imapproto/imapserver/tracker.h"
#include "imapproto/internal/imapnum/numset.h"
#include "imapproto/numset.h"
#include "pkg/ent/client.h"
#include "pkg/pg/rows.h"

namespace tavro::imap {

// One message chosen by a number set.
struct ViewMessage {
  imapproto::UID uid = 0;
  uint32_t seq = 0;  // its place in the view: the number the client knows it by

  friend bool operator==(const ViewMessage&, const ViewMessage&) = default;
};

class MailboxView {
 public:
  // The client's view that the tracker keeps (SessionTracker::SetView).
  explicit MailboxView(const imapserver::SessionTracker& tracker) : ref_(tracker.View()) {}
  // A view over a UID list (ascending, no duplicates).
  explicit MailboxView(std::vector<imapproto::UID> uids) : own_(std::move(uids)) {}
  MailboxView() = default;

  size_t size() const { return uids().size(); }
  bool empty() const { return uids().empty(); }
  const std::vector<imapproto::UID>& uids() const { return ref_ ? ref_->uids() : own_; }
  // The largest UID, 0 for an empty mailbox.
  imapproto::UID MaxUID() const { return empty() ? 0 : uids().back(); }
  // The sequence number of a UID, 0 when the view has no such UID.
  uint32_t SeqOfUID(imapproto::UID uid) const;
  // The message at a 0-based place.
  ViewMessage At(size_t index) const;

  // The messages of the view the set chooses, ascending.
  std::vector<ViewMessage> Resolve(const imapproto::NumSet& set) const;
  std::vector<ViewMessage> Resolve(const imapproto::SeqSet& set) const;
  std::vector<ViewMessage> Resolve(const imapproto::UIDSet& set) const;

  // The set with "*" replaced by size() (resp. MaxUID) and its ends in order, for
  // membership tests of client numbers (resp. UIDs); empty when the view has no number to
  // give "*" and for the marker "$".
  imapnum::Set Concrete(const imapproto::SeqSet& set) const;
  imapnum::Set Concrete(const imapproto::UIDSet& set) const;

 private:
  std::optional<imapserver::SessionTracker::ViewRef> ref_;
  std::vector<imapproto::UID> own_;
};

// The UIDs of the mailbox, ascending, in one statement (the uid column only): what SELECT
// tells its client. Error: "failed to query message UIDs: %w".
Result<std::vector<imapproto::UID>> ReadMailboxUIDs(const Context& ctx, const ent::Client& client,
                                                    const Uuid& mailbox_id);

// The UIDs of the rows of ReadMailboxUIDs's statement (mailboxtx::MailboxUIDsStatement), with
// `first_unseen` (when given) from its second column. Error: "failed to query message UIDs:
// %w" for an unreadable row.
Result<std::vector<imapproto::UID>> MailboxUIDsOf(const pg::Rows& rows,
                                                  imapproto::UID* first_unseen);

// The UIDs of chosen messages, for `"uid" = ANY($n)` (Param::IntArray).
std::vector<int64_t> UIDList(std::span<const ViewMessage> messages);
// The chosen messages as UID ranges, each covering messages at consecutive places of the
// view, so that no range takes in a message that was not chosen (as the UIDs were read).
std::vector<imapnum::Range> UIDRanges(std::span<const ViewMessage> messages);

// Flag names of many messages. Each message's names are ordered by name; a message without
// flags has none. Holds one entry per message that existed when it was read, with the
// modification sequence its row carried in the same read (0 when not read).
class FlagTable {
 public:
  FlagTable() = default;
  // Entries ascending by UID; modseqs, when given, one per entry.
  explicit FlagTable(std::vector<std::pair<imapproto::UID, std::vector<std::string>>> entries,
                     std::vector<int64_t> modseqs = {})
      : entries_(std::move(entries)), modseqs_(std::move(modseqs)) {}

  // The names of one message; empty when it has none.
  std::span<const std::string> Of(imapproto::UID uid) const;
  bool Has(imapproto::UID uid, std::string_view name) const;
  // Whether the message existed when the flags were read.
  bool Holds(imapproto::UID uid) const;
  // The modification sequence of the message's flags as read; 0 when unknown.
  uint64_t ModSeqOf(imapproto::UID uid) const;
  size_t size() const { return entries_.size(); }
  const std::vector<std::pair<imapproto::UID, std::vector<std::string>>>& entries() const {
    return entries_;
  }

 private:
  std::vector<std::pair<imapproto::UID, std::vector<std::string>>> entries_;
  std::vector<int64_t> modseqs_;
};

// The mailbox flags a session's client was told in FLAGS, for one selection. The list only
// grows while the mailbox stays selected: a keyword whose last message lost it stays until
// the next SELECT, so the list covers every keyword the client may still see on a message
// of its view, in whatever order the changes that removed it reach the client. Used from
// the connection's thread and from the IDLE thread.
class AnnouncedFlags {
 public:
  // What SELECT tells: the system flags, then the keywords.
  void Reset(const std::vector<std::string>& flags);
  // When one of the names is a keyword the client was not told of: the list with it, to be
  // written before the response that shows it (from then on the client knows it); nothing
  // when the client knows every one.
  std::optional<std::vector<std::string>> Cover(std::span<const std::string> names);
  std::optional<std::vector<std::string>> Cover(const FlagTable& table);

 private:
  // The list with the names added, when one is new; mu_ held.
  std::optional<std::vector<std::string>> addLocked(std::span<const std::string> names)
      TAVRO_REQUIRES(mu_);

  Mutex mu_;
  std::vector<std::string> system_ TAVRO_GUARDED_BY(mu_);
  std::set<std::string> keywords_ TAVRO_GUARDED_BY(mu_);  // byte order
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
