// Login, selection and the session lifecycle against the real server over loopback.
#include "internal/imap/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/base64.h"
#include "internal/imap/enable.h"
#include "internal/imap/imap_testing.h"
#include "pkg/pg/param.h"
#include "pkg/sql/builder.h"

namespace tavro::imap {
namespace {

using testing::ImapTestEnv;
using testing::TestImapServer;
using testing::TestUser;

// The key under which the login limits count the user's account.
std::string account(const TestUser& u) { return "user:" + u.user_id.String(); }

class SessionTest : public testing::ImapSuiteTest {};

constexpr std::string_view kAfterLogin =
    "* CAPABILITY IMAP4rev2 IMAP4rev1 SASL-IR LITERAL- UNSELECT ENABLE IDLE UTF8=ACCEPT "
    "NAMESPACE UIDPLUS ESEARCH SEARCHRES LIST-EXTENDED LIST-STATUS MOVE STATUS=SIZE BINARY "
    "CHILDREN SPECIAL-USE CONDSTORE QRESYNC ACL RIGHTS=texk METADATA METADATA-SERVER QUOTA "
    "QUOTA=RES-STORAGE QUOTASET THREAD=ORDEREDSUBJECT THREAD=REFERENCES";

TEST_F(SessionTest, SelectInboxCreatesItAndReportsCounts) {
  TestUser u = env()->CreateUser();
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(u);
  auto lines = c->Cmd("a1", "SELECT INBOX");
  ASSERT_EQ(lines.size(), 8u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "* 0 EXISTS");
  EXPECT_EQ(lines[1], "* 0 RECENT");
  EXPECT_EQ(lines[3], "* OK [UIDNEXT 1] Predicted next UID");
  EXPECT_EQ(lines[4], "* FLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft)");
  EXPECT_EQ(lines[5],
            "* OK [PERMANENTFLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft \\*)] Permanent "
            "flags");
  EXPECT_EQ(lines[6], "* OK [HIGHESTMODSEQ 1] Highest modification sequence");
  EXPECT_EQ(lines[7], "a1 OK [READ-WRITE] SELECT completed");
  auto inbox = env()
                   ->db()
                   .Mailbox()
                   .Query()
                   .Where(ent::mailbox::NameEQ(std::string("INBOX")))
                   .Where([&](sql::Selector& s) {
                     s.Where(sql::EQ(s.C("user_mailboxes"), pg::Param::Id(u.user_id)));
                   })
                   .Only(Context::Background());
  ASSERT_TRUE(inbox) << inbox.error().Message();
  EXPECT_EQ((*inbox)->Type, "inbox");
  EXPECT_TRUE((*inbox)->Subscribed);
  EXPECT_EQ(c->Cmd("a2", "CAPABILITY").front(), kAfterLogin);
}

std::string Line(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) return l;
  }
  return "";
}

// Sets active to false on the user's own row, its domain's or its tenant's.
void switchOff(const std::string& what, const TestUser& u) {
  const std::string domain = u.email.substr(u.email.find('@') + 1);
  const std::string sql =
      what == "user" ? "UPDATE users SET active = false WHERE id = '" + u.user_id.String() + "'"
      : what == "domain"
          ? "UPDATE domains SET active = false WHERE name = '" + domain + "'"
          : "UPDATE tenants SET active = false WHERE id = '" + u.tenant_id.String() + "'";
  testing::ImapSuiteTest::env()->database().Exec(sql);
}

// The keywords the mailbox's messages carry join FLAGS and PERMANENTFLAGS, in byte order;
// those of other mailboxes (another user's too) and those no message carries any more do
// not.
TEST_F(SessionTest, SelectListsTheKeywordsInUse) {
  TestUser u = env()->CreateUser();
  TestUser v = env()->CreateUser();
  env()->CreateMailbox(u, "INBOX");
  env()->CreateMailbox(u, "Other");
  env()->CreateMailbox(v, "Theirs");
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(u);
  auto them = srv.LoginTLS(v);
  auto append = [](testing::Client& to, const std::string& args) {
    to.Send("p APPEND " + args + " {1+}\r\nx\r\n");
    EXPECT_TRUE(to.Until("p").back().starts_with("p OK")) << args;
  };
  auto in = [&](const char* cmd) {
    EXPECT_TRUE(c->Cmd("s", "SELECT INBOX").back().starts_with("s OK"));
    EXPECT_TRUE(c->Cmd("k", cmd).back().starts_with("k OK")) << cmd;
  };
  const std::string system = "\\Seen \\Answered \\Flagged \\Deleted \\Draft";
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string keywords;  // after the system flags
  };
  const std::vector<Step> steps = {
      {"no keyword", [] {}, ""},
      {"a keyword no message carries",
       [&] {
         env()->database().Exec(R"(INSERT INTO "flags" ("id", "name", "system", "created_at"))"
                                R"( VALUES (gen_random_uuid(), '$Unused', false, now()))");
       },
       ""},
      {"keywords of other mailboxes",
       [&] {
         append(*c, "Other ($Elsewhere)");
         append(*them, "Theirs ($Elsewhere $Theirs)");
       },
       ""},
      {"keywords here",
       [&] {
         append(*c, "INBOX ($label1 \\Seen)");
         append(*c, "INBOX ($Junk $label1 $Elsewhere)");
       },
       " $Elsewhere $Junk $label1"},
      {"removed from one of two messages", [&] { in("STORE 2 -FLAGS ($label1)"); },
       " $Elsewhere $Junk $label1"},
      {"removed from its last message", [&] { in("STORE 1 -FLAGS ($label1)"); },
       " $Elsewhere $Junk"},
      {"their last message expunged",
       [&] {
         in("STORE 2 +FLAGS.SILENT (\\Deleted)");
         in("EXPUNGE");
       },
       ""},
      {"stored again", [&] { in("STORE 1 +FLAGS ($label1)"); }, " $label1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    auto lines = c->Cmd("a1", "EXAMINE INBOX");
    EXPECT_EQ(Line(lines, "* FLAGS"), "* FLAGS (" + system + step.keywords + ")");
    // Nothing can be changed in a read-only selection.
    EXPECT_EQ(Line(lines, "* OK [PERMANENTFLAGS"), "* OK [PERMANENTFLAGS ()] Permanent flags");
    lines = c->Cmd("a2", "SELECT INBOX");
    EXPECT_EQ(Line(lines, "* OK [PERMANENTFLAGS"),
              "* OK [PERMANENTFLAGS (" + system + step.keywords + " \\*)] Permanent flags");
  }
}

