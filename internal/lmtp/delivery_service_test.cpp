// The delivery service: header extraction, and deliveries against a real database and a
// real message directory.
#include "internal/lmtp/delivery_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/lmtp/lmtp_testing.h"
#include "internal/mailboxprov/mailboxprov.h"
#include "internal/mailboxtx/run_tx.h"
#include "internal/search/postgres_engine.h"
#include "pkg/ent/mailbox/test_fixture.h"
#include "pkg/ent/message/message.h"
#include "pkg/pg/pool.h"

namespace tavro::lmtp {
namespace {

// The hex digest that metadata extracted from an empty message must carry, and that the stored row
// of an empty delivery must show in its content hash column.
const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Turns a failed parse into a null pointer, so a test can assert whether the header of its raw
// text parses at all before it looks at the extracted columns.
std::unique_ptr<mail::Message> parse(std::string_view raw) {
  auto m = mail::ParseMessage(raw);
  return m ? std::make_unique<mail::Message>(*m) : nullptr;
}

// The columns a delivery stores for the message.
MessageMetadata extractMetadata(std::string_view raw) {
  return search::ExtractMessageMetadata(mail::ParseStructure(raw));
}

// A generated identifier is "<", a 36-character UUID and the 17 characters of "@tavro-generated>",
// 54 in all. The length is tested first because the later substr would throw on an empty string,
// and because only at that exact length does substr(1, 36) cover the whole middle part.
bool isGeneratedID(const std::string& id) {
  return id.size() == 1 + 36 + 17 && id.starts_with("<") && id.ends_with("@tavro-generated>") &&
         Uuid::Parse(id.substr(1, 36)).has_value();
}

TEST(ParseEmailAddress, SplitsAtTheFirstAt) {
  struct Case {
    std::string in, local, domain;  // local "" = invalid
  };
  // The brackets are removed independently of each other, so "<a@b" still parses, and a second "@"
  // stays in the domain, so "a@b@c" gives "a" and "b@c". An empty half on either side of the first
  // "@" makes the address invalid.
  const Case cases[] = {
      {"  <Bob@Example.ORG> ", "bob", "example.org"},
      {"a@b@c", "a", "b@c"},
      {"<a@b", "a", "b"},
      {"@example.org", "", ""},
      {"bob@", "", ""},
      {"bob", "", ""},
      {"<>", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseEmailAddress(c.in);
    // An empty expected local part marks a case that must fail. Only the fixed start of the error
    // text is compared, as the rest depends on the address.
    if (c.local.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with("invalid email address: "));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->first, c.local);
    EXPECT_EQ(r->second, c.domain);
  }
}

TEST(ExtractMetadata, HeaderColumns) {
  // Each case adds its own header lines to these two, so the identifier and the date are the same
  // throughout: 10:52:37 at +0200 must come out as 08:52:37Z.
  const std::string base = "Message-ID: <m1@x>\r\nDate: Tue, 1 Jul 2003 10:52:37 +0200\r\n";
  struct Case {
    std::string name, header;
    std::string subject, from;
    std::vector<std::string> to, cc;
  };
  // Some expected strings are split, as in "a\xef\xbf\xbd" followed by "b", because a hex escape
  // takes every hex digit after it and would swallow the "b" or "d". Two cases show all-or-nothing
  // results: one word in a charset that is not decoded leaves the whole subject as written, and
  // one broken address empties the To list, including the good "a@x".
  const Case cases[] = {
      {"display name, mixed case kept", "From: Ann Example <Ann@Example.COM>\r\n", "",
       "Ann@Example.COM"},
      {"bare address", "From: ann@example.com\r\n", "", "ann@example.com"},
      {"two addresses stay as written", "From: a@x, b@y\r\n", "", "a@x, b@y"},
      {"no From", "", "", ""},
      {"unparsable From stays", "From: not an address\r\n", "", "not an address"},
      {"utf-8 B word", "Subject: =?UTF-8?B?SMOpbGxv?=\r\n", "H\xc3\xa9llo", ""},
      {"latin-1 Q word", "Subject: =?iso-8859-1?q?caf=E9?= ok\r\n", "caf\xc3\xa9 ok", ""},
      {"us-ascii word with a high byte", "Subject: =?us-ascii?q?a=E9b?=\r\n",
       "a\xef\xbf\xbd"
       "b",
       ""},
      {"adjacent words join", "Subject: =?utf-8?q?a?= =?utf-8?q?b?=\r\n", "ab", ""},
      {"other charset: whole text undecoded", "Subject: x =?utf-8?q?a?= =?koi8-r?b?8sXQ?=\r\n",
       "x =?utf-8?q?a?= =?koi8-r?b?8sXQ?=", ""},
      {"invalid bytes and NUL become U+FFFD", "Subject: a\xff b =?utf-8?q?c=00d?=\r\n",
       "a\xef\xbf\xbd b c\xef\xbf\xbd"
       "d",
       ""},
      {"address lists", "To: A <a@x>, b@y\r\nCc: team: c@z;\r\n", "", "", {"a@x", "b@y"}, {"c@z"}},
      {"unparsable To is empty", "To: a@x, <broken\r\nCc: \r\n", "", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = base + c.header + "\r\nbody\r\n";
    auto msg = parse(raw);
    // The header must parse here. Without this check a case with a malformed header would show up
    // only as puzzling column differences further down.
    ASSERT_TRUE(msg);
    MessageMetadata md = extractMetadata(raw);
    EXPECT_EQ(md.MessageID, "<m1@x>");
    EXPECT_EQ(md.Subject, c.subject);
    EXPECT_EQ(md.From, c.from);
    EXPECT_EQ(md.To, c.to);
    EXPECT_EQ(md.Cc, c.cc);
    EXPECT_EQ(FormatRFC3339UTC(md.Date), "2003-07-01T08:52:37Z");
    EXPECT_EQ(md.BodyPlain, "body\r\n");
  }
}

TEST(ExtractMetadata, IdentifiersDatesReferencesAndBodies) {
  // Taken before any extraction: a date that is missing or cannot be parsed is replaced by a time
  // that must not lie before this one.
  const SysTime before = Now();
  {
    SCOPED_TRACE("no Message-ID, bad date, no references");
    // A Message-ID line with nothing after the colon counts as no identifier, so one is generated.
    std::string raw = "Message-ID: \r\nDate: yesterday\r\nSubject: s\r\n\r\n";
    MessageMetadata md = extractMetadata(raw);
    EXPECT_TRUE(isGeneratedID(md.MessageID)) << md.MessageID;
    EXPECT_GE(md.Date, before);
    EXPECT_TRUE(md.References.empty());
    EXPECT_EQ(md.InReplyTo, "");
    EXPECT_EQ(md.BodyPlain, "");
  }
  {
    SCOPED_TRACE("references and in-reply-to");
    // In-Reply-To is kept as one text with only its outer blanks trimmed, comment included.
    // References is split at white space, across the folded line too, and a word without angle
    // brackets such as "junk" is kept as an entry.
    std::string raw =
        "In-Reply-To:  <p@x> (comment)\r\nReferences: <a@x>\r\n\t<b@x>  junk\r\n\r\nhi";
    MessageMetadata md = extractMetadata(raw);
    EXPECT_EQ(md.InReplyTo, "<p@x> (comment)");
    EXPECT_EQ(md.References, (std::vector<std::string>{"<a@x>", "<b@x>", "junk"}));
    EXPECT_TRUE(isGeneratedID(md.MessageID));
  }
  {
    SCOPED_TRACE("html only");
    // With no text/plain part, the plain body is derived from the HTML part, its tags dropped and
    // the text between them joined.
    std::string raw =
        "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n"
        "Content-Type: text/html\r\n\r\n<p>Hello <b>there</b></p>\r\n--b--\r\n";
    EXPECT_EQ(extractMetadata(raw).BodyPlain, "Hello there");
  }
  {
    SCOPED_TRACE("unparsed header");
    // A first line that starts with a blank would continue a header line that does not exist, so
    // the header does not parse. The extraction still returns usable columns: a generated
    // identifier, the current time, a digest of 64 hex digits, and empty subject and body,
    // although both are present in the raw text.
    std::string raw = " starts with a blank\r\nSubject: s\r\n\r\nbody";
    ASSERT_FALSE(parse(raw));
    MessageMetadata md = extractMetadata(raw);
    EXPECT_TRUE(isGeneratedID(md.MessageID));
    EXPECT_EQ(md.Subject, "");
    EXPECT_EQ(md.BodyPlain, "");
    EXPECT_GE(md.Date, before);
    EXPECT_EQ(md.ContentHash.size(), 64u);
  }
  EXPECT_EQ(extractMetadata("").ContentHash, kEmptySha256);
  // Two generated identifiers differ.
  EXPECT_NE(extractMetadata("").MessageID, extractMetadata("").MessageID);
}

// Deliveries into a real database and message directory.
class DeliveryTest : public ent::testing::StoreTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because the database handle, pool and client that tenant(),
    // domain() and service() use come from it.
    StoreTest::SetUp();
    // A writable array, not a pointer to a literal, because mkdtemp replaces the six X characters
    // in place with the name it made.
    char dir[] = "/tmp/tavro_delivery_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    storage_ = storage::NewFilesystem(dir_);
    logger_ = std::make_shared<utils::Logger>(utils::Format::kJson,
                                              utils::TimeLayout::kRFC3339Seconds, stdout);
    logger_->SetSink([this](std::string_view line) {
      // Deliveries may log from several threads at once, as in the concurrent quota test, so the
      // sink appends under the mutex that logged() takes as well.
      std::lock_guard lk(log_mu);
      log.emplace_back(line);
    });
    tenant_ = tenant();
    domain("example.org", tenant_);
    // What the sessions would be told: each committed delivery's new UIDs, by INBOX.
    order_.Subscribe([this](const mailboxtx::CommitRecord& record) {
      std::lock_guard lk(log_mu);
      // One commit record can cover several INBOXes, so it is flattened into one pair for each new
      // message. A delivery stored for two recipients therefore adds two entries.
      for (const mailboxtx::MailboxChange& change : record.mailboxes) {
        for (const mailboxtx::AddedMessage& m : change.added) {
          notified.emplace_back(change.mailbox_id, static_cast<uint32_t>(m.uid));
        }
      }
    });
  }
  void TearDown() override {
    // The service must go first. It is declared before order_, log and log_mu, so leaving it to
    // the fixture's destructor would destroy those members while the service, which refers to
    // them, is still alive.
    service_.reset();
    std::filesystem::remove_all(dir_);
  }

