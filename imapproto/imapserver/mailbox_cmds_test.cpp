// SELECT, EXAMINE, CLOSE, UNSELECT, CREATE, DELETE, RENAME, SUBSCRIBE, UNSUBSCRIBE and STATUS
// over loopback against the in-memory mail store.
#include <gtest/gtest.h>

#include "imapproto/imapserver/testing/mail_fixture.h"

namespace tavro::imapserver {
namespace {

using testing::Client;
using testing::MailSession;
using testing::MailStore;
using testing::RunSteps;
using testing::TestServer;

// The flags INBOX and Play show when selected. \Recent is not in the list, so "* 0 RECENT" is the
// one trace of it in these answers.
const std::string kFlags = "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)";
// Same flags as kFlags plus "\*", which tells the client that it may create new keywords in the
// mailbox.
const std::string kPermanent =
    "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Permanent flags";
// Used after a tag and completed by the state the command needs, as in "a " + kState + "selected
// state".
const std::string kState = "BAD [CLIENTBUG] This command is only valid in the ";

// Starts INBOX with three messages that get UIDs 1 to 3, so UIDNEXT is 4. Message 2 is the one
// without \Seen, which gives "UNSEEN 2" in SELECT (a sequence number) but "UNSEEN 1" in STATUS (a
// count). Adding or reordering messages here shifts the numbers in nearly all the tests below.
class MailboxCmdTest : public testing::MailServerTest {
 protected:
  void Fill(MailStore& store) override {
    store.Add("INBOX", {"\\Seen"});
    store.Add("INBOX", {});
    // The one message that a CLOSE of a read-write selection removes, taking EXISTS from 3 to 2.
    store.Add("INBOX", {"\\Deleted", "\\Seen"});
  }
};

// The selection lines of INBOX as the store starts, between the count lines and the tag.
std::vector<std::string> inboxLines(std::vector<std::string> head, std::vector<std::string> tail) {
  std::vector<std::string> out = std::move(head);
  // The plain texts are wrapped in std::string because a braced list in a range-for must deduce
  // one element type, and kFlags is already a std::string. The order is the order on the wire, so
  // it is part of what the tests check.
  for (const auto& l : {std::string("* OK [UIDVALIDITY 7] UIDs valid"),
                        std::string("* OK [UIDNEXT 4] Predicted next UID"), kFlags, kPermanent}) {
    out.push_back(l);
  }
  // The tail comes last because it ends with the tagged line. Lines sent after PERMANENTFLAGS,
  // such as LIST or HIGHESTMODSEQ, go in front of that line within the tail.
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Walks one connection through read-write, read-only and closed states, checking both the answers
// and the backend calls behind them. The steps depend on each other: the CLOSE in step j removes
// message 3, so step k must see two messages.
TEST_F(MailboxCmdTest, SelectExamineCloseUnselect) {
  Start({"IMAP4rev1"});
  auto c = LoggedIn();
  // Counts for a client that has not enabled IMAP4rev2, which still gets RECENT and UNSEEN. Valid
  // until step j expunges a message.
  const std::vector<std::string> rev1_counts = {"* 3 EXISTS", "* 0 RECENT",
                                                "* OK [UNSEEN 2] First unseen message"};
  RunSteps(*c,
           {
               {"a CLOSE", {"a " + kState + "selected state"}},
               {"b SELECT INBOX", inboxLines(rev1_counts, {"b OK [READ-WRITE] SELECT completed"})},
               {"c EXAMINE inbox",
                inboxLines({"* OK [CLOSED] Previous mailbox is now closed", "* 3 EXISTS",
                            "* 0 RECENT", "* OK [UNSEEN 2] First unseen message"},
                           {"c OK [READ-ONLY] EXAMINE completed"})},
               // A read-only selection changes nothing and its CLOSE removes nothing.
               {"d EXPUNGE", {"d NO [CANNOT] Mailbox is read-only"}},
               {"e UID EXPUNGE 1:*", {"e NO [CANNOT] Mailbox is read-only"}},
               {"f MOVE 1 Trash", {"f NO [CANNOT] Mailbox is read-only"}},
               {"g CLOSE", {"g OK CLOSE completed"}},
               {"h UNSELECT", {"h " + kState + "selected state"}},
               // CONDSTORE is passed only when the server or the client's IMAP4rev2 allows it.
               {"i SELECT INBOX (condstore)",
                inboxLines(rev1_counts, {"i OK [READ-WRITE] SELECT completed"})},
               {"j CLOSE", {"j OK CLOSE completed"}},  // silently expunges message 3
               {"k SELECT INBOX ()",
                inboxLines({"* 2 EXISTS", "* 0 RECENT", "* OK [UNSEEN 2] First unseen message"},
                           {"k OK [READ-WRITE] SELECT completed"})},
               {"l UNSELECT", {"l OK UNSELECT completed"}},
           });
  // Shows what the answers cannot. Steps a, d, e, f and h are refused without a backend call.
  // CLOSE after EXAMINE gives "unselect" alone, while CLOSE after SELECT gives "expunge all" and
  // then "unselect". The CONDSTORE parameter of step i arrives as condstore=false, and the EXAMINE
  // in step c leaves the old mailbox before it selects again.
  EXPECT_EQ(
      store_->TakeCalls(),
      (std::vector<std::string>{
          "select INBOX read-only=false condstore=false qresync=none", "unselect",
          "select INBOX read-only=true condstore=false qresync=none", "unselect",
          "select INBOX read-only=false condstore=false qresync=none", "expunge all", "unselect",
          "select INBOX read-only=false condstore=false qresync=none", "unselect"}));
}

// Covers what each kind of failure does to the selection: a syntax error keeps it, a failed SELECT
// loses it, and a failed Unselect keeps it.
TEST_F(MailboxCmdTest, SelectFailuresAndSyntax) {
  Start({"IMAP4rev1"});
  auto c = LoggedIn();
  // Step f fails on its trailing word, so the mailbox opened in step e stays selected. Step g in
  // the next group relies on this to get its CLOSED line.
  RunSteps(*c, {
                   {"a SELECT Nope", {"a NO [NONEXISTENT] No such mailbox"}},
                   {"b SELECT INBOX (FOO)", {"b BAD [CLIENTBUG] unknown SELECT parameter: FOO"}},
                   {"c SELECT INBOX (QRESYNC (1 2))",
                    {"c BAD [CLIENTBUG] Syntax error: expected atom, got \"(\""}},
                   {"d SELECT", {"d BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""}},
                   {"e SELECT INBOX",
                    inboxLines({"* 3 EXISTS", "* 0 RECENT", "* OK [UNSEEN 2] First unseen message"},
                               {"e OK [READ-WRITE] SELECT completed"})},
                   {"f CLOSE now", {"f BAD [CLIENTBUG] Syntax error: expected CRLF, got \"n\""}},
               });
  // The old mailbox is closed before the new selection fails: the connection is left
  // authenticated.
  RunSteps(
      *c,
      {
          {"g SELECT Nope",
           {"* OK [CLOSED] Previous mailbox is now closed", "g NO [NONEXISTENT] No such mailbox"}},
          {"h UNSELECT", {"h " + kState + "selected state"}},
          {"i SELECT INBOX",
           inboxLines({"* 3 EXISTS", "* 0 RECENT", "* OK [UNSEEN 2] First unseen message"},
                      {"i OK [READ-WRITE] SELECT completed"})},
      });
  // An Unselect that fails leaves the old selection in place.
  store_->fail_unselect = true;
  // Without a CLOSED line in the answer to j, the client knows that the old mailbox is still
  // selected.
  RunSteps(*c, {{"j EXAMINE INBOX", {"j NO Cannot leave this mailbox"}},
                {"k CLOSE", {"k NO Cannot leave this mailbox"}}});
  store_->fail_unselect = false;
  // Succeeds only in the selected state, which proves that INBOX survived both failures above.
  RunSteps(*c, {{"l UNSELECT", {"l OK UNSELECT completed"}}});
  // A connection that has not logged in, to show which errors come ahead of the state check.
  auto n = server_->Connect();
  // Only the well-formed command gets the state error. In b, FOO is refused as soon as its name is
  // read, so the absent ")" goes unnoticed. In c, CONDSTORE is known, so reading goes on and fails
  // at the line end.
  RunSteps(*n, {{"a SELECT INBOX", {"a " + kState + "authenticated state"}},
                {"b SELECT INBOX (FOO", {"b BAD [CLIENTBUG] unknown SELECT parameter: FOO"}},
                {"c SELECT INBOX (CONDSTORE",
                 {"c BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""}}});
}

// Checks the extra lines of the SELECT block, their order, and that the QRESYNC parameter is
// accepted only after ENABLE IMAP4rev2.
TEST_F(MailboxCmdTest, SelectWithIMAP4rev2AndQResync) {
  Start({"IMAP4rev1", "IMAP4rev2"});
  auto c = LoggedIn();
  // Changes the data that the store returns from Select, so the engine's writer can be tested with
  // values the store would not give by itself.
  store_->select_hook = [](imapproto::SelectData& d) {
    // Two UID ranges, 3 to 5 and 9 to 9. A range of one is written as a single number, hence
    // "3:5,9".
    d.Vanished = imapproto::UIDSet{{3, 5}, {9, 9}};
    // Sequence number 12, UID 40 and mod-sequence 77. INBOX holds three messages, so the FETCH
    // line for message 12 shows that the engine writes these entries as given.
    d.Modified.push_back({12, 40, {"\\Seen", "\\Answered"}, 77});
    // The child info and the old name make the LIST line carry its extended part, with CHILDINFO
    // ahead of OLDNAME.
    d.List = imapproto::ListData{
        {"\\Subscribed"}, '/', "INBOX", imapproto::ListDataChildInfo{true}, "Old"};
  };
  const std::vector<std::string> extra = {"* 3 EXISTS"};
  // The QRESYNC lines come last, after FLAGS has named every keyword they may show.
  const std::vector<std::string> resync = {
      "* VANISHED (EARLIER) 3:5,9", "* 12 FETCH (UID 40 FLAGS (\\Seen \\Answered) MODSEQ (77))"};
  // Expected straight after PERMANENTFLAGS and ahead of the mod-sequence line.
  const std::string list =
      "* LIST (\\Subscribed) \"/\" INBOX (CHILDINFO (\"SUBSCRIBED\") OLDNAME (\"Old\"))";
  // Step a is refused because QRESYNC is not yet allowed, so its argument list is unexpected. In
  // step c the numbers are UIDVALIDITY 7, mod-sequence 2, known UIDs 1:9 and the sequence-to-UID
  // match pair. Step d is a syntax error and leaves the selection from step c in place.
  RunSteps(*c,
           {
               {"a SELECT INBOX (QRESYNC (7 2))",
                {"a BAD [CLIENTBUG] Syntax error: expected atom, got \"(\""}},
               {"b ENABLE IMAP4rev2", {"* ENABLED IMAP4rev2", "b OK ENABLE completed"}},
               // Neither RECENT nor UNSEEN for an IMAP4rev2 client; NOMODSEQ for a mailbox without
               // modification sequences on a server that has CONDSTORE.
               {"c SELECT INBOX (QRESYNC (7 2 1:9 (1:3 1:3)) CONDSTORE)",
                inboxLines(extra,
                           {list, "* OK [NOMODSEQ] Mailbox does not support modification sequences",
                            resync[0], resync[1], "c OK [READ-WRITE] SELECT completed"})},
               {"d SELECT INBOX (QRESYNC (7 2 1:x))",
                {"d BAD [CLIENTBUG] Syntax error: bad number set value \"1:x\": not a number"}},
           });
  // Replaces the first hook, so VANISHED, FETCH and LIST disappear, and a mod-sequence of 90 turns
  // the NOMODSEQ line into HIGHESTMODSEQ.
  store_->select_hook = [](imapproto::SelectData& d) { d.HighestModSeq = 90; };
  RunSteps(*c, {{"e EXAMINE INBOX (QRESYNC (7 2 4:9))",
                 inboxLines({"* OK [CLOSED] Previous mailbox is now closed", "* 3 EXISTS"},
                            {"* OK [HIGHESTMODSEQ 90] Highest modification sequence",
                             "e OK [READ-ONLY] EXAMINE completed"})}});
  // condstore is true only where CONDSTORE was named beside QRESYNC; QRESYNC alone does not set
  // it. The two refused SELECTs leave no call.
  EXPECT_EQ(store_->TakeCalls(),
            (std::vector<std::string>{
                "select INBOX read-only=false condstore=true qresync=7 2 known=1:9 match=1:3/1:3",
                "unselect", "select INBOX read-only=true condstore=false qresync=7 2 known=4:9"}));
}

// Runs the mailbox management commands in a chain where later steps use earlier results: Work
// becomes Play in step i, so step j no longer finds Work, and step q can select Play.
TEST_F(MailboxCmdTest, CreateDeleteRenameSubscribe) {
  Start({"IMAP4rev1"});
  auto c = LoggedIn();
  // INBOX matches in any letter case, which is why RENAME to "inbox" meets an existing mailbox and
  // DELETE "inbox" is refused. Steps e to g fail while the CREATE parameters are read, so X is
  // never created.
  RunSteps(*c, {
                   {"a CREATE Work", {"a OK CREATE completed"}},
                   {"b CREATE Work", {"b NO [ALREADYEXISTS] Mailbox already exists"}},
                   {"c CREATE Drafts (USE (\\drafts))", {"c OK CREATE completed"}},
                   {"d CREATE Empty (use ())", {"d OK CREATE completed"}},
                   {"e CREATE X (FOO (\\Sent))", {"e BAD [CLIENTBUG] unknown CREATE parameter"}},
                   {"f CREATE X (FOO)", {"f BAD [CLIENTBUG] Syntax error: expected SP, got \")\""}},
                   {"g CREATE X (USE (\\Sent) BAR (1))",
                    {"g BAD [CLIENTBUG] Syntax error: expected ')', got \" \""}},
                   {"h CREATE &AOQ-rger", {"h OK CREATE completed"}},
                   {"i RENAME Work Play", {"i OK RENAME completed"}},
                   {"j RENAME Work Other", {"j NO [NONEXISTENT] No such mailbox"}},
                   {"k RENAME Play inbox", {"k NO [ALREADYEXISTS] Mailbox already exists"}},
                   {"l RENAME Play", {"l BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""}},
                   {"m SUBSCRIBE Drafts", {"m OK SUBSCRIBE completed"}},
                   {"n UNSUBSCRIBE Drafts", {"n OK UNSUBSCRIBE completed"}},
                   {"o SUBSCRIBE Nope", {"o NO [NONEXISTENT] No such mailbox"}},
                   {"p DELETE inbox", {"p NO [CANNOT] INBOX cannot be deleted"}},
                   {"q SELECT Play",
                    {"* 0 EXISTS", "* 0 RECENT", "* OK [UIDVALIDITY 102] UIDs valid",
                     "* OK [UIDNEXT 1] Predicted next UID", kFlags, kPermanent,
                     "q OK [READ-WRITE] SELECT completed"}},
                   // The selected state accepts them; the engine does not unselect.
                   {"r DELETE Play", {"r OK DELETE completed"}},
                   {"s DELETE Play", {"s NO [NONEXISTENT] No such mailbox"}},
                   {"t UNSELECT", {"t OK UNSELECT completed"}},
               });
  // Step b appears although it failed, because the store is what finds the duplicate. Names and
  // attributes arrive decoded: "&AOQ-rger" is modified UTF-7 for "ärger", and "\drafts" becomes
  // "\Drafts". RENAME, DELETE and the subscription commands leave no entry here, so their answers
  // are the only check on them.
  EXPECT_EQ(store_->TakeCalls(),
            (std::vector<std::string>{
                "create Work use=()", "create Work use=()", "create Drafts use=(\\Drafts)",
                "create Empty use=()", "create ärger use=()",
                "select Play read-only=false condstore=false qresync=none", "unselect"}));
  // Without a login, a malformed DELETE gets its syntax error while well-formed commands get the
  // state error.
  auto n = server_->Connect();
  RunSteps(*n, {{"a CREATE x", {"a " + kState + "authenticated state"}},
                {"b DELETE", {"b BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""}},
                {"c UNSUBSCRIBE x", {"c " + kState + "authenticated state"}}});
}

// The requested order and repeats have no effect on the answer. Step d asks for UIDNEXT first and
// MESSAGES twice, and gets MESSAGES once, then UIDNEXT.
TEST_F(MailboxCmdTest, StatusItemsInTheWritersOrder) {
  Start({"IMAP4rev1"});
  auto c = LoggedIn();
  // In step e the two DELETED items have no value and are dropped, while APPENDLIMIT without a
  // value is written as NIL. Work has an empty mailbox id, so step f gets MESSAGES alone.
  RunSteps(
      *c,
      {
          {"a CREATE Work", {"a OK CREATE completed"}},
          // RECENT is left out: the store gives no value for it.
          {"b STATUS INBOX (UNSEEN RECENT MESSAGES)",
           {"* STATUS INBOX (MESSAGES 3 UNSEEN 1)", "b OK STATUS completed"}},
          {"c STATUS INBOX ()", {"* STATUS INBOX ()", "c OK STATUS completed"}},
          {"d STATUS inbox (uidnext messages messages)",
           {"* STATUS INBOX (MESSAGES 3 UIDNEXT 4)", "d OK STATUS completed"}},
          {"e STATUS INBOX (MAILBOXID APPENDLIMIT DELETED-STORAGE size HIGHESTMODSEQ UIDVALIDITY "
           "DELETED)",
           {"* STATUS INBOX (UIDVALIDITY 7 SIZE 3 APPENDLIMIT NIL HIGHESTMODSEQ 43 MAILBOXID "
            "(M7f3a))",
            "e OK STATUS completed"}},
          {"f STATUS Work (MAILBOXID MESSAGES)",
           {"* STATUS \"Work\" (MESSAGES 0)", "f OK STATUS completed"}},
          {"g STATUS INBOX (X-FOO)", {"g BAD Unknown STATUS data item"}},
          {"h STATUS Nope (MESSAGES)", {"h NO [NONEXISTENT] No such mailbox"}},
          {"i STATUS INBOX", {"i BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""}},
          {"j STATUS INBOX MESSAGES", {"j BAD [CLIENTBUG] Syntax error: expected (, got \"M\""}},
      });
  // The item check comes before the state check, so before any backend call.
  auto n = server_->Connect();
  // The same connection state gives two different errors, which fixes the order of the two checks.
  RunSteps(*n, {{"a STATUS INBOX (X-FOO)", {"a BAD Unknown STATUS data item"}},
                {"b STATUS INBOX (MESSAGES)", {"b " + kState + "authenticated state"}}});
}

// The item is known only while the server offers IMAP4rev1. The test above, on such a server,
// accepts RECENT and merely leaves it out.
TEST_F(MailboxCmdTest, StatusRecentIsUnknownWithoutIMAP4rev1) {
  Start({"IMAP4rev2"});
  auto c = LoggedIn();
  // The second step shows that the connection and the other items still work after the refusal.
  RunSteps(*c, {{"a STATUS INBOX (RECENT)", {"a BAD Unknown STATUS data item"}},
                {"b STATUS INBOX (MESSAGES)",
                 {"* STATUS INBOX (MESSAGES 3)", "b OK STATUS completed"}}});
}

}  // namespace
}  // namespace tavro::imapserver
