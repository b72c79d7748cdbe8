/*
 * Checks storage quota at three depths: the unit arithmetic on plain numbers, the reads of a
 * user's row in a test database, and the QUOTA commands sent by a logged-in client. The lower
 * tests fix rounding, overflow and the over-quota comparison. The command tests then write a row,
 * run a command and compare both the reply and the stored bytes. Within a command test the steps
 * share one user row, so each expectation depends on the steps before it.
 */
#include "internal/imap/quota.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/imap/imap_testing.h"
#include "internal/imap/store_test_db.h"

namespace tavro::imap {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A started unit counts as whole, and a negative counter reads as 0. For kMax the division leaves
// 1023 over, so one unit is added; adding 1023 before dividing would overflow.
TEST(QuotaUnits, UsageRoundsUp) {
  struct Case {
    int64_t bytes, units;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0}, {1, 1}, {1023, 1}, {1024, 1}, {1025, 2}, {-900, 0}, {kMax, kMax / 1024 + 1}}) {
    EXPECT_EQ(StorageUsageUnits(c.bytes), c.units) << c.bytes;
  }
}

// Only whole units are reported, so 2047 bytes give 1 and a limit of 1023 bytes shows as 0.
TEST(QuotaUnits, LimitRoundsDown) {
  struct Case {
    int64_t bytes, units;
  };
  for (const Case& c :
       std::vector<Case>{{1073741824, 1048576}, {1023, 0}, {1024, 1}, {2047, 1}, {0, 0}, {-5, 0}}) {
    EXPECT_EQ(StorageLimitUnits(c.bytes), c.units) << c.bytes;
  }
}

// 9007199254740991 is 2^53 - 1, and times 1024 it is 2^63 - 1024, which still fits. One unit more
// gives 2^63 and no value. Negative units become 0 bytes.
TEST(QuotaUnits, LimitBytesFromUnits) {
  EXPECT_EQ(StorageLimitBytes(512), 524288);
  EXPECT_EQ(StorageLimitBytes(0), 0);
  EXPECT_EQ(StorageLimitBytes(-3), 0);
  EXPECT_EQ(StorageLimitBytes(9007199254740991), 9007199254740991 * 1024);
  EXPECT_EQ(StorageLimitBytes(9007199254740992), std::nullopt);
  EXPECT_EQ(StorageLimitBytes(kMax), std::nullopt);
}

// Filling the quota exactly is allowed: 900 + 100 is not over 1000, 900 + 101 is. Usage of -900
// counts as 0, since taken as it stands it would let 1001 more bytes in. A quota of 0 or below
// sets no limit, and the kMax case must answer true although used + add does not fit in int64_t.
TEST(QuotaTest, StrictComparison) {
  struct Case {
    int64_t quota, used, add;
    bool over;
  };
  for (const Case& c : std::vector<Case>{
           {1000, 900, 100, false},
           {1000, 900, 101, true},
           {1000, -900, 1000, false},
           {1000, -900, 1001, true},
           {0, 5000, 5000, false},
           {-1, 5000, 5000, false},
           {1000, 0, 0, false},
           {kMax, kMax, 1, true},
       }) {
    EXPECT_EQ(OverQuota(c.quota, c.used, c.add), c.over)
        << c.quota << " " << c.used << " " << c.add;
  }
}

}  // namespace
}  // namespace tavro::imap

