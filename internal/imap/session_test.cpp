// Login, selection and the session lifecycle against the real server over loopback.
#include <gtest/gtest.h>

#include "internal/imap/imap_testing.h"
#include "pkg/pg/param.h"
#include "pkg/sql/builder.h"

namespace tavro::imap {
namespace {

using testing::ImapTestEnv;
using testing::TestImapServer;
using testing::TestUser;

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = ImapTestEnv::Create().release(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static ImapTestEnv* env_;
};
ImapTestEnv* SessionTest::env_ = nullptr;

constexpr std::string_view kAfterLogin =
    "* CAPABILITY IMAP4rev2 IMAP4rev1 SASL-IR LITERAL- UNSELECT ENABLE IDLE UTF8=ACCEPT "
    "NAMESPACE UIDPLUS ESEARCH SEARCHRES LIST-EXTENDED LIST-STATUS MOVE STATUS=SIZE CHILDREN "
    "SPECIAL-USE CONDSTORE QRESYNC ACL METADATA METADATA-SERVER QUOTA QUOTA=RES-STORAGE "
    "QUOTASET THREAD=ORDEREDSUBJECT THREAD=REFERENCES";

TEST_F(SessionTest, SelectInboxCreatesItAndReportsCounts) {
  TestUser u = env_->CreateUser();
  TestImapServer srv(*env_);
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
  EXPECT_EQ(lines[6], "* OK [NOMODSEQ] Mailbox does not support modification sequences");
  EXPECT_EQ(lines[7], "a1 OK [READ-WRITE] SELECT completed");
  auto inbox = env_->db()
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

}  // namespace
}  // namespace tavro::imap
