/*
 * Tests metadata entries at three levels: the name rules on their own, the store against a test
 * database, and whole commands sent by a logged-in client. The store tests share one database, two
 * users and an inbox for the whole suite, so each uses entry names that do not disturb the others.
 * The command tests build a new server, user and connection for each test, and within a test the
 * steps run in order and depend on what earlier steps stored. Where a refusal must leave nothing
 * behind, the tables are queried directly instead of trusting the answer alone.
 */
#include "internal/imap/metadata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/imap/imap_testing.h"
#include "internal/imap/store_test_db.h"
#include "internal/mailboxtx/mailbox_ops.h"

namespace tavro::imap {
namespace {

// An Error converts to true when it holds a failure, so EXPECT_FALSE means that the name was
// accepted.
TEST(MetadataNames, Validation) {
  using namespace std::string_view_literals;
  for (std::string_view valid :
       {"/private", "/shared", "/sharedx", "/private/comment", "/shared/vendor/x/y", "/privatex"}) {
    EXPECT_FALSE(ValidateMetadataEntry(valid)) << valid;
  }
  // The sv suffix matters for the last name: it keeps the length across the NUL byte. Built from a
  // plain C string, the view would end at "/shared/a", which is valid, and the check would fail.
  for (std::string_view invalid : {""sv, "/private/"sv, "/shared//x"sv, "/other"sv, "shared/x"sv,
                                   "/"sv, "//private"sv, "/shared/"sv, "/shared/a\0b"sv}) {
    Error err = ValidateMetadataEntry(invalid);
    ASSERT_TRUE(err) << invalid;
    EXPECT_EQ(err.Message(), "invalid metadata entry name");
  }
}

TEST(MetadataNames, Scope) {
  EXPECT_EQ(GetMetadataScope("/private/comment"), MetadataScope::kPrivate);
  EXPECT_EQ(GetMetadataScope("/privatex"), MetadataScope::kPrivate);
  EXPECT_EQ(GetMetadataScope("/shared/comment"), MetadataScope::kShared);
  // Scope is decided without validation: this name and the empty one below are invalid entry names
  // and still get an answer.
  EXPECT_EQ(GetMetadataScope("/other"), MetadataScope::kShared);
  EXPECT_EQ(GetMetadataScope(""), MetadataScope::kShared);
}

TEST(MetadataNames, Depth) {
  const std::vector<std::string> req = {"/shared"};
  EXPECT_TRUE(matchesDepth("/shared", req, 0));
  EXPECT_FALSE(matchesDepth("/shared/comment", req, 0));
  EXPECT_TRUE(matchesDepth("/shared/comment", req, 1));
  EXPECT_FALSE(matchesDepth("/shared/a/b", req, 1));
  // "/sharedx" begins with the requested name but has no slash after it, so it is a sibling and
  // not a child.
  EXPECT_FALSE(matchesDepth("/sharedx", req, 1));
  // At infinite depth the requested names are not consulted, so even an unrelated name is
  // admitted.
  EXPECT_TRUE(matchesDepth("/anything", req, -1));
}

// The error is looked up by its base type, and it must still be found there with its code intact.
// Message() shows the code in front of the text because MetadataError overrides Text().
TEST(MetadataNames, TooBigErrorReachesClientAsNo) {
  Error err = Error::Make<MetadataError>(std::string(kMetadataTooBig), "entry \"/x\" too big");
  const auto* ie = err.As<imapproto::IMAPError>();
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->type(), imapproto::StatusResponseType::kNO);
  EXPECT_EQ(ie->code(), "METADATA TOOBIG");
  EXPECT_EQ(err.Message(), "METADATA TOOBIG: entry \"/x\" too big");
}

}  // namespace
}  // namespace tavro::imap

