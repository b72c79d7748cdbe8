// The UIDs of large mailboxes, kept between the SELECTs of this server's sessions, so that
// a SELECT reads from the database only what changed since the last one and not every UID
// of the mailbox again.
//
// A snapshot holds the ascending UIDs of one mailbox as one read saw them, stamped with the
// mailbox row's uid_validity, uid_next and highest_modseq read before it. Every UID below a
// uid_next that was read had committed by then, and every removal that commits later takes
// a modification sequence above the highest_modseq read and leaves an expunge record with
// it; so the UIDs from the stamp's uid_next up and the expunge records above its
// highest_modseq bring a snapshot forward to what a full read would give now. They are read
// in one statement with the mailbox row, whose messages_count must then be the number of
// UIDs: rows removed without a record (expunge records pruned, a writer that leaves none)
// or added below uid_next show as a mismatch, and the UIDs are then read in full. A stamp
// older than its UIDs is safe: what the delta reads again is already there or already gone.
//
// With the UIDs it keeps each message's stored flags (what message_flags links to it), brought
// forward in the same statement: the rows with a modification sequence above the stamp's
// highest_modseq and at most the mailbox row's, and the new UIDs, each with its flag names.
// Every flag change through the storage API rewrites its rows' modseq to a new highest_modseq
// of the mailbox, allocated under the same row lock as the UIDs, so what held for the UIDs
// holds for the flags: a change committed before the statement is in it, one that commits
// later has a modseq above the marks it read. A row whose modseq was written above the
// mailbox's counter (behind the storage API) is not read by the delta until the counter
// reaches it, and flag links written without moving the row's modseq are not seen until the
// row next changes or the mailbox is read in full: as the sessions' own look at the mailbox,
// the kept state follows the mailbox's counters. "\Recent" is never stored; the session keeps
// it.
//
// Each distinct list of flag names of a mailbox is held once (a table of lists, names in the
// order the database sorts them, as the flag reads give them) and each message holds the
// index of its list: a few bytes a message. SELECT's keywords (what FLAGS lists besides the
// system flags) are those of the lists in use, when the kept state is at least as new as the
// mailbox row SELECT read; otherwise they are read (MailboxKeywords).
//
// Only mailboxes of at least `min_messages` are kept, at most `max_uids` UIDs and
// `max_flag_bytes` of flags in all (the least recently used go first), and a snapshot nobody
// read for `idle_limit` is dropped.
//
// A smaller mailbox is read in full by each SELECT (its UIDs, its first message without \Seen
// and its keywords, one round trip), and what the read gave is kept, stamped with the marks of
// the mailbox row read before it. A later SELECT whose row shows the same marks reads them
// once more after joining the fan-out (one row); when they are still the same, nothing has
// committed on the mailbox since the stamp was read (every change through the storage API moves
// uid_next or highest_modseq, and they never go back), so the kept read is what reading again
// would give, and it answers. A read newer than its stamp is never used: what made it newer
// moved the marks past the stamp. At most `max_small_bytes` of such reads are kept (the least
// recently used go first). Thread-safe: snapshots are immutable and shared, and the
// reads from the database run without the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/uuid.h"
#include "imapproto/names.h"
#include "internal/mailboxtx/commit_record.h"
#include "pkg/ent/client.h"
#include "pkg/ent/mailbox/mailbox.h"

namespace tavro::imap {

class UIDSnapshots {
 public:
  struct Limits {
    size_t min_messages = 1000;
    size_t max_uids = size_t{4} << 20;         // 16 MiB of UIDs
    size_t max_flag_bytes = size_t{16} << 20;  // the messages' list indexes and the lists
    Duration idle_limit = std::chrono::minutes(10);
    size_t max_small_bytes = size_t{8} << 20;  // the reads of smaller mailboxes kept (0: none)
  };

  // Per message of a snapshot, the index of its flags' list, held in chunks of kChunk that
  // the snapshots of one mailbox share: a snapshot that differs from another in the flags of a
  // few messages copies the chunks that hold them (and the chunk pointers), not every index.
  // A chunk is written only while this object holds the one reference to it, so what a
  // snapshot that was kept shares never changes.
  class ListIndexes {
   public:
    static constexpr size_t kChunk = 4096;

    size_t size() const { return size_; }
    uint32_t operator[](size_t i) const { return (*chunks_[i / kChunk])[i % kChunk]; }
    void reserve(size_t n) { chunks_.reserve((n + kChunk - 1) / kChunk); }
    void push_back(uint32_t index);
    // Sets the index of the message at place i.
    void Set(size_t i, uint32_t index);

   private:
    // Makes the chunk this object's own (a copy when another holds it too).
    std::vector<uint32_t>& own(size_t chunk);

