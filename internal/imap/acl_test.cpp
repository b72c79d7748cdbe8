/*
 * Checks the mailbox rights rules in three layers: the string algebra alone, the stored rows and
 * identifier lookup against a database, and the IMAP commands as a logged-in client sees their
 * answers. The middle layer writes rows through mailboxtx::ChangeRights and reads them back
 * through ACLManager; its tests share one database and its users, so each takes a mailbox of its
 * own where it stores rows. The command layer makes a new server, new users and new mailboxes
 * before every test. A rule is often checked twice, as a function result and as protocol text, and
 * the two can differ: the commands refuse letters that the algebra would keep.
 */
#include "internal/imap/acl.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "internal/imap/imap_testing.h"
#include "internal/imap/store_test_db.h"
#include "internal/mailboxtx/mailbox_ops.h"
#include "pkg/ent/acl/acl.h"

namespace tavro::imap {
namespace {

using imapproto::RightModification;

// The fifth input is the whole alphabet backwards, so a result in input order would fail. In the
// last one a capital, a digit and a space are dropped, while the l and r before them stay.
TEST(RightsAlgebra, Normalize) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"axl", "lxa"},
           {"LR", ""},
           {"", ""},
           {"rrll", "lr"},
           {"aetxkpiwsrl", "lrswipkxtea"},
           {"lrZ9 ", "lr"},
       }) {
    EXPECT_EQ(normalizeRights(c.in), c.want) << c.in;
  }
}

// The three modes treat order and foreign letters differently. Adding rewrites the whole string,
// even when nothing is added: stored "rlZ" plus "" becomes "lr". Removing takes letters out and
// touches nothing else: "rlZl" without "Z" is "rll", still unordered and with its repeat.
TEST(RightsAlgebra, Modifications) {
  struct Case {
    const char* name;
    std::string current;
    RightModification mod;
    std::string given, want;
  };
  const std::vector<Case> cases = {
      {"replace keeps order", "lr", RightModification::kReplace, "rl", "rl"},
      {"replace keeps foreign letters", "", RightModification::kReplace, "lrZ", "lrZ"},
      {"replace keeps repeats", "a", RightModification::kReplace, "llr", "llr"},
      {"replace with nothing empties", "lrs", RightModification::kReplace, "", ""},
      {"add normalises", "", RightModification::kAdd, "rl", "lr"},
      {"add to existing", "lr", RightModification::kAdd, "w", "lrw"},
      {"add drops foreign letters", "lr", RightModification::kAdd, "Zw", "lrw"},
      {"add normalises stored replace", "rlZ", RightModification::kAdd, "", "lr"},
      {"remove one", "lrw", RightModification::kRemove, "r", "lw"},
      {"remove keeps own order", "rlZl", RightModification::kRemove, "Z", "rll"},
      {"remove all", "lrswipkxtea", RightModification::kRemove, "lrswipkxtea", ""},
      {"remove absent", "lr", RightModification::kRemove, "a", "lr"},
  };
  for (const Case& c : cases) {
    // The ACLRights constructor does not normalise, so a current value such as "rlZ" reaches the
    // function just as a stored replacement would.
    EXPECT_EQ(ApplyRightModification(ACLRights(c.current), c.mod, c.given).String(), c.want)
        << c.name;
  }
}

// A predicate looks for its letter at any position, hence "xa" has the admin right, and it tells
// case apart, hence "A" does not.
TEST(RightsAlgebra, Predicates) {
  ACLRights r("lr");
  EXPECT_TRUE(r.HasLookup());
  EXPECT_FALSE(r.HasAdmin());
  EXPECT_TRUE(ACLRights("xa").HasAdmin());
  EXPECT_FALSE(ACLRights("A").HasAdmin());
  EXPECT_TRUE(ACLRights().empty());
}

}  // namespace
}  // namespace tavro::imap

