#include "imapproto/imapserver/tracker.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <thread>

#include "imapproto/imapserver/conn.h"

namespace tavro::imapserver {
namespace {

// Records what a poll writes, one text per update.
class RecordingWriter : public UpdateWriter {
 public:
  explicit RecordingWriter(bool allow_expunge) : UpdateWriter(nullptr, allow_expunge) {}
  Error WriteExpunge(uint32_t n) override {
    if (!allow_expunge())
      return Error::New("imapserver: EXPUNGE updates are not allowed in this context");
    return add(fmt::format("{} EXPUNGE", n));
  }
  Error WriteVanished(const imapproto::UIDSet& uids) override {
    return add("VANISHED " + uids.String());
  }
  Error WriteNumMessages(uint32_t n) override { return add(fmt::format("{} EXISTS", n)); }
  Error WriteNumRecent(uint32_t n) override { return add(fmt::format("{} RECENT", n)); }
  Error WriteMailboxFlags(const std::vector<imapproto::Flag>& f) override {
    return add(fmt::format("FLAGS ({})", fmt::join(f, " ")));
  }
  Error WriteMessageFlags(uint32_t seq, imapproto::UID uid, const std::vector<imapproto::Flag>& f,
                          uint64_t mod_seq) override {
    std::string line = fmt::format("{} FETCH UID {} FLAGS ({})", seq, uid, fmt::join(f, " "));
    if (mod_seq != 0) line += fmt::format(" MODSEQ {}", mod_seq);
    return add(std::move(line));
  }
  std::vector<std::string> got() {
    std::lock_guard g(mu_);
    return got_;
  }

 private:
  Error add(std::string s) {
    std::lock_guard g(mu_);
    got_.push_back(std::move(s));
    cv_.notify_all();
    return Error();
  }
  std::mutex mu_;

