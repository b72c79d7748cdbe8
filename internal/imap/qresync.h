// Resynchronisation of a client that comes back with what it knew of a mailbox (its
// UIDVALIDITY, a modification sequence, the UIDs it holds): which messages were removed
// since, read from the expunge records, and which of those it is told of.
//
// Everything goes by UID and through the session's view: a message still in the view is
// one the client holds, so its removal is reported when it reaches the session, never as
// removed earlier.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "imapproto/imapproto.h"
#include "imapproto/imapserver/fetch_writer.h"
#include "internal/imap/mailbox_view.h"
#include "pkg/ent/client.h"

namespace tavro::imap {

// The UIDs of the mailbox's expunge records whose modification sequence is above `since`,
// ascending. Error: "failed to query expunged messages: %w".
Result<std::vector<imapproto::UID>> ReadExpungedSince(const Context& ctx, const ent::Client& db,
                                                      const Uuid& mailbox_id, uint64_t since);

// A UID set the client sent, for membership tests in logarithmic time; "*" stands for every
// UID from the view's largest on, so that "n:*" also covers messages removed above the
// largest one left. The marker "$" holds nothing.
class ClientUIDs {
 public:
  ClientUIDs(const imapproto::UIDSet& set, const MailboxView& view);
  bool Contains(imapproto::UID uid) const;

 private:
  std::vector<imapnum::Range> ranges_;  // ascending, each Start <= Stop
};

// The UIDs of `expunged` (ascending) above `floor`, in `within` when it is given, that the
// view does not hold: what VANISHED (EARLIER) tells.
imapproto::UIDSet VanishedEarlier(std::span<const imapproto::UID> expunged,
                                  const ClientUIDs* within, const MailboxView& view,
                                  imapproto::UID floor);

// From the client's pairs of sequence numbers and UIDs, the highest UID whose message is at
// the same number in the view as the client has it: the client then holds the very messages
// at and below it, so nothing there was removed unknown to it. 0 when no pair matches, when
// the two lists differ in length, and for a number "*".
imapproto::UID SeqMatchFloor(const imapproto::QResyncSeqMatch& match, const MailboxView& view);

// UID FETCH's VANISHED modifier: one VANISHED (EARLIER) line of the UIDs in the command's set
// removed after `since` (nothing when there are none).
Error WriteVanishedSince(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
                         const MailboxView& view, const imapproto::UIDSet& uids, uint64_t since,
                         imapserver::FetchWriter& w);

}  // namespace tavro::imap