TEST_F(SessionTest, LoginTable) {
  using namespace std::string_literals;
  TestUser alice = env()->CreateUser({.password = "alice-pass"});
  TestUser inactive = env()->CreateUser({.password = "inactive-pass", .active = false});
  TestUser tail = env()->CreateUser({.local = "tail@", .password = "tail-pass"});
  TestUser old_form = env()->CreateUser({.password = "old-form-pass"});
  TestUser off_domain = env()->CreateUser({.password = "off-domain-pass"});
  TestUser off_tenant = env()->CreateUser({.password = "off-tenant-pass"});
  switchOff("domain", off_domain);
  switchOff("tenant", off_tenant);
  // The same hash written without the minor letter.
  std::string hash = env()->database().QueryValue(
      "SELECT password_hash FROM users WHERE email = '" + old_form.email + "'");
  ASSERT_TRUE(hash.starts_with("$2b$"));
  env()->database().Exec("UPDATE users SET password_hash = '$2$" + hash.substr(4) +
                         "' WHERE email = '" + old_form.email + "'");
  TestImapServer srv(*env());
  auto q = testing::Quote;

  struct Case {
    std::string args;
    bool ok;
  };
  const std::vector<Case> cases = {
      {q(alice.email) + " " + q("alice-pass"), true},
      {q(alice.username) + " " + q("alice-pass"), true},
      {q(alice.email) + " " + q("wrong"), false},
      {q(alice.email) + " " + q(""), false},
      {q("nobody@nowhere.test") + " " + q("alice-pass"), false},
      {q("nobody") + " " + q("alice-pass"), false},
      {q(inactive.email) + " " + q("inactive-pass"), false},
      {q("tail@") + " " + q("tail-pass"), true},  // nothing after "@": a user name
      {q(old_form.email) + " " + q("old-form-pass"), true},
      {q(old_form.email) + " " + q("other"), false},
      {q(off_domain.email) + " " + q("off-domain-pass"), false},
      {q(off_tenant.username) + " " + q("off-tenant-pass"), false},
      {"{6+}\r\nal\0ice "s + q("alice-pass"), false},       // NUL in the name
      {q(alice.email) + " {11+}\r\nalice-pass\0"s, false},  // NUL in the password
  };
  int n = 0;
  for (const Case& c : cases) {
    auto conn = srv.ConnectTLS();
    std::string tag = "t" + std::to_string(++n);
    auto lines = conn->Cmd(tag, "LOGIN " + c.args);
    ASSERT_FALSE(lines.empty());
    if (c.ok) {
      EXPECT_TRUE(lines.back().starts_with(tag + " OK [CAPABILITY IMAP4rev2"))
          << c.args << ": " << lines.back();
    } else {
      EXPECT_EQ(lines.back(), tag + " NO invalid credentials") << c.args;
    }
    // A success clears the failures at its own account, so that the table's failures are
    // answered without the growing delay.
    if (n % 4 == 0) {
      for (const std::string& key :
           {account(alice), "name:nobody@nowhere.test"s, "name:nobody"s, "name:" + inactive.email,
            account(old_form), account(off_domain), account(off_tenant), "name:al\0ice"s}) {
        srv.server().ConnectionManager()->ResetLoginRate("127.0.0.1:1", key);
      }
    }
  }
}

// Failures at one account from an address that has not logged in to it spend its guesses:
// the next login there is refused, the right password too, and not counted. An address that
// has logged in to an account is not refused for its failures: its right password gets in.
TEST_F(SessionTest, LoginThrottleAndLastLogin) {
  TestUser u = env()->CreateUser({.password = "right-pass"});
  TestUser v = env()->CreateUser({.password = "v-pass"});
  const std::string last_login_sql =
      "SELECT coalesce(last_login::text, 'null') FROM users WHERE email = '" + u.email + "'";
  EXPECT_EQ(env()->database().QueryValue(last_login_sql), "null");
  TestImapServer srv(*env());
  auto c = srv.ConnectTLS();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(c->Cmd("f", "LOGIN " + testing::Quote(v.username) + " \"bad\"").back(),
              "f NO invalid credentials");
  }
  // By user name or by address: one account.
  auto refused = c->Cmd("r", "LOGIN " + testing::Quote(v.email) + " \"v-pass\"").back();
  EXPECT_TRUE(refused.starts_with("r NO rate limit exceeded, try again in ")) << refused;
  EXPECT_TRUE(srv.log().Has({"Login failed", "attempts=5"}));
  EXPECT_FALSE(srv.log().Has({"Login failed", "attempts=6"}));
  srv.server().ConnectionManager()->ResetLoginRate("127.0.0.1:1", account(v));

  EXPECT_TRUE(c->Cmd("o", "LOGIN " + testing::Quote(u.email) + " \"right-pass\"")
                  .back()
                  .starts_with("o OK"));
  EXPECT_NE(env()->database().QueryValue(last_login_sql), "null");
  EXPECT_TRUE(srv.log().Has({"User logged in", "user=" + u.email}));
  for (int i = 0; i < 5; ++i) {
    auto d = srv.ConnectTLS();
    EXPECT_EQ(d->Cmd("f", "LOGIN " + testing::Quote(u.email) + " \"bad\"").back(),
              "f NO invalid credentials");
  }
  auto again = srv.ConnectTLS();
  EXPECT_TRUE(again->Cmd("o", "LOGIN " + testing::Quote(u.username) + " \"right-pass\"")
                  .back()
                  .starts_with("o OK"));
  EXPECT_EQ(srv.server().ConnectionManager()->GetStats().at("failed_login_ips"), 0);
}