  Uuid tenant() {
    // The identifier doubles as the tenant's name, so a test can create several tenants without
    // thinking of distinct names.
    Uuid id = Uuid::NewV4();
    db_->Exec(
        "INSERT INTO tenants (id, name, active, storage_quota, storage_used, created_at, "
        "updated_at) VALUES ('" +
        id.String() + "', '" + id.String() + "', true, 0, 0, now(), now())");
    return id;
  }
  void domain(const std::string& name, const Uuid& tenant) {
    db_->Exec(
        "INSERT INTO domains (id, name, active, is_primary, created_at, tenant_domains) "
        "VALUES (gen_random_uuid(), '" +
        name + "', true, true, now(), '" + tenant.String() + "')");
  }
  // The email is stored exactly as given, capitals included, and serves as the username too. A
  // quota of 0 means no limit. No INBOX is created, so a user's first delivery has to make one
  // unless the test does it beforehand.
  Uuid addUser(const std::string& email, const Uuid& tenant, int64_t quota = 0, int64_t used = 0) {
    Uuid id = Uuid::NewV4();
    db_->Exec(fmt::format(
        "INSERT INTO users (id, email, username, password_hash, active, storage_quota, "
        "storage_used, created_at, updated_at, tenant_users) VALUES ('{}', '{}', '{}', 'x', "
        "true, {}, {}, now(), now(), '{}')",
        id.String(), email, email, quota, used, tenant.String()));
    return id;
  }
  // The service over `client` (the fixture's client by default).
  PostgresDelivery& service(const ent::Client* client = nullptr,
                            std::shared_ptr<search::Engine> engine = nullptr) {
    // Without an engine from the caller the no-op one is used, so search_vector is only filled in
    // the tests that pass the PostgreSQL engine.
    if (!engine) engine = search::NewNoopEngine();
    // This replaces the service of an earlier call, so a reference returned by that call must not
    // be used afterwards.
    service_ = std::make_unique<PostgresDelivery>(client ? *client : *client_, storage_,
                                                  std::move(engine), logger_);
    // Only a service made here feeds the notified list. One from sessionService(), or one a test
    // constructs itself, has no commit order, and its deliveries leave the list unchanged.
    service_->SetCommitOrder(&order_);
    return *service_;
  }
  // A client of its own, whose hooks reach no other test.
  ent::Client freshClient() {
    // The new client runs on the fixture's pool, so what it writes lands in the same database that
    // count() and value() read.
    return ent::NewClient({ent::Driver(std::make_shared<sql::PgDriver>(*pool_))});
  }
  // Goes through service_, so service() must have been called, or service_ set, before the first
  // use.
  DeliveryResult deliver(const std::string& to, std::string_view data) {
    return service_->Deliver(ctx_, DeliveryRequest{"sender@remote.example", to, data, "mta", ""});
  }
  // An empty prefix lists every key, those under "spool/" included. A size of 1 therefore also
  // proves that no spool file was left behind.
  std::vector<std::string> files() { return storage_->List("").value(); }
  // A service of its own for an LMTP server, and that server's configuration on a free
  // loopback port.
  std::shared_ptr<PostgresDelivery> sessionService() {
    return std::make_shared<PostgresDelivery>(*client_, storage_, search::NewNoopEngine(), logger_);
  }
  static Config loopbackConfig() {
    Config config;
    config.network = "tcp";
    // Port 0 lets the system choose a free port. The tests learn the real one from the running
    // server's addr().
    config.address = "127.0.0.1:0";
    config.hostname = "mx.test";
    return config;
  }
  // messages_count,unseen_count,recent_count,size,uid_next of the user's INBOX.
  std::string inboxCounters(const Uuid& user) {
    // The counters come back as one text: "1,1,1,500,2" is one message, unseen and recent, of 500
    // bytes, with 2 as the next UID. concat_ws skips nulls, so a null column would shorten the
    // list and fail the comparison.
    return value(
        "SELECT concat_ws(',', messages_count, unseen_count, recent_count, size, uid_next) "
        "FROM mailboxes WHERE name = 'INBOX' AND user_mailboxes = '" +
        user.String() + "'");
  }
  int64_t storageUsed(const Uuid& user) {
    return count("SELECT storage_used FROM users WHERE id = '" + user.String() + "'");
  }
  // A plain substring search over the raw JSON lines, so callers include the quotes and the key,
  // as in "msg":"...". Lines are kept from SetUp on, so a match may come from any earlier step of
  // the same test.
  bool logged(std::string_view text) {
    std::lock_guard lk(log_mu);
    for (const auto& l : log) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string dir_;
  std::shared_ptr<storage::Storage> storage_;
  std::shared_ptr<utils::Logger> logger_;
  std::unique_ptr<PostgresDelivery> service_;
  Uuid tenant_;
  // The log sink and the commit subscriber append to log and notified under this mutex, from
  // whichever thread delivers.
  std::mutex log_mu;
  std::vector<std::string> log;
  mailboxtx::CommitOrder order_;
  std::vector<std::pair<Uuid, uint32_t>> notified;  // (INBOX, new UID) in commit order
};

TEST_F(DeliveryTest, DeliversIntoANewInboxWithHeaderColumnsFileCountersAndIndex) {
  const Uuid bob = addUser("bob@example.org", tenant_);
  auto engine = search::NewPostgresEngine(*pool_, logger_);
  ASSERT_TRUE(engine) << engine.error().Message();
  service(nullptr, std::move(*engine));
  const std::string first =
      "Message-ID: <one@x>\r\nFrom: \"Ann\" <Ann@Remote.Example>\r\nTo: bob@example.org\r\n"
      "Subject: =?utf-8?q?caf=C3=A9?=\r\nReferences: <r1@x> <r2@x>\r\n\r\nHello Bob\r\n";
  DeliveryResult r1 = deliver("  Bob@Example.ORG ", first);
  ASSERT_EQ(r1.code, 250) << r1.error.Message();
  EXPECT_EQ(r1.message, "2.0.0 OK");
  EXPECT_FALSE(r1.error);
  // An empty message: size 0, generated identifier, the digest of nothing.
  DeliveryResult r2 = deliver("bob@example.org", "");
  ASSERT_EQ(r2.code, 250) << r2.error.Message();
  // Indexing runs behind the deliveries, so it has to finish before the search vectors are counted
  // below.
  service_->Wait();

  const Uuid inbox = Uuid::Parse(value("SELECT id FROM mailboxes")).value();
  EXPECT_EQ(notified, (std::vector<std::pair<Uuid, uint32_t>>{{inbox, 1}, {inbox, 2}}));
  // Two messages, both unseen and recent. The total size is the first message's alone, because the
  // second is empty, and after UIDs 1 and 2 the next one is 3.
  EXPECT_EQ(inboxCounters(bob), fmt::format("2,2,2,{},3", first.size()));
  EXPECT_EQ(storageUsed(bob), int64_t(first.size()));

  auto m1 = client_->Message().Get(ctx_, Uuid::Parse(r1.message_id).value());
  ASSERT_TRUE(m1) << m1.error().Message();
  EXPECT_EQ((*m1)->UID, 1);
  EXPECT_EQ((*m1)->Modseq, 1);
  EXPECT_EQ((*m1)->MessageID, "<one@x>");
  EXPECT_EQ((*m1)->Subject, "caf\xc3\xa9");
  EXPECT_EQ((*m1)->FromAddress, "Ann@Remote.Example");
  EXPECT_EQ((*m1)->ToAddresses, std::vector<std::string>{"bob@example.org"});
  EXPECT_EQ((*m1)->References, (std::vector<std::string>{"<r1@x>", "<r2@x>"}));
  EXPECT_EQ((*m1)->BodyPlain, "Hello Bob\r\n");
  // The key is made of user, INBOX and record identifier. It names the recipient's own record
  // because this delivery has a single recipient; with several, the rows share one key.
  EXPECT_EQ((*m1)->StorageLocation, bob.String() + "/" + inbox.String() + "/" + r1.message_id);
  EXPECT_EQ(storage_->Get((*m1)->StorageLocation).value(), first);
  // The whole header, the envelope and the structure, as APPEND stores them.
  EXPECT_EQ(value("SELECT concat_ws(',', headers->'From'->>0, envelope::jsonb->'from'->0->>0, "
                  "body_structure::jsonb->>'type') FROM messages WHERE uid = 1"),
            "\"Ann\" <Ann@Remote.Example>,Ann,text");

  auto m2 = client_->Message().Get(ctx_, Uuid::Parse(r2.message_id).value());
  ASSERT_TRUE(m2);
  EXPECT_EQ((*m2)->UID, 2);
  EXPECT_EQ((*m2)->Size, 0);
  EXPECT_EQ((*m2)->ContentHash, kEmptySha256);
  EXPECT_TRUE(isGeneratedID((*m2)->MessageID));
  // The UUID inside the generated Message-ID is made separately from the record's own identifier,
  // and the two must not coincide.
  EXPECT_NE((*m2)->MessageID.substr(1, 36), r2.message_id);
  // Read the expected text from the left: subject and sender are empty strings, not nulls, since
  // concat_ws would drop nulls along with their commas. The To and Cc lists are "[]". Then
  // in_reply_to, references and body_plain are null, bcc_addresses and headers are not, and
  // body_html is null.
  EXPECT_EQ(value("SELECT concat_ws(',', subject, from_address, to_addresses::text, "
                  "cc_addresses::text, in_reply_to IS NULL, \"references\" IS NULL, body_plain IS "
                  "NULL, bcc_addresses IS NULL, headers IS NULL, body_html IS NULL) FROM messages "
                  "WHERE uid = 2"),
            ",,[],[],t,t,t,f,f,t");
  EXPECT_EQ(count("SELECT count(*) FROM message_flags"), 0);
  // The indexing task ran for both.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE search_vector IS NOT NULL"), 2);
  EXPECT_TRUE(logged("\"msg\":\"Message delivered\""));
}

// One DATA for several recipients: one file that every stored row names, and each recipient
// its own answer in its order (the one over quota refused, the others stored).
TEST_F(DeliveryTest, SeveralRecipientsShareOneFileAndEachGetsItsOwnAnswer) {
  const std::string data = "Subject: all\r\n\r\nfor everyone\r\n";
  const Uuid bob = addUser("bob@example.org", tenant_);
  // The message is 30 bytes and carol's quota 29 with nothing used, so she is refused by a single
  // byte while bob and dave have no limit.
  const Uuid carol = addUser("carol@example.org", tenant_, int64_t(data.size()) - 1, 0);
  const Uuid dave = addUser("dave@example.org", tenant_);
  service();
  const std::vector<std::string> to = {"bob@example.org", "carol@example.org", "nobody@example.org",
                                       "Dave@Example.ORG"};
  std::vector<DeliveryResult> r =
      service_->DeliverAll(ctx_, DeliveryRequest{"sender@remote.example", "", data, "mta", ""}, to);
  ASSERT_EQ(r.size(), to.size());
  EXPECT_EQ(r[0].code, 250) << r[0].error.Message();
  EXPECT_EQ(r[1].code, 552);
  EXPECT_EQ(r[1].message, "5.2.2 Mailbox over quota");
  EXPECT_EQ(r[2].code, 550);
  EXPECT_EQ(r[3].code, 250) << r[3].error.Message();
  // The file is shared but the records are not: each stored recipient gets a message identifier of
  // its own.
  EXPECT_NE(r[0].message_id, r[3].message_id);

  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(storage_->Get(files()[0]).value(), data);
  // DISTINCT folds equal keys, so the result equals the one file's key only when both rows name
  // that file.
  EXPECT_EQ(value("SELECT string_agg(DISTINCT storage_location, ',') FROM messages"), files()[0]);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 2);
  EXPECT_EQ(storageUsed(bob), int64_t(data.size()));
  EXPECT_EQ(storageUsed(carol), 0);
  EXPECT_EQ(storageUsed(dave), int64_t(data.size()));
  EXPECT_EQ(inboxCounters(dave), fmt::format("1,1,1,{},2", data.size()));
  // One entry each for bob and dave. The refused and the unknown recipient cause no notification.
  EXPECT_EQ(notified.size(), 2u);
}

// A delivered row is written once: its search vector comes with its INSERT, for every
// recipient (each row is still the version the delivery's transaction wrote, as is its
// mailbox's row), and the search finds it.
TEST_F(DeliveryTest, RowsCarryTheirSearchVectorFromTheInsert) {
  addUser("bob@example.org", tenant_);
  addUser("dave@example.org", tenant_);
  auto made = search::NewPostgresEngine(*pool_, logger_);
  ASSERT_TRUE(made) << made.error().Message();
  std::shared_ptr<search::Engine> engine = std::move(*made);
  service(nullptr, engine);
  const std::string data =
      "Subject: Quarterly report\r\nTo: bob@example.org\r\n\r\nThe numbers for the year are in "
      "the attachment\r\n";
  const std::vector<std::string> to = {"bob@example.org", "dave@example.org"};
  std::vector<DeliveryResult> r =
      service_->DeliverAll(ctx_, DeliveryRequest{"sender@remote.example", "", data, "mta", ""}, to);
  ASSERT_EQ(r.size(), 2u);
  for (const DeliveryResult& d : r) ASSERT_EQ(d.code, 250) << d.error.Message();
  service_->Wait();
  // xmin is the transaction that wrote the present version of a row. Equal values for the message
  // and its mailbox mean that neither was updated after the delivery's transaction; an indexing
  // step that filled the vector with a later UPDATE would give the message row a new xmin and
  // lower the count.
  EXPECT_EQ(count("SELECT count(*) FROM messages m JOIN mailboxes b ON b.id = m.mailbox_messages "
                  "WHERE m.xmin = b.xmin AND m.search_vector IS NOT NULL AND "
                  "m.search_language = 'english'"),
            2);
  for (const DeliveryResult& d : r) {
    const Uuid id = Uuid::Parse(d.message_id).value();
    const Uuid box = Uuid::Parse(value("SELECT mailbox_messages FROM messages WHERE id = '" +
                                       d.message_id + "'"))
                         .value();
    // Both INBOXes hold the same text, so a result with just the recipient's own record shows that
    // the search stays within the mailbox it was given.
    auto found = engine->Search(ctx_, box, "numbers");
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(*found, std::vector<Uuid>{id});
  }
}

// Texts that do not compress, as a hostile sender would write them.
std::string noise(size_t n, uint32_t seed) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // The standard fixes the output of mt19937 for a given seed, so the text is the same in every
  // run. The size less one below keeps the array's closing NUL out of the letters.
  std::mt19937 gen(seed);
  std::string out(n, ' ');
  for (char& c : out) c = kChars[gen() % (sizeof kChars - 1)];
  return out;
}

