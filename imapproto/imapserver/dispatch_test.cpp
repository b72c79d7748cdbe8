// The replies of every command sent in a state it is not valid in, before login and after
// login without a selected mailbox: the state word, the order of the state check after
// the arguments (a malformed command reports its syntax), and that the connection goes on.
#include <gtest/gtest.h>

#include "imapproto/imapserver/testing/mail_fixture.h"

namespace tavro::imapserver {
namespace {

using testing::Client;
using testing::MailSession;
using testing::MailStore;

const std::string kOnly = "BAD [CLIENTBUG] This command is only valid in the ";

// Well-formed commands that need at least the authenticated state.
const std::vector<std::string> kNeedAuthenticated = {
    "ENABLE CONDSTORE",
    "NAMESPACE",
    "UNAUTHENTICATE",
    "IDLE",
    "SELECT INBOX",
    "EXAMINE INBOX",
    "LIST \"\" *",
    "LSUB \"\" *",
    "CREATE Work",
    "DELETE Work",
    "RENAME Work Play",
    "SUBSCRIBE Work",
    "UNSUBSCRIBE Work",
    "STATUS INBOX (MESSAGES)",
    "GETACL INBOX",
    "SETACL INBOX bob lr",
    "DELETEACL INBOX bob",
    "LISTRIGHTS INBOX bob",
    "MYRIGHTS INBOX",
    "GETMETADATA INBOX /private/comment",
    "SETMETADATA INBOX (/private/comment NIL)",
    "GETQUOTA \"\"",
    "GETQUOTAROOT INBOX",
    "SETQUOTA \"\" (STORAGE 10)",
    // The message literal is accepted, then read and dropped.
    "APPEND INBOX {3+}\r\nabc",
};

// Well-formed commands that need the selected state.
const std::vector<std::string> kNeedSelected = {
    "CLOSE",
    "UNSELECT",
    "EXPUNGE",
    "UID EXPUNGE 1",
    "STORE 1 +FLAGS (\\Seen)",
    "UID STORE 1 FLAGS ()",
    "COPY 1 Trash",
    "UID COPY 1 Trash",
    "MOVE 1 Trash",
    "UID MOVE 1 Trash",
    "FETCH 1 FLAGS",
    "UID FETCH 1 FLAGS",
    "SEARCH ALL",
    "UID SEARCH ALL",
    "SORT (ARRIVAL) UTF-8 ALL",
    "UID SORT (ARRIVAL) UTF-8 ALL",
    "THREAD REFERENCES UTF-8 ALL",
    "UID THREAD REFERENCES UTF-8 ALL",
};

class DispatchTest : public testing::MailServerTest {
 protected:
  void Fill(MailStore& store) override {
    store.Add("INBOX", {});
    store.folders["Trash"];
  }

  // Sends each command and expects the one tagged reply `want`, then checks that the
  // connection still answers and that the backend saw none of the refused commands.
  void ExpectRefused(Client& c, const std::vector<std::string>& cmds, const std::string& want) {
    for (const auto& cmd : cmds) {
      EXPECT_EQ(c.Cmd("t", cmd), std::vector<std::string>{"t " + want}) << cmd;
    }
    EXPECT_EQ(c.Cmd("n", "NOOP").back(), "n OK NOOP completed");
    EXPECT_EQ(store_->TakeCalls(), std::vector<std::string>{});
  }
};

TEST_F(DispatchTest, WrongStateBeforeLogin) {
  Start<MailSession>({"IMAP4rev1"});
  auto c = server_->Connect();
  store_->TakeCalls();
  ExpectRefused(*c, kNeedAuthenticated, kOnly + "authenticated state");
  ExpectRefused(*c, kNeedSelected, kOnly + "selected state");
}

TEST_F(DispatchTest, WrongStateAfterLogin) {
  Start<MailSession>({"IMAP4rev1"});
  auto c = LoggedIn();
  ExpectRefused(*c, {"LOGIN alice secret", "AUTHENTICATE PLAIN"},
                kOnly + "not authenticated state");
  ExpectRefused(*c, kNeedSelected, kOnly + "selected state");
}

TEST_F(DispatchTest, SyntaxIsCheckedBeforeState) {
  Start<MailSession>({"IMAP4rev1"});
  const std::string syntax = "BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\"";
  auto c = server_->Connect();
  ExpectRefused(*c, {"SELECT", "CREATE", "FETCH", "APPEND INBOX"}, syntax);
  auto l = LoggedIn();
  ExpectRefused(*l, {"LOGIN alice", "COPY 1", "STORE"}, syntax);
}

}  // namespace
}  // namespace tavro::imapserver
