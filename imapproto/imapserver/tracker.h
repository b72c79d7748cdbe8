// Trackers of unsolicited updates between the sessions of one mailbox.
//
// A MailboxTracker (one per open mailbox, shared by every session that has it selected and
// by whatever else changes the mailbox) fans each change out to its SessionTrackers. A
// SessionTracker (one per session and selected mailbox) queues the changes until the
// session may write them (Poll, or at once during Idle).
//
// Locks: mailbox tracker before session tracker, never the reverse; no tracker lock is held
// while a response is written.
//
// Changes go by UID. A session tracker keeps the client's view (SetView): the ascending UIDs
// its client has been told of, changed only as EXISTS, EXPUNGE or VANISHED responses are
// written, and numbers every response it writes from the view at the moment it writes it, so
// the numbers are right however the changes were queued around the commands of its own
// session. The view is only changed by Poll and Idle, which the session runs one at a time,
// never while one of its commands reads the view.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "imapproto/names.h"

namespace tavro::imapserver {

class SessionTracker;
class UpdateWriter;

// One pending change; exactly one kind is set.
struct TrackerUpdate {
  struct Fetch {
    imapproto::UID uid = 0;
    std::vector<imapproto::Flag> flags;
    uint64_t mod_seq = 0;  // the change's modification sequence, 0 when unknown
  };
  std::optional<std::vector<imapproto::Flag>> mailbox_flags;
  std::optional<Fetch> fetch;                 // one message's new flags
  std::vector<imapproto::UID> expunged_uids;  // messages removed; empty: not this kind
  std::vector<imapproto::UID> new_uids;       // messages added, ascending; empty: not this kind
  // Per new UID, the modification sequence its row was stored with (0, or empty: unknown).
  std::vector<uint64_t> new_mod_seqs;
  // The end of a whole commit: every row change that carries this modification sequence was
  // queued before it (0: not this kind).
  uint64_t whole_commit = 0;

  bool IsExpunge() const { return !expunged_uids.empty(); }
};

class MailboxTracker : public std::enable_shared_from_this<MailboxTracker> {
 public:
  // Use NewMailboxTracker.
  MailboxTracker() = default;
  MailboxTracker(const MailboxTracker&) = delete;
  MailboxTracker& operator=(const MailboxTracker&) = delete;

  // A session tracker that sees every change queued from now on.
  std::unique_ptr<SessionTracker> NewSession();

  void QueueMailboxFlags(const std::vector<imapproto::Flag>& flags);
  // A flag change of one message for every session but `except`, with the modification
  // sequence it took (0 when unknown).
  void QueueMessageFlags(imapproto::UID uid, const std::vector<imapproto::Flag>& flags,
                         const SessionTracker* except, uint64_t mod_seq = 0);
  // The flag changes of many messages, queued in this order as one change each, under one
  // lock: a session sees all of them or none. With whole_commit, they are every row change
  // of the commit that took that modification sequence: each session counts the commit as
  // told once it has written them all (TakeToldCommits), and `except`, whose own command
  // answers them, counts it as told at once.
  void QueueMessageFlags(std::span<const TrackerUpdate::Fetch> changes,
                         const SessionTracker* except, uint64_t whole_commit = 0);
  // Messages added (ascending UIDs) or removed, for every session. An empty list queues
  // nothing. With first_mod_seq, the added rows were stored with the modification sequences
  // first_mod_seq, first_mod_seq + 1, ... in UID order, and no other change took those: once
  // a session has written the UIDs, it counts them as whole commits told.
  void QueueNewUIDs(std::vector<imapproto::UID> uids, uint64_t first_mod_seq = 0);
  // The same with each added row's own modification sequence (mod_seqs beside uids).
  void QueueNewUIDs(std::vector<imapproto::UID> uids, std::vector<uint64_t> mod_seqs);
  void QueueExpungedUIDs(std::vector<imapproto::UID> uids);

 private:
  friend class SessionTracker;
  void queueUpdate(const TrackerUpdate& u, SessionTracker* except);

  Mutex mu_;  // taken before any session tracker's lock
  std::set<SessionTracker*> sessions_ TAVRO_GUARDED_BY(mu_);
};

std::shared_ptr<MailboxTracker> NewMailboxTracker();

class SessionTracker {
 public:
  ~SessionTracker();  // closes when Close was not called
  SessionTracker(const SessionTracker&) = delete;
  SessionTracker& operator=(const SessionTracker&) = delete;

  // Leaves the mailbox tracker; the tracker is not used afterwards.
  void Close();

