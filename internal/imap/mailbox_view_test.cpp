/*
 * Checks how number sets resolve against a view, and how UIDs and flag names are read from a
 * database. The first group works on small literal views, one of them kept by a session tracker,
 * and needs no database. The second group shares one database filled once per suite, which its
 * tests only read, so their order does not matter. Two mailboxes there hold the same UID with
 * different flags, to show that reads stay within one mailbox.
 */
#include "internal/imap/mailbox_view.h"

#include <gtest/gtest.h>

#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/tracker.h"
#include "pkg/ent/flag/flag.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/ent/message/message.h"
#include "pkg/sql/driver.h"
#include "tests/support/test_db.h"

namespace tavro::imap {
namespace {

using imapproto::SeqSet;
using imapproto::UIDSet;

// Drops the places, so that a case can state its expected result as plain UIDs.
std::vector<imapproto::UID> UIDsOf(const std::vector<ViewMessage>& msgs) {
  std::vector<imapproto::UID> out;
  out.reserve(msgs.size());
  for (const auto& m : msgs) out.push_back(m.uid);
  return out;
}

// The parse result is dereferenced unchecked, so these two helpers take well-formed set texts
// only.
SeqSet Seq(std::string_view text) { return SeqSet(*imapnum::ParseSet(text)); }
UIDSet Uid(std::string_view text) { return UIDSet(*imapnum::ParseSet(text)); }

TEST(MailboxView, NumberSetsWithoutTracker) {
  MailboxView view({4, 9, 12});
  struct Case {
    imapproto::NumSet set;
    std::vector<imapproto::UID> want;
  };
  // In "2,7:*" the star is place 3, so 7:* turns into 3:7 and places 2 and 3 are chosen. For UIDs
  // the star is 12: 20:* turns into 12:20 and still finds the last message, while 13:20 has no
  // star and finds nothing.
  const Case cases[] = {
      {Seq("1:*"), {4, 9, 12}},  {Seq("*"), {12}},        {Seq("5:7"), {}},
      {Seq("3:1"), {4, 9, 12}},  {Seq("2,7:*"), {9, 12}}, {Uid("1:*"), {4, 9, 12}},
      {Uid("20:*"), {12}},       {Uid("5:10"), {9}},      {Uid("13:20"), {}},
      {UIDSet::SearchRes(), {}}, {Uid("*:9"), {9, 12}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UIDsOf(view.Resolve(c.set)), c.want) << c.set.String();
  }
  auto all = view.Resolve(Seq("1:*"));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2], (ViewMessage{.uid = 12, .seq = 3}));
  EXPECT_EQ(view.SeqOfUID(9), 2u);
  // UID 10 falls between 9 and 12, so the search stops at 12 and the equality check turns that
  // into 0.
  EXPECT_EQ(view.SeqOfUID(10), 0u);
}

TEST(MailboxView, EmptyMailboxChoosesNothing) {
  MailboxView view(std::vector<imapproto::UID>{});
  // An empty view has no largest number for "*" to stand for, so the set becomes empty before any
  // range is looked at.
  EXPECT_TRUE(view.Resolve(Seq("*")).empty());
  EXPECT_TRUE(view.Resolve(Uid("1:*")).empty());
  EXPECT_TRUE(view.Concrete(Seq("1:*")).empty());
  EXPECT_EQ(view.size(), 0u);
}

TEST(MailboxView, ConcreteSetsForMembershipTests) {
  MailboxView view({4, 9, 12});
  // The star becomes 12, and the reversed ends 500 and 12 are stored as 12:500, which contains 12
  // but not 9.
  imapnum::Set s = view.Concrete(Uid("500:*"));
  EXPECT_TRUE(s.Contains(12));
  EXPECT_FALSE(s.Contains(9));
  EXPECT_TRUE(view.Concrete(UIDSet::SearchRes()).empty());
  // For sequence numbers the star is the size of the view, 3, and not its largest UID, 12.
  EXPECT_EQ(view.Concrete(Seq("*")).String(), "3");
}

