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
// With the UIDs of a mailbox it keeps the mailbox's keywords (what FLAGS lists besides the
// system flags), stamped with the mailbox row read before they were: uid_validity,
// uid_next, highest_modseq and messages_count. Every change of messages or their flags
// moves highest_modseq (and appends uid_next), so while a later read of the row shows the
// same stamp nothing changed since, and the kept list is what a read would give now; any
// other stamp reads the list again.
//
// Only mailboxes of at least `min_messages` are kept, at most `max_uids` UIDs in all (the
// least recently used go first), and a snapshot nobody read for `idle_limit` is dropped.
// Thread-safe; the reads from the database run without the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/uuid.h"
#include "imapproto/names.h"
#include "pkg/ent/client.h"
#include "pkg/ent/mailbox/mailbox.h"

namespace tavro::imap {

class UIDSnapshots {
 public:
  struct Limits {
    size_t min_messages = 1000;
    size_t max_uids = size_t{4} << 20;  // 16 MiB of UIDs
    Duration idle_limit = std::chrono::minutes(10);
  };

  UIDSnapshots() : UIDSnapshots(Limits{}) {}
  explicit UIDSnapshots(Limits limits) : limits_(limits) {}
  UIDSnapshots(const UIDSnapshots&) = delete;
  UIDSnapshots& operator=(const UIDSnapshots&) = delete;

  // The UIDs of the mailbox, ascending, as one read of them all would give them now.
  // `mbox` is the mailbox row as read before this call (its uid_validity, uid_next,
  // highest_modseq and messages_count stamp what is kept). Error: "failed to query message
  // UIDs: %w".
  Result<std::vector<imapproto::UID>> Read(const Context& ctx, const ent::Client& db,
                                           const ent::Mailbox& mbox);

  // The mailbox's keywords (MailboxKeywords): the list kept with its UIDs when `mbox`, the
  // mailbox row as read before this call, has the stamp it was kept with; otherwise read,
  // and kept when the mailbox's UIDs are. Call after Read. Error: "failed to read the
  // mailbox's keywords: %w".
  Result<std::vector<std::string>> Keywords(const Context& ctx, const ent::Client& db,
                                            const ent::Mailbox& mbox);

  // How the reads were answered: every UID read, or a kept snapshot brought forward.
  int64_t FullReads() const { return full_reads_.load(); }
  int64_t ForwardReads() const { return forward_reads_.load(); }
  // The keyword lists read from the database (not answered from a kept one).
  int64_t KeywordReads() const { return keyword_reads_.load(); }
  // The number of UIDs kept now.
  size_t KeptUIDs() const;

 private:
  struct Snapshot {
    int64_t uid_validity = 0;
    int64_t uid_next = 0;
    int64_t highest_modseq = 0;
    std::vector<imapproto::UID> uids;
  };
  // The mailbox row's marks a keyword list was read under.
  struct Stamp {
    int64_t uid_validity = 0, uid_next = 0, highest_modseq = 0, messages_count = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct KeptKeywords {
    Stamp stamp;
    std::vector<std::string> names;
  };
  struct Entry {
    std::shared_ptr<const Snapshot> snapshot;
    Clock::time_point used;
    std::shared_ptr<const KeptKeywords> keywords;  // null until read
  };

  // The kept snapshot of the mailbox, marked used; null without one.
  std::shared_ptr<const Snapshot> find(const Uuid& mailbox_id);
  // Keeps (or with null drops) the mailbox's snapshot, then drops what is past the limits.
  void keep(const Uuid& mailbox_id, std::shared_ptr<const Snapshot> snapshot);
  void dropLocked(std::map<Uuid, Entry>::iterator it) TAVRO_REQUIRES(mu_);
  // The snapshot brought forward to now, `held` itself when nothing changed; null when the
  // delta cannot be trusted (the mailbox is gone, a new uid_validity, a count mismatch).
  Result<std::shared_ptr<const Snapshot>> bringForward(const Context& ctx, const ent::Client& db,
                                                       const Uuid& mailbox_id,
                                                       const std::shared_ptr<const Snapshot>& held);

  const Limits limits_;
  mutable Mutex mu_;
  std::map<Uuid, Entry> entries_ TAVRO_GUARDED_BY(mu_);
  size_t kept_uids_ TAVRO_GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> full_reads_{0};
  std::atomic<int64_t> forward_reads_{0};
  std::atomic<int64_t> keyword_reads_{0};
};

}  // namespace tavro::imap