// One account holds at most server.max_sessions_per_user sessions, whichever of its names
// and mechanisms they logged in with; the login past it is refused NO [LIMIT] and is no
// failure; another tenant's user logs in; a session that ends frees its place.
TEST_F(SessionTest, SessionsPerUserAreLimited) {
  TestUser carol = env()->CreateUser({.password = "carol-pass"});
  TestUser other = env()->CreateUser({.password = "other-pass"});
  config::Config cfg = testing::DefaultTestConfig(*env());
  cfg.Server.MaxSessionsPerUser = 2;
  TestImapServer srv(*env(), cfg);
  auto q = testing::Quote;
  auto by_name = srv.ConnectTLS();
  EXPECT_TRUE(by_name->Cmd("a", "LOGIN " + q(carol.username) + " " + q("carol-pass"))
                  .back()
                  .starts_with("a OK"));
  auto by_sasl = srv.ConnectTLS();
  EXPECT_EQ(by_sasl
                ->Cmd("b", "AUTHENTICATE PLAIN " + Base64Encode(std::string(1, '\0') + carol.email +
                                                                '\0' + "carol-pass"))
                .back()
                .substr(0, 4),
            "b OK");
  auto third = srv.ConnectTLS();
  const std::string refused = "NO [LIMIT] too many sessions for this user (limit 2)";
  EXPECT_EQ(third->Cmd("c", "LOGIN " + q(carol.email) + " " + q("carol-pass")).back(),
            "c " + refused);
  EXPECT_EQ(
      third
          ->Cmd("d", "AUTHENTICATE PLAIN " +
                         Base64Encode(std::string(1, '\0') + carol.username + '\0' + "carol-pass"))
          .back(),
      "d " + refused);
  EXPECT_FALSE(srv.log().Has({"Login failed"}));
  auto stranger = srv.ConnectTLS();
  EXPECT_TRUE(stranger->Cmd("e", "LOGIN " + q(other.email) + " " + q("other-pass"))
                  .back()
                  .starts_with("e OK"));
  by_name->Cmd("z", "LOGOUT");
  auto& mgr = *srv.server().ConnectionManager();
  EXPECT_TRUE(testing::WaitFor([&] { return mgr.UserSessions(account(carol)) == 1; }));
  EXPECT_TRUE(third->Cmd("f", "LOGIN " + q(carol.email) + " " + q("carol-pass"))
                  .back()
                  .starts_with("f OK"));
  EXPECT_EQ(third->Cmd("g", "NOOP").back(), "g OK NOOP completed");
}

// An account switched off while its sessions are open loses them at their next command;
// the sessions of other accounts go on.
TEST_F(SessionTest, SessionsOfASwitchedOffAccountEndAtTheNextCommand) {
  TestImapServer srv(*env());
  srv.server().Backend()->SetAccountCheckInterval(Duration::zero());
  TestUser other = env()->CreateUser();
  auto bystander = srv.LoginTLS(other);
  for (const std::string what : {"user", "domain", "tenant"}) {
    SCOPED_TRACE(what);
    TestUser u = env()->CreateUser();
    auto idle = srv.LoginTLS(u);
    auto selected = srv.LoginTLS(u);
    EXPECT_EQ(selected->Cmd("s1", "SELECT INBOX").back(), "s1 OK [READ-WRITE] SELECT completed");
    switchOff(what, u);
    EXPECT_EQ(idle->Cmd("a1", "NOOP"),
              (std::vector<std::string>{"* BYE Account disabled", "<EOF>"}));
    EXPECT_EQ(selected->Cmd("s2", "FETCH 1:* FLAGS"),
              (std::vector<std::string>{"* BYE Account disabled", "<EOF>"}));
    EXPECT_EQ(bystander->Cmd("b1", "NOOP"), (std::vector<std::string>{"b1 OK NOOP completed"}));
  }
  EXPECT_TRUE(srv.log().Has({"Session ended: account disabled"}));
}