// Another session removed UID 9 and added UID 15; until this session writes the EXPUNGE
// and the EXISTS its client still counts UID 9 and knows nothing of UID 15, and the view
// names messages just as the client does.
TEST(MailboxView, NumbersComeFromTheClientsView) {
  auto mailbox = imapserver::NewMailboxTracker();
  auto session = mailbox->NewSession();
  session->SetView({4, 9, 12});
  // Queued changes wait in the tracker; the session's view keeps its three UIDs until Poll writes
  // them out.
  mailbox->QueueExpungedUIDs({9});
  mailbox->QueueNewUIDs({15});
  {
    // The view gets its own block, so that it is gone before Poll changes what the session holds.
    MailboxView view(*session);
    EXPECT_EQ(view.size(), 3u);
    EXPECT_EQ(UIDsOf(view.Resolve(Seq("2"))), std::vector<imapproto::UID>{9});
    EXPECT_EQ(UIDsOf(view.Resolve(Seq("*"))), std::vector<imapproto::UID>{12});
    EXPECT_EQ(view.MaxUID(), 12u);
    EXPECT_EQ(UIDsOf(view.Resolve(Uid("10:*"))), std::vector<imapproto::UID>{12});
    EXPECT_TRUE(view.Resolve(Uid("15")).empty());
  }
  // Collects the updates as text in the order they are written, instead of sending them. Returning
  // an empty Error reports success to Poll.
  struct Lines : imapserver::UpdateWriter {
    Lines() : UpdateWriter(nullptr, true) {}
    Error WriteExpunge(uint32_t n) override { return add(fmt::format("{} EXPUNGE", n)); }
    Error WriteNumMessages(uint32_t n) override { return add(fmt::format("{} EXISTS", n)); }
    Error add(std::string s) {
      got.push_back(std::move(s));
      return Error();
    }
    std::vector<std::string> got;
  } w;
  ASSERT_FALSE(session->Poll(w, true));
  // UID 9 was at place 2, hence "2 EXPUNGE". That leaves two messages, and UID 15 brings the count
  // to 3. The order matters, since the count is only right once the removal is known.
  EXPECT_EQ(w.got, (std::vector<std::string>{"2 EXPUNGE", "3 EXISTS"}));
  MailboxView after(*session);
  EXPECT_EQ(after.uids(), (std::vector<imapproto::UID>{4, 12, 15}));
  EXPECT_EQ(after.Resolve(Seq("*"))[0], (ViewMessage{.uid = 15, .seq = 3}));
}

TEST(MailboxView, UIDRangesFollowPlacesNotNumbers) {
  MailboxView view({4, 9, 12, 20});
  // Places 1 and 2 are neighbours, so UIDs 4 and 9 share a range although their numbers are apart.
  // Place 4 does not follow 2, so 20 starts a new range and the unchosen 12 stays outside both.
  auto chosen = view.Resolve(Seq("1:2,4"));
  auto ranges = UIDRanges(chosen);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], (imapnum::Range{4, 9}));
  EXPECT_EQ(ranges[1], (imapnum::Range{20, 20}));
  EXPECT_EQ(UIDList(chosen), (std::vector<int64_t>{4, 9, 20}));
}