namespace tavro::imap {
namespace {

// Rows that a test stores stay for the tests after it, because nothing here clears the table
// between them.
class ACLStoreDB : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The twins' and eve's ids are not kept, since
  // the tests name these users only by identifier and expect a refusal.
  static void SetUpTestSuite() {
    db_ = new testing::StoreDB();
    acme_ = db_->AddTenant("acme");
    other_tenant_ = db_->AddTenant("other");
    owner_ = db_->AddUser(acme_, "owner@acme", "owner");
    bob_ = db_->AddUser(acme_, "bob@acme", "bob");
    // carol's user name is dave's e-mail address; two users share the name "twin".
    carol_ = db_->AddUser(acme_, "carol@acme", "dave@acme");
    dave_ = db_->AddUser(acme_, "dave@acme", "dave");
    db_->AddUser(acme_, "twin1@acme", "twin");
    db_->AddUser(acme_, "twin2@acme", "twin");
    // She exists, but in the other tenant, so a lookup within acme has a real user to miss.
    db_->AddUser(other_tenant_, "eve@other", "eve");
    inbox_ = db_->AddMailbox(owner_, "INBOX");
  }
  static void TearDownTestSuite() { delete db_; }

  const ent::Client& client() { return db_->client(); }
  const Context& ctx() { return db_->ctx(); }
  // Stores the user's rights on the mailbox as SETACL does; empty rights remove the row.
  Error setRights(const Uuid& box, const Uuid& user, const std::string& rights) {
    // ChangeRights takes the mailbox with its name, while the tests hold only the id, so the name
    // is read from the row first.
    const mailboxtx::NamedMailbox named{
        .id = box,
        .name = db_->Value("SELECT name FROM mailboxes WHERE id = '" + box.String() + "'")};
    // The callback ignores the client it is handed: the new rights are given outright and not
    // computed from the stored row. Setting "rl" and then "lrw" therefore leaves "lrw".
    return mailboxtx::ChangeRights(ctx(), client(), named,
                                   [&](const ent::Client&) -> Result<mailboxtx::RightsChange> {
                                     return mailboxtx::RightsChange{.user = user, .rights = rights};
                                   });
  }

  // GoogleTest builds a new fixture object for each test, so what must outlast one test has to be
  // static.
  static testing::StoreDB* db_;
  static Uuid acme_, other_tenant_, owner_, bob_, carol_, dave_, inbox_;
};
testing::StoreDB* ACLStoreDB::db_ = nullptr;
Uuid ACLStoreDB::acme_, ACLStoreDB::other_tenant_, ACLStoreDB::owner_, ACLStoreDB::bob_,
    ACLStoreDB::carol_, ACLStoreDB::dave_, ACLStoreDB::inbox_;

// Follows one mailbox from no rows, through rows for the owner and for bob, back to no row for the
// owner. The steps build on each other and cannot be reordered.
TEST_F(ACLStoreDB, OwnerHoldsEveryRightUntilARowReplacesThem) {
  ACLManager acl = NewACLManager(client());
  Uuid box = db_->AddMailbox(owner_, "Implicit");
  EXPECT_EQ(acl.GetMyRights(ctx(), owner_, box)->String(), "lrswipkxtea");
  EXPECT_EQ(acl.GetMyRights(ctx(), bob_, box)->String(), "");

  // A row for the owner replaces the implicit set, but never takes l and a from him.
  ASSERT_FALSE(setRights(box, owner_, "rw"));
  // The stored "rw" joined with the owner's fixed "la" and put in alphabet order gives "lrwa".
  EXPECT_EQ(acl.GetMyRights(ctx(), owner_, box)->String(), "lrwa");
  ASSERT_FALSE(setRights(box, owner_, "lr"));
  // The l is both stored and fixed, and still appears once.
  EXPECT_EQ(acl.GetMyRights(ctx(), owner_, box)->String(), "lra");
  ASSERT_FALSE(setRights(box, bob_, "rl"));
  ASSERT_FALSE(setRights(box, bob_, "lrw"));  // updates the one row
  // The count spans bob's rows on every mailbox of the shared database, so it expects that no
  // earlier test left him one. The test that stores two for him is declared further down.
  EXPECT_EQ(
      db_->Value("SELECT count(*) FROM ac_ls WHERE user_acl_entries = '" + bob_.String() + "'"),
      "1");

  auto entries = acl.GetACL(ctx(), box);
  ASSERT_TRUE(entries) << entries.error().Message();
  std::map<std::string, std::string> got;
  // GetACL promises no order, so the rows are compared through a map. Two rows with one address
  // would collapse into one entry here, which the count above rules out for bob.
  for (const auto& e : *entries) got[e.Identifier] = e.Rights.String();
  // The owner is listed with "lr", not "lra": the list shows the rights as stored, and the fixed
  // letters are added only when his own rights are asked for.
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"bob@acme", "lrw"}, {"owner@acme", "lr"}}));

  ASSERT_FALSE(setRights(box, owner_, ""));
  ASSERT_FALSE(setRights(box, owner_, ""));  // nothing left: no error
  // With his row gone the owner is back at the implicit set, not at "la".
  EXPECT_EQ(acl.GetMyRights(ctx(), owner_, box)->String(), "lrswipkxtea");
}