namespace tavro::imap {
namespace {

// Fixture for the store without the wire. Its database, users and inbox are static and created
// once, so rows written by one test are still there for the next.
class MetadataStoreDB : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new testing::StoreDB();
    tenant_ = db_->AddTenant("acme");
    ann_ = db_->AddUser(tenant_, "ann@acme", "ann");
    ben_ = db_->AddUser(tenant_, "ben@acme", "ben");
    inbox_ = db_->AddMailbox(ann_, "INBOX");
  }
  static void TearDownTestSuite() { delete db_; }

  MetadataStore store() { return NewMetadataStore(db_->client()); }
  // Builds the identity that the session would build after finding the mailbox. The name is read
  // from the table because a write compares it under its lock; an invented name would not match
  // the row.
  MetadataOwner owner(const Uuid& user, std::optional<Uuid> mailbox) {
    MetadataOwner o{.tenant = tenant_, .mailbox = std::nullopt, .user = user};
    if (mailbox) {
      o.mailbox = mailboxtx::NamedMailbox{
          .id = *mailbox,
          .name = db_->Value("SELECT name FROM mailboxes WHERE id = '" + mailbox->String() + "'")};
    }
    return o;
  }
  // A failed lookup is recorded as a test failure before none is returned, so a test that expects
  // none cannot pass merely because the lookup broke.
  std::optional<std::string> get(const MetadataOwner& o, const std::string& name) {
    auto v = store().lookupEntry(db_->ctx(), o, name);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : std::nullopt;
  }
  // Counts the rows of every user and mailbox with this entry name, so an exact count holds only
  // while no other test leaves rows under the same name. It also counts a row whose value is NULL,
  // which a lookup would report as absent.
  int64_t rows(const std::string& entry) {
    return std::stoll(db_->Value("SELECT count(*) FROM metadata WHERE entry = '" + entry + "'"));
  }

  static testing::StoreDB* db_;
  static Uuid tenant_, ann_, ben_, inbox_;
};
testing::StoreDB* MetadataStoreDB::db_ = nullptr;
Uuid MetadataStoreDB::tenant_, MetadataStoreDB::ann_, MetadataStoreDB::ben_,
    MetadataStoreDB::inbox_;

// The same name is looked up as another user on the same mailbox and as the same user with no
// mailbox. Both must find nothing, since user and mailbox are each part of the identity.
TEST_F(MetadataStoreDB, PrivateEntriesBelongToTheirUser) {
  auto mine = owner(ann_, inbox_);
  ASSERT_FALSE(store().setMetadata(db_->ctx(), mine, {{"/private/comment", "hello"}}));
  EXPECT_EQ(get(mine, "/private/comment"), "hello");
  EXPECT_EQ(get(owner(ben_, inbox_), "/private/comment"), std::nullopt);
  EXPECT_EQ(get(owner(ann_, std::nullopt), "/private/comment"), std::nullopt);

  // A second write to the same identity must replace the value in place: the count stays at 1
  // where a plain insert would make it 2.
  ASSERT_FALSE(store().setMetadata(db_->ctx(), mine, {{"/private/comment", "again"}}));
  EXPECT_EQ(get(mine, "/private/comment"), "again");
  EXPECT_EQ(rows("/private/comment"), 1);
  ASSERT_FALSE(store().setMetadata(db_->ctx(), mine, {{"/private/comment", std::nullopt}}));
  // A lookup could not tell a deleted row from one whose value was set to NULL; the count of 0
  // shows that the row is gone.
  EXPECT_EQ(rows("/private/comment"), 0);
  // Removing an entry that does not exist changes nothing and succeeds.
  ASSERT_FALSE(store().setMetadata(db_->ctx(), mine, {{"/private/absent", std::nullopt}}));
}