// Holds the database and client in static members, so that the costly setup runs once for the
// suite and not for each test.
class MailboxViewDB : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ownership moves to the raw static pointer, which TearDownTestSuite deletes.
    db_ = testing::TestDatabase::Create().release();
    auto pool = pg::Pool::New(*pg::ParseConnString(db_->conninfo()));
    client_ = new ent::Client(ent::NewClient({ent::Driver(std::make_shared<sql::PgDriver>(pool))}));
    auto ctx = Context::Background();
    // The tables must exist before the inserts below. FAIL returns from the function, so nothing
    // is inserted after a failed creation.
    if (Error e = client_->Schema.Create(ctx)) FAIL() << e.Message();
    Uuid tenant = Uuid::NewV4(), user = Uuid::NewV4();
    // The tenant goes in before the user, whose row refers to it by id.
    db_->Exec(
        "INSERT INTO tenants (id, name, active, storage_quota, storage_used, created_at, "
        "updated_at) VALUES ('" +
        tenant.String() + "', 't', true, 1, 0, now(), now())");
    db_->Exec(
        "INSERT INTO users (id, email, username, password_hash, active, storage_quota, "
        "storage_used, created_at, updated_at, tenant_users) VALUES ('" +
        user.String() + "', 'u@x', 'u', 'x', true, 1, 0, now(), now(), '" + tenant.String() + "')");
    auto make_box = [&](const char* name) {
      return client_->Mailbox().Create().SetName(name).SetPath(name).SetUserID(user).SaveX(ctx)->ID;
    };
    box_ = make_box("INBOX");
    other_ = make_box("Other");
    auto seen = client_->Flag().Create().SetName("\\Seen").SaveX(ctx);
    auto work = client_->Flag().Create().SetName("$Work").SaveX(ctx);
    auto add = [&](const Uuid& box, int64_t uid,
                   const std::vector<std::shared_ptr<ent::Flag>>& flags) {
      auto c = client_->Message().Create();
      c.SetMailboxID(box).SetUID(uid).SetMessageID("<m>").SetStorageLocation("b");
      if (!flags.empty()) c.AddFlags(flags);
      c.SaveX(ctx);
    };
    // The UIDs are added as 12, 4, 9, so a read that returned rows in insertion order would fail
    // the ascending checks.
    add(box_, 12, {seen});
    add(box_, 4, {seen, work});
    add(box_, 9, {});
    add(other_, 9, {work});
  }
  static void TearDownTestSuite() {
    // The client goes before the database its pool is connected to.
    delete client_;
    delete db_;
  }
  static testing::TestDatabase* db_;
  static ent::Client* client_;
  static Uuid box_, other_;
};
testing::TestDatabase* MailboxViewDB::db_ = nullptr;
ent::Client* MailboxViewDB::client_ = nullptr;
Uuid MailboxViewDB::box_, MailboxViewDB::other_;

TEST_F(MailboxViewDB, ReadsUIDsAscending) {
  auto uids = ReadMailboxUIDs(Context::Background(), *client_, box_);
  ASSERT_TRUE(uids) << uids.error().Message();
  EXPECT_EQ(*uids, (std::vector<imapproto::UID>{4, 9, 12}));
  // A mailbox id that matches nothing is a successful read with an empty list, not an error.
  auto none = ReadMailboxUIDs(Context::Background(), *client_, Uuid::NewV4());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(MailboxViewDB, ReadsFlagsOfManyMessagesOfOneMailbox) {
  auto ctx = Context::Background();
  std::vector<int64_t> uids = {4, 9, 12};
  auto flags = ReadFlags(ctx, *client_, box_, uids);
  ASSERT_TRUE(flags) << flags.error().Message();
  // Of returns a span, which is copied to a vector for the comparison. The message was given \Seen
  // first, so finding $Work in front shows that names come ordered by name.
  auto of4 = flags->Of(4);
  EXPECT_EQ(std::vector<std::string>(of4.begin(), of4.end()),
            (std::vector<std::string>{"$Work", "\\Seen"}));
  EXPECT_TRUE(flags->Of(9).empty());
  // A message without flags is told apart from one that is not there (any more).
  EXPECT_TRUE(flags->Holds(9));
  // UID 7 lies between the stored 4 and 9, so the search lands on 9 and must reject it.
  EXPECT_FALSE(flags->Holds(7));
  EXPECT_TRUE(flags->Has(12, "\\Seen"));
  EXPECT_FALSE(flags->Has(12, "$Work"));

  std::vector<int64_t> just12 = {12};
  auto one = ReadFlags(ctx, *client_, box_, just12);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);

  // Neither end is an existing UID. Message 4 has flags but lies below the range, so Of(4) is
  // empty here because it was not read.
  auto range = ReadFlagsInRange(ctx, *client_, box_, 5, 20);
  ASSERT_TRUE(range);
  EXPECT_TRUE(range->Of(4).empty());
  EXPECT_TRUE(range->Has(12, "\\Seen"));

  // UID 9 of the other mailbox has $Work; that of INBOX has nothing.
  auto other = ReadFlagsInRange(ctx, *client_, other_, 1, 100);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Has(9, "$Work"));
}

}  // namespace
}  // namespace tavro::imap