// A user name held in two tenants names no one: it is refused like a wrong password, with
// either password, and never picks a tenant; each full address logs in.
TEST_F(SessionTest, SharedUserNameLogsIntoNoTenant) {
  const std::string name = "shared" + Uuid::NewV4().String().substr(0, 8);
  TestUser first = env()->CreateUser({.local = name, .password = "first-pass"});
  TestUser second = env()->CreateUser({.local = name, .password = "second-pass"});
  ASSERT_NE(first.tenant_id, second.tenant_id);
  TestImapServer srv(*env());
  auto login = [&](const std::string& user, const std::string& pass) {
    auto c = srv.ConnectTLS();
    return c->Cmd("a", "LOGIN " + testing::Quote(user) + " " + testing::Quote(pass)).back();
  };
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(login(name, "first-pass"), "a NO invalid credentials");
    EXPECT_EQ(login(name, "second-pass"), "a NO invalid credentials");
    srv.server().ConnectionManager()->ResetLoginRate("127.0.0.1:1", "name:" + name);
  }
  EXPECT_TRUE(login(second.email, "second-pass").starts_with("a OK"));
  EXPECT_TRUE(login(first.email, "first-pass").starts_with("a OK"));
}

TEST_F(SessionTest, TwoSessionsShareOneTrackerAndClaimDisjointRecent) {
  TestUser u = env()->CreateUser();
  auto mbox = env()->CreateMailbox(u, "Shared");
  env()->AddMessages(mbox->ID, 3);
  TestImapServer srv(*env());
  TrackerRegistry& trackers = *srv.server().Backend()->Trackers();

  auto a = srv.LoginTLS(u);
  auto b = srv.LoginTLS(u);
  EXPECT_EQ(Line(a->Cmd("a1", "SELECT Shared"), "* 3 RECENT"), "* 3 RECENT");
  EXPECT_EQ(Line(b->Cmd("b1", "SELECT Shared"), "* "), "* 3 EXISTS");
  EXPECT_EQ(Line(b->Cmd("b2", "SELECT Shared"), "* 0 RECENT"), "* 0 RECENT");
  EXPECT_EQ(trackers.Refs(mbox->ID), 2);
  EXPECT_EQ(env()->Mailbox(mbox->ID)->FirstRecentUID, 4);

  // EXAMINE counts the unclaimed messages and claims nothing.
  env()->AddMessages(mbox->ID, 2);
  auto c = srv.LoginTLS(u);
  auto examined = c->Cmd("c1", "EXAMINE Shared");
  EXPECT_EQ(Line(examined, "* 2 RECENT"), "* 2 RECENT");
  EXPECT_EQ(examined.back(), "c1 OK [READ-ONLY] EXAMINE completed");
  EXPECT_EQ(env()->Mailbox(mbox->ID)->FirstRecentUID, 4);
  EXPECT_EQ(trackers.Refs(mbox->ID), 3);

  // A re-SELECT claims only what was stored since.
  EXPECT_EQ(Line(a->Cmd("a2", "SELECT Shared"), "* 2 RECENT"), "* 2 RECENT");
  EXPECT_EQ(Line(b->Cmd("b3", "SELECT Shared"), "* 0 RECENT"), "* 0 RECENT");
  EXPECT_EQ(env()->Mailbox(mbox->ID)->FirstRecentUID, 6);

  EXPECT_EQ(a->Cmd("a3", "UNSELECT").back(), "a3 OK UNSELECT completed");
  EXPECT_EQ(trackers.Refs(mbox->ID), 2);
  c->Cmd("c2", "LOGOUT");
  b->Cmd("b4", "LOGOUT");
  EXPECT_TRUE(testing::WaitFor([&] { return trackers.Refs(mbox->ID) == 0; }));
  EXPECT_EQ(trackers.Lookup(mbox->ID), nullptr);
}

// STATUS RECENT (and LIST's STATUS) of the mailbox a session has selected counts the messages
// recent in that session besides those no session claimed; another session that has it
// selected, and one that has it not, count only the unclaimed ones.
TEST_F(SessionTest, StatusRecentCountsTheSessionsOwnRecentMessages) {
  TestUser u = env()->CreateUser();
  auto mbox = env()->CreateMailbox(u, "Box");
  env()->AddMessages(mbox->ID, 3);
  TestImapServer srv(*env());
  auto a = srv.LoginTLS(u);
  auto b = srv.LoginTLS(u);
  auto c = srv.LoginTLS(u);
  ASSERT_EQ(Line(a->Cmd("a", "SELECT Box"), "* 3 RECENT"), "* 3 RECENT");
  ASSERT_EQ(Line(b->Cmd("b", "SELECT Box"), "* 0 RECENT"), "* 0 RECENT");
  auto status = [](testing::Client& s) {
    return Line(s.Cmd("t", "STATUS Box (MESSAGES RECENT)"), "* STATUS");
  };
  EXPECT_EQ(status(*a), "* STATUS \"Box\" (MESSAGES 3 RECENT 3)");
  EXPECT_EQ(status(*b), "* STATUS \"Box\" (MESSAGES 3 RECENT 0)");
  EXPECT_EQ(status(*c), "* STATUS \"Box\" (MESSAGES 3 RECENT 0)");
  EXPECT_EQ(Line(a->Cmd("l", "LIST \"\" Box RETURN (STATUS (RECENT))"), "* STATUS"),
            "* STATUS \"Box\" (RECENT 3)");
  // A message removed is no longer recent anywhere; one stored since is recent for the
  // session that is told of it first, and unclaimed until then.
  ASSERT_EQ(a->Cmd("d", "STORE 1 +FLAGS.SILENT (\\Deleted)").back(), "d OK STORE completed");
  ASSERT_EQ(a->Cmd("x", "EXPUNGE").back(), "x OK EXPUNGE completed");
  env()->AddMessages(mbox->ID, 1);
  EXPECT_EQ(status(*a), "* STATUS \"Box\" (MESSAGES 3 RECENT 3)");
  EXPECT_EQ(status(*c), "* STATUS \"Box\" (MESSAGES 3 RECENT 1)");
  EXPECT_EQ(Line(a->Cmd("n", "NOOP"), "* 3 EXISTS"), "* 3 EXISTS");
  EXPECT_EQ(status(*a), "* STATUS \"Box\" (MESSAGES 3 RECENT 3)");
  EXPECT_EQ(status(*b), "* STATUS \"Box\" (MESSAGES 3 RECENT 0)");
  EXPECT_EQ(status(*c), "* STATUS \"Box\" (MESSAGES 3 RECENT 0)");
}