TEST_F(MetadataStoreDB, ValuesAreCheckedBeforeAnythingIsWritten) {
  auto mine = owner(ann_, inbox_);
  // Exactly the largest size the store takes. Adding one byte to it further down gives 65537, the
  // smallest size that is refused.
  const std::string max(65536, 'v');
  ASSERT_FALSE(store().setMetadata(db_->ctx(), mine, {{"/private/max", max}}));
  EXPECT_EQ(get(mine, "/private/max"), max);

  // The valid entry comes first on purpose: a store that wrote entries while checking them would
  // already have saved it when it reached the oversized one. The row count below shows that it did
  // not.
  Error big = store().setMetadata(db_->ctx(), mine,
                                  {{"/private/a-first", "x"}, {"/private/big", max + "v"}});
  ASSERT_TRUE(big);
  const auto* ie = big.As<imapproto::IMAPError>();
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->code(), "METADATA TOOBIG");
  EXPECT_EQ(ie->text(), "entry \"/private/big\" exceeds maximum size 65536");
  EXPECT_EQ(rows("/private/a-first"), 0);

  // The length is given because a string built from the literal alone would end at the NUL byte
  // and hold just "a", which is accepted.
  Error nul = store().setMetadata(db_->ctx(), mine, {{"/private/nul", std::string("a\0b", 3)}});
  EXPECT_EQ(nul.Message(),
            "metadata entry \"/private/nul\" value contains a NUL byte: binary values are not "
            "supported");
  // The message names the entry first and then the reason, as checkEntry wraps the error of
  // ValidateMetadataEntry.
  Error bad = store().setMetadata(db_->ctx(), mine, {{"/private/", "x"}});
  EXPECT_EQ(bad.Message(), "invalid entry \"/private/\": invalid metadata entry name");
}

TEST_F(MetadataStoreDB, LookupsHonourMaxSizeAndSkipInvalidNames) {
  auto mine = owner(ann_, inbox_);
  // The shared entry is the only one this suite puts on the inbox; another one there would add to
  // the three results expected below, because "/shared" is read at infinite depth.
  ASSERT_FALSE(store().setMetadata(db_->ctx(), mine,
                                   {{"/private/ten", std::string(10, 'a')},
                                    {"/private/eleven", std::string(11, 'b')},
                                    {"/shared/sub", "below"}}));
  // Five names give three entries: the 10-byte value fits, the 11-byte one comes back without its
  // value, "/private/" is skipped as invalid, "/private/none" does not exist, and "/shared" has no
  // row of its own but brings in "/shared/sub".
  auto got = store().getMetadata(
      db_->ctx(), mine,
      {"/private/ten", "/private/eleven", "/private/", "/private/none", "/shared"},
      MetadataOptions{.MaxSize = 10, .Depth = -1});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Entry, "/private/ten");
  EXPECT_EQ((*got)[0].Value, std::string(10, 'a'));
  EXPECT_EQ((*got)[1].Entry, "/private/eleven");
  EXPECT_EQ((*got)[1].Value, std::nullopt);   // written NIL
  EXPECT_EQ((*got)[2].Entry, "/shared/sub");  // below /shared at infinite depth
  EXPECT_EQ((*got)[2].Value, "below");

  // Default options mean no size limit and depth 0, so the value withheld above now comes back
  // whole.
  auto unlimited = store().getMetadata(db_->ctx(), mine, {"/private/eleven"}, MetadataOptions{});
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(unlimited->at(0).Value, std::string(11, 'b'));
}

TEST_F(MetadataStoreDB, ConcurrentWritersOfOneSharedEntryLeaveOneRow) {
  // mailbox_id and user_id NULL: the unique index does not stop duplicates, the lock does.
  // Each round races writers on a fresh entry that none of them finds.
  auto server = owner(ann_, std::nullopt);
  constexpr int kRounds = 20, kWriters = 8;
  for (int round = 0; round < kRounds; ++round) {
    const std::string entry = "/shared/race" + std::to_string(round);
    // Both counters are atomic because all the writers of a round change them at the same time.
    std::atomic<int> ready{0}, failures{0};
    std::vector<std::thread> writers;
    writers.reserve(kWriters);
    // The index is captured by value, as the loop changes it while the threads run; the rest is
    // captured by reference and outlives them because of the join below.
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        // Each writer counts itself in and then spins until all eight have arrived, so that the
        // writes start close together and the race is likely.
        ++ready;
        while (ready.load() < kWriters) std::this_thread::yield();
        if (store().setMetadata(db_->ctx(), server, {{entry, "v" + std::to_string(i)}})) {
          ++failures;
        }
      });
    }
    // The join must come before the counters are read and before the locals that the threads refer
    // to go out of scope.
    for (auto& t : writers) t.join();
    ASSERT_EQ(failures.load(), 0) << entry;
    ASSERT_EQ(rows(entry), 1) << entry;
    // Any of the eight values may be the last one written, so only the presence of a value is
    // checked. The lookup would also fail if it found several rows.
    EXPECT_TRUE(get(server, entry).has_value());
  }
}

