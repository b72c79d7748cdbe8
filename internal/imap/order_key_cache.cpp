#include "internal/imap/order_key_cache.h"

#include <algorithm>
#include <utility>

#include "internal/imap/sort_order.h"
#include "internal/imap/text_fold.h"
#include "internal/mailboxtx/order_keys.h"

namespace tavro::imap {

// What one mailbox's keys are, as one moment of it saw them.
struct OrderKeyCache::Kept {
  int64_t uid_validity = 0;
  bool threading = false;                         // every entry holds what THREAD reads
  std::vector<std::shared_ptr<const Keys>> keys;  // ascending by UID
  size_t bytes = 0;
};

namespace {

using Keys = OrderKeyCache::Keys;

// A text longer than what a string holds in itself has storage of its own.
size_t heapBytes(const std::string& s) {
  constexpr size_t kInline = 15;
  return s.capacity() > kInline ? s.capacity() + 1 : 0;
}

// About what one message's keys cost in memory: the entry, its shared block and pointer, and
// the texts' own storage.
size_t bytesOf(const Keys& k) {
  size_t n = sizeof(Keys) + 2 * sizeof(std::shared_ptr<const Keys>) + heapBytes(k.sort_subject) +
             heapBytes(k.subject) + heapBytes(k.message_id) + heapBytes(k.in_reply_to) +
             k.references.capacity() * sizeof(std::string);
  for (const std::string& r : k.references) n += heapBytes(r);
  return n;
}

std::shared_ptr<const Keys> keysOf(mailboxtx::OrderKeys& k, bool threading) {
  auto out = std::make_shared<Keys>(Keys{.uid = static_cast<imapproto::UID>(k.uid),
                                         .date = k.date,
                                         .sort_subject = AsciiCasemap(baseSubject(k.subject))});
  if (threading) {
    out->subject = std::move(k.subject);
    out->message_id = std::move(k.message_id);
    out->in_reply_to = std::move(k.in_reply_to);
    out->references = std::move(k.references);
  }
  return out;
}

}  // namespace

Result<std::optional<OrderKeyCache::Found>> OrderKeyCache::Find(
    const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
    const UIDSnapshots::Snapshot& now, std::span<const int64_t> uids, bool threading) {
  const std::vector<imapproto::UID>& live = *now.uids;
  if (live.size() < limits_.min_messages) return std::optional<Found>();
  std::shared_ptr<const Kept> held = find(mailbox_id);
  if (held && held->uid_validity != now.uid_validity) {
    keep(mailbox_id, nullptr);
    held = nullptr;
  }
  // Keys without what THREAD reads are of no use to THREAD: read them all again with it.
  // SORT reads only what it compares, unless what is held has more.
  if (held && threading && !held->threading) held = nullptr;
  const bool with_threading = threading || (held && held->threading);

  // The matched UIDs the mailbox has now that are not held.
  std::vector<int64_t> missing;
  size_t found = 0;
  {
    size_t l = 0;
    size_t h = 0;
    for (const int64_t uid : uids) {
      while (l < live.size() && live[l] < uid) ++l;
      if (l == live.size() || live[l] != uid) continue;
      while (held && h < held->keys.size() && held->keys[h]->uid < uid) ++h;
      if (held && h < held->keys.size() && held->keys[h]->uid == uid) {
        ++found;
      } else {
        missing.push_back(uid);
      }
    }
  }
  keys_found_ += static_cast<int64_t>(found);

  std::shared_ptr<const Kept> answer = held;
  if (!missing.empty()) {
    std::vector<std::shared_ptr<const Keys>> fresh;
    fresh.reserve(missing.size());
    const unsigned cols = mailboxtx::kOrderDate | mailboxtx::kOrderSubject |
                          (with_threading ? unsigned{mailboxtx::kOrderThreading} : 0U);
    Error e = mailboxtx::ForEachOrderKeys(ctx, db, mailbox_id, missing, cols,
                                          [&](std::vector<mailboxtx::OrderKeys>& page) -> Error {
                                            for (mailboxtx::OrderKeys& k : page) {
                                              fresh.push_back(keysOf(k, with_threading));
                                            }
                                            return Error();
                                          });
    if (e) return Fail(e);
    keys_read_ += static_cast<int64_t>(fresh.size());
    // The held keys and the fresh ones in UID order; held keys of UIDs the mailbox no longer
    // has (below the uid_next of `now`, so not a message newer than it) go.
    auto merged =
        std::make_shared<Kept>(Kept{.uid_validity = now.uid_validity, .threading = with_threading});
    merged->keys.reserve((held ? held->keys.size() : 0) + fresh.size());
    size_t l = 0;
    size_t f = 0;
    auto takeFresh = [&](int64_t below) {
      while (f < fresh.size() && (below < 0 || fresh[f]->uid < below)) {
        merged->bytes += bytesOf(*fresh[f]);
        merged->keys.push_back(std::move(fresh[f++]));
      }
    };
    if (held) {
      for (const std::shared_ptr<const Keys>& k : held->keys) {
        takeFresh(k->uid);
        while (l < live.size() && live[l] < k->uid) ++l;
        const bool gone = k->uid < now.uid_next && (l == live.size() || live[l] != k->uid);
        if (gone || (f < fresh.size() && fresh[f]->uid == k->uid)) continue;
        merged->bytes += bytesOf(*k);
        merged->keys.push_back(k);
      }
    }
    takeFresh(-1);
    answer = merged;
    // Over the budget: held without what THREAD reads when that fits, else not held.
    std::shared_ptr<const Kept> kept = merged;
    if (kept->bytes > limits_.max_mailbox_bytes && kept->threading) {
      auto lean = std::make_shared<Kept>(Kept{.uid_validity = now.uid_validity});
      lean->keys.reserve(kept->keys.size());
      for (const auto& k : kept->keys) {
        auto& one = lean->keys.emplace_back(std::make_shared<Keys>(
            Keys{.uid = k->uid, .date = k->date, .sort_subject = k->sort_subject}));
        lean->bytes += bytesOf(*one);
      }
      kept = std::move(lean);
    }
    keep(mailbox_id, kept->bytes <= limits_.max_mailbox_bytes ? kept : nullptr);
  }

  Found out{.threading = answer ? answer->threading : with_threading, .hold = answer};
  if (!answer) return std::optional<Found>(std::move(out));
  size_t l = 0;
  size_t a = 0;
  for (size_t i = 0; i < uids.size(); ++i) {
    const int64_t uid = uids[i];
    while (l < live.size() && live[l] < uid) ++l;
    if (l == live.size() || live[l] != uid) continue;
    while (a < answer->keys.size() && answer->keys[a]->uid < uid) ++a;
    if (a == answer->keys.size() || answer->keys[a]->uid != uid) continue;  // gone meanwhile
    out.keys.push_back(answer->keys[a].get());
    out.match.push_back(static_cast<uint32_t>(i));
  }
  return std::optional<Found>(std::move(out));
}

size_t OrderKeyCache::KeptMessages() const {
  MutexLock lk(mu_);
  size_t n = 0;
  for (const auto& [id, e] : entries_) n += e.kept->keys.size();
  return n;
}

size_t OrderKeyCache::KeptBytes() const {
  MutexLock lk(mu_);
  return kept_bytes_;
}

std::shared_ptr<const OrderKeyCache::Kept> OrderKeyCache::find(const Uuid& mailbox_id) {
  const auto now = Clock::now();
  MutexLock lk(mu_);
  dropIdleLocked(now);
  auto it = entries_.find(mailbox_id);
  if (it == entries_.end()) return nullptr;
  it->second.used = now;
  return it->second.kept;
}

void OrderKeyCache::dropIdleLocked(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (now - it->second.used >= limits_.idle_limit) dropLocked(it);
    it = next;
  }
}

void OrderKeyCache::dropLocked(std::map<Uuid, Entry>::iterator it) {
  kept_bytes_ -= it->second.kept->bytes;
  entries_.erase(it);
}

void OrderKeyCache::keep(const Uuid& mailbox_id, std::shared_ptr<const Kept> kept) {
  const auto now = Clock::now();
  MutexLock lk(mu_);
  if (auto it = entries_.find(mailbox_id); it != entries_.end()) dropLocked(it);
  if (kept) {
    kept_bytes_ += kept->bytes;
    entries_.emplace(mailbox_id, Entry{.kept = std::move(kept), .used = now});
  }
  dropIdleLocked(now);
  while (kept_bytes_ > limits_.max_bytes) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    dropLocked(oldest);
  }
}

}  // namespace tavro::imap
