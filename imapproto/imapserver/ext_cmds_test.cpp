// The ACL, METADATA and QUOTA commands over loopback against the in-memory store, with and
// without the backend's optional contracts.
#include <gtest/gtest.h>

#include "imapproto/imapserver/testing/mail_fixture.h"

namespace tavro::imapserver {
namespace {

using testing::Client;
using testing::MailSession;
using testing::MailSessionBase;
using testing::MailStore;
using testing::RunSteps;
using testing::TestServer;

// Reads quotas but cannot set them.
class QuotaOnlySession : public MailSessionBase, public SessionQuota {
 public:
  using MailSessionBase::MailSessionBase;
  // Both overrides forward to helpers of the base session, so the data matches that of the full
  // session. Only the inherited contract differs: with SessionQuota alone, the server finds
  // nothing to set quotas with.
  Result<QuotaData> GetQuota(const std::string& root) override { return quota(root); }
  Result<std::pair<std::vector<std::string>, std::vector<QuotaData>>> GetQuotaRoot(
      const std::string& mailbox) override {
    return quotaRoot(mailbox);
  }
};

// The answer without its tag; each step puts its own tag in front.
const std::string kBadAuth =
    "BAD [CLIENTBUG] This command is only valid in the authenticated state";

class ExtCmdTest : public testing::MailServerTest {
 protected:
  // The sizes here explain the quota replies. STORAGE counts units of 1024 octets, so the
  // 3000-octet message is 2.93 units and is reported as 3, and it is the one message that MESSAGE
  // counts. Work gives the ACL and METADATA steps a plain mailbox, and Shared/team is the one
  // without a quota root.
  void Fill(MailStore& store) override {
    store.Add("INBOX", {}, std::string(3000, 'x'));
    store.folders["Work"];
    store.folders["Shared/team"];
  }
};

// Follows the rights of two users through all three forms of SETACL: "+" adds, "-" removes and no
// sign replaces. Bob gets lr, then w, which makes lrw, and loses w again; a bare "-" removes
// nothing, so lr is left. Carol's lrs is replaced by an empty set before DELETEACL drops her
// entry, leaving Bob alone in the last GETACL. The steps depend on each other and must keep their
// order.
TEST_F(ExtCmdTest, ACLRoundTrip) {
  Start<MailSession>({"IMAP4rev1"});
  auto c = LoggedIn();
  RunSteps(
      *c,
      {
          {"a GETACL Work", {"* ACL \"Work\"", "a OK GETACL completed"}},
          {"b SETACL Work bob +lr", {"b OK SETACL completed"}},
          {"c SETACL Work \"bob\" {2+}\r\n+w", {"c OK SETACL completed"}},
          {"d SETACL Work carol lrs", {"d OK SETACL completed"}},
          {"e GETACL Work",
           {"* ACL \"Work\" \"bob\" \"lrw\" \"carol\" \"lrs\"", "e OK GETACL completed"}},
          {"f SETACL Work bob -w", {"f OK SETACL completed"}},
          {"g SETACL Work carol \"\"", {"g OK SETACL completed"}},
          {"h SETACL Work bob -", {"h OK SETACL completed"}},
          {"i DELETEACL Work carol", {"i OK DELETEACL completed"}},
          {"j GETACL Work", {"* ACL \"Work\" \"bob\" \"lr\"", "j OK GETACL completed"}},
          {"k SETACL Work nobody l", {"k NO [NOPERM] Permission denied"}},
          {"l GETACL Nope", {"l NO [NONEXISTENT] No such mailbox"}},
          {"m LISTRIGHTS INBOX anyone",
           {"* LISTRIGHTS INBOX \"anyone\" \"\" \"l\" \"r\" \"s\" \"w i\" \"k x\"",
            "m OK LISTRIGHTS completed"}},
          {"n LISTRIGHTS inbox alice",
           {"* LISTRIGHTS INBOX \"alice\" \"lrswipkxtea\"", "n OK LISTRIGHTS completed"}},
          {"o MYRIGHTS Work", {"* MYRIGHTS \"Work\" \"lrswipkxtea\"", "o OK MYRIGHTS completed"}},
          {"p SETACL Work bob", {"p BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""}},
          {"q DELETEACL Work", {"q BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""}},
      });
  // Shows how the sign reaches the backend: mod=+ or mod=- with the bare rights, and mod=0 for a
  // replacement. The call for "nobody" is listed because the store itself refused it, while the
  // SETACL without rights is absent since its syntax error stopped it earlier. GETACL and
  // DELETEACL leave no entry in this list.
  EXPECT_EQ(store_->TakeCalls(),
            (std::vector<std::string>{
                "setacl Work bob mod=+ rights=lr", "setacl Work bob mod=+ rights=w",
                "setacl Work carol mod=0 rights=lrs", "setacl Work bob mod=- rights=w",
                "setacl Work carol mod=0 rights=", "setacl Work bob mod=- rights=",
                "setacl Work nobody mod=0 rights=l"}));
}

// GETMETADATA accepts its options before the mailbox or after it, and both places must give the
// same result, as steps c and d show. Replies list the entries by name and not in the order asked
// for: step l asks for /shared/x first and gets /private/comment first. It also separates the two
// ways to clear a value, as the entry set to NIL comes back as NIL and the one set to an empty
// string comes back as "". Unknown options such as FOO are ignored.
TEST_F(ExtCmdTest, MetadataRoundTripAndBothGetSyntaxes) {
  Start<MailSession>({"IMAP4rev1"});
  auto c = LoggedIn();
  RunSteps(
      *c,
      {
          {"a SETMETADATA Work (/private/comment \"hello\" /shared/x {3+}\r\nabc)",
           {"a OK SETMETADATA completed"}},
          {"b SETMETADATA \"\" (/shared/admin \"mailto:root\")", {"b OK SETMETADATA completed"}},
          {"c GETMETADATA (DEPTH infinity MAXSIZE 1024) Work (/private/comment /shared/x "
           "/private/none)",
           {"* METADATA \"Work\" (\"/private/comment\" \"hello\" \"/private/none\" NIL "
            "\"/shared/x\" "
            "\"abc\")",
            "c OK GETMETADATA completed"}},
          {"d GETMETADATA Work (DEPTH Infinity maxsize 1024) (/private/comment)",
           {"* METADATA \"Work\" (\"/private/comment\" \"hello\")", "d OK GETMETADATA completed"}},
          {"e GETMETADATA Work (/private/comment /shared/x)",
           {"* METADATA \"Work\" (\"/private/comment\" \"hello\" \"/shared/x\" \"abc\")",
            "e OK GETMETADATA completed"}},
          {"f GETMETADATA \"\" /shared/admin",
           {"* METADATA \"\" (\"/shared/admin\" \"mailto:root\")", "f OK GETMETADATA completed"}},
          {"g GETMETADATA () Work /shared/x",
           {"* METADATA \"Work\" (\"/shared/x\" \"abc\")", "g OK GETMETADATA completed"}},
          {"h GETMETADATA (FOO DEPTH 1) Work (/shared/x)",
           {"* METADATA \"Work\" (\"/shared/x\" \"abc\")", "h OK GETMETADATA completed"}},
          {"i GETMETADATA Work (MAXSIZE 10 FOO) /shared/x",
           {"* METADATA \"Work\" (\"/shared/x\" \"abc\")", "i OK GETMETADATA completed"}},
          {"j GETMETADATA (DEPTH 2) Work /shared/x",
           {"j BAD [CLIENTBUG] GETMETADATA DEPTH: must be 0, 1, or infinity"}},
          {"k SETMETADATA Work (/shared/x NIL /private/comment \"\")",
           {"k OK SETMETADATA completed"}},
          {"l GETMETADATA Work (/shared/x /private/comment)",
           {"* METADATA \"Work\" (\"/private/comment\" \"\" \"/shared/x\" NIL)",
            "l OK GETMETADATA completed"}},
          {"m SETMETADATA Work (/shared/x value)",
           {"m BAD [CLIENTBUG] Syntax error: expected NIL, got \")\""}},
          {"n GETMETADATA (MAXSIZE big) Work /shared/x",
           {"n BAD [CLIENTBUG] Syntax error: expected number, got \"b\""}},
          {"o SETMETADATA Work (bad \"v\")", {"o BAD Entry name is not valid"}},
          {"p GETMETADATA Nope /shared/x", {"p NO [NONEXISTENT] No such mailbox"}},
      });
  // Here the entries keep the order of the request, so the sorting seen in the replies happens
  // later. Infinite depth arrives as -1, and a missing DEPTH as 0. DEPTH 2 and MAXSIZE big have no
  // entry because they were refused before the backend was called; the unknown mailbox has one,
  // since only the store can tell that it does not exist.
  EXPECT_EQ(store_->TakeCalls(),
            (std::vector<std::string>{
                ("getmetadata [Work] ([/private/comment] [/shared/x] [/private/none]) depth=-1 "
                 "maxsize=1024"),
                "getmetadata [Work] ([/private/comment]) depth=-1 maxsize=1024",
                "getmetadata [Work] ([/private/comment] [/shared/x]) depth=0 maxsize=none",
                "getmetadata [] ([/shared/admin]) depth=0 maxsize=none",
                "getmetadata [Work] ([/shared/x]) depth=0 maxsize=none",
                "getmetadata [Work] ([/shared/x]) depth=1 maxsize=none",
                "getmetadata [Work] ([/shared/x]) depth=0 maxsize=10",
                "getmetadata [Work] ([/shared/x] [/private/comment]) depth=0 maxsize=none",
                "getmetadata [Nope] ([/shared/x]) depth=0 maxsize=none"}));
}

// Resource names are accepted in any case and reported in upper case, ordered by name: "storage
// 2048 MESSAGE 10" comes back with MESSAGE first. An empty list in step e changes no limit, so its
// reply equals that of step d. A mailbox without a root, as in step c, gets a QUOTAROOT line
// without names and no QUOTA line.
TEST_F(ExtCmdTest, Quota) {
  Start<MailSession>({"IMAP4rev1"});
  auto c = LoggedIn();
  RunSteps(*c,
           {
               {"a GETQUOTA \"\"", {"* QUOTA \"\" (STORAGE 3 1000)", "a OK GETQUOTA completed"}},
               {"b GETQUOTAROOT inbox",
                {"* QUOTAROOT INBOX \"\"", "* QUOTA \"\" (STORAGE 3 1000)",
                 "b OK GETQUOTAROOT completed"}},
               {"c GETQUOTAROOT Shared/team",
                {"* QUOTAROOT \"Shared/team\"", "c OK GETQUOTAROOT completed"}},
               {"d SETQUOTA \"\" (storage 2048 MESSAGE 10)",
                {"* QUOTA \"\" (MESSAGE 1 10 STORAGE 3 2048)", "d OK SETQUOTA completed"}},
               {"e SETQUOTA \"\" ()",
                {"* QUOTA \"\" (MESSAGE 1 10 STORAGE 3 2048)", "e OK SETQUOTA completed"}},
               {"f SETQUOTA other (STORAGE 1)", {"f NO [NONEXISTENT] No such quota root"}},
               {"g SETQUOTA \"\" (STORAGE -1)",
                {"g BAD [CLIENTBUG] Syntax error: expected number64, got \"-\""}},
               {"h SETQUOTA \"\" (STORAGE lots)",
                {"h BAD [CLIENTBUG] Syntax error: expected number64, got \"l\""}},
               {"i GETQUOTA other", {"i NO [NONEXISTENT] No such quota root"}},
               {"j GETQUOTAROOT Nope", {"j NO [NONEXISTENT] No such mailbox"}},
           });
  // Only steps d, e and f called the backend. The values -1 and lots failed in the parser, whereas
  // the unknown root was passed on and refused by the store.
  EXPECT_EQ(store_->TakeCalls(),
            (std::vector<std::string>{"setquota [] (MESSAGE=10 STORAGE=2048)", "setquota [] ()",
                                      "setquota [other] (STORAGE=1)"}));
  // Clears the limits behind the server's back to show that a root without limits is still a root:
  // the reply is an empty list, not the NONEXISTENT error.
  store_->quota_limits.clear();
  EXPECT_EQ(c->Cmd("k", "GETQUOTA \"\""),
            (std::vector<std::string>{"* QUOTA \"\" ()", "k OK GETQUOTA completed"}));
}

// Reading and setting are checked as separate offers, so GETQUOTA works on the same session that
// refuses SETQUOTA.
TEST_F(ExtCmdTest, QuotaWithoutSetQuota) {
  Start<QuotaOnlySession>({"IMAP4rev1"});
  auto c = LoggedIn();
  RunSteps(*c,
           {
               {"a GETQUOTA \"\"", {"* QUOTA \"\" (STORAGE 3 1000)", "a OK GETQUOTA completed"}},
               {"b SETQUOTA \"\" (STORAGE 1)", {"b BAD [CLIENTBUG] SETQUOTA is not supported"}},
           });
}

// Uses a session with none of the optional contracts to pin down which refusal wins. A malformed
// line reports its syntax, a well-formed one before login its state, and only a well-formed one
// after login the lacking extension.
TEST_F(ExtCmdTest, WithoutTheExtensions) {
  Start<MailSessionBase>({"IMAP4rev1"});
  // This connection stays logged out. Its replies do not mention the extensions, although the
  // session has none, because the state is tested first.
  auto n = server_->Connect();
  // Before login: the state error after a well-formed line, the syntax error otherwise.
  RunSteps(*n, {
                   {"a GETACL INBOX", {"a " + kBadAuth}},
                   {"b MYRIGHTS", {"b BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""}},
                   {"c SETMETADATA INBOX ()", {"c " + kBadAuth}},
                   {"d GETQUOTA", {"d BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""}},
               });
  // A second connection, now logged in, so the state test passes and the extension test decides.
  // SETQUOTA has its own text in the last step, as it depends on a different contract from the
  // other two quota commands.
  auto c = LoggedIn();
  const std::string acl = "BAD [CLIENTBUG] ACL extension is not supported";
  const std::string meta = "BAD [CLIENTBUG] METADATA extension is not supported";
  const std::string quota = "BAD [CLIENTBUG] QUOTA extension is not supported";
  RunSteps(
      *c, {
              {"a GETACL INBOX", {"a " + acl}},
              {"b SETACL INBOX bob lr", {"b " + acl}},
              {"c DELETEACL INBOX bob", {"c " + acl}},
              {"d LISTRIGHTS INBOX bob", {"d " + acl}},
              {"e MYRIGHTS INBOX", {"e " + acl}},
              {"f SETACL INBOX bob", {"f BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""}},
              {"g GETMETADATA INBOX /shared/x", {"g " + meta}},
              {"h SETMETADATA INBOX (/shared/x NIL)", {"h " + meta}},
              {"i GETMETADATA INBOX", {"i BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""}},
              {"j GETQUOTA \"\"", {"j " + quota}},
              {"k GETQUOTAROOT INBOX", {"k " + quota}},
              {"l SETQUOTA \"\" ()", {"l BAD [CLIENTBUG] SETQUOTA is not supported"}},
          });
}

}  // namespace
}  // namespace tavro::imapserver