namespace tavro::imap {
namespace {

TEST(QuotaExceededDB, ReadsTheUserRow) {
  testing::StoreDB db;
  Uuid tenant = db.AddTenant("acme");
  Uuid near = db.AddUser(tenant, "near@acme", "near", 1000, 900);
  Uuid negative = db.AddUser(tenant, "neg@acme", "neg", 1000, -900);
  Uuid unlimited = db.AddUser(tenant, "free@acme", "free", 0, 5000);
  struct Case {
    Uuid user;
    int64_t add;
    bool over;
  };
  // The same rule through stored rows; 1 << 30 bytes pass for the user whose quota is 0.
  for (const Case& c : std::vector<Case>{{near, 100, false},
                                         {near, 101, true},
                                         {negative, 1000, false},
                                         {unlimited, 1 << 30, false}}) {
    auto over = QuotaExceeded(db.ctx(), db.client(), c.user, c.add);
    ASSERT_TRUE(over) << over.error().Message();
    EXPECT_EQ(*over, c.over) << c.add;
  }
  // An id without a row is an error here, unlike in ReadOwnMailboxAndQuota, which succeeds with an
  // empty value.
  auto missing = QuotaExceeded(db.ctx(), db.client(), Uuid::NewV4(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "user not found");
}

// APPEND's one read: the user's own mailbox of that name (never another user's) beside the
// user's quota columns, and nothing for a user that does not exist.
TEST(QuotaExceededDB, ReadsTheOwnMailboxWithTheQuota) {
  testing::StoreDB db;
  Uuid tenant = db.AddTenant("acme");
  Uuid owner = db.AddUser(tenant, "owner@acme", "owner", 1000, 900);
  Uuid other = db.AddUser(tenant, "other@acme", "other", 0, 0);
  Uuid drafts = db.AddMailbox(owner, "Drafts");
  db.AddMailbox(other, "Other");
  struct Case {
    std::string name;
    std::optional<Uuid> mailbox;
  };
  // Names match by exact case, so "drafts" finds nothing, and "Other" exists but under the second
  // user. Both misses still return the owner's quota columns, so a missing mailbox can be told
  // from a missing user.
  for (const Case& c : std::vector<Case>{{"Drafts", drafts}, {"drafts", {}}, {"Other", {}}}) {
    auto read = mailboxtx::ReadOwnMailboxAndQuota(db.ctx(), db.client(), owner, c.name);
    ASSERT_TRUE(read) << read.error().Message();
    ASSERT_TRUE(read->has_value()) << c.name;
    EXPECT_EQ((*read)->mailbox, c.mailbox) << c.name;
    EXPECT_EQ((*read)->quota.quota, 1000) << c.name;
    EXPECT_EQ((*read)->quota.used, 900) << c.name;
  }
  auto missing = mailboxtx::ReadOwnMailboxAndQuota(db.ctx(), db.client(), Uuid::NewV4(), "Drafts");
  // Success and presence are checked apart: the read works, but holds nothing.
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
}  // namespace tavro::imap

namespace tavro::imap {
namespace {

using imapserver::testing::RunSteps;

class QuotaCommands : public testing::ImapSuiteTest {
 protected:
  // The user and INBOX exist before the login, and GETQUOTAROOT INBOX relies on that mailbox.
  void SetUp() override {
    server_ = std::make_unique<testing::TestImapServer>(*env());
    user_ = env()->CreateUser();
    env()->CreateMailbox(user_, "INBOX");
    c_ = server_->LoginTLS(user_);
  }
  // Writes the columns directly, past the session, which lets a test set values such as a negative
  // usage while the client stays logged in.
  void SetRow(int64_t quota, int64_t used) {
    env()->database().Exec("UPDATE users SET storage_quota = " + std::to_string(quota) +
                           ", storage_used = " + std::to_string(used) + " WHERE id = '" +
                           user_.user_id.String() + "'");
  }
  // Returns the column as text and in bytes, so 512 units are compared as "524288".
  std::string StoredQuota() {
    return env()->database().QueryValue("SELECT storage_quota FROM users WHERE id = '" +
                                        user_.user_id.String() + "'");
  }

  // Members are destroyed in reverse order, so the client goes before the server it is connected
  // to.
  std::unique_ptr<testing::TestImapServer> server_;
  testing::TestUser user_;
  std::unique_ptr<testing::Client> c_;
};

// 1025 bytes used show as 2 units and 1073741824 bytes of limit as 1048576. GETQUOTA echoes the
// unknown root "anything" with the same figures.
TEST_F(QuotaCommands, FiguresAreReadAfreshInUnits) {
  SetRow(1073741824, 1025);
  RunSteps(*c_, {
                    {"r1 GETQUOTAROOT INBOX",
                     {"* QUOTAROOT INBOX \"\"", "* QUOTA \"\" (STORAGE 2 1048576)",
                      "r1 OK GETQUOTAROOT completed"}},
                    {"r2 GETQUOTAROOT \"\"", {"r2 NO [NONEXISTENT] Mailbox does not exist"}},
                    {"r3 GETQUOTAROOT Nope", {"r3 NO [NONEXISTENT] Mailbox does not exist"}},
                    {"q1 GETQUOTA anything",
                     {"* QUOTA \"anything\" (STORAGE 2 1048576)", "q1 OK GETQUOTA completed"}},
                });
  // The row changes under the open session, so the next reply shows the new figures only if
  // nothing was cached.
  SetRow(1023, -5);
  RunSteps(*c_, {{"q2 GETQUOTA \"\"", {"* QUOTA \"\" (STORAGE 0 0)", "q2 OK GETQUOTA completed"}}});
}

TEST_F(QuotaCommands, SetQuotaStoresBytesAndRefusesOverflow) {
  SetRow(1073741824, 0);
  RunSteps(*c_, {
                    {"s1 SETQUOTA \"\" (STORAGE 512)",
                     {"* QUOTA \"\" (STORAGE 0 512)", "s1 OK SETQUOTA completed"}},
                });
  EXPECT_EQ(StoredQuota(), "524288");
  // Another resource or an empty list succeeds and reports the limit as it stood. The lower-case
  // "storage" must still be recognised, or s4 would succeed instead of being refused.
  RunSteps(
      *c_,
      {
          {"s2 SETQUOTA \"\" (MESSAGE 10)",
           {"* QUOTA \"\" (STORAGE 0 512)", "s2 OK SETQUOTA completed"}},
          {"s3 SETQUOTA \"\" ()", {"* QUOTA \"\" (STORAGE 0 512)", "s3 OK SETQUOTA completed"}},
          {"s4 SETQUOTA \"\" (storage 9007199254740992)", {"s4 NO Quota limit too large"}},
      });
  EXPECT_EQ(StoredQuota(), "524288");
  // The user has one root, "": a SETQUOTA that names another (another user's address, say)
  // changes nothing.
  const std::string none = " NO [NONEXISTENT] No such quota root";
  // n3 sends no limits at all and is still refused, which shows that the root is checked first.
  RunSteps(*c_, {
                    {"n1 SETQUOTA other (STORAGE 1)", {"n1" + none}},
                    {"n2 SETQUOTA \"bob@example.com\" (STORAGE 1)", {"n2" + none}},
                    {"n3 SETQUOTA \"bob@example.com\" ()", {"n3" + none}},
                });
  EXPECT_EQ(StoredQuota(), "524288");
  // The largest accepted limit comes back unchanged, as its byte value is an exact multiple of
  // 1024; 0 then replaces it.
  RunSteps(*c_, {
                    {"s5 SETQUOTA \"\" (STORAGE 9007199254740991)",
                     {"* QUOTA \"\" (STORAGE 0 9007199254740991)", "s5 OK SETQUOTA completed"}},
                    {"s6 SETQUOTA \"\" (STORAGE 0)",
                     {"* QUOTA \"\" (STORAGE 0 0)", "s6 OK SETQUOTA completed"}},
                });
  EXPECT_EQ(StoredQuota(), "0");
}

}  // namespace
}  // namespace tavro::imap