// A message whose indexed header texts are far past what an index entry holds is stored
// all the same: the columns are cut to the bound, the file keeps every byte.
TEST_F(DeliveryTest, LongIndexedHeadersAreStoredCut) {
  addUser("bob@example.org", tenant_);
  service();
  const std::string subject = noise(3000, 1), id = "<" + noise(3000, 2) + ">";
  const std::string from = noise(3000, 3);
  const std::string data =
      "Message-ID: " + id + "\r\nSubject: " + subject + "\r\nFrom: " + from + "\r\n\r\nhi\r\n";
  DeliveryResult r = deliver("bob@example.org", data);
  ASSERT_EQ(r.code, 250) << r.error.Message();
  auto m = client_->Message().Get(ctx_, Uuid::Parse(r.message_id).value());
  ASSERT_TRUE(m) << m.error().Message();
  // The text is plain ASCII, so a cut at a byte count cannot split a character and a simple substr
  // gives the expected value. The identifier loses its closing ">" in the same way.
  EXPECT_EQ((*m)->Subject, subject.substr(0, search::kIndexedTextMaxBytes));
  EXPECT_EQ((*m)->MessageID, id.substr(0, search::kIndexedTextMaxBytes));
  EXPECT_EQ((*m)->FromAddress, from.substr(0, search::kIndexedTextMaxBytes));
  EXPECT_EQ(storage_->Get((*m)->StorageLocation).value(), data);
}

