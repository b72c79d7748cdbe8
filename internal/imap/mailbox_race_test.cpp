// Mailbox changes racing message changes and each other over loopback against a real
// database: RENAME of a parent with its children against MOVE, COPY and APPEND between them,
// two sessions' CREATE, DELETE and RENAME of one name, and DELETE of a mailbox whose COMMIT
// answer is lost.
#include <atomic>
#include <functional>
#include <latch>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/imap/message_changes_test_util.h"

namespace tavro::imap::testing {
namespace {

class MailboxRaceTest : public ChangesTest {
 protected:
  // The stored counters of a mailbox agree with its rows, and its uid_next lies above every
  // UID.
  void expectCountersAndUIDNextMatchRows(const Uuid& box) {
    expectCountersMatchRows(box);
    const std::string id = box.String();
    EXPECT_EQ(n("SELECT count(*) FROM messages m JOIN mailboxes b ON b.id = m.mailbox_messages "
                "WHERE b.id = '" +
                id + "' AND m.uid >= b.uid_next"),
              0)
        << "mailbox " << id;
  }
  int64_t userRows() const {
    return n(
        "SELECT count(*) FROM messages m JOIN mailboxes b ON b.id = m.mailbox_messages WHERE "
        "b.user_mailboxes = '" +
        user_.user_id.String() + "'");
  }
  int64_t userRowSizes() const {
    return n(
        "SELECT coalesce(sum(m.size), 0) FROM messages m JOIN mailboxes b ON "
        "b.id = m.mailbox_messages WHERE b.user_mailboxes = '" +
        user_.user_id.String() + "'");
  }
};

// A parent and its children are renamed back and forth while sessions MOVE between the parent
// and a child, COPY from another child into the parent and APPEND into both, each addressing
// the mailboxes by their names of the moment. Every write locks its mailbox rows in ascending
// id, the rename too, so nothing waits in a cycle: each command succeeds, or finds that the
// name it used has just been taken away (TRYCREATE); and the counters and the owner's usage
// equal a recount of the rows at the end.
TEST_F(MailboxRaceTest, RenameOfAHierarchyRacingMovesCopiesAndAppends) {
  // A parent whose id sorts below its child's, so that renaming in name order (the children
  // first) would take the locks in the opposite order to a MOVE's.
  std::string parent;
  Uuid parent_id, child_id, source_id;
  for (int i = 0; parent.empty(); i++) {
    const std::string name = "P" + std::to_string(i);
    parent_id = mailbox(name);
    child_id = mailbox(name + "/c");
    if (parent_id.String() < child_id.String()) parent = name;
  }
  source_id = mailbox(parent + "/c/s");
  for (int i = 0; i < 4; i++) mailbox(parent + "/c/" + std::to_string(i));
  auto setup = login();
  appendMany(*setup, parent, 2);
  appendMany(*setup, parent + "/c", 2);
  appendMany(*setup, parent + "/c/s", 2);
  const int64_t rows_before = userRows();

  std::atomic<bool> renamed{false};  // true while the hierarchy is called "R..."
  const std::string other = "R" + parent.substr(1);
  auto now = [&](const std::string& below) { return (renamed ? other : parent) + below; };
  auto up = login(), down = login(), copier = login(), appender = login(), renamer = login();
  for (auto [c, box] : {std::pair{up.get(), parent + "/c"}, std::pair{down.get(), parent},
                        std::pair{copier.get(), parent + "/c/s"}}) {
    ASSERT_EQ(c->Cmd("s", "SELECT " + box).back(), "s OK [READ-WRITE] SELECT completed");
  }

  constexpr int kRounds = 30;
  std::atomic<int> copied{0}, appended{0};
  // Runs the command of each round on the client: OK, or TRYCREATE when a rename took the
  // name from under it.
  auto loop = [&](const std::function<Lines(int)>& round, std::atomic<int>* oks) {
    for (int i = 0; i < kRounds; i++) {
      Lines got = round(i);
      const std::string& last = got.back();
      const bool ok = last.find(" OK ") != std::string::npos;
      EXPECT_TRUE(ok || last.find(" NO [TRYCREATE]") != std::string::npos) << last;
      if (ok && oks != nullptr) ++*oks;
    }
  };
  std::thread t_up(
      [&] { loop([&](int) { return up->Cmd("m", "UID MOVE 1:* " + now("")); }, nullptr); });
  std::thread t_down(
      [&] { loop([&](int) { return down->Cmd("m", "UID MOVE 1:* " + now("/c")); }, nullptr); });
  std::thread t_copy(
      [&] { loop([&](int) { return copier->Cmd("c", "COPY 1:2 " + now("")); }, &copied); });
  std::thread t_append([&] {
    loop(
        [&](int i) {
          return append(*appender, "a", now(i % 2 == 0 ? "" : "/c"), Mail("a" + std::to_string(i)));
        },
        &appended);
  });
  for (int i = 0; i < kRounds; i++) {
    const std::string from = now(""), to = renamed ? parent : other;
    std::string cmd = "RENAME " + from;
    cmd += " ";
    cmd += to;
    EXPECT_EQ(renamer->Cmd("r", cmd).back(), "r OK RENAME completed") << i;
    renamed = !renamed;
  }
  for (std::thread* t : {&t_up, &t_down, &t_copy, &t_append}) t->join();

  for (const Uuid& box : {parent_id, child_id, source_id}) expectCountersAndUIDNextMatchRows(box);
  EXPECT_EQ(userRows(), rows_before + 2 * copied.load() + appended.load());
  EXPECT_EQ(storageUsed(), userRowSizes());
}

// What one round of two racing commands may end in: each command's answer (the tagged
// line's start after the tag) and the mailboxes of the round then, each with the subjects of
// its messages ("d=d d/c=d/c", subjects named after the mailbox they were appended to).
struct RaceOutcome {
  std::string_view a, b, mailboxes;
};

// One race: the round's mailboxes, each made with one message, and the two commands, whose
// "%" stands for the round's prefix of every name.
struct RaceCase {
  std::string_view name;
  std::vector<std::string_view> mailboxes;
  std::string_view a, b;
  std::vector<RaceOutcome> outcomes;
};

// Two sessions of one user send their commands on one name at the same moment, round after
// round. Whatever the interleaving, the round ends as if one command had come first: exactly
// the outcomes listed (exactly one of two conflicting commands succeeds, the other answers
// the NO it would give second, never [SERVERBUG]), and each message is in exactly the mailbox
// the successful command leaves it in, or gone only when a DELETE that succeeded removed its
// mailbox.
TEST_F(MailboxRaceTest, ChangesOfOneNameAreDecidedOnce) {
  const std::vector<RaceCase> cases = {
      {"rename against delete",
       {"d"},
       "RENAME %d %e",
       "DELETE %d",
       {{"OK", "NO [NONEXISTENT]", "e=d"}, {"NO [NONEXISTENT]", "OK", ""}}},
      {"rename against rename",
       {"q"},
       "RENAME %q %y",
       "RENAME %q %z",
       {{"OK", "NO [NONEXISTENT]", "y=q"}, {"NO [NONEXISTENT]", "OK", "z=q"}}},
      {"create against create",
       {},
       "CREATE %x",
       "CREATE %x",
       {{"OK", "NO [ALREADYEXISTS]", "x="}, {"NO [ALREADYEXISTS]", "OK", "x="}}},
      {"delete against delete",
       {"d"},
       "DELETE %d",
       "DELETE %d",
       {{"OK", "NO [NONEXISTENT]", ""}, {"NO [NONEXISTENT]", "OK", ""}}},
      {"rename of a parent against delete of its child",
       {"p", "p/c"},
       "RENAME %p %r",
       "DELETE %p/c",
       {{"OK", "NO [NONEXISTENT]", "r=p r/c=p/c"}, {"OK", "OK", "r=p"}}},
  };
  constexpr int kRounds = 30;
  auto a = login(), b = login();
  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; round++) {
      const std::string prefix =
          std::to_string(&c - cases.data()) + "R" + std::to_string(round) + "-";
      auto prefixed = [&](std::string_view cmd) {
        std::string out;
        for (char ch : cmd) out += ch == '%' ? prefix : std::string(1, ch);
        return out;
      };
      for (std::string_view box : c.mailboxes) {
        const std::string name = prefix + std::string(box);
        mailbox(name);
        ASSERT_TRUE(append(*a, "p", name, Mail(std::string(box))).back().starts_with("p OK"));
      }
      std::latch go(2);
      Lines got_a, got_b;
      std::thread other([&] {
        go.arrive_and_wait();
        got_b = b->Cmd("b", prefixed(c.b));
      });
      go.arrive_and_wait();
      got_a = a->Cmd("a", prefixed(c.a));
      other.join();
      const std::string mailboxes =
          q("SELECT coalesce(string_agg(substr(b.name, " + std::to_string(prefix.size() + 1) +
            ") || '=' || coalesce((SELECT string_agg(m.subject, ',' ORDER BY m.subject) "
            "FROM messages m WHERE m.mailbox_messages = b.id), ''), ' ' ORDER BY b.name), '') "
            "FROM mailboxes b WHERE b.user_mailboxes = '" +
            user_.user_id.String() + "' AND starts_with(b.name, '" + prefix + "')");
      auto answer = [](const Lines& got, std::string_view tag) {
        const std::string& last = got.back();
        return last.substr(std::min(last.size(), tag.size() + 1));
      };
      const std::string said_a = answer(got_a, "a"), said_b = answer(got_b, "b");
      bool matched = false;
      for (const RaceOutcome& o : c.outcomes) {
        matched = matched ||
                  (said_a.starts_with(o.a) && said_b.starts_with(o.b) && mailboxes == o.mailboxes);
      }
      EXPECT_TRUE(matched) << "round " << round << ": a \"" << said_a << "\", b \"" << said_b
                           << "\", mailboxes \"" << mailboxes << "\"";
    }
  }
  EXPECT_EQ(storageUsed(), userRowSizes());
}