TEST_F(MetadataStoreDB, MailboxDeletionRemovesEveryEntryOfTheMailbox) {
  // A mailbox of its own, so that deleting it does not take the inbox from the other tests of the
  // suite.
  Uuid box = db_->AddMailbox(ann_, "Gone");
  ASSERT_FALSE(
      store().setMetadata(db_->ctx(), owner(ann_, box), {{"/private/x", "1"}, {"/shared/y", "2"}}));
  // A private entry of another user on the same mailbox: deletion must remove it as well, not just
  // the entries of the user who deletes.
  ASSERT_FALSE(store().setMetadata(db_->ctx(), owner(ben_, box), {{"/private/x", "3"}}));
  ASSERT_FALSE(
      store().setMetadata(db_->ctx(), owner(ann_, inbox_), {{"/private/stays", "in INBOX"}}));
  Error err = mailboxtx::DeleteMailbox(db_->ctx(), db_->client(), nullptr, ann_, "Gone");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(db_->Value("SELECT count(*) FROM metadata WHERE mailbox_id = '" + box.String() + "'"),
            "0");
  // Not one of them is left behind as a server entry; the other mailbox keeps its own.
  EXPECT_EQ(db_->Value("SELECT count(*) FROM metadata WHERE mailbox_id IS NULL AND entry IN"
                       " ('/private/x', '/shared/y')"),
            "0");
  // The entry on the inbox guards against a deletion that reaches beyond the one mailbox.
  EXPECT_EQ(get(owner(ann_, inbox_), "/private/stays"), "in INBOX");
}

}  // namespace
}  // namespace tavro::imap

namespace tavro::imap {
namespace {

using imapserver::testing::RunSteps;

// Fixture for the commands as a client sees them. Each test gets a new user with an INBOX, so its
// answers do not depend on entries stored by another test.
class MetadataCommands : public testing::ImapSuiteTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing::TestImapServer>(*env());
    ann_ = env()->CreateUser();
    inbox_ = env()->CreateMailbox(ann_, "INBOX")->ID;
    c_ = server_->LoginTLS(ann_);
  }
  // A SETMETADATA whose last value is sent as a synchronising literal of n bytes.
  std::vector<std::string> SetLiteral(const std::string& tag, const std::string& head, size_t n) {
    // A synchronising literal announces its length, and the client may send the bytes only after
    // the server answers with "+". If the server refuses at that point, its line is returned as
    // the whole answer, so the caller's check of the last line shows the refusal.
    c_->Send(tag + " SETMETADATA INBOX (" + head + " {" + std::to_string(n) + "}\r\n");
    std::string cont = c_->Line();
    if (!cont.starts_with("+")) return {cont};
    c_->Send(std::string(n, 'v') + ")\r\n");
    return c_->Until(tag);
  }

  std::unique_ptr<testing::TestImapServer> server_;
  testing::TestUser ann_;
  Uuid inbox_;
  std::unique_ptr<testing::Client> c_;
};