  // Writes the queued updates in order; without expunges allowed, stops before the first
  // expunge and keeps it and what follows. The first write error ends the poll (the updates
  // taken and not yet written are lost).
  // With `gap` (a tracker that keeps a view), the poll also stops before new messages that
  // would leave out UIDs between the lowest the client may not have been told of
  // (UIDFloor) and theirs, and sets *gap: those UIDs committed before them and were not
  // told here, so the session reads them (WriteHealed) before these are written.
  Error Poll(UpdateWriter& w, bool allow_expunge, bool* gap = nullptr);
  // Writes updates as they arrive (expunges allowed) until stop is requested. One Idle at a
  // time: a second fails with "imapserver: only a single SessionTracker.Idle call is allowed
  // at a time".
  Error Idle(UpdateWriter& w, const std::stop_token& stop);
  // The same, writing through `poll` (called with false when updates were queued since the
  // last call, with true when `interval` passed without one: then the session looks for
  // changes itself). Updates a poll left queued (behind a gap) wake it only with the next
  // update or the interval.
  Error Idle(const std::stop_token& stop, std::chrono::milliseconds interval,
             const std::function<Error(bool interval_passed)>& poll);

  // Makes the tracker keep the client's view, starting with these UIDs (ascending, no
  // duplicates): what the session has just told its client. Changes queued before hold
  // for the view too: a new UID below UIDFloor (at first one above the view's highest) and
  // a removed UID the view lacks are dropped when they are written.
  void SetView(std::vector<imapproto::UID> uids);
  // Drops the queued flag changes of the message (by UID) at or below mod_seq (every one
  // when it is 0): the session wrote or is about to write flags at least as new itself. With
  // announce, when one was dropped, the newer flags are queued in their place (for a client
  // that was not shown them). A change queued later than the one it supersedes stays, so it
  // may run after the commit order has moved on.
  void SupersedeMessageFlags(imapproto::UID uid, const std::vector<imapproto::Flag>& flags,
                             bool announce, uint64_t mod_seq = 0);
  // The same for many messages (distinct UIDs) in one pass over the queue: the newer flags
  // announced are queued in this order.
  void SupersedeMessageFlags(std::span<const TrackerUpdate::Fetch> changes, bool announce);
  // The client was shown these messages' flags as they stood at the given modification
  // sequence (a FETCH of their current state). A queued change of such a message at or below
  // it is older than what the client holds: it is dropped, and not told when it comes later.
  // Only messages with a queued or told change are marked, so a FETCH of a large mailbox
  // leaves the tracker as small as it was.
  struct Shown {
    imapproto::UID uid = 0;
    uint64_t mod_seq = 0;  // 0: unknown, nothing is dropped
  };
  void SupersedeShownFlags(std::span<const Shown> shown);
  // The modification sequences of the whole commits (QueueMessageFlags with whole_commit,
  // QueueNewUIDs with first_mod_seq) written since the last call, in the order written: every
  // row change that carries one was told to the client, or left out as the queued changes
  // are (the client held it or newer, or was not told of the message; a new message's flags
  // are the client's to read). A commit a poll stopped before, or whose changes it
  // failed to write, is not among them; neither are those past kMaxToldCommits between two
  // calls.
  std::vector<uint64_t> TakeToldCommits();
  static constexpr size_t kMaxToldCommits = 4096;
  // What the session read from the database beyond the queued changes: the messages with
  // UIDs from UIDFloor up to settle_below (ascending) and that every UID below settle_below
  // is now settled, flag changes by UID with their modification sequence, and removed UIDs.
  // new_read_at is the highest modification sequence the session had read when it read
  // new_uids: their client reads their flags after that, so a queued change of one of them
  // at or below it is older than what the client will read, and is not written.
  struct Healed {
    std::vector<imapproto::UID> new_uids;
    imapproto::UID settle_below = 0;
    uint64_t new_read_at = 0;
    std::vector<TrackerUpdate::Fetch> flags;
    std::vector<imapproto::UID> expunged_uids;
  };
  // Writes them as the queued changes are written (EXISTS and RECENT, FETCH, EXPUNGE or
  // VANISHED), each only when the client was not told of it already: a new UID the view has
  // passed, a removed UID it lacks and flags at or below the modification sequence told for
  // that message (a message told by a queued change counts as told at the modification
  // sequence it was stored with) are left out, and so are the same changes when the trackers
  // bring them later.
  Error WriteHealed(UpdateWriter& w, const Healed& healed);
  // The lowest UID the client may not have been told of: every message below it is in the
  // view or gone.
  imapproto::UID UIDFloor() const;
  // Raises it: the caller knows that every message below `uid` is in the view or gone.
  void RaiseUIDFloor(imapproto::UID uid);
  // Forgets the flag changes told at or below this modification sequence: the session reads
  // no change at or below it any more, and drops such queued ones itself.
  void ForgetToldFlags(uint64_t mod_seq);
  // Drops the queued mailbox FLAGS updates equal to these: the session wrote them itself.
  void SupersedeMailboxFlags(const std::vector<imapproto::Flag>& flags);
  // Expunges are written as one VANISHED response per poll step (a client
  // that enabled QRESYNC) instead of EXPUNGE responses.
  void SetVanished(bool vanished);
  // Flag changes are written with their modification sequence (a client that uses
  // CONDSTORE or QRESYNC).
  void SetWithModSeq(bool with_mod_seq);
  // Called when messages join the view, before their EXISTS is written, with
  // their UIDs (ascending), and without a tracker lock held. It gives the number of
  // messages recent in the session, written as "* n RECENT" after the EXISTS, or nothing.
  // The changes queued one after the other that add messages are told as one EXISTS.
  using NewMessagesHook = std::function<std::optional<uint32_t>(std::span<const imapproto::UID>)>;
  void SetNewMessagesHook(NewMessagesHook hook);