// A DELETE whose COMMIT went through but whose answer was lost is settled before any file is
// touched: it is a commit, answered OK, and then the files that no row names any more go,
// while the one a copy in another mailbox shares stays.
TEST_F(MailboxRaceTest, DeleteWithALostCommitAnswerIsSettledBeforeFilesGo) {
  auto watch = serveWatched();
  const Uuid doomed = mailbox("Doomed");
  mailbox("Keep");
  auto c = login();
  appendMany(*c, "Doomed", 3);
  ASSERT_EQ(c->Cmd("s", "SELECT Doomed").back(), "s OK [READ-WRITE] SELECT completed");
  ASSERT_TRUE(c->Cmd("c", "COPY 1 Keep").back().starts_with("c OK")) << "copy";
  ASSERT_EQ(c->Cmd("s", "SELECT Keep").back(), "s OK [READ-WRITE] SELECT completed");
  auto key = [&](int uid) { return column(doomed, uid, "storage_location"); };
  const std::string shared = key(1), alone = key(2), third = key(3);
  for (const std::string& k : {shared, alone, third}) ASSERT_TRUE(fileExists(k)) << k;

  watch->Arm();
  EXPECT_EQ(c->Cmd("d", "DELETE Doomed"), (Lines{"d OK DELETE completed"}));
  EXPECT_FALSE(watch->Armed());
  EXPECT_EQ(n("SELECT count(*) FROM mailboxes WHERE id = '" + doomed.String() + "'"), 0);
  EXPECT_TRUE(fileExists(shared));
  EXPECT_FALSE(fileExists(alone));
  EXPECT_FALSE(fileExists(third));
  EXPECT_EQ(storageUsed(), userRowSizes());
}

}  // namespace
}  // namespace tavro::imap::testing
