// APPEND, COPY, MOVE, EXPUNGE and UID EXPUNGE over loopback against the in-memory store.
#include <gtest/gtest.h>

#include <algorithm>

#include "imapproto/imapserver/testing/mail_fixture.h"

namespace tavro::imapserver {
namespace {

using testing::Client;
using testing::MailSession;
using testing::MailStore;
using testing::RunSteps;
using testing::TestServer;

// A store session whose APPEND limit is 10 bytes.
class LimitedSession : public MailSession, public SessionAppendLimit {
 public:
  using MailSession::MailSession;
  // Takes the place of the general literal limit of 104857600 bytes for APPEND: {10} is accepted
  // and {11} is refused.
  uint32_t AppendLimit() override { return 10; }
};

// A session that can select but offers no MOVE.
class NoMoveSession : public testing::MemorySession {
 public:
  using MemorySession::MemorySession;
  // Needed so that the MOVE test can reach the selected state, since the state is checked before
  // support for MOVE.
  Result<imapproto::SelectData> Select(const std::string&,
                                       const imapproto::SelectOptions&) override {
    // An empty result, which is why that test expects zero counts, UIDVALIDITY 0 and empty flag
    // lists.
    return imapproto::SelectData{};
  }
};

// Starts INBOX with UIDs 1 to 3, so the first appended message gets UID 4, and an empty Trash
// whose first copy gets UID 1. Message 3 is the only one an EXPUNGE can remove at the start.
class MessageCmdTest : public testing::MailServerTest {
 protected:
  void Fill(MailStore& store) override {
    store.Add("INBOX", {"\\Seen"});
    store.Add("INBOX", {});
    store.Add("INBOX", {"\\Deleted", "\\Seen"});
    // Naming the folder creates it. Its UIDVALIDITY differs from the 7 of INBOX, so a COPYUID code
    // shows that it was built from the destination mailbox.
    store.folders["Trash"].uid_validity = 9;
  }
  // Sends a command whose last argument is a synchronising literal and gives the answer.
  std::vector<std::string> WithLiteral(Client& c, const std::string& tag, const std::string& head,
                                       const std::string& literal) {
    // No "+" after the size, so the client has to wait for the server's go-ahead before it sends
    // the data.
    c.Send(tag + " " + head + "{" + std::to_string(literal.size()) + "}\r\n");
    std::string cont = c.Line();
    // A refusal is returned as the only line. Sending the literal anyway would make the server
    // read the data as a new command.
    if (cont != "+ Ready for literal data") return {cont};
    // The line end after the literal closes the command; the literal's size does not count it.
    c.Send(literal + "\r\n");
    auto out = c.Until(tag);
    // The go-ahead is put back in front, so callers can check that it was sent as well as the
    // final answer.
    out.insert(out.begin(), cont);
    return out;
  }
};

// Goes through the argument forms of APPEND on one connection. Each stored message takes the next
// UID, so inserting a step that stores one shifts the APPENDUID values after it.
TEST_F(MessageCmdTest, AppendForms) {
  Start({"IMAP4rev1", "IMAP4rev2"});
  auto c = LoggedIn();
  EXPECT_EQ(WithLiteral(*c, "a", "APPEND INBOX ", "abc"),
            (std::vector<std::string>{"+ Ready for literal data",
                                      "a OK [APPENDUID 7 4] APPEND completed"}));
  // Steps g, h, j and k announce a synchronising literal and are refused before the go-ahead, so
  // no data follows. Step f fails for the client but has already used up a UID. Step k asks for
  // one byte more than the limit of 104857600.
  RunSteps(*c, {
                   {"b APPEND inbox (\\seen $Junk) {3+}\r\nabc",
                    {"b OK [APPENDUID 7 5] APPEND completed"}},
                   {"c APPEND INBOX \"14-Dec-2026 10:11:12 +0100\" {1+}\r\nx",
                    {"c OK [APPENDUID 7 6] APPEND completed"}},
                   {"d APPEND INBOX () \" 4-Dec-2026 01:02:03 -0030\" ~{1+}\r\ny",
                    {"d OK [APPENDUID 7 7] APPEND completed"}},
                   // The UTF8 form only once the client enabled UTF-8; its literal is
                   // read and dropped, and the connection goes on.
                   {"e0 APPEND INBOX UTF8 (~{1+}\r\nz)",
                    {"e0 BAD [CLIENTBUG] APPEND UTF8 requires ENABLE UTF8=ACCEPT"}},
                   {"e1 ENABLE UTF8=ACCEPT", {"* ENABLED UTF8=ACCEPT", "e1 OK ENABLE completed"}},
                   {"e APPEND INBOX utf8 (~{1+}\r\nz)", {"e OK [APPENDUID 7 8] APPEND completed"}},
                   // The message is stored before the missing ")" is seen.
                   {"f APPEND INBOX UTF8 (~{1+}\r\nw",
                    {"f BAD [CLIENTBUG] Syntax error: expected ')', got \"\\r\""}},
                   {"g APPEND INBOX FOO {1}", {"g BAD [CLIENTBUG] Unknown APPEND data extension"}},
                   {"h APPEND INBOX (\\Seen){1}",
                    {"h BAD [CLIENTBUG] Syntax error: expected SP, got \"{\""}},
                   {"i APPEND Nope {1+}\r\nx", {"i NO [TRYCREATE] Mailbox does not exist"}},
                   {"j APPEND INBOX \"31-Foo-2026 10:11:12 +0100\" {1}",
                    {"j BAD [CLIENTBUG] Syntax error: parsing time \"31-Foo-2026 10:11:12 "
                     "+0100\": cannot parse \"Foo-2026 10:11:12 +0100\" as \"month\""}},
                   {"k APPEND INBOX {104857601}",
                    {"k NO [TOOBIG] Literals are limited to 104857600 bytes for this command"}},
               });
  // Flag names get their standard letter case, "\seen" to "\Seen", while the keyword $Junk stays
  // as sent. Zones are kept as seconds: +0100 is 3600 and -0030 is -1800. Body w is there although
  // its command got BAD, and the append to Nope is there because the store itself refuses it. Step
  // e0 never reached the store.
  EXPECT_EQ(store_->TakeCalls(),
            (std::vector<std::string>{"append INBOX flags=() time=none body=abc",
                                      "append INBOX flags=(\\Seen $Junk) time=none body=abc",
                                      "append INBOX flags=() time=2026-12-14 10:11:12 +3600 body=x",
                                      "append INBOX flags=() time=2026-12-04 01:02:03 -1800 body=y",
                                      "append INBOX flags=() time=none body=z",
                                      "append INBOX flags=() time=none body=w",
                                      "append Nope flags=() time=none body=x"}));
  // Refused APPENDs are ordinary answers to the client and must not show up in the server log as
  // failures of the handler.
  auto lines = server_->log().lines();
  // lines[0] is evaluated only when the check fails, and then a matching line exists, so an empty
  // log causes no out-of-range access.
  EXPECT_FALSE(std::ranges::any_of(lines, [](const std::string& l) {
    return l.starts_with("handling APPEND command");
  })) << lines[0];

  // Updates queued for the session come before the tagged OK; without UIDs, no code.
  store_->Deliver(2);
  // Stays set for the rest of the test, so a later step here must not expect an APPENDUID code.
  store_->no_uids = true;
  // The 2 is the number given to Deliver, not the real message count of INBOX.
  EXPECT_EQ(c->Cmd("m", "APPEND INBOX {1+}\r\nv"),
            (std::vector<std::string>{"* 2 EXISTS", "m OK APPEND completed"}));
  // With a storage limit of zero the next message is over quota. Just the tagged line is compared
  // below.
  store_->quota_limits["STORAGE"] = 0;
  EXPECT_EQ(c->Cmd("n", "APPEND INBOX {1+}\r\nv").back(), "n NO [OVERQUOTA] Quota exceeded");
}

// Checks that a refused APPEND leaves the connection usable, whether its literal was read and
// dropped or never sent.
TEST_F(MessageCmdTest, AppendLiteralLimitsAndState) {
  Start<LimitedSession>({"IMAP4rev1", "IMAP4rev2"});
  // Not logged in: the literal is still read (and dropped) before the state error.
  auto n = server_->Connect();
  EXPECT_EQ(WithLiteral(*n, "a", "APPEND INBOX ", "abc"),
            (std::vector<std::string>{
                "+ Ready for literal data",
                "a BAD [CLIENTBUG] This command is only valid in the authenticated state"}));
  // An answer to NOOP proves that the three dropped bytes were consumed and the next command
  // starts at the right place.
  EXPECT_EQ(n->Cmd("b", "NOOP").back(), "b OK NOOP completed");

  auto c = LoggedIn();
  // Exactly at the limit, which is inclusive.
  EXPECT_EQ(WithLiteral(*c, "a", "APPEND INBOX ", "0123456789").back(),
            "a OK [APPENDUID 7 4] APPEND completed");
  // Refused from the announced size alone. Cmd sends no body, so a go-ahead from the server here
  // would leave both sides waiting.
  EXPECT_EQ(c->Cmd("b", "APPEND INBOX {11}").back(),
            "b NO [TOOBIG] Literals are limited to 10 bytes for this command");
  EXPECT_EQ(c->Cmd("c", "NOOP").back(), "c OK NOOP completed");
  // One entry only: neither the APPEND before login nor the oversized one reached the store.
  EXPECT_EQ(store_->TakeCalls(),
            (std::vector<std::string>{"append INBOX flags=() time=none body=0123456789"}));
}

// Uses 5000 bytes, above the 4096 that a "+" literal may have unless the server offers LITERAL+.
TEST_F(MessageCmdTest, LargeNonSynchronisingLiteralNeedsLiteralPlus) {
  Start({"IMAP4rev1"});
  auto c = LoggedIn();
  // The client does not wait before it sends such a literal, so the data is already on its way
  // when the server refuses it.
  c->Send("a APPEND INBOX {5000+}\r\n" + std::string(5000, 'x') + "\r\n");
  EXPECT_EQ(c->Line(), "a BAD Non-synchronizing literals are limited to 4096 bytes");
  // The connection ends after the refusal, unlike the refusal of a synchronising literal, where it
  // goes on.
  EXPECT_EQ(c->Line(), "<EOF>");
  // Ends the first server before a second one is started with the other capability set.
  server_.reset();
  Start({"IMAP4rev1", "LITERAL+"});
  auto p = LoggedIn();
  EXPECT_EQ(p->Cmd("a", "APPEND INBOX {5000+}\r\n" + std::string(5000, 'x')).back(),
            "a OK [APPENDUID 7 4] APPEND completed");
}

// A chain in which sequence numbers and Trash UIDs depend on the steps before. Trash gets UIDs 1
// and 2 from step a, 3 from step b and 4 from the MOVE in step f.
TEST_F(MessageCmdTest, CopyMoveExpunge) {
  Start({"IMAP4rev1", "IMAP4rev2"});
  auto c = LoggedIn();
  // All three are well-formed, so the answer comes from the state check; the connection is logged
  // in but has no mailbox selected.
  RunSteps(
      *c, {
              {"a COPY 1 Trash",
               {"a BAD [CLIENTBUG] This command is only valid in the selected state"}},
              {"b MOVE 1 Trash",
               {"b BAD [CLIENTBUG] This command is only valid in the selected state"}},
              {"c EXPUNGE", {"c BAD [CLIENTBUG] This command is only valid in the selected state"}},
          });
  EXPECT_EQ(c->Cmd("s", "SELECT INBOX").back(), "s OK [READ-WRITE] SELECT completed");
  // MOVE sends its COPYUID in an untagged OK ahead of the EXPUNGE line, whereas COPY puts it in
  // the tagged line. Step f removes UID 2, so UID 3 becomes message 2, and that is the number step
  // g reports. By step h nothing is marked \Deleted, so there are no EXPUNGE lines.
  RunSteps(*c,
           {
               {"a COPY 1:2 Trash", {"a OK [COPYUID 9 1:2 1:2] COPY completed"}},
               {"b UID COPY 3 Trash", {"b OK [COPYUID 9 3 3] COPY completed"}},
               {"c COPY 1 Nope", {"c NO [TRYCREATE] Mailbox does not exist"}},
               // Nothing matched: the store gives empty UID sets, which no COPYUID code can carry.
               {"d UID COPY 99 Trash", {"d OK COPY completed"}},
               {"e COPY 1", {"e BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""}},
               {"f MOVE 2 Trash",
                {"* OK [COPYUID 9 2 4] COPY completed", "* 2 EXPUNGE", "f OK MOVE completed"}},
               {"g EXPUNGE", {"* 2 EXPUNGE", "g OK EXPUNGE completed"}},
               {"h UID EXPUNGE 1:*", {"h OK UID EXPUNGE completed"}},
               {"i UID EXPUNGE", {"i BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""}},
               {"j EXPUNGE now", {"j BAD [CLIENTBUG] Syntax error: expected CRLF, got \"n\""}},
               {"k UID MOVE 1 Nope", {"k NO [TRYCREATE] Mailbox does not exist"}},
           });
  // INBOX holds just UID 1 at this point, so the two new messages are numbers 2 and 3.
  store_->Add("INBOX", {"\\Deleted"});  // UID 4
  store_->Add("INBOX", {"\\Deleted"});  // UID 5
  store_->Deliver(1);
  // Step l removes UID 5, message 3, and leaves UID 4 although it is also marked \Deleted. Its "*
  // 1 EXISTS" is the queued update, not a count of what remains. Step m therefore finds two
  // messages, UIDs 1 and 4, and step n copies them to Trash as 5 and 6.
  RunSteps(*c,
           {
               {"l UID EXPUNGE 5", {"* 3 EXPUNGE", "* 1 EXISTS", "l OK UID EXPUNGE completed"}},
               // COPY from a read-only selection is allowed; it polls before its own tagged line.
               {"m EXAMINE INBOX",
                {"* OK [CLOSED] Previous mailbox is now closed", "* 2 EXISTS", "* 0 RECENT",
                 "* OK [UNSEEN 2] First unseen message", "* OK [UIDVALIDITY 7] UIDs valid",
                 "* OK [UIDNEXT 6] Predicted next UID",
                 "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)",
                 ("* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] "
                  "Permanent flags"),
                 "* OK [NOMODSEQ] Mailbox does not support modification sequences",
                 "m OK [READ-ONLY] EXAMINE completed"}},
               {"n UID COPY 1:* Trash", {"n OK [COPYUID 9 1,4 5:6] COPY completed"}},
           });
  // From here the store reports no UIDs, so the COPY succeeds without a COPYUID code.
  store_->no_uids = true;
  EXPECT_EQ(c->Cmd("o", "COPY 1 Trash").back(), "o OK COPY completed");
  // The copies and moves to Nope are listed because the store decides that the mailbox does not
  // exist. Commands with syntax errors or in the wrong state are not. EXPUNGE arrives as "all" and
  // UID EXPUNGE with its UID set.
  EXPECT_EQ(store_->TakeCalls(),
            (std::vector<std::string>{"select INBOX read-only=false condstore=false qresync=none",
                                      "copy seq 1:2 Trash", "copy uid 3 Trash", "copy seq 1 Nope",
                                      "copy uid 99 Trash", "move seq 2 Trash", "expunge all",
                                      "expunge 1:*", "move uid 1 Nope", "expunge 5", "unselect",
                                      "select INBOX read-only=true condstore=false qresync=none",
                                      "copy uid 1:* Trash", "copy seq 1 Trash"}));
}

// Covers the three ways to change flags, their silent forms, the UNCHANGEDSINCE modifier and the
// refusals.
TEST_F(MessageCmdTest, Store) {
  Start({"IMAP4rev1", "IMAP4rev2"});
  auto c = LoggedIn();
  RunSteps(*c, {
                   {"a STORE 1 FLAGS (\\Seen)",
                    {"a BAD [CLIENTBUG] This command is only valid in the selected state"}},
               });
  EXPECT_EQ(c->Cmd("b", "SELECT INBOX").back(), "b OK [READ-WRITE] SELECT completed");
  // Without ".SILENT" the new flags come back in FETCH lines, and the UID form adds the UID to
  // them. Step f replaces the whole set, so message 1 loses \Seen and \Flagged and keeps $Work
  // alone. It also shows that a flag may stand without parentheses.
  RunSteps(*c,
           {
               {"c STORE 1:2 +FLAGS (\\flagged)",
                {"* 1 FETCH (FLAGS (\\Seen \\Flagged))", "* 2 FETCH (FLAGS (\\Flagged))",
                 "c OK STORE completed"}},
               {"d UID STORE 2 -flags.silent \\Flagged $Junk", {"d OK UID STORE completed"}},
               {"e STORE 2 FLAGS.SILENT ()", {"e OK STORE completed"}},
               {"f UID STORE 1 (UNCHANGEDSINCE 5) flags $Work",
                {"* 1 FETCH (UID 1 FLAGS ($Work))", "f OK UID STORE completed"}},
               {"g STORE 1 (FOO 5) FLAGS ()", {"g BAD [CLIENTBUG] unknown STORE modifier: FOO"}},
               {"h STORE 1 X-FLAGS ()", {"h BAD [CLIENTBUG] STORE can only change FLAGS"}},
               {"i STORE 1 FLAGS.QUIET ()", {"i BAD [CLIENTBUG] STORE can only change FLAGS"}},
               {"j STORE 1 FLAGS", {"j BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""}},
               {"k STORE 1 (UNCHANGEDSINCE x) FLAGS ()",
                {"k BAD [CLIENTBUG] Syntax error: expected mod-sequence-value, got \"x\""}},
           });
  // Selects the same mailbox read-only, so the next step differs from the accepted ones in nothing
  // but the access mode.
  EXPECT_EQ(c->Cmd("l", "EXAMINE INBOX").back(), "l OK [READ-ONLY] EXAMINE completed");
  RunSteps(*c, {{"m STORE 1 +FLAGS (\\Deleted)", {"m NO [CANNOT] Mailbox is read-only"}}});
  // The op numbers are 0 for replace, 1 for add and 2 for remove. A command without UNCHANGEDSINCE
  // arrives as 0. The malformed commands and the STORE on the read-only mailbox leave no entry.
  EXPECT_EQ(store_->TakeCalls(),
            (std::vector<std::string>{
                "select INBOX read-only=false condstore=false qresync=none",
                "store seq 1:2 op=1 silent=false flags=(\\Flagged) unchangedsince=0",
                "store uid 2 op=2 silent=true flags=(\\Flagged $Junk) unchangedsince=0",
                "store seq 2 op=0 silent=true flags=() unchangedsince=0",
                "store uid 1 op=0 silent=false flags=($Work) unchangedsince=5", "unselect",
                "select INBOX read-only=true condstore=false qresync=none"}));
}

// Uses a session that lacks MOVE to check that the engine refuses the command by itself.
TEST_F(MessageCmdTest, MoveWithoutTheExtension) {
  Start<NoMoveSession>({"IMAP4rev1"});
  auto c = LoggedIn();
  // The same command gets a state error before SELECT and the "not supported" error after it, so
  // the state check comes first.
  RunSteps(*c,
           {
               {"a MOVE 1 Trash",
                {"a BAD [CLIENTBUG] This command is only valid in the selected state"}},
               {"b SELECT INBOX",
                {"* 0 EXISTS", "* 0 RECENT", "* OK [UIDVALIDITY 0] UIDs valid",
                 "* OK [UIDNEXT 0] Predicted next UID", "* FLAGS ()",
                 "* OK [PERMANENTFLAGS ()] Permanent flags", "b OK [READ-WRITE] SELECT completed"}},
               {"c UID MOVE 1 Trash", {"c BAD [CLIENTBUG] MOVE is not supported"}},
           });
}

}  // namespace
}  // namespace tavro::imapserver
