// A selected session learns of changes that no tracker of its server brought: rows written
// straight into the database, and changes made through a second server on the same
// database (its own trackers), told once each and numbered by the client's view.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "internal/imap/imap_testing.h"
#include "pkg/sql/driver.h"

namespace tavro::imap {
namespace {

using testing::TestImapServer;
using Lines = std::vector<std::string>;

class ViewHealTest : public testing::ImapSuiteTest {};

TEST_F(ViewHealTest, ChangesBehindTheTrackersBackAreToldOnNoopOnce) {
  const testing::TestUser u = env()->CreateUser();
  TestImapServer one(*env());
  TestImapServer two(*env());
  auto a = one.LoginTLS(u);
  auto own = one.LoginTLS(u);    // a second session of a's own server
  auto other = two.LoginTLS(u);  // a session of the second server
  const Uuid box = env()->CreateMailbox(u, "Box")->ID;
  env()->AddMessages(box, 3);
  ASSERT_EQ(a->Cmd("s", "EXAMINE Box")[0], "* 3 EXISTS");
  ASSERT_EQ(own->Cmd("s", "SELECT Box").back(), "s OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(other->Cmd("s", "SELECT Box").back(), "s OK [READ-WRITE] SELECT completed");

  struct Step {
    const char* what;
    std::function<void()> change;
    Lines told;  // a's NOOP before its tagged OK
  };
  const std::vector<Step> steps = {
      {"a row written straight into the database",
       [&] { env()->AddMessages(box, 1); },
       {"* 4 EXISTS"}},
      {"flags stored through the second server",
       [&] { other->Cmd("t", "UID STORE 1 +FLAGS.SILENT (\\Flagged)"); },
       {"* 1 FETCH (UID 1 FLAGS (\\Flagged))"}},
      {"an expunge through the second server",
       [&] {
         other->Cmd("t", "UID STORE 2 +FLAGS.SILENT (\\Deleted)");
         other->Cmd("t", "EXPUNGE");
       },
       {"* 2 EXPUNGE"}},
      // The tracker tells the UID above before the look reads the one below: both are told
      // in one EXISTS, in UID order, and neither again.
      {"a row behind the trackers' back, then one through them",
       [&] {
         env()->AddMessages(box, 1);
         own->Cmd("t", "UID COPY 1 Box");
       },
       {"* 5 EXISTS"}},
      // A change of a's own server reaches it through the tracker, and the look finds it
      // told already.
      {"flags stored through a's own server",
       [&] { own->Cmd("t", "UID STORE 3 +FLAGS.SILENT (\\Answered)"); },
       {"* 2 FETCH (UID 3 FLAGS (\\Answered))"}},
      {"nothing", [] {}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    Lines got = a->Cmd("n", "NOOP");
    ASSERT_EQ(got.back(), "n OK NOOP completed");
    got.pop_back();
    EXPECT_EQ(got, step.told);
  }
  Lines uids = a->Cmd("f", "UID SEARCH ALL");
  EXPECT_EQ(uids[0], "* SEARCH 1 3 4 5 6");
  // The view and the database agree: every number names the message the client has for it.
  Lines fetched = a->Cmd("f", "FETCH 1:* (UID)");
  EXPECT_EQ(fetched, (Lines{"* 1 FETCH (UID 1)", "* 2 FETCH (UID 3)", "* 3 FETCH (UID 4)",
                            "* 4 FETCH (UID 5)", "* 5 FETCH (UID 6)", "f OK FETCH completed"}));
}

// A session's own flag changes are not read back by its looks, and a change of a second
// server between two of them is still told, once.
TEST_F(ViewHealTest, ChangesBetweenOwnStoresAreTold) {
  const testing::TestUser u = env()->CreateUser();
  TestImapServer one(*env());
  TestImapServer two(*env());
  auto b = one.LoginTLS(u);
  auto other = two.LoginTLS(u);
  const Uuid box = env()->CreateMailbox(u, "Box")->ID;
  env()->AddMessages(box, 3);
  // The second server's session first: it takes \Recent, which b's answers then lack.
  ASSERT_EQ(other->Cmd("s", "SELECT Box").back(), "s OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(b->Cmd("s", "SELECT Box").back(), "s OK [READ-WRITE] SELECT completed");
  // What b hears besides its commands' tagged replies.
  auto heard = [&](const std::string& cmd) {
    Lines got = b->Cmd("t", cmd);
    EXPECT_TRUE(got.back().starts_with("t OK")) << got.back();
    got.pop_back();
    return got;
  };
  EXPECT_EQ(heard("UID STORE 1 +FLAGS.SILENT (\\Seen)"), Lines{});
  other->Cmd("t", "UID STORE 2 +FLAGS.SILENT (\\Flagged)");
  Lines told = heard("UID STORE 3 +FLAGS.SILENT (\\Answered)");
  for (const std::string& line : heard("NOOP")) told.push_back(line);
  EXPECT_EQ(told, Lines{"* 2 FETCH (UID 2 FLAGS (\\Flagged))"});
  EXPECT_EQ(heard("NOOP"), Lines{});
  EXPECT_EQ(heard("FETCH 1:3 (FLAGS)"),
            (Lines{"* 1 FETCH (UID 1 FLAGS (\\Seen))", "* 2 FETCH (UID 2 FLAGS (\\Flagged))",
                   "* 3 FETCH (UID 3 FLAGS (\\Answered))"}));
}

// Counts the statements run through it outside transactions and the rows they gave: what
// the sessions' looks ask of the database. On request it runs a change once right before or
// right after the next read of a mailbox's marks: a change that commits inside a look.
class CountingDriver : public sql::Driver {
 public:
  struct Count {
    int64_t statements = 0;
    int64_t rows = 0;
    bool operator==(const Count&) const = default;
  };
  explicit CountingDriver(std::shared_ptr<sql::Driver> inner) : inner_(std::move(inner)) {}
  Count count() const { return {statements_.load(), rows_.load()}; }
  void AroundNextLook(std::function<void()> before, std::function<void()> after) {
    MutexLock g(mu_);
    before_ = std::move(before);
    after_ = std::move(after);
  }

  Result<pg::Rows> Exec(const Context& ctx, std::string_view text,
                        std::span<const sql::Param> args) override {
    std::function<void()> before, after;
    if (text.find(R"("uid_next", "highest_modseq" FROM "mailboxes")") != std::string_view::npos) {
      MutexLock g(mu_);
      before = std::exchange(before_, nullptr);
      after = std::exchange(after_, nullptr);
    }
    if (before) before();
    auto rows = inner_->Exec(ctx, text, args);
    if (after) after();
    ++statements_;
    if (rows) rows_ += rows->RowCount();
    return rows;
  }
  using sql::Driver::Exec;
  Result<std::shared_ptr<sql::TxDriver>> BeginTx(const Context& ctx,
                                                 const pg::TxOptions& opts) override {
    return inner_->BeginTx(ctx, opts);
  }
  Error Close() override { return Error(); }  // the pool is the env's
  std::string Dialect() const override { return inner_->Dialect(); }

 private:
  std::shared_ptr<sql::Driver> inner_;
  std::atomic<int64_t> statements_{0};
  std::atomic<int64_t> rows_{0};
  Mutex mu_;
  std::function<void()> before_ TAVRO_GUARDED_BY(mu_);
  std::function<void()> after_ TAVRO_GUARDED_BY(mu_);
};

// Lines up to the tagged one, which must be OK; the untagged ones.
Lines untagged(testing::Client& c, const std::string& cmd) {
  Lines got = c.Cmd("t", cmd);
  EXPECT_TRUE(got.back().starts_with("t OK")) << cmd << ": " << got.back();
  got.pop_back();
  return got;
}

void appendTo(testing::Client& c, const std::string& mailbox) {
  const std::string msg = "Subject: m\r\n\r\nHello.\r\n";
  c.Send(fmt::format("t APPEND {} {{{}+}}\r\n{}\r\n", mailbox, msg.size(), msg));
  const Lines got = c.Until("t");
  EXPECT_TRUE(got.back().starts_with("t OK")) << got.back();
}

// Changes that commit while a session looks at its mailbox: the look's marks move only to
// what it read, so each change is told on this NOOP or the next, once, and the view ends
// equal to the rows. The new messages come from sessions that have nothing selected (their
// commands never look).
TEST_F(ViewHealTest, ChangesCommittedDuringALookAreToldOnce) {
  const testing::TestUser u = env()->CreateUser();
  auto counting = std::make_shared<CountingDriver>(env()->db().config().driver);
  config::Config cfg = testing::DefaultTestConfig(*env());
  cfg.Server.IdleCheckInterval = std::chrono::milliseconds(20);
  TestImapServer one(*env(), cfg, ent::NewClient({ent::Driver(counting)}));
  one.server().Backend()->SetAccountCheckInterval(std::chrono::hours(1));
  TestImapServer two(*env());
  auto a = one.LoginTLS(u);
  auto own = one.LoginTLS(u);    // a's own server
  auto other = two.LoginTLS(u);  // the second server
  auto flagger = two.LoginTLS(u);
  const Uuid box = env()->CreateMailbox(u, "Box")->ID;
  env()->AddMessages(box, 2);
  ASSERT_EQ(a->Cmd("s", "EXAMINE Box")[0], "* 2 EXISTS");
  ASSERT_EQ(flagger->Cmd("s", "SELECT Box").back(), "s OK [READ-WRITE] SELECT completed");

  struct Step {
    const char* what;
    std::function<void()> first;   // before a's NOOP
    std::function<void()> before;  // inside its look, before the mailbox row is read
    std::function<void()> after;   // and right after
    bool idle;                     // the look is IDLE's, not NOOP's
    Lines told;                    // over the NOOP and the one after (or in IDLE)
    bool quiet = false;            // the NOOPs read what they read when nothing changed
  };
  auto add = [](auto& c) { return [&c] { appendTo(*c, "Box"); }; };
  auto both = [](const std::function<void()>& x, const std::function<void()>& y) {
    return [x, y] {
      x();
      y();
    };
  };
  const std::vector<Step> steps = {
      // The second server's UID 3 commits, then a's own server queues UID 4: 4 waits for
      // the look that reads 3.
      {"the other server's message, then one of a's own, after the row was read",
       nullptr,
       nullptr,
       both(add(other), add(own)),
       false,
       {"* 4 EXISTS"}},
      // UID 5 is told by the tracker before the look; the flag set on it then is read.
      {"a flag set through the other server on a message just told",
       add(own),
       [&] {
         untagged(*flagger, "NOOP");  // learns of UID 5
         untagged(*flagger, "UID STORE 5 +FLAGS.SILENT (\\Flagged)");
       },
       nullptr,
       false,
       {"* 5 EXISTS", "* 5 FETCH (UID 5 FLAGS (\\Flagged))"}},
      // Told whole by the tracker: neither the new row nor its flags are read back.
      {"a message of a's own server alone",
       add(own),
       nullptr,
       nullptr,
       false,
       {"* 6 EXISTS"},
       true},
      {"the same interleaving as the first, in IDLE",
       nullptr,
       nullptr,
       both(add(other), add(own)),
       true,
       {"* 8 EXISTS"}},
      {"nothing", nullptr, nullptr, nullptr, false, {}, true},
  };
  auto noops = [&] {
    Lines told = untagged(*a, "NOOP");
    for (std::string& line : untagged(*a, "NOOP")) told.push_back(std::move(line));
    return told;
  };
  const int64_t quiet = counting->count().statements;
  ASSERT_EQ(noops(), Lines{});
  const int64_t quiet_statements = counting->count().statements - quiet;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.first) step.first();
    Lines told;
    if (step.idle) {
      a->Send("i IDLE\r\n");
      ASSERT_EQ(a->Line(), "+ idling");
      counting->AroundNextLook(step.before, step.after);
      for (size_t i = 0; i < step.told.size(); i++) told.push_back(a->Line());
      a->Send("DONE\r\n");
      EXPECT_EQ(a->Line(), "i OK IDLE completed");
    } else {
      counting->AroundNextLook(step.before, step.after);
      const int64_t before = counting->count().statements;
      told = noops();
      if (step.quiet) {
        EXPECT_EQ(counting->count().statements - before, quiet_statements);
      }
    }
    EXPECT_EQ(told, step.told);
  }
  counting->AroundNextLook(nullptr, nullptr);
  EXPECT_EQ(untagged(*a, "UID SEARCH ALL"), Lines{"* SEARCH 1 2 3 4 5 6 7 8"});
  EXPECT_EQ(untagged(*a, "FETCH 5:* (UID FLAGS)"),
            (Lines{"* 5 FETCH (UID 5 FLAGS (\\Flagged))", "* 6 FETCH (UID 6 FLAGS ())",
                   "* 7 FETCH (UID 7 FLAGS ())", "* 8 FETCH (UID 8 FLAGS ())"}));
}

// A STORE of another session of the same server reaches the session whole through the
// tracker: its next look reads the mailbox row and nothing more, as when nothing changed. A
// change of a second server between two such STOREs is still read, and told once.
TEST_F(ViewHealTest, CommitsToldWholeAreNotReadBack) {
  const testing::TestUser u = env()->CreateUser();
  auto counting = std::make_shared<CountingDriver>(env()->db().config().driver);
  TestImapServer one(*env(), testing::DefaultTestConfig(*env()),
                     ent::NewClient({ent::Driver(counting)}));
  one.server().Backend()->SetAccountCheckInterval(std::chrono::hours(1));
  TestImapServer two(*env());
  auto a = one.LoginTLS(u);
  auto b = one.LoginTLS(u);
  auto other = two.LoginTLS(u);
  const Uuid box = env()->CreateMailbox(u, "Box")->ID;
  env()->AddMessages(box, 200);
  for (auto* c : {&a, &b, &other}) {
    ASSERT_EQ((*c)->Cmd("s", "SELECT Box").back(), "s OK [READ-WRITE] SELECT completed");
  }
  // What b's NOOP tells, and what it asked of the database.
  auto noop = [&] {
    const CountingDriver::Count before = counting->count();
    Lines got = b->Cmd("n", "NOOP");
    EXPECT_EQ(got.back(), "n OK NOOP completed");
    got.pop_back();
    const CountingDriver::Count after = counting->count();
    return std::pair(
        got, CountingDriver::Count{after.statements - before.statements, after.rows - before.rows});
  };
  auto fetches = [](uint32_t from, uint32_t to, const std::string& flags) {
    Lines out;
    for (uint32_t n = from; n <= to; ++n) {
      out.push_back(fmt::format("* {0} FETCH (UID {0} FLAGS ({1}))", n, flags));
    }
    return out;
  };
  const auto [nothing, idle] = noop();
  EXPECT_EQ(nothing, Lines{});

  ASSERT_EQ(a->Cmd("t", "STORE 1:200 +FLAGS.SILENT (\\Seen)").back(), "t OK STORE completed");
  const auto [seen, after_store] = noop();
  EXPECT_EQ(seen, fetches(1, 200, "\\Seen"));
  EXPECT_EQ(after_store, idle);

  ASSERT_EQ(a->Cmd("t", "STORE 1:50 +FLAGS.SILENT (\\Flagged)").back(), "t OK STORE completed");
  ASSERT_EQ(other->Cmd("t", "STORE 100 +FLAGS.SILENT (\\Answered)").back(), "t OK STORE completed");
  ASSERT_EQ(a->Cmd("t", "STORE 51:60 +FLAGS.SILENT (\\Flagged)").back(), "t OK STORE completed");
  const auto [told, between] = noop();
  Lines want = fetches(1, 60, "\\Seen \\Flagged");
  want.push_back("* 100 FETCH (UID 100 FLAGS (\\Answered \\Seen))");
  EXPECT_EQ(told, want);
  // Only the change between was read: not the 60 rows the tracker told.
  EXPECT_GT(between.statements, idle.statements);
  EXPECT_LT(between.rows - idle.rows, 10);
  EXPECT_EQ(noop().first, Lines{});
}

// IDLE looks at the configured interval: rows written straight into the database are
// told without any command.
TEST_F(ViewHealTest, IdleSeesRowsWrittenBehindItsBackWithinTheInterval) {
  const testing::TestUser u = env()->CreateUser();
  config::Config cfg = testing::DefaultTestConfig(*env());
  cfg.Server.IdleCheckInterval = std::chrono::milliseconds(50);
  TestImapServer one(*env(), cfg);
  auto a = one.LoginTLS(u);
  const Uuid box = env()->CreateMailbox(u, "Box")->ID;
  ASSERT_EQ(a->Cmd("s", "EXAMINE Box")[0], "* 0 EXISTS");
  a->Send("i IDLE\r\n");
  ASSERT_EQ(a->Line(), "+ idling");
  env()->AddMessages(box, 2);
  EXPECT_EQ(a->Line(), "* 2 EXISTS");
  a->Send("DONE\r\n");
  EXPECT_EQ(a->Line(), "i OK IDLE completed");
}

}  // namespace
}  // namespace tavro::imap