TEST_F(ACLStoreDB, ResolvesIdentifiersWithinTheTenant) {
  struct Case {
    std::string id;
    Uuid want;          // nil: refused
    std::string error;  // the refusal's text
  };
  // "Bob@acme" fails because the comparison is exact in case. "twin" matches two users by name,
  // and a name counts only when it matches one. "-bob" names no user, and only then does its
  // leading dash choose the text of the refusal.
  const std::vector<Case> cases = {
      {"bob@acme", bob_, ""},
      {"bob", bob_, ""},
      {"dave@acme", dave_, ""},  // e-mail first, although it is carol's user name
      {"eve@other", Uuid(), "user not found in tenant: eve@other"},
      {"Bob@acme", Uuid(), "user not found in tenant: Bob@acme"},
      {"twin", Uuid(), "user not found in tenant: twin"},
      {"anyone", Uuid(), "'anyone' identifier not supported"},
      {"-bob", Uuid(), "negative identifiers not supported"},
  };
  for (const Case& c : cases) {
    auto got = ResolveACLIdentifier(ctx(), client(), acme_, c.id);
    if (c.want.IsNil()) {
      // The assertion must come before error() is read, which has a meaning only for a failed
      // result.
      ASSERT_FALSE(got) << c.id;
      EXPECT_EQ(got.error().Message(), c.error) << c.id;
    } else {
      ASSERT_TRUE(got) << c.id << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.id;
    }
  }
  // "bob" resolves in acme, so this refusal comes from the nil tenant alone.
  auto no_tenant = ResolveACLIdentifier(ctx(), client(), Uuid(), "bob");
  ASSERT_FALSE(no_tenant);
  EXPECT_EQ(no_tenant.error().Message(), "no tenant context for ACL identifier resolution");
}

// Two rows for one pair give an error, not the rights of whichever row is found first.
TEST_F(ACLStoreDB, SeveralRowsForAPairAreReported) {
  Uuid box = db_->AddMailbox(owner_, "Doubled");
  ACLManager acl = NewACLManager(client());
  for (int i = 0; i < 2; ++i) {
    // The rows are created directly, past ChangeRights. Both saves are expected to succeed, so the
    // table itself admits duplicates and the one-row rule rests on the code that writes.
    ASSERT_TRUE(
        client().ACL().Create().SetMailboxID(box).SetUserID(bob_).SetRights("l").Save(ctx()));
  }
  auto rights = acl.GetMyRights(ctx(), bob_, box);
  ASSERT_FALSE(rights);
  EXPECT_EQ(rights.error().Message(), "failed to query ACL: ent: acl not singular");
}

}  // namespace
}  // namespace tavro::imap

namespace tavro::imap {
namespace {

using imapserver::testing::RunSteps;

class ACLCommands : public testing::ImapSuiteTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing::TestImapServer>(*env());
    owner_ = env()->CreateUser();
    // Bob shares the owner's tenant, since identifiers resolve only within it. The piece of a
    // fresh UUID gives him a different domain at each set-up.
    bob_ = env()->CreateUser({.domain = "bob-" + Uuid::NewV4().String().substr(0, 8) + ".test",
                              .tenant = owner_.tenant_id});
    stranger_ = env()->CreateUser();  // another tenant
    inbox_ = env()->CreateMailbox(owner_, "INBOX")->ID;
    env()->CreateMailbox(owner_, "Sent");
    c_ = server_->LoginTLS(owner_);
  }
  // The count comes back as text, so callers compare it with "0" or "1".
  std::string rows(const Uuid& mailbox) {
    return env()->database().QueryValue("SELECT count(*) FROM ac_ls WHERE mailbox_acl_entries = '" +
                                        mailbox.String() + "'");
  }

