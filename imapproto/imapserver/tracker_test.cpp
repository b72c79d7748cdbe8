#include "imapproto/imapserver/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <stop_token>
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
  auto mb = NewMailboxTracker();
  auto a = mb->NewSession();
  auto b = mb->NewSession();
  a->SetView({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  b->SetView({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  mb->QueueMessageFlags(7, {"\\Seen"}, b.get());
  mb->QueueMailboxFlags({"\\Seen", "$Junk"});
  mb->QueueExpungedUIDs({4});
  EXPECT_EQ(poll(*a, true),
            (Lines{"7 FETCH UID 7 FLAGS (\\Seen)", "FLAGS (\\Seen $Junk)", "4 EXPUNGE"}));
  EXPECT_EQ(poll(*b, true), (Lines{"FLAGS (\\Seen $Junk)", "4 EXPUNGE"}));
  EXPECT_EQ(poll(*b, true), Lines{});
  // A closed session is handed nothing.
  b->Close();
  mb->QueueNewUIDs({11});
  EXPECT_EQ(poll(*a, true), Lines{"10 EXISTS"});
}

TEST(Tracker, PollWithoutExpungesStopsAtTheFirstOne) {
  auto mb = NewMailboxTracker();
  auto s = mb->NewSession();
  s->SetView({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  mb->QueueMailboxFlags({});
  mb->QueueExpungedUIDs({3});
  mb->QueueNewUIDs({11});
  EXPECT_EQ(poll(*s, false), Lines{"FLAGS ()"});
  EXPECT_EQ(poll(*s, false), Lines{});
  EXPECT_EQ(poll(*s, true), (Lines{"3 EXPUNGE", "10 EXISTS"}));
}

// A poll that asks for it stops before new messages that would leave out lower UIDs; what
// the session then read for itself is written, and the trackers' later copies of the same
// changes are not told again.
TEST(Tracker, HealedChangesAreToldOnceWhicheverPathBringsThemFirst) {
  auto mb = NewMailboxTracker();
  auto s = mb->NewSession();
  s->SetView({1, 2});
  mb->QueueNewUIDs({4});  // 3 committed before it and reached no tracker
  RecordingWriter w(true);
  bool gap = false;
  EXPECT_FALSE(s->Poll(w, true, &gap));
  EXPECT_TRUE(gap);
  EXPECT_EQ(w.got(), Lines{});
  SessionTracker::Healed found;
  found.new_uids = {3, 4};
  found.settle_below = 6;  // 5 was taken and is gone
  found.flags = {{.uid = 1, .flags = {"$A"}, .mod_seq = 7}};
  found.expunged_uids = {2};
  EXPECT_FALSE(s->WriteHealed(w, found));
  mb->QueueMessageFlags(1, {"$A"}, nullptr, 7);
  mb->QueueExpungedUIDs({2});
  mb->QueueNewUIDs({5});
  mb->QueueNewUIDs({6});
  EXPECT_FALSE(s->Poll(w, true, &gap));
  EXPECT_FALSE(gap);
  EXPECT_EQ(w.got(), (Lines{"4 EXISTS", "1 FETCH UID 1 FLAGS ($A)", "2 EXPUNGE", "4 EXISTS"}));
  EXPECT_EQ(s->View().uids(), (std::vector<imapproto::UID>{1, 3, 4, 6}));
  EXPECT_EQ(s->UIDFloor(), 7u);
  // A newer change of the same message is told.
  mb->QueueMessageFlags(1, {"$B"}, nullptr, 8);
  EXPECT_EQ(poll(*s, true), Lines{"1 FETCH UID 1 FLAGS ($B)"});
}

TEST(Tracker, IdleWritesAtOnceAndStops) {
  auto mb = NewMailboxTracker();
  auto s = mb->NewSession();
  s->SetView({1});
  RecordingWriter w(true);
  std::stop_source stop;
  Error idle_err;
  std::thread idler([&] { idle_err = s->Idle(w, stop.get_token()); });
  // Queue until the running Idle has written it (the first queue may land before it began).
  {
    std::unique_lock lk(w.mu());
    imapproto::UID n = 1;
    while (w.got_.empty()) {
      lk.unlock();
      mb->QueueNewUIDs({++n});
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
  auto mb = NewMailboxTracker();
  auto s = mb->NewSession();
  auto other = mb->NewSession();
  s->SetView({3, 5, 7, 9});
  other->SetView({3, 5, 7, 9});
  mb->QueueMessageFlags(9, {"\\Seen"}, other.get());
  mb->QueueExpungedUIDs({5, 9});
  mb->QueueNewUIDs({11, 12});
  mb->QueueMessageFlags(12, {"$A"}, other.get());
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
  auto mb = NewMailboxTracker();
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
  auto mb = NewMailboxTracker();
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
  mb->QueueMessageFlags(4, {"$A"}, nullptr);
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
  auto mb = NewMailboxTracker();
  auto s = mb->NewSession();
  s->SetView({1, 2});
  mb->QueueMessageFlags(1, {"$Old"}, nullptr);
  mb->QueueMessageFlags(2, {"$Other"}, nullptr);
  s->SupersedeMessageFlags(1, {"$Old", "$New"}, false);
  EXPECT_EQ(poll(*s, true), (Lines{"2 FETCH UID 2 FLAGS ($Other)"}));
  // A silent STORE told its client nothing: the newest flags take the older ones' place.
  mb->QueueMessageFlags(1, {"$Old"}, nullptr);
  s->SupersedeMessageFlags(1, {"$Old", "$New"}, true);
  s->SupersedeMessageFlags(2, {"$Mine"}, true);  // nothing queued for it: nothing to tell
  EXPECT_EQ(poll(*s, true), (Lines{"1 FETCH UID 1 FLAGS ($Old $New)"}));
}

// The changes of one command, queued and superseded together: every other session is told
// each message once, in the command's order, between what was queued around it; the changing
// session's own older flags give way to the newer ones (announced in order, or only recorded).
TEST(Tracker, ManyMessagesAtOnce) {
  auto mb = NewMailboxTracker();
  auto own = mb->NewSession();
  auto other = mb->NewSession();
  own->SetView({1, 2, 3, 4});
  other->SetView({1, 2, 3, 4});
  mb->QueueMessageFlags(3, {"$Old"}, nullptr, 5);
  mb->QueueMessageFlags(4, {"$Old"}, nullptr, 5);
  mb->QueueMessageFlags(1, {"$Old"}, nullptr, 5);
  const std::vector<TrackerUpdate::Fetch> changes = {
      {3, {"\\Seen"}, 9}, {1, {"\\Seen"}, 9}, {2, {"\\Seen"}, 9}};
  mb->QueueMessageFlags(changes, own.get());
  own->SupersedeMessageFlags(changes, true);
  mb->QueueMailboxFlags({"$After"});
  EXPECT_EQ(poll(*other, true), (Lines{"3 FETCH UID 3 FLAGS ($Old)", "4 FETCH UID 4 FLAGS ($Old)",
                                       "1 FETCH UID 1 FLAGS ($Old)", "3 FETCH UID 3 FLAGS (\\Seen)",
                                       "1 FETCH UID 1 FLAGS (\\Seen)",
                                       "2 FETCH UID 2 FLAGS (\\Seen)", "FLAGS ($After)"}));
  EXPECT_EQ(poll(*own, true), (Lines{"4 FETCH UID 4 FLAGS ($Old)", "3 FETCH UID 3 FLAGS (\\Seen)",
                                     "1 FETCH UID 1 FLAGS (\\Seen)", "FLAGS ($After)"}));
  // Not announced: the command's flags are only recorded as told, so the same change coming
  // back from the database is not told again, and nothing older is.
  mb->QueueMessageFlags(2, {"$Old"}, nullptr, 9);
  mb->QueueMessageFlags(4, {"$Old"}, nullptr, 6);
  own->SupersedeMessageFlags(std::vector<TrackerUpdate::Fetch>{{2, {"$Mine"}, 10}}, false);
  mb->QueueMessageFlags(2, {"$Mine"}, nullptr, 10);
  EXPECT_EQ(poll(*own, true), (Lines{"4 FETCH UID 4 FLAGS ($Old)"}));
  // Superseded once the commit order has moved on: a newer change queued meanwhile stays,
  // and the command's older flags are not announced after it.
  mb->QueueMessageFlags(3, {"$Later"}, nullptr, 12);
  own->SupersedeMessageFlags(std::vector<TrackerUpdate::Fetch>{{3, {"$Mine"}, 11}}, true);
  EXPECT_EQ(poll(*own, true), (Lines{"3 FETCH UID 3 FLAGS ($Later)"}));
}

// A commit queued whole counts as told to a session only once a poll has written all of it:
// not before a poll that stopped short of it (an expunge it may not write, new messages
// that would leave a gap) has gone past it, not when a write failed, never for changes
// queued without the mark; the session that made it (whose command answered it) at once.
TEST(Tracker, WholeCommitsAreToldOnceWrittenWhole) {
  // Fails every flag change it is asked to write.
  class FailingWriter : public RecordingWriter {
   public:
    FailingWriter() : RecordingWriter(true) {}
    Error WriteMessageFlags(uint32_t, imapproto::UID, const std::vector<imapproto::Flag>&,
                            uint64_t) override {
      return Error::New("broken pipe");
    }
  };
  auto mb = NewMailboxTracker();
  auto own = mb->NewSession();
  auto s = mb->NewSession();
  own->SetView({1, 2, 3});
  s->SetView({1, 2, 3});
  using Told = std::vector<uint64_t>;
  auto commit = [&](uint64_t mod_seq) {
    const std::vector<TrackerUpdate::Fetch> changes = {{1, {"\\Seen"}, mod_seq},
                                                       {2, {"\\Seen"}, mod_seq}};
    mb->QueueMessageFlags(changes, own.get(), mod_seq);
  };
  commit(5);
  mb->QueueMessageFlags(3, {"$Loose"}, nullptr, 6);  // not a whole commit
  EXPECT_EQ(poll(*s, true).size(), 3u);
  EXPECT_EQ(s->TakeToldCommits(), Told{5});
  EXPECT_EQ(s->TakeToldCommits(), Told{});
  EXPECT_EQ(poll(*own, true), Lines{"3 FETCH UID 3 FLAGS ($Loose)"});
  // The session whose command made the commit answers its changes itself: told at once.
  EXPECT_EQ(own->TakeToldCommits(), Told{5});

  mb->QueueExpungedUIDs({3});
  commit(8);
  EXPECT_EQ(poll(*s, false), Lines{});
  EXPECT_EQ(s->TakeToldCommits(), Told{});
  EXPECT_EQ(poll(*s, true).size(), 3u);
  EXPECT_EQ(s->TakeToldCommits(), Told{8});

  mb->QueueNewUIDs({5});  // 4 committed before it and reached no tracker
  commit(10);
  RecordingWriter w(true);
  bool gap = false;
  EXPECT_FALSE(s->Poll(w, true, &gap));
  EXPECT_TRUE(gap);
  EXPECT_EQ(s->TakeToldCommits(), Told{});
  EXPECT_FALSE(s->WriteHealed(w, {.new_uids = {4}}));
  EXPECT_FALSE(s->Poll(w, true, &gap));
  EXPECT_FALSE(gap);
  EXPECT_EQ(s->TakeToldCommits(), Told{10});

  commit(11);
  FailingWriter failing;
  EXPECT_TRUE(s->Poll(failing, true));
  EXPECT_EQ(s->TakeToldCommits(), Told{});
}

// A new message reaches a session with the modification sequence its row was stored with:
// once its EXISTS is written, that commit counts as told, and a look that reads the row as
// stored tells nothing more; a change made to it since is told.
TEST(Tracker, NewMessagesCarryTheModSeqsTheyWereStoredWith) {
  auto mb = NewMailboxTracker();
  auto s = mb->NewSession();
  s->SetView({1});
  mb->QueueNewUIDs({2, 3}, 20);  // one commit's rows, stored with 20 and 21
  mb->QueueNewUIDs({4});         // stored with a modification sequence not told
  mb->QueueNewUIDs({5}, 30);
  EXPECT_EQ(poll(*s, true), Lines{"5 EXISTS"});
  EXPECT_EQ(s->TakeToldCommits(), (std::vector<uint64_t>{20, 21, 30}));
  RecordingWriter w(true);
  EXPECT_FALSE(s->WriteHealed(w, {.flags = {{.uid = 2, .flags = {}, .mod_seq = 20},
                                            {.uid = 3, .flags = {"$A"}, .mod_seq = 25},
                                            {.uid = 4, .flags = {}, .mod_seq = 26},
                                            {.uid = 5, .flags = {}, .mod_seq = 30}}}));
  EXPECT_EQ(w.got(), (Lines{"3 FETCH UID 3 FLAGS ($A)", "4 FETCH UID 4 FLAGS ()"}));
}

// A look that finds new messages leaves their flags to the client, which reads them after
// the look read its marks: a change of one of them that a tracker brings afterwards, no
// newer than those marks, would leave the client with an older state than the stored one
// (the look does not read those messages' changes), so it is not told; a newer one is.
TEST(Tracker, NewMessagesALookFoundTakeNoOlderQueuedChange) {
  auto mb = NewMailboxTracker();
  auto s = mb->NewSession();
  s->SetView({1});
  mb->QueueNewUIDs({3});  // 2 reached no tracker
  mb->QueueMessageFlags(3, {"\\Answered"}, nullptr, 19);
  RecordingWriter w(true);
  bool gap = false;
  EXPECT_FALSE(s->Poll(w, true, &gap));
  EXPECT_TRUE(gap);
  // The look read highest_modseq 20, then UIDs 2 and 3 (3 by then also \Seen at 20).
  EXPECT_FALSE(s->WriteHealed(w, {.new_uids = {2, 3}, .settle_below = 4, .new_read_at = 20}));
  mb->QueueMessageFlags(3, {"\\Answered", "\\Seen"}, nullptr, 20);
  mb->QueueMessageFlags(2, {"$A"}, nullptr, 21);
  EXPECT_FALSE(s->Poll(w, true, &gap));
  EXPECT_FALSE(gap);
  EXPECT_EQ(w.got(), (Lines{"3 EXISTS", "2 FETCH UID 2 FLAGS ($A)"}));
}

// New messages a poll leaves queued behind a gap do not wake IDLE again by themselves (the
// session looks at the interval); the next update does.
TEST(Tracker, IdleWakesForUpdatesQueuedSinceItsLastPoll) {
  auto mb = NewMailboxTracker();
  auto s = mb->NewSession();
  s->SetView({1});
  mb->QueueNewUIDs({3});  // 2 reached no tracker
  RecordingWriter w(true);
  std::atomic<int> polls{0};
  std::stop_source stop;
  std::jthread idle([&] {
    EXPECT_FALSE(s->Idle(stop.get_token(), std::chrono::hours(1), [&](bool) {
      bool gap = false;
      Error e = s->Poll(w, true, &gap);
      ++polls;
      return e;
    }));
  });
  auto wait_for = [&](int n) {
    for (int i = 0; i < 20000 && polls.load() < n; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return polls.load();
  };
  EXPECT_EQ(wait_for(1), 1);
  // Room for a spin to show; a correct Idle sleeps through it whatever the timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(polls.load(), 1);
  mb->QueueMessageFlags(1, {"\\Seen"}, nullptr);
  EXPECT_EQ(wait_for(2), 2);
  stop.request_stop();
  idle.join();
  EXPECT_EQ(w.got(), Lines{});  // 3 still waits for 2
}

// A session that wrote the mailbox's new FLAGS itself drops its queued copy, not a newer list
// another session queued; flag changes carry their modseq only to a session that asked.
TEST(Tracker, OwnMailboxFlagsAndModSeq) {
  auto mb = NewMailboxTracker();
  auto s = mb->NewSession();
  s->SetView({1});
  mb->QueueMailboxFlags({"$A"});
  mb->QueueMailboxFlags({"$A", "$B"});
  mb->QueueMessageFlags(1, {"$A"}, nullptr, 7);
  s->SupersedeMailboxFlags({"$A"});
  EXPECT_EQ(poll(*s, true), (Lines{"FLAGS ($A $B)", "1 FETCH UID 1 FLAGS ($A)"}));
  s->SetWithModSeq(true);
  mb->QueueMessageFlags(1, {"$B"}, nullptr, 8);
  EXPECT_EQ(poll(*s, true), (Lines{"1 FETCH UID 1 FLAGS ($B) MODSEQ 8"}));
}

// Every update queued while Idle runs is written without a further one to wake it, however
// the queueing falls against the writing of the one before.
TEST(Tracker, IdleNeverSleepsThroughAQueuedUpdate) {
  auto mb = NewMailboxTracker();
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
