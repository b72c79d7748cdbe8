// Trackers of unsolicited updates between the sessions of one mailbox.
//
// A MailboxTracker (one per open mailbox, shared by every session that has it selected and
// by whatever else changes the mailbox) fans each change out to its SessionTrackers. A
// SessionTracker (one per session and selected mailbox) queues the changes until the
// session may write them (Poll, or at once during Idle) and translates sequence numbers
// between the client's view, which has not yet seen the queued changes, and the current
// numbering.
//
// Locks: mailbox tracker before session tracker, never the reverse; no tracker lock is held
// while a response is written. Each session tracker keeps the message count as of the last
// change it was handed (or excepted from), updated together with its queue, so the
// translation is exact whatever other threads are queuing at that moment.
//
// Broken promises of the caller are faults (FaultError): expunging number 0 or beyond the
// count, lowering the count without the monotonic form.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "imapproto/names.h"

namespace tavro::imapserver {

class SessionTracker;
class UpdateWriter;

// One pending change; exactly one kind is set. Sequence numbers are in the numbering of the
// moment the change was queued.
struct TrackerUpdate {
  struct Fetch {
    uint32_t seq_num = 0;
    imapproto::UID uid = 0;  // 0 when unknown
    std::vector<imapproto::Flag> flags;
  };
  uint32_t expunge = 0;        // a sequence number, 0: not this kind
  uint32_t num_messages = 0;   // a new count, 0: not this kind
  uint32_t prev_messages = 0;  // with num_messages: the count before it
  std::optional<std::vector<imapproto::Flag>> mailbox_flags;
  std::optional<Fetch> fetch;
};

class MailboxTracker : public std::enable_shared_from_this<MailboxTracker> {
 public:
  // Use NewMailboxTracker.
  explicit MailboxTracker(uint32_t num_messages) : num_messages_(num_messages) {}
  MailboxTracker(const MailboxTracker&) = delete;
  MailboxTracker& operator=(const MailboxTracker&) = delete;

  // A session tracker that sees every change queued from now on.
  std::unique_ptr<SessionTracker> NewSession();

  // An expunge of a message (by its current number) for every session / all but `except`.
  void QueueExpunge(uint32_t seq_num) { QueueExpungeExcept(seq_num, nullptr); }
  void QueueExpungeExcept(uint32_t seq_num, SessionTracker* except);
  // A new message count (EXISTS). A count below the current one is a fault.
  void QueueNumMessages(uint32_t n) { QueueNumMessagesExcept(n, nullptr); }
  void QueueNumMessagesExcept(uint32_t n, SessionTracker* except);
  // A new message count, dropped unless it is above the current one.
  void QueueNumMessagesMonotonic(uint32_t n);
  void QueueMailboxFlags(const std::vector<imapproto::Flag>& flags);
  // A flag change of one message (current number) for every session but `except`.
  void QueueMessageFlags(uint32_t seq_num, imapproto::UID uid,
                         const std::vector<imapproto::Flag>& flags, SessionTracker* except);

  uint32_t NumMessages() const { return num_messages_.load(); }

 private:
  friend class SessionTracker;
  void queueUpdate(TrackerUpdate u, SessionTracker* except, bool monotonic);

  Mutex mu_;  // taken before any session tracker's lock
  std::atomic<uint32_t> num_messages_;
  std::set<SessionTracker*> sessions_ TAVRO_GUARDED_BY(mu_);
};

std::shared_ptr<MailboxTracker> NewMailboxTracker(uint32_t num_messages);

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
  Error Poll(UpdateWriter& w, bool allow_expunge);
  // Writes updates as they arrive (expunges allowed) until stop is requested. One Idle at a
  // time: a second fails with "imapserver: only a single SessionTracker.Idle call is allowed
  // at a time".
  Error Idle(UpdateWriter& w, const std::stop_token& stop);

  // The current number of the message the client knows as seq_num; 0 when it was expunged
  // or does not exist.
  uint32_t DecodeSeqNum(uint32_t seq_num) const;
  // The number under which the client knows the message whose current number is seq_num;
  // 0 when the client has not been told of it yet.
  uint32_t EncodeSeqNum(uint32_t seq_num) const;

 private:
  friend class MailboxTracker;
  SessionTracker(std::shared_ptr<MailboxTracker> mailbox, uint32_t num_messages);
  // A change for this session, under the mailbox tracker's lock.
  void queue(const TrackerUpdate& u);
  // A change this session made itself (its client was told directly): only the count moves.
  void skip(const TrackerUpdate& u);

  std::shared_ptr<MailboxTracker> mailbox_;  // null after Close
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<TrackerUpdate> queue_ TAVRO_GUARDED_BY(mu_);
  uint32_t num_messages_ TAVRO_GUARDED_BY(mu_);  // as of the last change handed to this tracker
  bool idling_ TAVRO_GUARDED_BY(mu_) = false;
  bool notified_ TAVRO_GUARDED_BY(mu_) = false;
};

}  // namespace tavro::imapserver