// The LMTP session's regression inputs (tests/fuzz/corpus/lmtp_session/regress-*), each a
// client's whole input after the greeting, replayed over loopback against this service with
// the users alice@example.test and bob@example.test. Whatever a client sends, no reply
// carries a NUL (a value cut at one), no reply is a database failure, and each delivery
// that a reply reports is one stored message.
TEST_F(DeliveryTest, RegressionInputsOfTheLmtpSession) {
  domain("example.test", tenant_);
  addUser("alice@example.test", tenant_);
  addUser("bob@example.test", tenant_);
  auto svc = sessionService();
  Config config = loopbackConfig();
  testing::RunningServer server(config, svc, logger_);
  std::vector<std::filesystem::path> files;
  // The corpus folder comes from the TAVRO_CORPUS_DIR macro, which the build has to define. Inputs
  // without the "regress-" prefix are passed over.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(TAVRO_CORPUS_DIR) /
                                                           "lmtp_session")) {
    if (e.path().filename().string().starts_with("regress-")) files.push_back(e.path());
  }
  // With no inputs found the loop below would check nothing and the test would still pass.
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::ifstream in(file, std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Messages pile up over the inputs, so each input is judged by how much the count grows.
    const int64_t before = count("SELECT count(*) FROM messages");
    auto c = testing::Client::Connect("tcp", server.addr());
    ASSERT_TRUE(c);
    c->Send(input);
    // Closing only the sending side tells the server that the input has ended while its replies
    // can still be read.
    c->CloseWrite();
    int64_t delivered = 0;
    // A server reply starts with a three-digit code, so a text that starts with "<" cannot be one
    // and ends the loop.
    for (std::string r = c->Reply(); !r.starts_with("<"); r = c->Reply()) {
      EXPECT_EQ(r.find('\0'), std::string::npos) << r;
      EXPECT_FALSE(r.starts_with("451")) << r;
      // LMTP answers the end of DATA once for each accepted recipient, so this counts stored rows
      // and not messages sent.
      if (r.starts_with("250 2.0.0 OK: delivered to ")) ++delivered;
    }
    svc->Wait();
    EXPECT_EQ(count("SELECT count(*) FROM messages") - before, delivered);
  }
}