  // Members are destroyed in reverse order, so the client declared last goes before the server it
  // is connected to.
  std::unique_ptr<testing::TestImapServer> server_;
  testing::TestUser owner_, bob_, stranger_;
  Uuid inbox_;
  std::unique_ptr<testing::Client> c_;
};

// Each change is read back with GETACL before the next one: "+lr" and "+w" give "lrw", "-r" leaves
// "lw", and a plain "rl" replaces that and is listed in the order sent. The user name in s5
// reaches the same row as the address.
TEST_F(ACLCommands, OwnerWithoutRowsAndRightChanges) {
  const std::string bob = bob_.email;
  // The owner's full set is shown with "c" and "d" appended, as he holds k, x, t and e. Mailbox
  // names other than INBOX are matched by case, so "sent" does not exist. DELETEACL succeeds
  // without a row to delete, and LISTRIGHTS answers even for an identifier that names nobody.
  RunSteps(
      *c_,
      {
          {"m1 MYRIGHTS INBOX", {"* MYRIGHTS INBOX \"lrswipkxteacd\"", "m1 OK MYRIGHTS completed"}},
          {"g1 GETACL INBOX", {"* ACL INBOX", "g1 OK GETACL completed"}},
          {"s1 SETACL INBOX " + bob + " +lr", {"s1 OK SETACL completed"}},
          {"s2 SETACL INBOX " + bob + " +w", {"s2 OK SETACL completed"}},
          {"g2 GETACL INBOX", {"* ACL INBOX \"" + bob + "\" \"lrw\"", "g2 OK GETACL completed"}},
          {"s3 SETACL INBOX " + bob + " -r", {"s3 OK SETACL completed"}},
          {"g3 GETACL INBOX", {"* ACL INBOX \"" + bob + "\" \"lw\"", "g3 OK GETACL completed"}},
          {"s4 SETACL INBOX " + bob + " rl", {"s4 OK SETACL completed"}},
          {"g4 GETACL INBOX", {"* ACL INBOX \"" + bob + "\" \"rl\"", "g4 OK GETACL completed"}},
          {"s5 SETACL INBOX " + bob_.username + " lr", {"s5 OK SETACL completed"}},
          {"g5 GETACL INBOX", {"* ACL INBOX \"" + bob + "\" \"lr\"", "g5 OK GETACL completed"}},
          {"s6 SETACL INBOX " + bob + " -lrswipkxtea", {"s6 OK SETACL completed"}},
          {"g6 GETACL INBOX", {"* ACL INBOX", "g6 OK GETACL completed"}},
          {"s7 SETACL Sent " + bob + " lr", {"s7 OK SETACL completed"}},
          {"s8 SETACL Sent " + bob + " \"\"", {"s8 OK SETACL completed"}},
          {"s9 SETACL sent " + bob + " lr", {"s9 NO [NONEXISTENT] Mailbox does not exist"}},
          {"d1 DELETEACL INBOX " + bob, {"d1 OK DELETEACL completed"}},
          {"l1 LISTRIGHTS INBOX nobody-at-all",
           {"* LISTRIGHTS INBOX \"nobody-at-all\" \"\" \"l\" \"r\" \"s\" \"w\" \"i\" \"p\" \"k\" "
            "\"x\" \"t\" \"e\" \"a\" \"c\" \"d\"",
            "l1 OK LISTRIGHTS completed"}},
      });
  // GETACL shows an empty list, but only the count proves that taking away the last right deleted
  // the row.
  EXPECT_EQ(rows(inbox_), "0");
}

