#include "imapproto/imapserver/tracker.h"

#include "imapproto/imapserver/conn.h"

namespace tavro::imapserver {

namespace {

std::string flagsText(const std::vector<imapproto::Flag>& flags) {
  std::string out = "[";
  for (size_t i = 0; i < flags.size(); i++) out += (i ? " " : "") + flags[i];
  return out + "]";
}

// Every field named, for the fault text of an update without a kind.
std::string describe(const TrackerUpdate& u) {
  std::string fetch = "nil";
  if (u.fetch) {
    fetch = fmt::format("&imapserver.trackerUpdateFetch{{seqNum:{}, uid:{}, flags:{}}}",
                        u.fetch->seq_num, u.fetch->uid, flagsText(u.fetch->flags));
  }
  return fmt::format(
      "imapserver.trackerUpdate{{expunge:{}, numMessages:{}, mailboxFlags:{}, fetch:{}}}",
      u.expunge, u.num_messages, u.mailbox_flags ? flagsText(*u.mailbox_flags) : "nil", fetch);
}

}  // namespace

std::shared_ptr<MailboxTracker> NewMailboxTracker(uint32_t num_messages) {
  return std::make_shared<MailboxTracker>(num_messages);
}

std::unique_ptr<SessionTracker> MailboxTracker::NewSession() {
  MutexLock g(mu_);
  auto t = std::unique_ptr<SessionTracker>(new SessionTracker(shared_from_this(), num_messages_));
  sessions_.insert(t.get());
  return t;
}

void MailboxTracker::QueueExpungeExcept(uint32_t seq_num, SessionTracker* except) {
  if (seq_num == 0) {
    throw FaultError(Error::New("imapserver: invalid expunge message sequence number"));
  }
  TrackerUpdate u;
  u.expunge = seq_num;
  queueUpdate(std::move(u), except, false);
}

void MailboxTracker::QueueNumMessagesExcept(uint32_t n, SessionTracker* except) {
  TrackerUpdate u;
  u.num_messages = n;
  queueUpdate(std::move(u), except, false);
}

void MailboxTracker::QueueNumMessagesMonotonic(uint32_t n) {
  TrackerUpdate u;
  u.num_messages = n;
  queueUpdate(std::move(u), nullptr, true);
}

void MailboxTracker::QueueMailboxFlags(const std::vector<imapproto::Flag>& flags) {
  TrackerUpdate u;
  u.mailbox_flags = flags;
  queueUpdate(std::move(u), nullptr, false);
}

void MailboxTracker::QueueMessageFlags(uint32_t seq_num, imapproto::UID uid,
                                       const std::vector<imapproto::Flag>& flags,
                                       SessionTracker* except) {
  TrackerUpdate u;
  u.fetch = TrackerUpdate::Fetch{seq_num, uid, flags};
  queueUpdate(std::move(u), except, false);
}

void MailboxTracker::queueUpdate(TrackerUpdate u, SessionTracker* except, bool monotonic) {
  MutexLock g(mu_);
  uint32_t count = num_messages_.load();
  if (u.expunge > count) {
    throw FaultError(
        Errorf("imapserver: expunge sequence number ({}) out of range ({} messages in mailbox)",
               u.expunge, count));
  }
  if (u.num_messages != 0) {
    if (u.num_messages < count) {
      if (monotonic) return;
      throw FaultError(
          Errorf("imapserver: cannot decrease mailbox number of messages from {} to {}", count,
                 u.num_messages));
    }
    if (monotonic && u.num_messages == count) return;
    u.prev_messages = count;
  }
  for (SessionTracker* s : sessions_) {
    if (s == except) {
      s->skip(u);
    } else {
      s->queue(u);
    }
  }
  if (u.expunge != 0) {
    num_messages_.store(count - 1);
  } else if (u.num_messages != 0) {
    num_messages_.store(u.num_messages);
  }
}

// ---- SessionTracker ----

SessionTracker::SessionTracker(std::shared_ptr<MailboxTracker> mailbox, uint32_t num_messages)
    : mailbox_(std::move(mailbox)), num_messages_(num_messages) {}

SessionTracker::~SessionTracker() { Close(); }

void SessionTracker::Close() {
  if (!mailbox_) return;
  {
    MutexLock g(mailbox_->mu_);
    mailbox_->sessions_.erase(this);
  }
  mailbox_.reset();
}

void SessionTracker::skip(const TrackerUpdate& u) {
  MutexLock g(mu_);
  if (u.expunge != 0) {
    num_messages_--;
  } else if (u.num_messages != 0) {
    num_messages_ = u.num_messages;
  }
}

void SessionTracker::queue(const TrackerUpdate& u) {
  {
    MutexLock g(mu_);
    queue_.push_back(u);
    if (u.expunge != 0) {
      num_messages_--;
    } else if (u.num_messages != 0) {
      num_messages_ = u.num_messages;
    }
    notified_ = true;
  }
  cv_.notify_all();
}

Error SessionTracker::Poll(UpdateWriter& w, bool allow_expunge) {
  std::vector<TrackerUpdate> taken;
  {
    MutexLock g(mu_);
    size_t n = queue_.size();
    if (!allow_expunge) {
      n = 0;
      while (n < queue_.size() && queue_[n].expunge == 0) n++;
    }
    taken.assign(std::make_move_iterator(queue_.begin()),
                 std::make_move_iterator(queue_.begin() + static_cast<ptrdiff_t>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
  }
  for (const TrackerUpdate& u : taken) {
    Error err;
    if (u.expunge != 0) {
      err = w.WriteExpunge(u.expunge);
    } else if (u.num_messages != 0) {
      err = w.WriteNumMessages(u.num_messages);
    } else if (u.mailbox_flags) {
      err = w.WriteMailboxFlags(*u.mailbox_flags);
    } else if (u.fetch) {
      err = w.WriteMessageFlags(u.fetch->seq_num, u.fetch->uid, u.fetch->flags);
    } else {
      throw FaultError(Errorf("imapserver: unknown tracker update {}", describe(u)));
    }
    if (err) return err;
  }
  return Error();
}

Error SessionTracker::Idle(UpdateWriter& w, const std::stop_token& stop) {
  {
    MutexLock lk(mu_);
    if (idling_) {
      return Error::New("imapserver: only a single SessionTracker.Idle call is allowed at a time");
    }
    idling_ = true;
    // Whatever is queued already (an update that arrived after the continuation request but
    // before this thread got here) goes out at once rather than waiting for the next change.
    notified_ = !queue_.empty();
  }
  struct Done {
    SessionTracker* t;
    ~Done() {
      MutexLock lk(t->mu_);
      t->idling_ = false;
    }
  } done{this};
  for (;;) {
    {
      MutexLock lk(mu_);
      if (!cv_.wait(lk.Native(), stop, [&]() TAVRO_REQUIRES(mu_) { return notified_; })) {
        return Error();
      }
      notified_ = false;
    }
    if (Error err = Poll(w, true)) return err;
  }
}

uint32_t SessionTracker::DecodeSeqNum(uint32_t seq_num) const {
  if (seq_num == 0) return 0;
  MutexLock g(mu_);
  for (const TrackerUpdate& u : queue_) {
    if (u.expunge == 0) continue;
    if (seq_num == u.expunge) return 0;
    if (seq_num > u.expunge) seq_num--;
  }
  return seq_num > num_messages_ ? 0 : seq_num;
}

uint32_t SessionTracker::EncodeSeqNum(uint32_t seq_num) const {
  if (seq_num == 0) return 0;
  MutexLock g(mu_);
  if (seq_num > num_messages_) return 0;
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    if (it->num_messages != 0) {
      // Every message above the count before this update is one the client was not told of
      // yet, however many the update announced at once.
      if (seq_num > it->prev_messages) return 0;
    } else if (it->expunge != 0 && seq_num >= it->expunge) {
      seq_num++;
    }
  }
  return seq_num;
}

}  // namespace tavro::imapserver