TEST_F(SessionTest, RecentSetsOfTwoSessionsAreDisjoint) {
  TestUser u = env()->CreateUser();
  auto mbox = env()->CreateMailbox(u, "Direct");
  env()->AddMessages(mbox->ID, 4);
  TestImapServer srv(*env());
  PostgresBackend* backend = srv.server().Backend();
  auto open = [&](const std::string& id) {
    auto s = std::make_unique<PostgresSession>(backend, id, LogEntry(), "127.0.0.1:1");
    EXPECT_FALSE(s->Login(u.email, u.password));
    return s;
  };
  auto s1 = open("direct-1");
  auto s2 = open("direct-2");
  auto d1 = s1->Select("Direct", {});
  ASSERT_TRUE(d1) << d1.error().Message();
  env()->AddMessages(mbox->ID, 2);
  auto d2 = s2->Select("Direct", {});
  ASSERT_TRUE(d2) << d2.error().Message();
  EXPECT_EQ(d1->NumRecent, 4u);
  EXPECT_EQ(d2->NumRecent, 2u);
  for (int64_t uid = 1; uid <= 6; ++uid) {
    EXPECT_EQ(s1->isRecentUID(uid), uid <= 4) << uid;
    EXPECT_EQ(s2->isRecentUID(uid), uid > 4) << uid;
  }
  EXPECT_EQ(s1->displayFlags(2, {"\\Seen", "\\Recent"}),
            (std::vector<std::string>{"\\Seen", "\\Recent"}));
  EXPECT_EQ(s2->displayFlags(2, {"\\Recent", "\\Seen"}), std::vector<std::string>{"\\Seen"});
  // One shared tracker: a change queued on it reaches both.
  EXPECT_EQ(s1->mailboxTrackerSnapshot(), s2->mailboxTrackerSnapshot());
  EXPECT_EQ(s1->lookupTracker(mbox->ID), s1->mailboxTrackerSnapshot());
  // The tracker outlives the registry entry in the hands of a session.
  auto held = s2->sessionTrackerSnapshot();
  EXPECT_FALSE(s1->Close());
  EXPECT_FALSE(s2->Close());
  EXPECT_EQ(backend->Trackers()->Lookup(mbox->ID), nullptr);
  EXPECT_FALSE(held->View().uids().empty());
  EXPECT_EQ(s1->sessionTrackerSnapshot(), nullptr);
}

TEST_F(SessionTest, SelectErrorsAndEmptyNames) {
  TestUser u = env()->CreateUser();
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(u);
  EXPECT_EQ(c->Cmd("a1", "SELECT Nowhere").back(), "a1 NO [NONEXISTENT] Mailbox does not exist");
  // Names are looked up exactly: neither the empty name nor blanks stand for INBOX.
  EXPECT_EQ(c->Cmd("a2", "SELECT \"\"").back(), "a2 NO [NONEXISTENT] Mailbox does not exist");
  EXPECT_EQ(c->Cmd("a3", "EXAMINE \"  \"").back(), "a3 NO [NONEXISTENT] Mailbox does not exist");
  EXPECT_EQ(c->Cmd("a4", "SELECT inbox").back(), "a4 OK [READ-WRITE] SELECT completed");
  EXPECT_EQ(env()->database().QueryValue(
                "SELECT count(*) FROM mailboxes m JOIN users u ON u.id = m.user_mailboxes "
                "WHERE u.email = '" +
                u.email + "'"),
            "1");
  // A failed SELECT leaves the session unselected.
  EXPECT_EQ(c->Cmd("a5", "SELECT Nowhere").back(), "a5 NO [NONEXISTENT] Mailbox does not exist");
  EXPECT_EQ(c->Cmd("a6", "UNSELECT").back(),
            "a6 BAD [CLIENTBUG] This command is only valid in the selected state");
}

TEST_F(SessionTest, EnableChangesHighestModseq) {
  TestUser u = env()->CreateUser();
  auto full = env()->CreateMailbox(u, "Full");
  env()->CreateMailbox(u, "Empty");
  env()->AddMessages(full->ID, 7);  // modseq 1..7
  TestImapServer srv(*env());

  // Every mailbox keeps modification sequences: HIGHESTMODSEQ with or without ENABLE.
  auto plain = srv.LoginTLS(u);
  EXPECT_TRUE(Line(plain->Cmd("p1", "SELECT Full"), "* OK [HIGHESTMODSEQ")
                  .starts_with("* OK [HIGHESTMODSEQ 7]"));

  auto cs = srv.LoginTLS(u);
  EXPECT_EQ(cs->Cmd("c0", "ENABLE condstore").front(), "* ENABLED CONDSTORE");
  EXPECT_TRUE(Line(cs->Cmd("c1", "SELECT Full"), "* OK [HIGHESTMODSEQ")
                  .starts_with("* OK [HIGHESTMODSEQ 7]"));
  EXPECT_EQ(Line(cs->Cmd("c2", "EXAMINE Empty"), "* OK [HIGHESTMODSEQ"),
            "* OK [HIGHESTMODSEQ 1] Highest modification sequence");

  auto qr = srv.LoginTLS(u);
  EXPECT_EQ(qr->Cmd("q0", "ENABLE QRESYNC").front(), "* ENABLED QRESYNC");
  EXPECT_TRUE(Line(qr->Cmd("q1", "EXAMINE Full"), "* OK [HIGHESTMODSEQ")
                  .starts_with("* OK [HIGHESTMODSEQ 7]"));
  // The mailbox row's counter counts too (an expunge moves it on past every message left).
  env()->database().Exec("UPDATE mailboxes SET highest_modseq = 99");
  EXPECT_TRUE(Line(qr->Cmd("q2", "SELECT Full"), "* OK [HIGHESTMODSEQ")
                  .starts_with("* OK [HIGHESTMODSEQ 99]"));
}

