/*
 * Runs SEARCH commands through a scripted server and checks both ends: what the parser hands to
 * the session and what the client reads back. The session's search callback turns its arguments
 * into a text, stores it, and returns a canned result that a test may set beforehand. Parse tests
 * compare the stored text, or the error reply when the callback must not run. Response tests
 * change the canned result and compare the lines sent. State that a command leaves on a connection
 * carries over to the next one in the same test, so the order of commands matters.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "imapproto/imapserver/testing/script_session.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {
namespace {

using imapproto::SearchCriteria;
using imapproto::SearchData;
using imapproto::SearchOptions;
using testing::ScriptServer;

// The names come out in a fixed order whatever the order in the command. Each is added with a
// leading space and the first space is cut off; the empty case is kept apart because substr(1) on
// an empty string throws.
std::string describe(const SearchOptions& o) {
  std::string s;
  if (o.ReturnMin) s += " MIN";
  if (o.ReturnMax) s += " MAX";
  if (o.ReturnAll) s += " ALL";
  if (o.ReturnCount) s += " COUNT";
  if (o.ReturnSave) s += " SAVE";
  return "[" + (s.empty() ? s : s.substr(1)) + "]";
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback captures the fixture itself, so a test can change result_ between commands and
    // the next search returns the new value.
    srv_.script->search = [this](NumKind kind, const SearchCriteria& c,
                                 const SearchOptions& o) -> Result<SearchData> {
      seen_.Set((kind == NumKind::kUID ? "uid " : "") + describe(o) + " " +
                testing::DescribeSearch(c));
      return result_;
    };
  }
  std::string seen() { return seen_.Take(); }

  ScriptServer srv_;
  testing::Seen seen_;
  // Left at its defaults this is a search that found nothing, which is enough for tests that look
  // at parsing alone.
  SearchData result_;
};

TEST_F(SearchTest, ParsesKeys) {
  // Each case has the command, the expected description and, for errors, the expected reply.
  // Descriptions follow the order of DescribeSearch(), not that of the command. Repeated keys are
  // joined with AND, so the tighter bound stays: SMALLER 1000 SMALLER 500 gives 500, and the later
  // of two SINCE dates wins. ON becomes a one-day span, from 5 March up to but not including 6
  // March.
  std::vector<testing::ParseCase> cases = {
      {"SEARCH FLAGGED SINCE 1-Feb-1994 NOT FROM Smith",
       "[ALL] since 1994-02-01T00; flag \\Flagged; not(hdr From=Smith)"},
      {"SEARCH OR SEEN FLAGGED DELETED", "[ALL] flag \\Deleted; or(flag \\Seen|flag \\Flagged)"},
      {"SEARCH (SEEN UNDELETED) 1:5", "[ALL] seq 1:5; flag \\Seen; notflag \\Deleted"},
      {"SEARCH ON 5-Mar-2024", "[ALL] since 2024-03-05T00; before 2024-03-06T00"},
      {"SEARCH SENTON 31-Dec-2023 SENTBEFORE 1-Jun-2024",
       "[ALL] sentsince 2023-12-31T00; sentbefore 2024-01-01T00"},
      {"SEARCH SMALLER 1000 SMALLER 500", "[ALL] smaller 500"},
      {"SEARCH LARGER 10 LARGER 20", "[ALL] larger 20"},
      {"SEARCH SMALLER 1000 LARGER 10 SINCE 1-Jan-2020",
       "[ALL] since 2020-01-01T00; larger 10; smaller 1000"},
      {"SEARCH SINCE 1-Jan-2020 SINCE 1-Jan-2021 BEFORE 1-Jan-2023 BEFORE 1-Jan-2022",
       "[ALL] since 2021-01-01T00; before 2022-01-01T00"},
      {"search uid 1:* unseen", "[ALL] uid 1:*; notflag \\Seen"},
      {"SEARCH $", "[ALL] uid $"},
      {"SEARCH UID $", "[ALL] uid $"},
      {"SEARCH 2:4,7 1:4294967295", "[ALL] seq 2:4,7; seq 1:4294967295"},
      {"SEARCH ALL", "[ALL] "},
      {"SEARCH ()", "[ALL] "},
      {"SEARCH NEW OLD ANSWERED DRAFT RECENT UNANSWERED UNDRAFT UNFLAGGED",
       "[ALL] flag \\Recent; flag \\Answered; flag \\Draft; flag \\Recent; notflag \\Seen; "
       "notflag \\Recent; notflag \\Answered; notflag \\Draft; notflag \\Flagged"},
      {"SEARCH KEYWORD $Junk UNKEYWORD \\seen", "[ALL] flag $Junk; notflag \\Seen"},
      {"SEARCH TO a CC b BCC c SUBJECT \"d e\" HEADER X-Tag {1+}\r\nf",
       "[ALL] hdr To=a; hdr Cc=b; hdr Bcc=c; hdr Subject=d e; hdr X-Tag=f"},
      {"SEARCH BODY x TEXT y", "[ALL] body x; text y"},
      {"SEARCH MODSEQ \"/flags/\\\\draft\" all 7", "[ALL] modseq 7 '/flags/\\draft' 'all'"},
      {"SEARCH MODSEQ 5 MODSEQ 6", "[ALL] modseq 6 '' ''"},
      {"SEARCH CHARSET utf-8 ALL", "[ALL] "},
      {"SEARCH RETURN (MIN MAX COUNT SAVE FOO) ALL", "[MIN MAX COUNT SAVE] "},
      {"SEARCH RETURN () SEEN", "[ALL] flag \\Seen"},
      {"SEARCH RETURN (SAVE) CHARSET US-ASCII SEEN", "[ALL SAVE] flag \\Seen"},
      // Errors.
      {"SEARCH", "<not called>", "t BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""},
      {"SEARCH RETURN (ALL)", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""},
      {"SEARCH CHARSET UTF-8", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""},
      {"SEARCH CHARSET ISO-8859-1 ALL", "<not called>",
       "t NO [BADCHARSET] Only US-ASCII and UTF-8 are supported SEARCH charsets"},
      {"SEARCH FOO", "<not called>", "t BAD [CLIENTBUG] Syntax error: unknown search key \"FOO\""},
      {"SEARCH NOSUCHKEY 1", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: unknown search key \"NOSUCHKEY\""},
      {"SEARCH 1:x", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: bad number set value \"1:x\": not a number"},
      {"SEARCH UID 0", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: bad number set value \"0\": numbers begin at 1"},
      {"SEARCH SINCE 31-Foo-2020", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: parsing time \"31-Foo-2020\": cannot parse "
       "\"Foo-2020\" as \"month\""},
      {"SEARCH CHARSET UTF-8 RETURN (ALL) ALL", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: unknown search key \"RETURN\""},
      {"SEARCH LARGER 99999999999999999999", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: expected number64, got \"\\r\""},
      {"SEARCH NOT", "<not called>", "t BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""},
      {"SEARCH (SEEN", "<not called>", "t BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""},
  };
  // A mailbox must be selected, or well-formed commands would be refused before the search
  // callback is reached.
  auto c = srv_.Selected();
  testing::RunParseCases(*c, seen_, cases);
}

// The limit is 100 levels, and NOT, OR and a parenthesis count one level each. "NOT (" therefore
// uses two: 50 repeats make exactly 100 and pass, 51 make 102 and fail.
TEST_F(SearchTest, NestingIsBounded) {
  // Wraps one SEEN key in n copies of the opening and closing text: "NOT (", 2 and ")" give "NOT
  // (NOT (SEEN))". With "OR ALL " the next copy becomes the second operand, so the nesting grows
  // on that side.
  auto nested = [](const std::string& open, int n, const std::string& close) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += "SEEN";
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  const std::string kTooDeep = "t BAD [CLIENTBUG] Syntax error: search keys nested too deeply";
  struct Case {
    std::string keys;
    std::string reply;
  } cases[] = {
      {nested("NOT ", 100, ""), "t OK SEARCH completed"},
      {nested("NOT ", 101, ""), kTooDeep},
      {nested("(", 100, ")"), "t OK SEARCH completed"},
      {nested("(", 101, ")"), kTooDeep},
      {nested("OR ALL ", 100, ""), "t OK SEARCH completed"},
      {nested("OR ALL ", 101, ""), kTooDeep},
      {nested("NOT (", 50, ")"), "t OK SEARCH completed"},
      {nested("NOT (", 51, ")"), kTooDeep},
      {nested("NOT ", 5000, ""), kTooDeep},  // fits the command size limit
  };
  auto c = srv_.Selected();
  for (const auto& tc : cases) {
    // The trace is cut to 20 characters because the longest case has more than 20000.
    SCOPED_TRACE(tc.keys.substr(0, 20));
    // Accepted searches also send an untagged SEARCH line, so the comparison takes just the last
    // line, the tagged one.
    EXPECT_EQ(c->Cmd("t", "SEARCH " + tc.keys).back(), tc.reply);
  }
}

// One backend result is sent through several commands, to show that the RETURN options choose the
// items and the numbering kind adds UID.
TEST_F(SearchTest, ResponseForms) {
  SearchData three;
  // The ranges 2:4 and 9 stand for 2, 3, 4 and 9, which agrees with the count of 4 below. The
  // classic form lists the four numbers, the extended one keeps the ranges.
  three.All = imapproto::SeqSet{{2, 4}, {9, 9}};
  three.Min = 2;
  three.Max = 9;
  three.Count = 4;
  SearchData uids;
  // The range ends at the largest 32-bit number, where a 32-bit loop counter would wrap to 0 and
  // never pass the end.
  uids.All = imapproto::UIDSet{{4294967294u, 4294967295u}};
  uids.Count = 2;
  uids.ModSeq = 77;
  struct Case {
    std::string cmd;
    SearchData data;
    std::vector<std::string> lines;
  } cases[] = {
      {"SEARCH ALL", three, {"* SEARCH 2 3 4 9", "t OK SEARCH completed"}},
      {"SEARCH ALL", {}, {"* SEARCH", "t OK SEARCH completed"}},
      // The backend's MODSEQ (given after a MODSEQ key) follows the numbers.
      {"UID SEARCH ALL",
       uids,
       {"* SEARCH 4294967294 4294967295 (MODSEQ 77)", "t OK UID SEARCH completed"}},
      {"SEARCH RETURN (COUNT) ALL",
       three,
       {"* ESEARCH (TAG \"t\") COUNT 4", "t OK SEARCH completed"}},
      {"UID SEARCH RETURN (COUNT) ALL",
       uids,
       {"* ESEARCH (TAG \"t\") UID COUNT 2 MODSEQ 77", "t OK UID SEARCH completed"}},
      {"SEARCH RETURN () ALL", three, {"* ESEARCH (TAG \"t\") ALL 2:4,9", "t OK SEARCH completed"}},
      {"SEARCH RETURN (SAVE) ALL",
       three,
       {"* ESEARCH (TAG \"t\") ALL 2:4,9", "t OK SEARCH completed"}},
      {"SEARCH RETURN (MIN MAX ALL COUNT) ALL",
       three,
       {"* ESEARCH (TAG \"t\") ALL 2:4,9 MIN 2 MAX 9 COUNT 4", "t OK SEARCH completed"}},
      {"SEARCH RETURN (MIN MAX) ALL", {}, {"* ESEARCH (TAG \"t\")", "t OK SEARCH completed"}},
      {"UID SEARCH RETURN (ALL) ALL",
       {},
       {"* ESEARCH (TAG \"t\") UID", "t OK UID SEARCH completed"}},
  };
  auto c = srv_.Selected();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cmd);
    // The result must be in place before the command is sent, as the callback copies it while the
    // command runs.
    result_ = tc.data;
    EXPECT_EQ(c->Cmd("t", tc.cmd), tc.lines);
  }
  // A set holding "*" cannot be listed number by number.
  result_.All = imapproto::SeqSet{{3, 0}};
  // The stop value 0 stands for "*". The client gets a general server error and not the text that
  // writeSearch() produced.
  EXPECT_EQ(c->Cmd("d", "SEARCH ALL").back(), "d NO [SERVERBUG] Internal server error");
  // Once IMAP4rev2 is enabled the same command answers ESEARCH.
  result_ = three;
  // Enabling lasts for the rest of the connection, so this comes after the cases that expect the
  // classic form.
  EXPECT_EQ(c->Cmd("e", "ENABLE IMAP4rev2").back(), "e OK ENABLE completed");
  // The TAG item repeats the tag of this very command, hence "f" where the table has "t".
  EXPECT_EQ(c->Cmd("f", "SEARCH ALL"),
            (std::vector<std::string>{"* ESEARCH (TAG \"f\") ALL 2:4,9", "f OK SEARCH completed"}));
}

// Two commands in the wrong state get different answers: the complete one reaches the state check,
// while the broken one fails in the parser first.
TEST_F(SearchTest, StateCheckComesAfterTheLine) {
  // The connection is logged in but has no mailbox selected.
  auto c = srv_.LoggedIn();
  EXPECT_EQ(c->Cmd("a", "SEARCH ALL").back(),
            "a BAD [CLIENTBUG] This command is only valid in the selected state");
  EXPECT_EQ(c->Cmd("b", "SEARCH NOT").back(),
            "b BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\"");
}

}  // namespace
}  // namespace tavro::imapserver