// A DATA body larger than a session keeps in memory is written to a spool file as it
// arrives (seen there while the client is still sending) and delivered from it: one file for
// every recipient, byte for byte the unstuffed body, and nothing left in the spool. A body
// that passes the size limit, or that the client abandons, leaves nothing either.
TEST_F(DeliveryTest, LargeBodyIsSpooledAndDeliveredFromTheSpool) {
  for (const char* user : {"alice@example.org", "bob@example.org", "carol@example.org"}) {
    addUser(user, tenant_);
  }
  auto svc = sessionService();
  Config config = loopbackConfig();
  // The body below is just over 2,000,000 bytes: one copy fits under this limit, three copies go
  // past it.
  config.max_message_size = 4'000'000;
  testing::RunningServer server(config, svc, logger_);
  std::string body = "Subject: spooled\r\n\r\n", wire = body;
  for (int i = 0; body.size() < 2'000'000; i++) {
    std::string line = fmt::format("{}line {} \x80 bare\nLF\r\n", i % 7 == 0 ? "." : "", i);
    body += line;
    wire += (line.starts_with('.') ? "." : "") + line;
  }
  auto spooled = [&] {
    size_t n = 0;
    for (const std::string& f : files()) n += f.starts_with("spool/") ? 1 : 0;
    return n;
  };
  // Bounded waits, only against a hang.
  auto waitSpooled = [&](size_t want) {
    // The loop sleeps for at least 20 seconds in total before it gives up. It then returns the
    // count it sees, so a timeout shows as a failed comparison in the caller.
    for (int i = 0; i < 20000 && spooled() != want; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return spooled();
  };
  auto open = [&](const std::vector<std::string>& rcpts) {
    auto c = testing::Client::Connect("tcp", server.addr());
    EXPECT_TRUE(c);
    // The greeting has to be read first, or each later Cmd would return the reply to the command
    // before it.
    c->Reply();
    c->Cmd("LHLO mta.test");
    EXPECT_EQ(c->Cmd("MAIL FROM:<a@remote.example>"), "250 2.1.0 OK");
    for (const std::string& r : rcpts) EXPECT_EQ(c->Cmd("RCPT TO:<" + r + ">"), "250 2.1.5 OK");
    EXPECT_EQ(c->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
    return c;
  };

  const std::vector<std::string> rcpts{"alice@example.org", "bob@example.org", "carol@example.org"};
  auto c = open(rcpts);
  // With only half of the body sent, DATA cannot be finished, so a spool file seen now must have
  // been written while the message was still arriving.
  c->Send(std::string_view(wire).substr(0, wire.size() / 2));
  ASSERT_EQ(waitSpooled(1), 1u);
  c->Send(std::string_view(wire).substr(wire.size() / 2));
  // The body ends with CRLF, so this dot stands alone on its line and ends the data.
  c->Send(".\r\n");
  for (const std::string& r : rcpts) EXPECT_EQ(c->Reply(), "250 2.0.0 OK: delivered to " + r);
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(storage_->Get(files()[0]).value(), body);
  EXPECT_EQ(value("SELECT string_agg(DISTINCT storage_location, ',') FROM messages"), files()[0]);
  // The stored size is that of the unstuffed body. The wire form is longer by one byte for each
  // line that starts with a dot.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE size = " + std::to_string(body.size())), 3);
  EXPECT_EQ(value("SELECT string_agg(DISTINCT subject, ',') FROM messages"), "spooled");

  // Past the limit: refused, and the spool file goes at once.
  c = open({"alice@example.org"});
  c->Send(wire + wire + wire);
  c->Send(".\r\n");
  EXPECT_EQ(c->Reply(), "552 Message too large");
  // No waiting here: the file must already be gone when the client reads the refusal.
  EXPECT_EQ(spooled(), 0u);
  // Abandoned in the middle.
  c = open({"alice@example.org"});
  c->Send(std::string_view(wire).substr(0, wire.size() / 2));
  // The spool file must be seen before the connection is dropped. Otherwise the count of 0 below
  // could be true simply because nothing had been written yet.
  ASSERT_EQ(waitSpooled(1), 1u);
  c.reset();
  // The server notices the closed connection in its own time, so the removal is waited for.
  EXPECT_EQ(waitSpooled(0), 0u);
  EXPECT_EQ(files().size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 3);
}

TEST_F(DeliveryTest, RecipientsThatCannotReceive) {
  const Uuid other = tenant();
  addUser("bob@example.org", tenant_);
  addUser("eve@example.org", other);  // the domain's tenant differs
  domain("other.example", other);
  addUser("Cap@example.org", tenant_);  // stored with capitals: never matches
  // Switched off: the user, the user's domain, the tenant of both.
  addUser("gone@example.org", tenant_);
  db_->Exec("UPDATE users SET active = false WHERE email = 'gone@example.org'");
  domain("off.example", tenant_);
  addUser("ann@off.example", tenant_);
  db_->Exec("UPDATE domains SET active = false WHERE name = 'off.example'");
  const Uuid closed = tenant();
  domain("closed.example", closed);
  addUser("tom@closed.example", closed);
  db_->Exec("UPDATE tenants SET active = false WHERE id = '" + closed.String() + "'");
  PostgresDelivery& svc = service();
  struct Case {
    std::string to;
    std::string message, error;  // DeliveryResult texts (550 for all)
    std::string validate;        // ValidateRecipient's error, "" = valid
  };
  // A missing domain, a missing user and a tenant mismatch all give the same "recipient not found"
  // from ValidateRecipient, while the delivery's error tells them apart. An inactive user, domain
  // or tenant gives the same "recipient inactive" text in both.
  const Case cases[] = {
      {"bob", "5.1.1 Invalid recipient address", "invalid email address: bob",
       "invalid address: invalid email address: bob"},
      {"bob@nowhere.example", "5.1.1 User not found", "domain not found: nowhere.example",
       "recipient not found: bob@nowhere.example"},
      {"carol@example.org", "5.1.1 User not found", "ent: user not found",
       "recipient not found: carol@example.org"},
      {"eve@example.org", "5.1.1 User not found",
       "recipient eve@example.org not in tenant owning domain example.org",
       "recipient not found: eve@example.org"},
      {"cap@example.org", "5.1.1 User not found", "ent: user not found",
       "recipient not found: cap@example.org"},
      {"gone@example.org", "5.1.1 User not found", "recipient inactive: gone@example.org",
       "recipient inactive: gone@example.org"},
      {"ann@off.example", "5.1.1 User not found", "recipient inactive: ann@off.example",
       "recipient inactive: ann@off.example"},
      {"tom@closed.example", "5.1.1 User not found", "recipient inactive: tom@closed.example",
       "recipient inactive: tom@closed.example"},
      {"BOB@EXAMPLE.ORG", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    Error v = svc.ValidateRecipient(ctx_, c.to);
    EXPECT_EQ(v ? v.Message() : "", c.validate);
    EXPECT_FALSE(v.Is<DatabaseError>());
    // The valid address is only validated. Delivering to it would create an INBOX and a file and
    // break the two checks after the loop.
    if (c.message.empty()) continue;
    DeliveryResult r = deliver(c.to, "Subject: x\r\n\r\n");
    EXPECT_EQ(r.code, 550);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.error.Message(), c.error);
    EXPECT_EQ(r.message_id, "");
  }
  // Neither validating nor refusing an address may leave anything behind, not even an empty INBOX.
  EXPECT_EQ(count("SELECT count(*) FROM mailboxes"), 0);
  EXPECT_TRUE(files().empty());
}

TEST_F(DeliveryTest, QuotaBoundary) {
  struct Case {
    int64_t quota, used, size;
    int want_code;
  };
  // A message that fills the quota exactly fits: 990 + 10 is 1000, while 990 + 11 is refused.
  // Negative usage counts as zero in the check: with -50 used, 1001 bytes are refused although the
  // sum is only 951. A quota of 0 or below means no limit.
  const Case cases[] = {
      {1000, 990, 10, 250},   {1000, 990, 11, 552}, {1000, -50, 1000, 250},
      {1000, -50, 1001, 552}, {0, 5000, 100, 250},  {-1, 5000, 100, 250},
  };
  service();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("quota {} used {} size {}", c.quota, c.used, c.size));
    // Each case has its own user, so no usage carries over from the case before.
    const std::string email = fmt::format("u{}@example.org", n++);
    const Uuid u = addUser(email, tenant_, c.quota, c.used);
    DeliveryResult r = deliver(email, std::string(c.size, 'x'));
    EXPECT_EQ(r.code, c.want_code) << r.error.Message();
    if (c.want_code == 552) {
      EXPECT_EQ(r.message, "5.2.2 Mailbox over quota");
      EXPECT_EQ(r.error.Message(), "recipient " + email + " over quota");
      EXPECT_EQ(storageUsed(u), c.used);
    } else {
      // The credit is added to the stored value as it stands, so -50 becomes 950 after 1000 bytes,
      // although the check took it as zero.
      EXPECT_EQ(storageUsed(u), c.used + c.size);
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 4);
  EXPECT_EQ(files().size(), 4u);
}

// Both deliveries read the usage before either commits, so both pass the first check; the
// check inside the transaction lets exactly one of them in.
TEST_F(DeliveryTest, ConcurrentDeliveriesThatTogetherExceedTheQuota) {
  // Each message has 500 bytes. The first raises the usage from 100 to 600, and the second would
  // need 1100 of 1000.
  const Uuid bob = addUser("bob@example.org", tenant_, 1000, 100);
  service();
  // The INBOX is made beforehand so that there is a row to lock. The lock is what holds both
  // deliveries back.
  ASSERT_TRUE(mailboxprov::EnsureInbox(ctx_, client_->Mailbox(), bob));
  const std::string inbox = value("SELECT id FROM mailboxes");
  // Hold the INBOX row so that both deliveries wait inside their transactions.
  auto holder = (*pool_)->Begin(ctx_);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(
      (*holder)->Exec(ctx_, "SELECT id FROM mailboxes WHERE id = '" + inbox + "' FOR UPDATE"));
  const std::string data(500, 'x');
  std::vector<DeliveryResult> results(2);
  std::vector<std::thread> threads;
  threads.reserve(2);
  for (int i = 0; i < 2; ++i) {
    // Each thread writes only its own element of a vector that already has its full size, so the
    // results need no lock.
    threads.emplace_back([&, i] { results[i] = deliver("bob@example.org", data); });
  }
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
      "wait_event_type = 'Lock'";
  // Two sessions waiting on a lock mean that both deliveries are inside their transactions. The
  // wait is bounded to 12000 rounds of at least 5 ms, about a minute.
  for (int i = 0; i < 12000 && count(waiting) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Ending the holder's transaction frees the INBOX row, and the two deliveries go on one after
  // the other.
  ASSERT_FALSE((*holder)->Rollback());
  for (auto& t : threads) t.join();

  // Which delivery gets the lock first is not fixed, so the outcomes are counted and not tied to a
  // thread.
  int stored = 0, refused = 0;
  for (const DeliveryResult& r : results) {
    if (r.code == 250) ++stored;
    if (r.code == 552 && r.message == "5.2.2 Mailbox over quota") ++refused;
  }
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(refused, 1);
  // The next UID is 2, so the refused delivery used up none.
  EXPECT_EQ(inboxCounters(bob), "1,1,1,500,2");
  EXPECT_EQ(storageUsed(bob), 600);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(files().size(), 1u);
}

// A failure after the file was written: the file goes, no row and no counter moves.
TEST_F(DeliveryTest, FailedTransactionLeavesNoFileAndNoCounterChange) {
  // The usage starts at 7 and not 0, so a reset to zero would show as well as a wrong credit.
  const Uuid bob = addUser("bob@example.org", tenant_, 0, 7);
  ent::Client client = freshClient();
  std::atomic<int> creates{0};
  // The hook stands in front of the record's creation and never calls next, so the INSERT does not
  // run and the transaction fails at a known point, after the file was written.
  client.Message().Use({[&](ent::Mutator next) -> ent::Mutator {
    return [&, next = std::move(next)](const Context&, ent::Mutation&) -> Result<ent::AnyValue> {
      ++creates;
      EXPECT_EQ(files().size(), 1u);  // written before the transaction
      return Fail(Error::New("injected failure"));
    };
  }});
  service(&client);
  DeliveryResult r = deliver("bob@example.org", "Subject: x\r\n\r\nbody\r\n");
  // Exactly one creation was tried: this failure is not retried.
  EXPECT_EQ(creates.load(), 1);
  EXPECT_EQ(r.code, 451);
  EXPECT_EQ(r.message, "4.3.0 Database error");
  EXPECT_EQ(r.error.Message(), "injected failure");
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(inboxCounters(bob), "0,0,0,0,1");  // the INBOX made on the way stays
  EXPECT_EQ(storageUsed(bob), 7);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
  EXPECT_TRUE(notified.empty());
}

// A storage whose deletions fail, everything else done by the one it wraps.
class UndeletableStorage final : public storage::Storage {
 public:
  explicit UndeletableStorage(std::shared_ptr<storage::Storage> inner) : inner_(std::move(inner)) {}
  Error Put(std::string_view key, std::string_view bytes) override {
    return inner_->Put(key, bytes);
  }
  Error PutReader(std::string_view key, storage::Reader& r, int64_t size) override {
    return inner_->PutReader(key, r, size);
  }
  Result<std::string> Get(std::string_view key) override { return inner_->Get(key); }
  Result<std::unique_ptr<storage::Reader>> GetReader(std::string_view key) override {
    return inner_->GetReader(key);
  }
  Result<std::unique_ptr<storage::PendingFile>> Create(std::string_view key) override {
    return inner_->Create(key);
  }
  Result<std::unique_ptr<storage::File>> Open(std::string_view key) override {
    return inner_->Open(key);
  }
  // Fails without touching the file, so the test can find the leftover through the wrapped
  // storage.
  Error Delete(std::string_view) override { return Error::New("device busy"); }
  Result<bool> Exists(std::string_view key) override { return inner_->Exists(key); }
  Result<int64_t> Size(std::string_view key) override { return inner_->Size(key); }
  Result<std::vector<std::string>> List(std::string_view prefix) override {
    return inner_->List(prefix);
  }
  Error Walk(std::string_view prefix,
             const std::function<bool(const storage::Entry&)>& visit) override {
    return inner_->Walk(prefix, visit);
  }
  // The wrapped storage is not closed, as it belongs to the fixture too and files() still reads
  // through it.
  Error Close() override { return Error(); }

 private:
  std::shared_ptr<storage::Storage> inner_;
};

// The file of a failed delivery that cannot be removed is logged with its key.
TEST_F(DeliveryTest, FailedCleanUpIsLoggedWithTheKey) {
  addUser("bob@example.org", tenant_);
  ent::Client client = freshClient();
  client.Message().Use({[](const ent::Mutator&) -> ent::Mutator {
    return [](const Context&, ent::Mutation&) -> Result<ent::AnyValue> {
      return Fail(Error::New("injected failure"));
    };
  }});
  // Built here and not by service(), which would pass the fixture's own storage, whose deletions
  // work.
  service_ = std::make_unique<PostgresDelivery>(
      client, std::make_shared<UndeletableStorage>(storage_), search::NewNoopEngine(), logger_);
  DeliveryResult r = deliver("bob@example.org", "Subject: x\r\n\r\nbody\r\n");
  EXPECT_EQ(r.code, 451);
  ASSERT_EQ(files().size(), 1u);
  EXPECT_TRUE(logged("\"msg\":\"LMTP delivery: failed to clean up message body after error\""));
  EXPECT_TRUE(logged("\"path\":\"" + files()[0] + "\""));
  EXPECT_TRUE(logged("device busy"));
}

// A COMMIT that fails without the server's answer: the record decides whether the file
// stays and whether the delivery succeeded.
TEST_F(DeliveryTest, CommitOfUnknownOutcomeIsCheckedBeforeTheFileIsRemoved) {
  struct Case {
    std::string name;
    bool commit_happens;
  };
  for (const Case& c : {Case{"committed, then the call failed", true},
                        Case{"connection lost before COMMIT", false}}) {
    SCOPED_TRACE(c.name);
    // Clears what the previous round stored. Tenants and domains are not named, so bob's address
    // can be set up again by adding just the user.
    db_->Exec("TRUNCATE messages, mailboxes, users CASCADE");
    std::filesystem::remove_all(dir_);
    const Uuid bob = addUser("bob@example.org", tenant_);
    ent::Client client = freshClient();
    const bool commit_happens = c.commit_happens;
    auto* db = db_;
    client.Message().Use({[commit_happens, db](ent::Mutator next) -> ent::Mutator {
      return [commit_happens, db, next = std::move(next)](const Context& ctx, ent::Mutation& m) {
        // The record is created first, inside the transaction. What follows only affects how the
        // COMMIT turns out.
        auto r = next(ctx, m);
        std::string pid;
        if (!commit_happens) {
          // Asked through the mutation's own driver, so the answer is the server process that runs
          // the delivery's transaction and not some other connection of the pool.
          auto rows = m.config().driver->Exec(ctx, "SELECT pg_backend_pid()", {});
          if (rows) pid = std::string(rows->Text(0, 0));
        }
        auto tx = ent::TxOf(m);
        if (tx) {
          (*tx)->OnCommit([commit_happens, db, pid](ent::Committer commit) -> ent::Committer {
            return [commit_happens, db, pid, commit = std::move(commit)](const Context& cc,
                                                                         ent::Tx& t) -> Error {
              if (commit_happens) {
                // The real COMMIT succeeds and only then is an error returned, as if the reply had
                // been lost. The records exist, so the look on a fresh connection must find them.
                if (Error e = commit(cc, t)) return e;
                return Error::New("connection reset while reading the reply");
              }
              // Another connection ends the transaction's server process and waits up to 10
              // seconds for it to be gone. The COMMIT then fails on a dead connection, and the
              // server has rolled the work back.
              db->Exec("SELECT pg_terminate_backend(" + pid + ", 10000)");
              return commit(cc, t);
            };
          });
        }
        return r;
      };
    }});
    service(&client);
    const std::string data = "Subject: x\r\n\r\nbody\r\n";
    DeliveryResult r = deliver("bob@example.org", data);
    service_->Wait();
    // Once the records are found, the delivery counts as an ordinary success: code 250, the file
    // kept, the counters moved and the subscribers told.
    if (c.commit_happens) {
      EXPECT_EQ(r.code, 250) << r.error.Message();
      EXPECT_EQ(files().size(), 1u);
      EXPECT_EQ(inboxCounters(bob), fmt::format("1,1,1,{},2", data.size()));
      EXPECT_EQ(notified.size(), 1u);
    } else {
      EXPECT_EQ(r.code, 451);
      EXPECT_EQ(r.message, "4.3.0 Database error");
      // The error's type says that the COMMIT was in doubt, while the client gets the same 451
      // text as for any other database failure in these tests.
      EXPECT_TRUE(r.error.Is<mailboxtx::AmbiguousCommitError>()) << r.error.Message();
      EXPECT_TRUE(files().empty()) << r.error.Message();
      EXPECT_EQ(inboxCounters(bob), "0,0,0,0,1");
      EXPECT_TRUE(notified.empty());
    }
    // The list belongs to the fixture and outlives a round. Without this, the entry of the
    // committed case would still be there when the second case expects none.
    notified.clear();
  }
}

}  // namespace
}  // namespace tavro::lmtp