TEST_F(SessionTest, NamespaceIdleAndClose) {
  TestUser u = env()->CreateUser();
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(u);
  EXPECT_EQ(
      c->Cmd("n", "NAMESPACE"),
      (std::vector<std::string>{"* NAMESPACE ((\"\" \"/\")) NIL NIL", "n OK NAMESPACE completed"}));
  // IDLE with nothing selected writes nothing and ends with DONE.
  c->Send("i IDLE\r\n");
  EXPECT_EQ(c->Line(), "+ idling");
  c->Send("DONE\r\n");
  EXPECT_EQ(c->Line(), "i OK IDLE completed");
  c->Cmd("l", "LOGOUT");
  EXPECT_TRUE(
      testing::WaitFor([&] { return srv.log().Has({"Session closed", "user=" + u.email}); }));
}
// New mail is \Recent in the first read-write session told of it, whoever stored it and
// however: that session claims it (RECENT after the EXISTS, \Recent in FETCH), a session
// told later and an EXAMINE session do not, and STATUS counts it recent for nobody else.
TEST_F(SessionTest, NewMailIsRecentInTheFirstSessionToldOfIt) {
  struct Case {
    std::string name;
    std::string command;  // run by the storing session, which has Other selected
  };
  const std::vector<Case> cases = {
      {"append", "APPEND Box {1+}\r\nx"},
      {"copy", "COPY 1 Box"},
      {"move", "MOVE 1 Box"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestUser u = env()->CreateUser();
    auto box = env()->CreateMailbox(u, "Box");
    auto other = env()->CreateMailbox(u, "Other");
    env()->AddMessages(box->ID, 1);
    env()->AddMessages(other->ID, 1);
    TestImapServer srv(*env());
    auto first = srv.LoginTLS(u);
    auto later = srv.LoginTLS(u);
    auto reader = srv.LoginTLS(u);
    auto store = srv.LoginTLS(u);
    EXPECT_EQ(Line(first->Cmd("a1", "SELECT Box"), "* 1 RECENT"), "* 1 RECENT");
    EXPECT_EQ(Line(later->Cmd("b1", "SELECT Box"), "* 0 RECENT"), "* 0 RECENT");
    reader->Cmd("c1", "EXAMINE Box");
    store->Cmd("d1", "SELECT Other");
    EXPECT_TRUE(store->Cmd("d2", tc.command).back().starts_with("d2 OK"));

    EXPECT_EQ(first->Cmd("a2", "NOOP"),
              (std::vector<std::string>{"* 2 EXISTS", "* 2 RECENT", "a2 OK NOOP completed"}));
    EXPECT_EQ(Line(first->Cmd("a3", "FETCH 2 (FLAGS)"), "* 2 FETCH"),
              "* 2 FETCH (UID 2 FLAGS (\\Recent))");
    EXPECT_EQ(later->Cmd("b2", "NOOP"),
              (std::vector<std::string>{"* 2 EXISTS", "* 0 RECENT", "b2 OK NOOP completed"}));
    EXPECT_EQ(Line(later->Cmd("b3", "FETCH 2 (FLAGS)"), "* 2 FETCH"), "* 2 FETCH (UID 2 FLAGS ())");
    EXPECT_EQ(reader->Cmd("c2", "NOOP"),
              (std::vector<std::string>{"* 2 EXISTS", "c2 OK NOOP completed"}));
    EXPECT_EQ(Line(store->Cmd("d3", "STATUS Box (RECENT)"), "* STATUS"),
              "* STATUS \"Box\" (RECENT 0)");
    EXPECT_EQ(env()->Mailbox(box->ID)->FirstRecentUID, 3);
  }
}

// What a session's client holds as the mailbox's FLAGS and as each message's flags, from the
// lines it was told: every keyword a FETCH shows must be in FLAGS already, and a FLAGS line
// must keep every keyword that a message still shows.
class FlagsChecker {
 public:
  void Feed(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) feed(l);
  }
  const std::vector<std::string>& faults() const { return faults_; }

 private:
  static std::set<std::string> keywords(std::string_view list) {
    std::set<std::string> out;
    size_t i = 0;
    while (i < list.size()) {
      size_t j = list.find(' ', i);
      if (j == std::string_view::npos) j = list.size();
      std::string name(list.substr(i, j - i));
      if (!name.empty() && name[0] != '\\') out.insert(name);
      i = j + 1;
    }
    return out;
  }
  static std::string_view listAfter(std::string_view line, std::string_view key) {
    size_t at = line.find(key);
    size_t end = line.find(')', at);
    return line.substr(at + key.size(), end - at - key.size());
  }
  void feed(const std::string& line) {
    if (line.starts_with("* FLAGS (")) {
      auto now = keywords(listAfter(line, "FLAGS ("));
      for (const auto& [seq, shown] : shown_) {
        for (const std::string& k : shown) {
          if (!now.contains(k))
            faults_.push_back(fmt::format("{}: drops {}, still shown", line, k));
        }
      }
      flags_ = std::move(now);
    } else if (line.starts_with("* ") && line.find(" FETCH (") != std::string::npos &&
               line.find("FLAGS (") != std::string::npos) {
      auto shown = keywords(listAfter(line, "FLAGS ("));
      for (const std::string& k : shown) {
        if (!flags_.contains(k)) faults_.push_back(fmt::format("{}: {} not in FLAGS", line, k));
      }
      shown_[std::stoul(line.substr(2))] = std::move(shown);
    }
  }
  std::set<std::string> flags_;
  std::map<uint32_t, std::set<std::string>> shown_;  // by sequence number (no expunges here)
  std::vector<std::string> faults_;
};