 public:
  std::condition_variable cv_;
  std::vector<std::string> got_;
  std::mutex& mu() { return mu_; }
};

using Lines = std::vector<std::string>;

Lines poll(SessionTracker& t, bool allow_expunge) {
  RecordingWriter w(allow_expunge);
  EXPECT_FALSE(t.Poll(w, allow_expunge));
  return w.got();
}

TEST(Tracker, FanOutSkipsTheChangingSession) {
  auto mb = NewMailboxTracker(10);
  auto a = mb->NewSession();
  auto b = mb->NewSession();
  mb->QueueExpungeExcept(4, a.get());
  EXPECT_EQ(mb->NumMessages(), 9u);
  mb->QueueMessageFlags(2, 7, {"\\Seen"}, b.get());
  mb->QueueMailboxFlags({"\\Seen", "$Junk"});
  EXPECT_EQ(poll(*a, true), (Lines{"2 FETCH UID 7 FLAGS (\\Seen)", "FLAGS (\\Seen $Junk)"}));
  EXPECT_EQ(poll(*b, true), (Lines{"4 EXPUNGE", "FLAGS (\\Seen $Junk)"}));
  EXPECT_EQ(poll(*b, true), Lines{});

  mb->QueueNumMessagesMonotonic(9);  // not above the count: nothing
  mb->QueueNumMessagesMonotonic(5);
  EXPECT_EQ(poll(*a, true), Lines{});
  mb->QueueNumMessagesMonotonic(11);
  EXPECT_EQ(poll(*a, true), Lines{"11 EXISTS"});
  EXPECT_EQ(poll(*b, true), Lines{"11 EXISTS"});
  b->Close();
  mb->QueueNumMessages(12);
  EXPECT_EQ(poll(*a, true), Lines{"12 EXISTS"});
}

TEST(Tracker, BrokenPromisesAreFaults) {
  auto mb = NewMailboxTracker(3);
  auto s = mb->NewSession();
  struct Case {
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {[&] { mb->QueueExpunge(0); }, "imapserver: invalid expunge message sequence number"},
      {[&] { mb->QueueExpunge(4); },
       "imapserver: expunge sequence number (4) out of range (3 messages in mailbox)"},
      {[&] { mb->QueueNumMessages(2); },
       "imapserver: cannot decrease mailbox number of messages from 3 to 2"},
  };
  for (auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no fault for " << c.text;
    } catch (const FaultError& e) {
      EXPECT_EQ(e.error().Message(), c.text);
    }
  }
  EXPECT_EQ(mb->NumMessages(), 3u);
  EXPECT_EQ(poll(*s, true), Lines{});
}

TEST(Tracker, PollWithoutExpungesStopsAtTheFirstOne) {
  auto mb = NewMailboxTracker(10);
  auto s = mb->NewSession();
  mb->QueueMailboxFlags({});
  mb->QueueExpunge(3);
  mb->QueueNumMessages(10);
  EXPECT_EQ(poll(*s, false), Lines{"FLAGS ()"});
  EXPECT_EQ(poll(*s, false), Lines{});
  EXPECT_EQ(poll(*s, true), (Lines{"3 EXPUNGE", "10 EXISTS"}));
}

TEST(Tracker, SequenceNumberTranslation) {
  // The client still knows 10 messages; message 3 was expunged (9 now).
  auto mb = NewMailboxTracker(10);
  auto s = mb->NewSession();
  mb->QueueExpunge(3);
  struct Pair {
    uint32_t in, out;
  };
  for (auto [in, out] :
       {Pair{3, 0}, Pair{2, 2}, Pair{5, 4}, Pair{10, 9}, Pair{11, 0}, Pair{0, 0}}) {
    EXPECT_EQ(s->DecodeSeqNum(in), out) << "decode " << in;
  }
  for (auto [in, out] : {Pair{2, 2}, Pair{3, 4}, Pair{9, 10}, Pair{10, 0}, Pair{0, 0}}) {
    EXPECT_EQ(s->EncodeSeqNum(in), out) << "encode " << in;
  }
  poll(*s, true);
  EXPECT_EQ(s->DecodeSeqNum(9), 9u);
  EXPECT_EQ(s->EncodeSeqNum(9), 9u);

  // New messages: every one above the count the client was told of is unknown to it, also
  // when one update announced several at once.
  mb->QueueNumMessages(10);  // 9 -> 10
  EXPECT_EQ(s->EncodeSeqNum(10), 0u);
  EXPECT_EQ(s->EncodeSeqNum(9), 9u);
  poll(*s, true);
  mb->QueueNumMessages(12);  // 10 -> 12
  EXPECT_EQ(s->EncodeSeqNum(11), 0u);
  EXPECT_EQ(s->EncodeSeqNum(12), 0u);
  EXPECT_EQ(s->EncodeSeqNum(10), 10u);
  // An expunge after the new messages: current 11 is the client's unknown 12.
  mb->QueueExpunge(1);
  EXPECT_EQ(s->EncodeSeqNum(11), 0u);
  EXPECT_EQ(s->EncodeSeqNum(9), 10u);
  EXPECT_EQ(s->DecodeSeqNum(10), 9u);
  EXPECT_EQ(s->DecodeSeqNum(1), 0u);

  // The session that made a change is not queued it, but its counts follow.
  auto own = mb->NewSession();
  mb->QueueExpungeExcept(11, own.get());  // 11 -> 10
  EXPECT_EQ(own->DecodeSeqNum(11), 0u);
  EXPECT_EQ(own->DecodeSeqNum(10), 10u);
  EXPECT_EQ(own->EncodeSeqNum(10), 10u);
}

TEST(Tracker, IdleWritesAtOnceAndStops) {
  auto mb = NewMailboxTracker(1);
  auto s = mb->NewSession();
  RecordingWriter w(true);
  std::stop_source stop;
  Error idle_err;
  std::thread idler([&] { idle_err = s->Idle(w, stop.get_token()); });
  // Queue until the running Idle has written it (the first queue may land before it began).
  {
    std::unique_lock lk(w.mu());
    uint32_t n = 1;
    while (w.got_.empty()) {
      lk.unlock();
      mb->QueueNumMessages(++n);
      lk.lock();
      w.cv_.wait_for(lk, std::chrono::milliseconds(20), [&] { return !w.got_.empty(); });
    }
  }
  // A second Idle on the same tracker is refused while the first runs.
  RecordingWriter w2(true);
  std::stop_source stop2;
  stop2.request_stop();
  Error second = s->Idle(w2, stop2.get_token());
  stop.request_stop();
  idler.join();
  EXPECT_FALSE(idle_err);
  EXPECT_EQ(second.Message(),
            "imapserver: only a single SessionTracker.Idle call is allowed at a time");
  EXPECT_TRUE(w.got()[0].ends_with(" EXISTS"));
}

// A session that keeps its client's view numbers every change when it writes it, from the
// view as the client holds it at that moment.
TEST(Tracker, ViewNumbersChangesWhenTheyAreWritten) {
  auto mb = NewMailboxTracker(0);
  auto s = mb->NewSession();
  auto other = mb->NewSession();
  s->SetView({3, 5, 7, 9});
  other->SetView({3, 5, 7, 9});
  mb->QueueMessageFlags(0, 9, {"\\Seen"}, other.get());
  mb->QueueExpungedUIDs({5, 9});
  mb->QueueNewUIDs({11, 12});
  mb->QueueMessageFlags(0, 12, {"$A"}, other.get());
  mb->QueueExpungedUIDs({3});
  // Not a change for this client: gone before it was told of it.
  mb->QueueExpungedUIDs({10});

  // Without expunges only what comes before the first one is written.
  EXPECT_EQ(poll(*s, false), (Lines{"4 FETCH UID 9 FLAGS (\\Seen)"}));
  EXPECT_EQ(s->View().uids(), (std::vector<imapproto::UID>{3, 5, 7, 9}));
  EXPECT_EQ(poll(*s, true), (Lines{"4 EXPUNGE", "2 EXPUNGE", "4 EXISTS",
                                   "4 FETCH UID 12 FLAGS ($A)", "1 EXPUNGE"}));
  EXPECT_EQ(s->View().uids(), (std::vector<imapproto::UID>{7, 11, 12}));

  // A client that enabled QRESYNC gets VANISHED for the same changes.
  other->SetVanished(true);
  EXPECT_EQ(poll(*other, true), (Lines{"VANISHED 5,9", "4 EXISTS", "VANISHED 3"}));
}

// SELECT attaches before it reads: what was queued in between is in the read already and
// is dropped, what comes after is written.
TEST(Tracker, ViewDropsWhatItsReadHeld) {
  auto mb = NewMailboxTracker(0);
  auto s = mb->NewSession();
  mb->QueueNewUIDs({4});       // committed before the read: in it
  mb->QueueExpungedUIDs({2});  // likewise: not in it
  s->SetView({1, 3, 4});
  mb->QueueNewUIDs({5});
  EXPECT_EQ(poll(*s, true), (Lines{"4 EXISTS"}));
  EXPECT_EQ(s->View().uids(), (std::vector<imapproto::UID>{1, 3, 4, 5}));
  // A new UID at or below one the view ever held is never appended.
  mb->QueueExpungedUIDs({5});
  mb->QueueNewUIDs({5});
  EXPECT_EQ(poll(*s, true), (Lines{"4 EXPUNGE"}));
}

// Messages added by changes queued one after another are told as one EXISTS, after the hook
// has seen them (once, with the UIDs the view did not hold), and followed by the RECENT
// count it gives; without a count no RECENT is written.
TEST(Tracker, NewMessagesAreToldOnceWithTheHooksRecentCount) {
  auto mb = NewMailboxTracker(0);
  auto s = mb->NewSession();
  s->SetView({1, 2});
  std::vector<std::vector<imapproto::UID>> seen;
  std::optional<uint32_t> count = 3;
  s->SetNewMessagesHook([&](std::span<const imapproto::UID> added) {
    seen.emplace_back(added.begin(), added.end());
    return count;
  });
  mb->QueueNewUIDs({2, 3});  // 2: in the view already
  mb->QueueNewUIDs({4});
  mb->QueueMessageFlags(0, 4, {"$A"}, nullptr);
  mb->QueueNewUIDs({5});
  EXPECT_EQ(poll(*s, true),
            (Lines{"4 EXISTS", "3 RECENT", "4 FETCH UID 4 FLAGS ($A)", "5 EXISTS", "3 RECENT"}));
  EXPECT_EQ(seen, (std::vector<std::vector<imapproto::UID>>{{3, 4}, {5}}));
  count.reset();
  mb->QueueNewUIDs({6});
  EXPECT_EQ(poll(*s, true), (Lines{"6 EXISTS"}));
  // Nothing new to the view: neither the hook nor EXISTS.
  mb->QueueNewUIDs({6});
  EXPECT_EQ(poll(*s, true), Lines{});
  EXPECT_EQ(seen.size(), 3u);
}

// A session's own STORE read the flags after every change queued so far: the older queued
// flags of those messages must not reach its client after its own answer.
TEST(Tracker, OwnFlagsSupersedeQueuedOnes) {
  auto mb = NewMailboxTracker(0);
  auto s = mb->NewSession();
  s->SetView({1, 2});
  mb->QueueMessageFlags(0, 1, {"$Old"}, nullptr);
  mb->QueueMessageFlags(0, 2, {"$Other"}, nullptr);
  s->SupersedeMessageFlags(1, {"$Old", "$New"}, false);
  EXPECT_EQ(poll(*s, true), (Lines{"2 FETCH UID 2 FLAGS ($Other)"}));
  // A silent STORE told its client nothing: the newest flags take the older ones' place.
  mb->QueueMessageFlags(0, 1, {"$Old"}, nullptr);
  s->SupersedeMessageFlags(1, {"$Old", "$New"}, true);
  s->SupersedeMessageFlags(2, {"$Mine"}, true);  // nothing queued for it: nothing to tell
  EXPECT_EQ(poll(*s, true), (Lines{"1 FETCH UID 1 FLAGS ($Old $New)"}));
}

// A session that wrote the mailbox's new FLAGS itself drops its queued copy, not a newer list
// another session queued; flag changes carry their modseq only to a session that asked.
TEST(Tracker, OwnMailboxFlagsAndModSeq) {
  auto mb = NewMailboxTracker(0);
  auto s = mb->NewSession();
  s->SetView({1});
  mb->QueueMailboxFlags({"$A"});
  mb->QueueMailboxFlags({"$A", "$B"});
  mb->QueueMessageFlags(0, 1, {"$A"}, nullptr, 7);
  s->SupersedeMailboxFlags({"$A"});
  EXPECT_EQ(poll(*s, true), (Lines{"FLAGS ($A $B)", "1 FETCH UID 1 FLAGS ($A)"}));
  s->SetWithModSeq(true);
  mb->QueueMessageFlags(0, 1, {"$B"}, nullptr, 8);
  EXPECT_EQ(poll(*s, true), (Lines{"1 FETCH UID 1 FLAGS ($B) MODSEQ 8"}));
}

TEST(Tracker, ViewRefusesChangesBySequenceNumber) {
  auto mb = NewMailboxTracker(2);
  auto s = mb->NewSession();
  s->SetView({1, 2});
  mb->QueueExpunge(1);
  RecordingWriter w(true);
  EXPECT_THROW((void)s->Poll(w, true), FaultError);
}

// Every update queued while Idle runs is written without a further one to wake it, however
// the queueing falls against the writing of the one before.
TEST(Tracker, IdleNeverSleepsThroughAQueuedUpdate) {
  auto mb = NewMailboxTracker(0);
  auto s = mb->NewSession();
  s->SetView({});
  RecordingWriter w(true);
  std::stop_source stop;
  Error idle_err;
  std::thread idler([&] { idle_err = s->Idle(w, stop.get_token()); });
  constexpr int kRounds = 300;
  for (int r = 1; r <= kRounds; r++) {
    mb->QueueNewUIDs({static_cast<imapproto::UID>(r)});
    std::unique_lock lk(w.mu());
    ASSERT_TRUE(w.cv_.wait_for(lk, std::chrono::seconds(30),
                               [&] { return w.got_.size() == static_cast<size_t>(r); }))
        << "round " << r << " not written";
  }
  stop.request_stop();
  idler.join();
  EXPECT_FALSE(idle_err);
  EXPECT_EQ(w.got().back(), fmt::format("{} EXISTS", kRounds));
}

}  // namespace
}  // namespace tavro::imapserver
