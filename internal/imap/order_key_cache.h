// The keys SORT and THREAD order the messages of large mailboxes by, kept between commands,
// so that a second SORT of a mailbox is a sort of what is held and not a read of every row's
// keys again.
//
// A message's date, subject, Message-ID, In-Reply-To and References never change for a given
// (mailbox, uid, uid_validity): a UID is never given twice within one uid_validity. So keys
// once read stay right for as long as the mailbox keeps its uid_validity; what a command
// needs and is not held is read (ForEachOrderKeys) and joins what is held. Which of the
// matched UIDs the mailbox still has is told by its UIDs as one read gives them now (the
// kept UID snapshot brought forward): a message removed by another session and not yet
// told to this one is left out, as the read of its keys would leave it out.
//
// Held with each message: its date, its casemapped base subject (what SORT compares) and,
// once a THREAD has read them and the mailbox's keys fit the budget with them, what THREAD
// reads (the subject as stored, the Message-ID, In-Reply-To and References); a mailbox over
// the budget with them is held without them, and one over the budget even so is not held
// and is read as before.
// Only mailboxes of at least `min_messages` are held, at most `max_mailbox_bytes` each and
// `max_bytes` in all (the least recently used go first); a mailbox nobody sorted for
// `idle_limit` is dropped (so is a deleted one, whose identifier no mailbox takes again), and
// one whose uid_validity changed is read again.
// Thread-safe: what is held is immutable and shared, and the reads run without the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "base/uuid.h"
#include "imapproto/names.h"
#include "internal/imap/uid_snapshots.h"
#include "pkg/ent/client.h"

namespace tavro::imap {

class OrderKeyCache {
 public:
  struct Limits {
    size_t min_messages = 1000;
    size_t max_mailbox_bytes = size_t{64} << 20;
    size_t max_bytes = size_t{128} << 20;
    Duration idle_limit = std::chrono::minutes(10);
  };

  // One message's keys. Immutable once held.
  struct Keys {
    imapproto::UID uid = 0;
    SysTime date{};
    std::string sort_subject;  // AsciiCasemap(baseSubject(subject))
    // What THREAD reads; empty unless the keys were read with them (Found::threading).
    std::string subject, message_id, in_reply_to;
    std::vector<std::string> references;
  };

  // The keys of the matched messages that the mailbox has now, ascending by UID.
  struct Found {
    std::vector<const Keys*> keys;
    std::vector<uint32_t> match;       // per entry of keys, its place in the matched UIDs
    bool threading = false;            // the keys hold what THREAD reads
    std::shared_ptr<const void> hold;  // what `keys` points into
  };

  OrderKeyCache() : OrderKeyCache(Limits{}) {}
  explicit OrderKeyCache(Limits limits) : limits_(limits) {}
  OrderKeyCache(const OrderKeyCache&) = delete;
  OrderKeyCache& operator=(const OrderKeyCache&) = delete;

  // The keys of `uids` (matched UIDs, ascending) that `now` (the mailbox's UIDs as one read
  // gives them now) holds: those held taken from memory, the others read and then held.
  // `threading` asks for what THREAD reads too (keys held without it are all read again). nullopt,
  // with nothing read, for a mailbox of fewer than min_messages in `now`: its keys are read as
  // before. Error: "failed to query messages: %w".
  Result<std::optional<Found>> Find(const Context& ctx, const ent::Client& db,
                                    const Uuid& mailbox_id, const UIDSnapshots::Snapshot& now,
                                    std::span<const int64_t> uids, bool threading);

  // The keys read from the database, and those taken from memory.
  int64_t KeysRead() const { return keys_read_.load(); }
  int64_t KeysFound() const { return keys_found_.load(); }
  // The messages and the bytes held now.
  size_t KeptMessages() const;
  size_t KeptBytes() const;

 private:
  struct Kept;
  struct Entry {
    std::shared_ptr<const Kept> kept;
    Clock::time_point used;
  };

  std::shared_ptr<const Kept> find(const Uuid& mailbox_id);
  // Holds (or with null forgets) the mailbox's keys, then drops what is past the limits.
  void keep(const Uuid& mailbox_id, std::shared_ptr<const Kept> kept);
  void dropLocked(std::map<Uuid, Entry>::iterator it) TAVRO_REQUIRES(mu_);
  void dropIdleLocked(Clock::time_point now) TAVRO_REQUIRES(mu_);

  const Limits limits_;
  mutable Mutex mu_;
  std::map<Uuid, Entry> entries_ TAVRO_GUARDED_BY(mu_);
  size_t kept_bytes_ TAVRO_GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> keys_read_{0};
  std::atomic<int64_t> keys_found_{0};
};

}  // namespace tavro::imap