// A session's FLAGS covers every keyword shown to it, whichever session or command brought
// the keyword in or took it away.
TEST_F(SessionTest, FlagsListCoversEveryKeywordShown) {
  struct Step {
    char who;  // 'w' the watched session, 'o' the other one (Box selected), 's' (Src selected)
    std::string command;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"another session's keyword, fetched before the update is polled",
       {{'o', "STORE 1 +FLAGS ($k1)"}, {'w', "FETCH 1 (FLAGS)"}, {'w', "NOOP"}}},
      {"a keyword the last message lost, then a keyword new to the mailbox",
       {{'o', "STORE 1 -FLAGS ($gone)"}, {'w', "STORE 2 +FLAGS ($fresh)"}, {'w', "NOOP"}}},
      {"a copy brings a keyword in",
       {{'s', "COPY 1 Box"}, {'w', "NOOP"}, {'w', "FETCH 1:* (FLAGS)"}}},
      {"an append brings a keyword in",
       {{'o', "APPEND Box ($appended) {1+}\r\nx"}, {'w', "NOOP"}, {'w', "FETCH 3 (FLAGS)"}}},
      {"a keyword comes and goes while the session idles",
       {{'o', "STORE 2 +FLAGS ($brief)"}, {'o', "STORE 2 -FLAGS ($brief)"}, {'w', "IDLE"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestUser u = env()->CreateUser();
    auto box = env()->CreateMailbox(u, "Box");
    auto src = env()->CreateMailbox(u, "Src");
    env()->AddMessages(box->ID, 2);
    env()->AddMessages(src->ID, 1);
    TestImapServer srv(*env());
    auto w = srv.LoginTLS(u);
    auto o = srv.LoginTLS(u);
    auto s = srv.LoginTLS(u);
    s->Cmd("s0", "SELECT Src");
    s->Cmd("s1", "STORE 1 +FLAGS ($copied)");
    o->Cmd("o0", "SELECT Box");
    o->Cmd("o1", "STORE 1 +FLAGS ($gone)");
    FlagsChecker check;
    check.Feed(w->Cmd("w0", "SELECT Box"));
    check.Feed(w->Cmd("w1", "FETCH 1:* (FLAGS)"));
    int n = 2;
    for (const Step& st : tc.steps) {
      const std::string tag = std::string(1, st.who) + std::to_string(n++);
      if (st.who == 'w' && st.command == "IDLE") {
        w->Send(tag + " IDLE\r\n");
        std::vector<std::string> pushed;
        for (std::string l = w->Line(); !l.starts_with("+"); l = w->Line()) pushed.push_back(l);
        w->Send("DONE\r\n");
        auto rest = w->Until(tag);
        pushed.insert(pushed.end(), rest.begin(), rest.end());
        check.Feed(pushed);
        continue;
      }
      auto& c = st.who == 'w' ? w : st.who == 'o' ? o : s;
      auto lines = c->Cmd(tag, st.command);
      EXPECT_TRUE(lines.back().starts_with(tag + " OK")) << lines.back();
      if (st.who == 'w') check.Feed(lines);
    }
    // What IDLE pushes may come after the continuation: a NOOP collects the rest.
    check.Feed(w->Cmd("wz", "NOOP"));
    EXPECT_EQ(check.faults(), std::vector<std::string>{});
  }
}

// Every mailbox keeps modification sequences, an empty one too; each CONDSTORE-enabling
// command switches CONDSTORE on for the connection, so that every later FETCH, solicited or
// not, carries MODSEQ and SELECT gives HIGHESTMODSEQ. A command that is not one leaves it off.
TEST_F(SessionTest, CondstoreEnablingCommandsSwitchItOn) {
  struct Case {
    std::string command;  // run with Box selected
    bool enables;
  };
  const std::vector<Case> cases = {
      {"SELECT Box (CONDSTORE)", true},
      {"EXAMINE Box (CONDSTORE)", true},
      {"FETCH 1 (MODSEQ)", true},
      {"FETCH 1:* (FLAGS) (CHANGEDSINCE 1)", true},
      {"STORE 1 (UNCHANGEDSINCE 100000) +FLAGS (\\Answered)", true},
      {"SEARCH MODSEQ 1", true},
      {"SEARCH NOT (OR MODSEQ 1 DELETED)", true},
      {"ENABLE CONDSTORE", true},
      {"FETCH 1 (FLAGS)", false},
      {"SEARCH ALL", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.command);
    TestUser u = env()->CreateUser();
    auto box = env()->CreateMailbox(u, "Box");
    env()->CreateMailbox(u, "Empty");
    env()->AddMessages(box->ID, 2);
    TestImapServer srv(*env());
    auto a = srv.LoginTLS(u);
    auto b = srv.LoginTLS(u);
    b->Cmd("b1", "SELECT Box");
    EXPECT_TRUE(Line(a->Cmd("a1", "SELECT Box"), "* OK [HIGHESTMODSEQ")
                    .starts_with("* OK [HIGHESTMODSEQ 2]"));
    auto ran = a->Cmd("a2", tc.command);
    ASSERT_TRUE(ran.back().starts_with("a2 OK")) << ran.back();
    if (tc.command.starts_with("EXAMINE")) a->Cmd("a3", "SELECT Box");
    auto fetched = Line(a->Cmd("a4", "FETCH 2 (FLAGS)"), "* 2 FETCH");
    EXPECT_EQ(fetched.find(" MODSEQ (") != std::string::npos, tc.enables) << fetched;
    b->Cmd("b2", "STORE 2 +FLAGS (\\Flagged)");
    auto pushed = Line(a->Cmd("a5", "NOOP"), "* 2 FETCH");
    EXPECT_EQ(pushed.find(" MODSEQ (") != std::string::npos, tc.enables) << pushed;
    auto empty = a->Cmd("a6", "EXAMINE Empty");
    EXPECT_EQ(Line(empty, "* OK [HIGHESTMODSEQ"),
              "* OK [HIGHESTMODSEQ 1] Highest modification sequence");
    EXPECT_EQ(Line(empty, "* OK [NOMODSEQ"), "");
  }
}

// A client of IMAP4rev1 is told the first message without \Seen right after RECENT, by its
// number in the view, whether the mailbox's flags are kept in memory or read; not when every
// message is seen or the mailbox is empty, nor after ENABLE IMAP4rev2.
TEST_F(SessionTest, SelectTellsTheFirstUnseenMessage) {
  struct Case {
    std::string seen;  // the messages marked \Seen first ("" none)
    std::string enable;
    std::string select;
    std::string want;  // the UNSEEN line, "" none
  };
  const Case cases[] = {
      {"", "", "SELECT", "* OK [UNSEEN 1] First unseen message"},
      {"1:2,4", "", "SELECT", "* OK [UNSEEN 3] First unseen message"},
      {"1:2,4", "", "EXAMINE", "* OK [UNSEEN 3] First unseen message"},
      {"1:2,4", "ENABLE CONDSTORE", "SELECT", "* OK [UNSEEN 3] First unseen message"},
      {"1:4", "", "SELECT", ""},
      {"1:2", "ENABLE IMAP4rev2", "SELECT", ""},
  };
  for (bool kept : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kept ? "kept " : "") + c.seen + " " + c.enable + " " + c.select);
      TestUser u = env()->CreateUser();
      auto box = env()->CreateMailbox(u, "Box");
      env()->AddMessages(box->ID, 4);
      TestImapServer srv(*env());
      if (kept) srv.server().Backend()->ResetUIDSnapshotsForTesting({.min_messages = 1});
      auto a = srv.LoginTLS(u);
      if (!c.seen.empty()) {
        a->Cmd("s", "SELECT Box");
        ASSERT_EQ(a->Cmd("t", "STORE " + c.seen + " +FLAGS.SILENT (\\Seen)").back(),
                  "t OK STORE completed");
        a->Cmd("u", "UNSELECT");
      }
      if (!c.enable.empty()) a->Cmd("e", c.enable);
      auto lines = a->Cmd("b", c.select + " Box");
      EXPECT_EQ(Line(lines, "* OK [UNSEEN"), c.want);
      if (!c.want.empty()) {
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[1].substr(lines[1].size() - 6), "RECENT");
        EXPECT_EQ(lines[2], c.want);
      }
    }
  }
  // An empty mailbox has no unseen message.
  TestUser u = env()->CreateUser();
  env()->CreateMailbox(u, "Box");
  TestImapServer srv(*env());
  auto a = srv.LoginTLS(u);
  EXPECT_EQ(Line(a->Cmd("b", "SELECT Box"), "* OK [UNSEEN"), "");
}

