#include "imapproto/imapserver/tracker.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "imapproto/imapserver/conn.h"

namespace tavro::imapserver {

std::shared_ptr<MailboxTracker> NewMailboxTracker() { return std::make_shared<MailboxTracker>(); }

std::unique_ptr<SessionTracker> MailboxTracker::NewSession() {
  MutexLock g(mu_);
  auto t = std::unique_ptr<SessionTracker>(new SessionTracker(shared_from_this()));
  sessions_.insert(t.get());
  return t;
}

void MailboxTracker::QueueMailboxFlags(const std::vector<imapproto::Flag>& flags) {
  TrackerUpdate u;
  u.mailbox_flags = flags;
  queueUpdate(u, nullptr);
}

void MailboxTracker::QueueMessageFlags(imapproto::UID uid,
                                       const std::vector<imapproto::Flag>& flags,
                                       const SessionTracker* except, uint64_t mod_seq) {
  const TrackerUpdate::Fetch change{uid, flags, mod_seq};
  QueueMessageFlags(std::span(&change, 1), except);
}

void MailboxTracker::QueueMessageFlags(std::span<const TrackerUpdate::Fetch> changes,
                                       const SessionTracker* except, uint64_t whole_commit) {
  if (changes.empty()) return;
  MutexLock g(mu_);
  for (SessionTracker* s : sessions_) {
    if (s != except) {
      s->queue(changes, whole_commit);
    } else if (whole_commit != 0) {
      s->toldOwnCommit(whole_commit);
    }
  }
}

void MailboxTracker::QueueNewUIDs(std::vector<imapproto::UID> uids, uint64_t first_mod_seq) {
  if (uids.empty()) return;
  TrackerUpdate u;
  if (first_mod_seq != 0) {
    u.new_mod_seqs.reserve(uids.size());
    for (size_t i = 0; i < uids.size(); i++) u.new_mod_seqs.push_back(first_mod_seq + i);
  }
  u.new_uids = std::move(uids);
  queueUpdate(u, nullptr);
}

void MailboxTracker::QueueNewUIDs(std::vector<imapproto::UID> uids,
                                  std::vector<uint64_t> mod_seqs) {
  if (uids.empty()) return;
  TrackerUpdate u;
  mod_seqs.resize(uids.size());
  u.new_mod_seqs = std::move(mod_seqs);
  u.new_uids = std::move(uids);
  queueUpdate(u, nullptr);
}

void MailboxTracker::QueueExpungedUIDs(std::vector<imapproto::UID> uids) {
  if (uids.empty()) return;
  TrackerUpdate u;
  u.expunged_uids = std::move(uids);
  queueUpdate(u, nullptr);
}

void MailboxTracker::queueUpdate(const TrackerUpdate& u, SessionTracker* except) {
  MutexLock g(mu_);
  for (SessionTracker* s : sessions_) {
    if (s != except) s->queue(u);
  }
}

// ---- SessionTracker ----

SessionTracker::SessionTracker(std::shared_ptr<MailboxTracker> mailbox)
    : mailbox_(std::move(mailbox)) {}

SessionTracker::~SessionTracker() { Close(); }

void SessionTracker::Close() {
  if (!mailbox_) return;
  {
    MutexLock g(mailbox_->mu_);
    mailbox_->sessions_.erase(this);
  }
  mailbox_.reset();
}

void SessionTracker::queue(const TrackerUpdate& u) {
  {
    MutexLock g(mu_);
    queue_.push_back(u);
    queued_++;
  }
  cv_.notify_all();
}

void SessionTracker::queue(std::span<const TrackerUpdate::Fetch> changes, uint64_t whole_commit) {
  {
    MutexLock g(mu_);
    for (const TrackerUpdate::Fetch& f : changes) queue_.push_back(TrackerUpdate{.fetch = f});
    // Behind the changes: it is taken only by a poll that takes every one of them.
    if (whole_commit != 0) queue_.push_back(TrackerUpdate{.whole_commit = whole_commit});
    queued_++;
  }
  cv_.notify_all();
}

void SessionTracker::toldOwnCommit(uint64_t whole_commit) {
  MutexLock g(mu_);
  if (told_commits_.size() < kMaxToldCommits) told_commits_.push_back(whole_commit);
}

Error SessionTracker::Poll(UpdateWriter& w, bool allow_expunge, bool* gap) {
  // The floor changes only as this session writes, never while it polls.
  imapproto::UID expected = 0;
  if (gap != nullptr) {
    *gap = false;
    if (has_view_.load()) {
      std::shared_lock lk(view_mu_);
      expected = uid_floor_;
    }
  }
  std::vector<TrackerUpdate> taken;
  {
    MutexLock g(mu_);
    size_t n = queue_.size();
    if (!allow_expunge) {
      n = 0;
      while (n < queue_.size() && !queue_[n].IsExpunge()) n++;
    }
    for (size_t i = 0; expected != 0 && i < n; i++) {
      for (imapproto::UID uid : queue_[i].new_uids) {
        if (uid < expected) continue;
        if (uid > expected) {
          n = i;
          *gap = true;
          break;
        }
        expected++;
      }
    }
    taken.reserve(n);
    for (size_t i = 0; i < n; i++) {
      TrackerUpdate& u = queue_[i];
      // Messages added by changes that follow one another are told at once.
      if (!u.new_uids.empty() && !taken.empty() && !taken.back().new_uids.empty()) {
        TrackerUpdate& joined = taken.back();
        if (!u.new_mod_seqs.empty() || !joined.new_mod_seqs.empty()) {
          // Kept beside their UIDs: an unknown one is 0.
          joined.new_mod_seqs.resize(joined.new_uids.size());
          u.new_mod_seqs.resize(u.new_uids.size());
          joined.new_mod_seqs.insert(joined.new_mod_seqs.end(), u.new_mod_seqs.begin(),
                                     u.new_mod_seqs.end());
        }
        joined.new_uids.insert(joined.new_uids.end(), u.new_uids.begin(), u.new_uids.end());
        continue;
      }
      taken.push_back(std::move(u));
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
  }
  for (const TrackerUpdate& u : taken) {
    if (Error err = write(w, u)) return err;
  }
  return Error();
}

Error SessionTracker::write(UpdateWriter& w, const TrackerUpdate& u) {
  if (u.whole_commit != 0) {
    // Every change before it in the queue is written: a write error ends the poll first.
    MutexLock g(mu_);
    if (told_commits_.size() < kMaxToldCommits) told_commits_.push_back(u.whole_commit);
    return Error();
  }
  if (!u.expunged_uids.empty()) return writeExpunged(w, u.expunged_uids);
  if (!u.new_uids.empty()) return writeNew(w, u.new_uids, u.new_mod_seqs);
  if (u.mailbox_flags) return w.WriteMailboxFlags(*u.mailbox_flags);
  return writeFlags(w, *u.fetch);  // every queued update has one of the four kinds
}

Error SessionTracker::writeExpunged(UpdateWriter& w, const std::vector<imapproto::UID>& uids) {
  // Highest first: removing a message leaves the numbers below it as they are, so each
  // number is the one the client holds when it reads that response.
  std::vector<imapproto::UID> sorted(uids);
  std::sort(sorted.begin(), sorted.end(), std::greater<>());
  std::vector<uint32_t> seqs;
  imapproto::UIDSet gone;
  {
    std::unique_lock lk(view_mu_);
    for (imapproto::UID uid : sorted) {
      auto it = std::lower_bound(view_.begin(), view_.end(), uid);
      if (it == view_.end() || *it != uid) continue;  // never told of, or told already
      seqs.push_back(static_cast<uint32_t>(it - view_.begin()) + 1);
      gone.AddNum(uid);
      view_.erase(it);
    }
  }
  if (seqs.empty()) return Error();
  if (vanished_.load()) return w.WriteVanished(gone);
  for (uint32_t seq : seqs) {
    if (Error err = w.WriteExpunge(seq)) return err;
  }
  return Error();
}

Error SessionTracker::writeFlags(UpdateWriter& w, const TrackerUpdate::Fetch& f) {
  uint32_t seq = 0;
  {
    std::shared_lock lk(view_mu_);
    auto it = std::lower_bound(view_.begin(), view_.end(), f.uid);
    if (it != view_.end() && *it == f.uid) seq = static_cast<uint32_t>(it - view_.begin()) + 1;
  }
  // A message the client has not been told of yet gets its flags when it learns of it.
  if (seq == 0) return Error();
  if (f.mod_seq != 0) {
    MutexLock g(mu_);
    auto [it, inserted] = told_flags_.try_emplace(f.uid, f.mod_seq);
    if (!inserted) {
      if (it->second >= f.mod_seq) return Error();  // told already, or something newer
      it->second = f.mod_seq;
    }
  }
  return w.WriteMessageFlags(seq, f.uid, f.flags, with_mod_seq_.load() ? f.mod_seq : 0);
}

Error SessionTracker::writeNew(UpdateWriter& w, const std::vector<imapproto::UID>& uids,
                               const std::vector<uint64_t>& mod_seqs, imapproto::UID settle_below,
                               uint64_t read_at) {
  uint32_t count = 0;
  std::vector<imapproto::UID> added;
  if (!mod_seqs.empty()) {
    // The client reads a new message's flags itself: the row as it was stored is told, and
    // so is the commit that stored it (it changed nothing else). A UID the view passed was
    // told before, or is gone: its row as stored is no news either.
    MutexLock g(mu_);
    for (size_t i = 0; i < uids.size() && i < mod_seqs.size(); i++) {
      if (mod_seqs[i] == 0) continue;
      uint64_t& told = told_flags_[uids[i]];
      told = std::max(told, mod_seqs[i]);
      if (told_commits_.size() < kMaxToldCommits) told_commits_.push_back(mod_seqs[i]);
    }
  }
  {
    std::unique_lock lk(view_mu_);
    for (imapproto::UID uid : uids) {
      // A UID below the floor was there when the view was read, was told, or is gone.
      if (uid < uid_floor_) continue;
      view_.push_back(uid);
      uid_floor_ = uid + 1;
      added.push_back(uid);
    }
    uid_floor_ = std::max(uid_floor_, settle_below);
    if (added.empty()) return Error();
    count = static_cast<uint32_t>(view_.size());
  }
  NewMessagesHook hook;
  {
    MutexLock g(mu_);
    hook = on_new_;
    // The client reads these messages' flags after the read: a queued change of one of them
    // at or below read_at is older than that, and told last it would be what the client
    // keeps.
    if (read_at != 0) {
      for (imapproto::UID uid : added) {
        uint64_t& told = told_flags_[uid];
        told = std::max(told, read_at);
      }
    }
  }
  const std::optional<uint32_t> recent = hook ? hook(added) : std::nullopt;
  if (Error err = w.WriteNumMessages(count)) return err;
  return recent ? w.WriteNumRecent(*recent) : Error();
}

void SessionTracker::SetView(std::vector<imapproto::UID> uids) {
  std::unique_lock lk(view_mu_);
  view_ = std::move(uids);
  uid_floor_ = view_.empty() ? 1 : view_.back() + 1;
  has_view_.store(true);
}

Error SessionTracker::WriteHealed(UpdateWriter& w, const Healed& healed) {
  if (!healed.new_uids.empty() || healed.settle_below != 0) {
    if (Error err = writeNew(w, healed.new_uids, {}, healed.settle_below, healed.new_read_at)) {
      return err;
    }
  }
  for (const TrackerUpdate::Fetch& f : healed.flags) {
    if (Error err = writeFlags(w, f)) return err;
  }
  return healed.expunged_uids.empty() ? Error() : writeExpunged(w, healed.expunged_uids);
}

imapproto::UID SessionTracker::UIDFloor() const {
  std::shared_lock lk(view_mu_);
  return uid_floor_;
}

void SessionTracker::RaiseUIDFloor(imapproto::UID uid) {
  std::unique_lock lk(view_mu_);
  uid_floor_ = std::max(uid_floor_, uid);
}

void SessionTracker::ForgetToldFlags(uint64_t mod_seq) {
  MutexLock g(mu_);
  std::erase_if(told_flags_, [mod_seq](const auto& e) { return e.second <= mod_seq; });
}

void SessionTracker::SupersedeMessageFlags(imapproto::UID uid,
                                           const std::vector<imapproto::Flag>& flags, bool announce,
                                           uint64_t mod_seq) {
  const TrackerUpdate::Fetch change{uid, flags, mod_seq};
  SupersedeMessageFlags(std::span(&change, 1), announce);
}

void SessionTracker::SupersedeMessageFlags(std::span<const TrackerUpdate::Fetch> changes,
                                           bool announce) {
  if (changes.empty()) return;
  // Per UID, the modification sequence at or below which its queued changes go (0: all).
  std::unordered_map<imapproto::UID, uint64_t> upto;
  upto.reserve(changes.size());
  for (const TrackerUpdate::Fetch& f : changes) upto.emplace(f.uid, f.mod_seq);
  bool notify = false;
  {
    MutexLock g(mu_);
    // The UIDs of which a queued change was dropped.
    std::unordered_set<imapproto::UID> dropped;
    std::erase_if(queue_, [&](const TrackerUpdate& u) {
      if (!u.fetch) return false;
      auto it = upto.find(u.fetch->uid);
      if (it == upto.end()) return false;
      if (it->second != 0 && u.fetch->mod_seq > it->second) return false;  // newer: it stays
      dropped.insert(u.fetch->uid);
      return true;
    });
    for (const TrackerUpdate::Fetch& f : changes) {
      if (!announce || !dropped.contains(f.uid)) {
        // What the client holds from its own command (or chose not to be shown): this change
        // is not told to it from the database either.
        if (f.mod_seq != 0) {
          uint64_t& told = told_flags_[f.uid];
          told = std::max(told, f.mod_seq);
        }
        continue;
      }
      queue_.push_back(TrackerUpdate{.fetch = f});
      notify = true;
    }
  }
  if (notify) cv_.notify_all();
}

void SessionTracker::SupersedeShownFlags(std::span<const Shown> shown) {
  MutexLock g(mu_);
  // The messages with a queued change, and the state the client was shown of each (0: none).
  std::unordered_map<imapproto::UID, uint64_t> queued;
  for (const TrackerUpdate& u : queue_) {
    if (u.fetch && u.fetch->mod_seq != 0) queued.emplace(u.fetch->uid, 0);
  }
  if (queued.empty() && told_flags_.empty()) return;
  for (const Shown& s : shown) {
    if (s.mod_seq == 0) continue;
    auto q = queued.find(s.uid);
    if (q == queued.end() && !told_flags_.contains(s.uid)) continue;
    if (q != queued.end()) q->second = std::max(q->second, s.mod_seq);
    uint64_t& told = told_flags_[s.uid];
    told = std::max(told, s.mod_seq);
  }
  std::erase_if(queue_, [&](const TrackerUpdate& u) {
    if (!u.fetch || u.fetch->mod_seq == 0) return false;
    auto q = queued.find(u.fetch->uid);
    return q != queued.end() && u.fetch->mod_seq <= q->second;
  });
}

std::vector<uint64_t> SessionTracker::TakeToldCommits() {
  MutexLock g(mu_);
  return std::exchange(told_commits_, {});
}

void SessionTracker::SupersedeMailboxFlags(const std::vector<imapproto::Flag>& flags) {
  MutexLock g(mu_);
  std::erase_if(
      queue_, [&](const TrackerUpdate& u) { return u.mailbox_flags && *u.mailbox_flags == flags; });
}

void SessionTracker::SetVanished(bool vanished) { vanished_.store(vanished); }

void SessionTracker::SetWithModSeq(bool with_mod_seq) { with_mod_seq_.store(with_mod_seq); }

void SessionTracker::SetNewMessagesHook(NewMessagesHook hook) {
  MutexLock g(mu_);
  on_new_ = std::move(hook);
}

Error SessionTracker::Idle(UpdateWriter& w, const std::stop_token& stop) {
  return Idle(stop, std::chrono::milliseconds::zero(), [&](bool) { return Poll(w, true); });
}

Error SessionTracker::Idle(const std::stop_token& stop, std::chrono::milliseconds interval,
                           const std::function<Error(bool interval_passed)>& poll) {
  {
    MutexLock lk(mu_);
    if (idling_) {
      return Error::New("imapserver: only a single SessionTracker.Idle call is allowed at a time");
    }
    idling_ = true;
    stopping_ = false;
  }
  struct Done {
    SessionTracker* t;
    ~Done() {
      MutexLock lk(t->mu_);
      t->idling_ = false;
    }
  } done{this};
  // The stop is recorded under the same lock as the queue, and the wait tests the queue
  // itself: whatever is queued, before Idle began or while it writes, is written before it
  // sleeps again, and no wake-up can fall between a test and the wait.
  std::stop_callback on_stop(stop, [this] {
    {
      MutexLock lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  });
  // What was queued before Idle began is written by its first poll; later, what a poll left
  // queued waits for the next update or the interval.
  std::optional<uint64_t> polled;
  for (;;) {
    bool passed = false;
    {
      MutexLock lk(mu_);
      auto ready = [&]() TAVRO_REQUIRES(mu_) {
        return stopping_ || (polled ? queued_ != *polled : !queue_.empty());
      };
      if (interval > std::chrono::milliseconds::zero()) {
        passed = !cv_.wait_for(lk.Native(), interval, ready);
      } else {
        cv_.wait(lk.Native(), ready);
      }
      if (stopping_) return Error();
      polled = queued_;
    }
    if (Error err = poll(passed)) return err;
  }
}

}  // namespace tavro::imapserver