TEST_F(ACLCommands, UnresolvedIdentifiersAndPermissionTexts) {
  // A user of another tenant gets the same answer as one who does not exist. For the owner, "r" is
  // stored and listed, yet MYRIGHTS shows "lra". Removing a from "r" changes nothing, and adding
  // the whole alphabet brings back the full set.
  RunSteps(
      *c_,
      {
          // Identifiers that name no user are the client's request, refused with NO.
          {"s1 SETACL INBOX anyone lr",
           {"s1 NO [CANNOT] The identifier anyone is not supported: rights are given to users "
            "by name or address"}},
          {"s2 SETACL INBOX -nobody lr", {"s2 NO [CANNOT] Negative rights are not supported"}},
          {"s3 SETACL INBOX " + stranger_.email + " lr",
           {"s3 NO [NONEXISTENT] No such user to give rights to"}},
          {"d1 DELETEACL INBOX anyone",
           {"d1 NO [CANNOT] The identifier anyone is not supported: rights are given to users "
            "by name or address"}},
          {"d0 DELETEACL INBOX nobody-at-all",
           {"d0 NO [NONEXISTENT] No such user to give rights to"}},
          // The owner's own row replaces the implicit full set, but the owner
          // always keeps l and a, so that he can mend the list.
          {"s4 SETACL INBOX " + owner_.email + " r", {"s4 OK SETACL completed"}},
          {"m1 MYRIGHTS INBOX", {"* MYRIGHTS INBOX \"lra\"", "m1 OK MYRIGHTS completed"}},
          {"g1 GETACL INBOX",
           {"* ACL INBOX \"" + owner_.email + "\" \"r\"", "g1 OK GETACL completed"}},
          {"s5 SETACL INBOX " + bob_.email + " lr", {"s5 OK SETACL completed"}},
          {"d2 DELETEACL INBOX " + bob_.email, {"d2 OK DELETEACL completed"}},
          {"s6 SETACL INBOX " + owner_.email + " -a", {"s6 OK SETACL completed"}},
          {"m2 MYRIGHTS INBOX", {"* MYRIGHTS INBOX \"lra\"", "m2 OK MYRIGHTS completed"}},
          {"s7 SETACL INBOX " + owner_.email + " +lrswipkxtea", {"s7 OK SETACL completed"}},
          {"m3 MYRIGHTS INBOX", {"* MYRIGHTS INBOX \"lrswipkxteacd\"", "m3 OK MYRIGHTS completed"}},
      });
  // Removing the owner's row restores the implicit set.
  env()->database().Exec("DELETE FROM ac_ls WHERE mailbox_acl_entries = '" + inbox_.String() + "'");
  // The row was deleted directly in the database, yet the open session answers with the full set
  // at once, so MYRIGHTS reads the stored state each time.
  RunSteps(*c_, {{"m4 MYRIGHTS INBOX",
                  {"* MYRIGHTS INBOX \"lrswipkxteacd\"", "m4 OK MYRIGHTS completed"}}});
}

TEST_F(ACLCommands, RightsOutsideTheAlphabetAreRefused) {
  // The spaces on both sides let the address stand directly between "INBOX" and the rights.
  const std::string bob = " " + bob_.email + " ";
  // One unknown letter refuses the whole command: "lrZ" does not store its l and r, as the empty
  // list in g1 shows. A space or control byte is named by its hex code; the byte 0x01 travels in a
  // two-byte literal. In "lcd" the c is stored as k and the d as x, t and e, so the list reads
  // "lkxte" followed by the shown "cd".
  RunSteps(*c_, {
                    {"s1 SETACL INBOX" + bob + "lrZ", {"s1 BAD Unknown right \"Z\""}},
                    {"s2 SETACL INBOX" + bob + "+w9", {"s2 BAD Unknown right \"9\""}},
                    {"s3 SETACL INBOX" + bob + "-L", {"s3 BAD Unknown right \"L\""}},
                    {"s4 SETACL INBOX" + bob + "\"l r\"", {"s4 BAD Unknown right 0x20"}},
                    {"s5 SETACL INBOX" + bob + "{2+}\r\nl\x01", {"s5 BAD Unknown right 0x01"}},
                    {"g1 GETACL INBOX", {"* ACL INBOX", "g1 OK GETACL completed"}},
                    // The two letters of older clients stand for the rights they grew into.
                    {"s6 SETACL INBOX" + bob + "lcd", {"s6 OK SETACL completed"}},
                    {"g2 GETACL INBOX",
                     {"* ACL INBOX \"" + bob_.email + "\" \"lkxtecd\"", "g2 OK GETACL completed"}},
                });
  // The five refused commands left no row and the accepted one left a single row.
  EXPECT_EQ(rows(inbox_), "1");
}