TEST(SessionWithoutBackend, CloseDropsTheEnableRecordAndOperationsNeedALogin) {
  testing::LogCapture log;
  const std::string id = "no-backend-" + Uuid::NewV4().String();
  PostgresSession s(nullptr, id, LogEntry(log.logger(), {utils::F("conn_id", id)}), std::nullopt);
  EXPECT_EQ(s.rateLimiter(), nullptr);
  s.Enabled(imapproto::CapSet{"CONDSTORE", "UTF8=ACCEPT"});
  EXPECT_TRUE(IsCondstoreEnabled(id));
  auto sel = s.Select("INBOX", {});
  ASSERT_FALSE(sel);
  EXPECT_EQ(sel.error().Message(), "not authenticated");
  EXPECT_EQ(s.sessionTrackerSnapshot(), nullptr);
  EXPECT_FALSE(s.isRecentUID(1));
  auto ns = s.Namespace();
  ASSERT_TRUE(ns);
  ASSERT_TRUE(ns->Personal && ns->Personal->size() == 1);
  EXPECT_EQ((*ns->Personal)[0].Delim, '/');
  EXPECT_FALSE(ns->Other || ns->Shared);
  EXPECT_FALSE(s.Close());
  EXPECT_FALSE(IsCondstoreEnabled(id));
  EXPECT_TRUE(log.lines().empty());  // no user: Close writes nothing
}

}  // namespace
}  // namespace tavro::imap