TEST_F(MetadataCommands, RoundTripsAndScopes) {
  // The steps build on each other: g4 asks for at most 3 bytes of the 4-byte values from s1 and
  // gets NIL, and g6 finds nothing because s2 removed the entry. In s6 "/other" counts as shared,
  // but the owner has the admin right, so the name check is reached. The name in s7 has 1109
  // bytes. In s8 a literal carries the NUL byte, which a quoted string cannot.
  RunSteps(
      *c_,
      {
          {"s1 SETMETADATA INBOX (/private/comment \"mine\" /shared/comment \"ours\")",
           {"s1 OK SETMETADATA completed"}},
          {"g1 GETMETADATA INBOX (/private/comment /shared/comment /private/none /private/)",
           {"* METADATA INBOX (\"/private/comment\" \"mine\" \"/shared/comment\" \"ours\")",
            "g1 OK GETMETADATA completed"}},
          {"g2 GETMETADATA \"  \" /private/comment",
           {"g2 NO [NONEXISTENT] Mailbox does not exist"}},
          {"g3 GETMETADATA (DEPTH infinity) INBOX /shared",
           {"* METADATA INBOX (\"/shared/comment\" \"ours\")", "g3 OK GETMETADATA completed"}},
          {"g4 GETMETADATA (MAXSIZE 3) INBOX (/private/comment /shared/comment)",
           {"* METADATA INBOX (\"/private/comment\" NIL \"/shared/comment\" NIL)",
            "g4 OK GETMETADATA completed"}},
          {"g5 GETMETADATA Nope /private/comment", {"g5 NO [NONEXISTENT] Mailbox does not exist"}},
          {"s2 SETMETADATA INBOX (/private/comment NIL /private/absent NIL)",
           {"s2 OK SETMETADATA completed"}},
          {"g6 GETMETADATA INBOX /private/comment",
           {"* METADATA INBOX ()", "g6 OK GETMETADATA completed"}},
          // Server entries: private ones are stored, shared ones refused before any name check.
          {"s3 SETMETADATA \"\" (/private/vendor/x \"1\")", {"s3 OK SETMETADATA completed"}},
          {"g7 GETMETADATA \"\" /private/vendor/x",
           {"* METADATA \"\" (\"/private/vendor/x\" \"1\")", "g7 OK GETMETADATA completed"}},
          {"s4 SETMETADATA \"\" (/shared/comment \"x\")",
           {"s4 NO [NOPERM] Setting shared server-level metadata is not permitted"}},
          {"s5 SETMETADATA \"\" (/other \"x\")",
           {"s5 NO [NOPERM] Setting shared server-level metadata is not permitted"}},
          {"s6 SETMETADATA INBOX (/other \"x\")",
           {"s6 BAD [CLIENTBUG] Invalid metadata entry name: it must begin with /private/ or "
            "/shared/ and have no empty level"}},
          {"s7 SETMETADATA INBOX (/private/" + std::string(1100, 'e') + " \"x\")",
           {"s7 NO [LIMIT] Metadata entry name is too long: at most 1024 bytes"}},
          {std::string("s8 SETMETADATA INBOX (/private/nul {3+}\r\na") + '\0' + "b)",
           {"s8 NO [CANNOT] Metadata values holding a NUL byte are not supported"}},
      });
  // Another user of the tenant reaches neither the mailbox entries nor the private ones.
  auto ben = env()->CreateUser(
      {.domain = "ben-" + Uuid::NewV4().String().substr(0, 8) + ".test", .tenant = ann_.tenant_id});
  // The second user needs an INBOX of his own; without it the first command would be answered
  // NONEXISTENT and would say nothing about the entries.
  env()->CreateMailbox(ben, "INBOX");
  auto other = server_->LoginTLS(ben);
  RunSteps(*other, {{"g1 GETMETADATA INBOX (/private/comment /shared/comment)",
                     {"* METADATA INBOX ()", "g1 OK GETMETADATA completed"}},
                    {"g2 GETMETADATA \"\" /private/vendor/x",
                     {"* METADATA \"\" ()", "g2 OK GETMETADATA completed"}}});
}