// A client of the older ACL rules reads "c" (create) and "d" (delete) and sends them; a
// client of the newer rules reads RIGHTS= and the letters k, x, t, e.
TEST_F(ACLCommands, OlderAndNewerClientsReadTheirRights) {
  auto caps = c_->Cmd("c1", "CAPABILITY");
  ASSERT_EQ(caps.size(), 2u);
  // The spaces around the text make sure that RIGHTS=texk is a whole capability and not the start
  // of a longer one.
  EXPECT_NE(caps[0].find(" ACL RIGHTS=texk "), std::string::npos) << caps[0];
  const std::string bob = " " + bob_.email + " ";
  const std::string acl = "* ACL INBOX \"" + bob_.email + "\" ";
  // "-c" takes k from "lrkt", and "-d" takes the remaining t although x and e are not held. "+d"
  // adds all three, shown as "lrxted" without c because k is gone. The owner's "lrsc" is stored as
  // "lrsk", gains his fixed a, and is shown as "lrskac".
  RunSteps(
      *c_,
      {
          {"s1 SETACL INBOX" + bob + "lr", {"s1 OK SETACL completed"}},
          {"g1 GETACL INBOX", {acl + "\"lr\"", "g1 OK GETACL completed"}},
          {"s2 SETACL INBOX" + bob + "+k", {"s2 OK SETACL completed"}},
          {"g2 GETACL INBOX", {acl + "\"lrkc\"", "g2 OK GETACL completed"}},
          // Any one of the three delete rights shows as "d".
          {"s3 SETACL INBOX" + bob + "+t", {"s3 OK SETACL completed"}},
          {"g3 GETACL INBOX", {acl + "\"lrktcd\"", "g3 OK GETACL completed"}},
          {"s4 SETACL INBOX" + bob + "-c", {"s4 OK SETACL completed"}},
          {"g4 GETACL INBOX", {acl + "\"lrtd\"", "g4 OK GETACL completed"}},
          {"s5 SETACL INBOX" + bob + "-d", {"s5 OK SETACL completed"}},
          {"g5 GETACL INBOX", {acl + "\"lr\"", "g5 OK GETACL completed"}},
          {"s6 SETACL INBOX" + bob + "+d", {"s6 OK SETACL completed"}},
          {"g6 GETACL INBOX", {acl + "\"lrxted\"", "g6 OK GETACL completed"}},
          // Rights read back and sent again are stored as they were.
          {"s9 SETACL INBOX" + bob + "lrkxtecd", {"s9 OK SETACL completed"}},
          {"g9 GETACL INBOX", {acl + "\"lrkxtecd\"", "g9 OK GETACL completed"}},
          // The owner's own list, as both kinds of client read it.
          {"s7 SETACL INBOX " + owner_.email + " lrsc", {"s7 OK SETACL completed"}},
          {"m1 MYRIGHTS INBOX", {"* MYRIGHTS INBOX \"lrskac\"", "m1 OK MYRIGHTS completed"}},
          {"s8 SETACL INBOX " + owner_.email + " +wd", {"s8 OK SETACL completed"}},
          {"m2 MYRIGHTS INBOX", {"* MYRIGHTS INBOX \"lrswkxteacd\"", "m2 OK MYRIGHTS completed"}},
      });
}

TEST_F(ACLCommands, ConcurrentSetACLLeaveOneRowPerPair) {
  // Two sessions are needed so that both commands can be in flight at the same time.
  auto second = server_->LoginTLS(owner_);
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    // A new mailbox each round means that neither command finds a row at the start, so both may
    // try to create the first one.
    auto box = env()->CreateMailbox(owner_, "Race" + std::to_string(round));
    const std::string cmd = "SETACL Race" + std::to_string(round) + " " + bob_.email + " +l";
    std::vector<std::string> a, b;
    // The thread writes only a and this thread only b; the join before the checks makes reading
    // both free of a data race.
    std::thread t([&] { a = second->Cmd("t", cmd); });
    b = c_->Cmd("u", cmd);
    t.join();
    EXPECT_EQ(a.back(), "t OK SETACL completed");
    EXPECT_EQ(b.back(), "u OK SETACL completed");
    // One row means that the later command found the earlier one's row instead of inserting its
    // own. The assertion ends the test at the first round that breaks this and prints its number.
    ASSERT_EQ(rows(box->ID), "1") << round;
  }
}

}  // namespace
}  // namespace tavro::imap