    std::vector<std::shared_ptr<std::vector<uint32_t>>> chunks_;
    size_t size_ = 0;
  };

  // One mailbox as one read saw it, stamped with the mailbox row's marks read before it (or
  // in the same statement). Immutable once kept.
  struct Snapshot {
    int64_t uid_validity = 0;
    int64_t uid_next = 0;
    int64_t highest_modseq = 0;
    // Ascending; shared with the snapshots of the mailbox that differ from this one only in
    // flags.
    std::shared_ptr<const std::vector<imapproto::UID>> uids =
        std::make_shared<const std::vector<imapproto::UID>>();
    ListIndexes list_of;                          // per UID, its flags' index in `lists`
    std::vector<std::vector<std::string>> lists;  // each distinct list of flag names once

    // The stored flags of the message, in the order the flag reads give them; nullopt when
    // the mailbox has no such UID.
    std::optional<std::span<const std::string>> FlagsOf(imapproto::UID uid) const;
    // The place (0-based) of the first message whose flags lack `name`; uids.size() when
    // every one has it.
    size_t FirstWithout(std::string_view name) const;
    // The keywords the messages carry, in byte order (as MailboxKeywords gives them).
    std::vector<std::string> Keywords() const;
    // What the flags cost in memory, about.
    size_t FlagBytes() const;
  };

  UIDSnapshots() : UIDSnapshots(Limits{}) {}
  explicit UIDSnapshots(Limits limits) : limits_(limits) {}
  UIDSnapshots(const UIDSnapshots&) = delete;
  UIDSnapshots& operator=(const UIDSnapshots&) = delete;

  // The mailbox's UIDs and flags as one read of them would give them now: the kept snapshot
  // brought forward (one statement), or read in full and kept; null, with nothing read, for
  // a mailbox with no snapshot whose messages_count in `mbox` (the row as read before, or the
  // selected one) is below min_messages. A snapshot of another uid_validity than `mbox`'s is
  // not used. Error: "failed to query message UIDs: %w" or "failed
  // to query message flags: %w".
  Result<std::shared_ptr<const Snapshot>> Current(const Context& ctx, const ent::Client& db,
                                                  const ent::Mailbox& mbox);

  // For SELECT, the UIDs of the mailbox, ascending, as one read of them all would give them
  // now, and its keywords (MailboxKeywords). `mbox` is the mailbox row as read before this
  // call (its uid_validity, uid_next, highest_modseq stamp what is kept; by its
  // messages_count a mailbox below min_messages is read as today). A mailbox read as today
  // has its UIDs and its keywords read in one round trip, or given the read kept at the marks
  // `mbox` shows once a look at them finds them unchanged (see above); otherwise the keywords are
  // those of the kept flags when they are at least as new as `mbox`, or read. With `kept`, it is
  // given the snapshot that answered (null for a mailbox read as today). With
  // `first_unseen`, a mailbox read as today is read with the lowest of its UIDs without
  // \Seen, given there (0: none; left as it is when a kept snapshot answered). Error:
  // "failed to query message UIDs: %w" or "failed to read the mailbox's keywords: %w".
  struct UIDsAndKeywords {
    std::vector<imapproto::UID> uids;
    std::vector<std::string> keywords;
  };
  Result<UIDsAndKeywords> ReadWithKeywords(const Context& ctx, const ent::Client& db,
                                           const ent::Mailbox& mbox,
                                           std::shared_ptr<const Snapshot>* kept = nullptr,
                                           imapproto::UID* first_unseen = nullptr);

  // One message's stored flags after a flag change.
  using FlagChange = mailboxtx::ChangedFlags;
  // A committed flag change of this server: every row change that took the modification
  // sequence `modseq` (STORE's one commit), applied to the mailbox's kept snapshot when that
  // one stands at the modification sequence just before, so that the next reader need not
  // read the changed rows back. Otherwise (no snapshot, one of another uid_validity or
  // another moment, a message it lacks) nothing changes and the next read brings the
  // snapshot forward as ever. A list no kept message has yet is added in byte order, the
  // order of every flag read. In memory only. It runs in the commit's order, so it costs
  // what the change touches: the new snapshot shares the UIDs and the flag indexes of the
  // messages left as they were with the one before.
  void ApplyFlagChanges(const Uuid& mailbox_id, int64_t uid_validity, int64_t modseq,
                        std::span<const FlagChange> changes);
  // A commit record (a subscriber of the commit order): its flag changes as above, and a
  // mailbox it filled from empty kept as KeepFilled does.
  void Apply(const mailboxtx::CommitRecord& record);

