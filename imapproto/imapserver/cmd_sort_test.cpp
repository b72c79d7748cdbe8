/*
 * Drives SORT and THREAD through a scripted server, checking the arguments that reach the session
 * and the lines that reach the client. Both session callbacks write a description of their
 * arguments to one shared recorder and return a canned result that the test sets before each
 * command. The tests read the reply first and then take the description, which also shows whether
 * the callback ran at all. The remaining tests cover a very long reply chain and the order in
 * which syntax, state and extension support are checked.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "imapproto/imapserver/testing/script_session.h"

namespace tavro::imapserver {
namespace {

using imapproto::SortData;
using imapproto::ThreadData;
using imapproto::ThreadNode;
using testing::ScriptServer;

// A UID sort by size with MIN, MAX and ALL reads "uid [MIN MAX ALL] (SIZE) UTF-8 ". A reversed key
// gets a leading "-". The search comes last, so for a plain ALL, which describes as nothing, the
// expected text ends in a space.
std::string describe(NumKind kind, const std::vector<imapproto::SortCriterion>& criteria,
                     const std::string& charset, const imapproto::SearchCriteria& search,
                     const imapproto::SortOptions& o) {
  std::vector<std::string> keys;
  keys.reserve(criteria.size());
  for (const auto& c : criteria) keys.push_back((c.Reverse ? "-" : "") + c.Key);
  std::string opts;
  if (o.ReturnMin) opts += " MIN";
  if (o.ReturnMax) opts += " MAX";
  if (o.ReturnAll) opts += " ALL";
  if (o.ReturnCount) opts += " COUNT";
  return fmt::format("{}[{}] ({}) {} {}", kind == NumKind::kUID ? "uid " : "",
                     opts.empty() ? opts : opts.substr(1), fmt::join(keys, " "), charset,
                     testing::DescribeSearch(search));
}

class SortThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The arguments taken as const auto& get their types from the callback's signature, so they
    // need no spelling out here.
    srv_.script->sort = [this](NumKind kind, const auto& criteria, const std::string& charset,
                               const auto& search, const auto& o) -> Result<SortData> {
      seen_.Set(describe(kind, criteria, charset, search, o));
      return sort_result_;
    };
    // The algorithm arrives in upper case even if the client wrote it in lower case, while the
    // charset keeps the client's spelling. The descriptions of the cases rely on both.
    srv_.script->thread = [this](NumKind kind, const std::string& algorithm,
                                 const std::string& charset,
                                 const auto& search) -> Result<ThreadData> {
      seen_.Set(fmt::format("{}{} {} {}", kind == NumKind::kUID ? "uid " : "", algorithm, charset,
                            testing::DescribeSearch(search)));
      return thread_result_;
    };
  }

  ScriptServer srv_;
  testing::Seen seen_;
  SortData sort_result_;
  ThreadData thread_result_;
};

TEST_F(SortThreadTest, SortParsingAndForms) {
  // The fields are the sorted numbers, then minimum, maximum and count. The numbers are out of
  // numeric order on purpose, so a reply that sorted them or turned them into ranges would fail.
  SortData three{{9, 4, 7}, 4, 9, 3};
  // Each case gives the command, the backend's result, the expected description and the complete
  // reply. Error cases expect "<not called>" and a single tagged line, which shows that nothing
  // was sent before the command was refused.
  struct Case {
    std::string cmd;
    SortData data;
    std::string parsed;
    std::vector<std::string> lines;
  } cases[] = {
      {"SORT (REVERSE DATE SUBJECT) UTF-8 ALL",
       three,
       "[ALL] (-DATE SUBJECT) UTF-8 ",
       {"* SORT 9 4 7", "t OK SORT completed"}},
      {"sort (reverse arrival) us-ascii unseen",
       {},
       "[ALL] (-ARRIVAL) us-ascii notflag \\Seen",
       {"* SORT", "t OK SORT completed"}},
      {"SORT () UTF-8 ALL", {}, "[ALL] () UTF-8 ", {"* SORT", "t OK SORT completed"}},
      {"SORT (CC TO FROM SIZE DISPLAYFROM DISPLAYTO) UTF-8 SEEN 1:3",
       {},
       "[ALL] (CC TO FROM SIZE DISPLAYFROM DISPLAYTO) UTF-8 seq 1:3; flag \\Seen",
       {"* SORT", "t OK SORT completed"}},
      {"SORT RETURN (COUNT) (DATE) UTF-8 ALL",
       three,
       "[COUNT] (DATE) UTF-8 ",
       {"* ESORT (TAG t) COUNT 3", "t OK SORT completed"}},
      {"SORT RETURN (SAVE) (DATE) UTF-8 ALL",
       three,
       "[ALL] (DATE) UTF-8 ",
       {"* ESORT (TAG t) ALL 9,4,7", "t OK SORT completed"}},
      {"UID SORT RETURN (ALL MIN MAX) (SIZE) UTF-8 ALL",
       three,
       "uid [MIN MAX ALL] (SIZE) UTF-8 ",
       {"* ESORT (TAG t) UID ALL 9,4,7 MIN 4 MAX 9", "t OK UID SORT completed"}},
      {"SORT RETURN (MIN) (SIZE) UTF-8 ALL",
       {},
       "[MIN] (SIZE) UTF-8 ",
       {"* ESORT (TAG t)", "t OK SORT completed"}},
      // Errors.
      {"SORT (REVERSE REVERSE DATE) UTF-8 ALL",
       {},
       "<not called>",
       {"t BAD [CLIENTBUG] Syntax error: unknown sort key \"REVERSE\""}},
      {"SORT (FOO) UTF-8 ALL",
       {},
       "<not called>",
       {"t BAD [CLIENTBUG] Syntax error: unknown sort key \"FOO\""}},
      {"SORT (DATE) ISO-8859-1 ALL",
       {},
       "<not called>",
       {"t NO [BADCHARSET] Only US-ASCII and UTF-8 are supported SORT charsets"}},
      {"SORT FOO (DATE) UTF-8 ALL",
       {},
       "<not called>",
       {"t BAD [CLIENTBUG] Syntax error: expected (, got \" \""}},
      {"SORT (DATE) UTF-8",
       {},
       "<not called>",
       {"t BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""}},
  };
  auto c = srv_.Selected();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cmd);
    sort_result_ = tc.data;
    EXPECT_EQ(c->Cmd("t", tc.cmd), tc.lines);
    // Taking the text also clears it. Otherwise an error case would find the description left by
    // the case before it instead of "<not called>".
    EXPECT_EQ(seen_.Take(), tc.parsed);
  }
  // A client's mistake is not logged as the server's failure.
  for (const std::string& line : srv_.Log()) {
    EXPECT_EQ(line.find("handling SORT command"), std::string::npos) << line;
  }
  sort_result_ = three;
  // The switch holds for the rest of the connection, so it follows the cases that expect a plain
  // SORT line.
  EXPECT_EQ(c->Cmd("e", "ENABLE IMAP4rev2").back(), "e OK ENABLE completed");
  // There is no RETURN here: the enabled capability alone changes the answer to ESORT, with ALL as
  // the default item.
  EXPECT_EQ(c->Cmd("f", "SORT (DATE) UTF-8 ALL"),
            (std::vector<std::string>{"* ESORT (TAG f) ALL 9,4,7", "f OK SORT completed"}));
}

// Without children this is a leaf, so node(1, {node(2), node(3)}) is message 1 with two replies.
ThreadNode node(uint32_t num, std::vector<ThreadNode> children = {}) {
  return ThreadNode{num, std::move(children)};
}

// An only child continues its parent's run of numbers, while several children get parentheses
// each. Message 3 with reply 6, which has the replies 4 and 44, thus gives (3 6 (4 23)(44 7 96)).
TEST_F(SortThreadTest, ThreadParsingAndForms) {
  // A node numbered 0 stands for a missing parent and writes no number. Its children are
  // parenthesized even when there is just one: 0 over 8 over 9 gives ((8 9)).
  struct Case {
    std::string cmd;
    std::vector<ThreadNode> threads;
    std::string parsed;
    std::vector<std::string> lines;
  } cases[] = {
      {"THREAD REFERENCES UTF-8 ALL",
       {},
       "REFERENCES UTF-8 ",
       {"* THREAD", "t OK THREAD completed"}},
      {"THREAD orderedsubject utf-8 all",
       {node(2), node(5)},
       "ORDEREDSUBJECT utf-8 ",
       {"* THREAD (2)(5)", "t OK THREAD completed"}},
      {"UID THREAD REFERENCES US-ASCII SEEN",
       {node(3, {node(6, {node(4, {node(23)}), node(44, {node(7, {node(96)})})})})},
       "uid REFERENCES US-ASCII flag \\Seen",
       {"* THREAD (3 6 (4 23)(44 7 96))", "t OK UID THREAD completed"}},
      {"THREAD REFERENCES UTF-8 ALL",
       {node(0, {node(3), node(5)})},
       "REFERENCES UTF-8 ",
       {"* THREAD ((3)(5))", "t OK THREAD completed"}},
      {"THREAD REFERENCES UTF-8 ALL",
       {node(1, {node(2, {node(3)})})},
       "REFERENCES UTF-8 ",
       {"* THREAD (1 2 3)", "t OK THREAD completed"}},
      {"THREAD REFERENCES UTF-8 ALL",
       {node(1, {node(2), node(3)}), node(0, {node(8, {node(9)})})},
       "REFERENCES UTF-8 ",
       {"* THREAD (1 (2)(3))((8 9))", "t OK THREAD completed"}},
      // Errors.
      {"THREAD FOO UTF-8 ALL", {}, "<not called>", {"t NO Unknown threading algorithm: FOO"}},
      {"THREAD REFERENCES KOI8-R ALL",
       {},
       "<not called>",
       {"t NO [BADCHARSET] Only US-ASCII and UTF-8 are supported THREAD charsets"}},
      {"THREAD REFERENCES UTF-8",
       {},
       "<not called>",
       {"t BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""}},
  };
  auto c = srv_.Selected();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cmd);
    // Threads is replaced as a whole, so nothing from the previous case stays in the result.
    thread_result_.Threads = tc.threads;
    EXPECT_EQ(c->Cmd("t", tc.cmd), tc.lines);
    EXPECT_EQ(seen_.Take(), tc.parsed);
  }
}

// A long chain of single replies is one flat run of numbers.
TEST_F(SortThreadTest, LongReplyChainIsOneFlatRun) {
  // The chain is far deeper than the hand-written cases, so the writer has to cope with depth as
  // well as with form.
  constexpr uint32_t kDepth = 3000;
  ThreadNode root{1, {}};
  // Points at the last node of the chain. It stays valid because each Children vector gets exactly
  // one element, so no vector grows again after the pointer has moved into it.
  ThreadNode* tail = &root;
  // Message 1 is the root made above, which is why the loop starts at 2.
  std::string want = "* THREAD (1";
  for (uint32_t n = 2; n <= kDepth; ++n) {
    tail->Children.push_back(ThreadNode{n, {}});
    tail = &tail->Children.back();
    want += " " + std::to_string(n);
  }
  want += ")";
  // The root is moved after the chain is complete, as tail points into the tree while it is being
  // built.
  thread_result_.Threads.push_back(std::move(root));
  auto c = srv_.Selected();
  EXPECT_EQ(c->Cmd("t", "THREAD REFERENCES UTF-8 ALL"),
            (std::vector<std::string>{want, "t OK THREAD completed"}));
}

// The four refusals show the order of the checks: syntax first, then the connection's state, then
// whether the session supports THREAD.
TEST(SortThreadStateTest, StateAndMissingThreadSupport) {
  ScriptServer srv(/*with_thread=*/false);
  auto c = srv.LoggedIn();
  EXPECT_EQ(c->Cmd("a", "SORT (DATE) UTF-8 ALL").back(),
            "a BAD [CLIENTBUG] This command is only valid in the selected state");
  // The session has no THREAD support here either, but the wrong state is reported first.
  EXPECT_EQ(c->Cmd("b", "THREAD REFERENCES UTF-8 ALL").back(),
            "b BAD [CLIENTBUG] This command is only valid in the selected state");
  // The prefix is enough, since the rest of the tagged line carries a response code that does not
  // matter here.
  EXPECT_EQ(c->Cmd("s", "SELECT INBOX").back().substr(0, 5), "s OK ");
  EXPECT_EQ(c->Cmd("d", "THREAD REFERENCES UTF-8 ALL").back(),
            "d BAD THREAD extension not supported");
  // A mailbox is now selected and THREAD is still unsupported, yet the unfinished line gets the
  // syntax error, because it is parsed before support is looked at.
  EXPECT_EQ(c->Cmd("e", "THREAD REFERENCES UTF-8").back(),
            "e BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\"");
}

}  // namespace
}  // namespace tavro::imapserver