// The owner always administers his mailbox: a stored row without a takes nothing from him.
TEST_F(MetadataCommands, OwnerWritesSharedEntriesWhateverHisRow) {
  // The row is written straight into the table with only the rights l and r, so no a is stored for
  // the owner.
  env()->database().Exec(
      "INSERT INTO ac_ls (id, rights, created_at, updated_at, "
      "mailbox_acl_entries, user_acl_entries) VALUES (gen_random_uuid(), 'lr', "
      "now(), now(), '" +
      inbox_.String() + "', '" + ann_.user_id.String() + "')");
  // The first command writes a shared entry and so passes through the admin check; the second
  // writes a private one, which skips it.
  RunSteps(*c_,
           {{"s1 SETMETADATA INBOX (/shared/comment \"x\")", {"s1 OK SETMETADATA completed"}},
            {"s2 SETMETADATA INBOX (/private/comment \"x\")", {"s2 OK SETMETADATA completed"}}});
}

TEST_F(MetadataCommands, DepthReturnsTheEntriesBelow) {
  // Three nested levels, a sibling that shares the leading letters ("/private/ab"), and a shared
  // entry without a parent. The sibling must not turn up in any answer about "/private/a", as only
  // names that continue with a slash lie below it.
  RunSteps(*c_, {{"s1 SETMETADATA INBOX (/private/a \"1\" /private/a/b \"2\" /private/a/b/c \"3\""
                  " /private/ab \"4\" /shared/a/x \"5\")",
                  {"s1 OK SETMETADATA completed"}}});
  RunSteps(*c_,
           {
               {"g1 GETMETADATA INBOX /private/a",
                {"* METADATA INBOX (\"/private/a\" \"1\")", "g1 OK GETMETADATA completed"}},
               {"g2 GETMETADATA (DEPTH 0) INBOX /private/a",
                {"* METADATA INBOX (\"/private/a\" \"1\")", "g2 OK GETMETADATA completed"}},
               {"g3 GETMETADATA (DEPTH 1) INBOX /private/a",
                {"* METADATA INBOX (\"/private/a\" \"1\" \"/private/a/b\" \"2\")",
                 "g3 OK GETMETADATA completed"}},
               {"g4 GETMETADATA (DEPTH infinity) INBOX /private/a",
                {"* METADATA INBOX (\"/private/a\" \"1\" \"/private/a/b\" \"2\" "
                 "\"/private/a/b/c\" \"3\")",
                 "g4 OK GETMETADATA completed"}},
               // The name itself need not exist; the scopes stay apart.
               {"g5 GETMETADATA (DEPTH 1) INBOX /shared/a",
                {"* METADATA INBOX (\"/shared/a/x\" \"5\")", "g5 OK GETMETADATA completed"}},
               {"g6 GETMETADATA (DEPTH infinity MAXSIZE 0) INBOX /private/a/b/c",
                {"* METADATA INBOX (\"/private/a/b/c\" \"3\")", "g6 OK GETMETADATA completed"}},
           });
}

TEST_F(MetadataCommands, ARefusedCommandStoresNothing) {
  // The engine takes literals of at most 4096 bytes here; the 65536-byte limit of the store
  // is tested above without the wire.
  EXPECT_EQ(SetLiteral("s1", "/private/long", 4096).back(), "s1 OK SETMETADATA completed");
  // The first entry is valid and the second is not, so a command stored piece by piece would leave
  // "/private/a" behind.
  RunSteps(*c_, {{"s2 SETMETADATA INBOX (/private/a \"x\" /private/ \"y\")",
                  {"s2 BAD [CLIENTBUG] Invalid metadata entry name: it must begin with "
                   "/private/ or /shared/ and have no empty level"}}});
  // Joins all the entries of the mailbox into one string, so any row besides the long literal from
  // s1 would change it. The length also shows that all 4096 bytes arrived.
  EXPECT_EQ(env()->database().QueryValue(
                "SELECT string_agg(entry || ':' || length(value), ',') FROM metadata WHERE "
                "mailbox_id = '" +
                inbox_.String() + "'"),
            "/private/long:4096");
}

}  // namespace
}  // namespace tavro::imap