  // The client's view for one command: holds it unchanged while it lives.
  class ViewRef {
   public:
    const std::vector<imapproto::UID>& uids() const { return *uids_; }

   private:
    friend class SessionTracker;
    ViewRef(std::shared_lock<std::shared_mutex> lk, const std::vector<imapproto::UID>* uids)
        : lk_(std::move(lk)), uids_(uids) {}
    std::shared_lock<std::shared_mutex> lk_;
    const std::vector<imapproto::UID>* uids_;
  };
  ViewRef View() const { return ViewRef(std::shared_lock(view_mu_), &view_); }

 private:
  friend class MailboxTracker;
  explicit SessionTracker(std::shared_ptr<MailboxTracker> mailbox);
  // A change for this session, under the mailbox tracker's lock.
  void queue(const TrackerUpdate& u);
  void queue(std::span<const TrackerUpdate::Fetch> changes, uint64_t whole_commit);
  // A whole commit this session's own command answers: told.
  void toldOwnCommit(uint64_t whole_commit);
  // Writes one update taken from the queue.
  Error write(UpdateWriter& w, const TrackerUpdate& u);
  Error writeExpunged(UpdateWriter& w, const std::vector<imapproto::UID>& uids);
  // mod_seqs: empty, or per UID the modification sequence it was stored with (0: unknown).
  // read_at: the flags of the messages the view gains count as told at it (Healed).
  Error writeNew(UpdateWriter& w, const std::vector<imapproto::UID>& uids,
                 const std::vector<uint64_t>& mod_seqs, imapproto::UID settle_below = 0,
                 uint64_t read_at = 0);
  Error writeFlags(UpdateWriter& w, const TrackerUpdate::Fetch& f);

  std::shared_ptr<MailboxTracker> mailbox_;  // null after Close
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<TrackerUpdate> queue_ TAVRO_GUARDED_BY(mu_);
  bool idling_ TAVRO_GUARDED_BY(mu_) = false;
  bool stopping_ TAVRO_GUARDED_BY(mu_) = false;  // the running Idle is asked to end
  uint64_t queued_ TAVRO_GUARDED_BY(mu_) = 0;    // updates ever queued: Idle's wake-up
  NewMessagesHook on_new_ TAVRO_GUARDED_BY(mu_);
  // The highest modification sequence told for a message's flags (by a change written, or
  // by the session's own STORE): an older or equal change is not told again.
  std::map<imapproto::UID, uint64_t> told_flags_ TAVRO_GUARDED_BY(mu_);
  // Whole commits written and not yet taken (TakeToldCommits), in commit order.
  std::vector<uint64_t> told_commits_ TAVRO_GUARDED_BY(mu_);

  // The client's view (with SetView). Written by Poll and Idle of the session only, read by
  // its commands through View().
  mutable std::shared_mutex view_mu_;
  std::vector<imapproto::UID> view_;
  // Every UID below it is in the view or gone: a new UID below it is never appended.
  imapproto::UID uid_floor_ = 1;
  std::atomic<bool> has_view_{false};
  std::atomic<bool> vanished_{false};
  std::atomic<bool> with_mod_seq_{false};
};

}  // namespace tavro::imapserver