  // A mailbox that one commit of this server filled from empty: `messages` (ascending UID)
  // with their stored flags, stamped with the marks that commit left (its uid_next and
  // highest_modseq after it). Kept as a full read right after the commit would give it, when
  // at least min_messages, so that the first SELECT after a COPY brings it forward instead
  // of reading every UID and flag; a newer snapshot kept meanwhile stays. In memory only.
  void KeepFilled(const Uuid& mailbox_id, int64_t uid_validity, int64_t uid_next,
                  int64_t highest_modseq, std::span<const FlagChange> messages);

  // How the reads were answered: every UID read, or a kept snapshot brought forward.
  int64_t FullReads() const { return full_reads_.load(); }
  int64_t ForwardReads() const { return forward_reads_.load(); }
  // The keyword lists read from the database (not answered from kept flags).
  int64_t KeywordReads() const { return keyword_reads_.load(); }
  // The flag changes applied to a kept snapshot in memory (ApplyFlagChanges).
  int64_t AppliedChanges() const { return applied_changes_.load(); }
  // The SELECTs of smaller mailboxes answered from a kept read; the bytes those reads hold.
  int64_t SmallHits() const { return small_hits_.load(); }
  size_t KeptSmallBytes() const;
  // The number of UIDs kept now, and the bytes of their flags.
  size_t KeptUIDs() const;
  size_t KeptFlagBytes() const;
  // Keeps the snapshot as if a read had made it; for benchmarks and tests.
  void KeepForTesting(const Uuid& mailbox_id, Snapshot snapshot) {
    keep(mailbox_id, std::make_shared<const Snapshot>(std::move(snapshot)), false);
  }

 private:
  struct Entry {
    std::shared_ptr<const Snapshot> snapshot;
    Clock::time_point used;
    size_t flag_bytes = 0;  // snapshot->FlagBytes(), counted once
  };

  // The keywords of ReadWithKeywords for a mailbox a kept snapshot answered.
  Result<std::vector<std::string>> Keywords(const Context& ctx, const ent::Client& db,
                                            const ent::Mailbox& mbox);
  // The kept snapshot of the mailbox, marked used; null without one.
  std::shared_ptr<const Snapshot> find(const Uuid& mailbox_id);
  // Keeps (or with null drops) the mailbox's snapshot, then drops what is past the limits.
  // A snapshot brought forward (`forward`) does not replace a newer one kept meanwhile.
  void keep(const Uuid& mailbox_id, std::shared_ptr<const Snapshot> snapshot, bool forward);
  void dropLocked(std::map<Uuid, Entry>::iterator it) TAVRO_REQUIRES(mu_);
  // The snapshot brought forward to now, `held` itself when nothing changed; null when the
  // delta cannot be trusted (the mailbox is gone, a new uid_validity, a count mismatch).
  Result<std::shared_ptr<const Snapshot>> bringForward(const Context& ctx, const ent::Client& db,
                                                       const Uuid& mailbox_id,
                                                       const std::shared_ptr<const Snapshot>& held);
  // What ReadWithKeywords read of a mailbox below min_messages, stamped with the marks of the
  // row read before it.
  struct SmallRead {
    int64_t uid_validity = 0;
    int64_t uid_next = 0;
    int64_t highest_modseq = 0;
    bool with_first_unseen = false;  // read with its first message without \Seen
    imapproto::UID first_unseen = 0;
    UIDsAndKeywords read;
    size_t bytes = 0;
  };
  struct SmallEntry {
    std::shared_ptr<const SmallRead> read;
    std::list<Uuid>::iterator order;
  };
  // The kept read of the mailbox stamped with the marks `mbox` shows (and with the first
  // unseen when asked), marked used; null without one.
  std::shared_ptr<const SmallRead> findSmall(const ent::Mailbox& mbox, bool first_unseen);
  // Keeps the read (replacing the mailbox's last), then drops the least recently used past
  // max_small_bytes.
  void keepSmall(const Uuid& mailbox_id, std::shared_ptr<const SmallRead> read);

  const Limits limits_;
  mutable Mutex mu_;
  std::map<Uuid, Entry> entries_ TAVRO_GUARDED_BY(mu_);
  size_t kept_uids_ TAVRO_GUARDED_BY(mu_) = 0;
  size_t kept_flag_bytes_ TAVRO_GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> full_reads_{0};
  std::atomic<int64_t> forward_reads_{0};
  std::atomic<int64_t> keyword_reads_{0};
  std::atomic<int64_t> applied_changes_{0};
  std::map<Uuid, SmallEntry> small_ TAVRO_GUARDED_BY(mu_);
  std::list<Uuid> small_order_ TAVRO_GUARDED_BY(mu_);  // most recently used first
  size_t small_bytes_ TAVRO_GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> small_hits_{0};
};

}  // namespace tavro::imap
