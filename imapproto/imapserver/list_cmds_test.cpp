// LIST and LSUB over loopback against the in-memory mail store, and the pattern test.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "imapproto/imapserver/list_writer.h"
#include "imapproto/imapserver/testing/mail_fixture.h"

namespace tavro::imapserver {
namespace {

using testing::MailSession;
using testing::MailStore;
using testing::RunSteps;
using testing::TestServer;

TEST(MatchList, Wildcards) {
  struct Case {
    std::string name;
    // Zero means there is no hierarchy: the percent sign then matches a slash too, and the
    // reference is simply put in front of the pattern.
    char delim;
    std::string ref, pattern;
    bool want;
  } cases[] = {
      {"INBOX/a", '/', "", "INBOX/*", true},
      {"INBOX/a", '/', "", "*", true},
      {"INBOX/a", '/', "", "INBOX/%", true},
      {"INBOX/a/b", '/', "", "INBOX/%", false},
      {"INBOX/a/b", '/', "", "INBOX/%/%", true},
      {"inbox", '/', "", "INBOX", false},
      {"Work/x", '/', "Work", "%", true},
      {"Work/x", '/', "Work/", "%", true},
      {"Workshop/x", '/', "Work", "*", false},
      {"Other", '/', "Work", "/Other", true},
      {"Work", '/', "Work", "", false},
      {"a/b", 0, "", "%", true},
      {"a/b", 0, "a", "/b", true},
      {"abc", '/', "", "a%c", true},
      {"a/c", '/', "", "a%c", false},
      {"a/c", '/', "", "a*c", true},
      {"ac", '/', "", "a%%c", true},
      {"abcbc", '/', "", "a*bc", true},
      {"abcbd", '/', "", "a*bc", false},
      {"", '/', "", "", true},
      {"x", '/', "", "", false},
      {"", '/', "", "%", true},
      {"x/", '/', "", "x%", false},
      {"x/", '/', "", "x/%", true},
      {"aba", '/', "", "ab*ba", false},
      {"abba", '/', "", "ab*ba", true},
      {"x/y", '/', "", "%", false},
      {"x/y", 0, "", "%", true},
      {"x/y", '/', "", "*/y", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchList(c.name, c.delim, c.ref, c.pattern), c.want)
        << c.name << " ref=" << c.ref << " pattern=" << c.pattern;
  }
}

TEST(MatchList, ManyWildcardsAgainstALongNameStaySmall) {
  // A plain recursive search would try an exponential number of splits here.
  std::string name(3000, 'a');
  std::string pattern;
  // Each repetition needs one letter a and leaves the rest to its wildcards, so 60 of the 3000
  // letters are enough for a match.
  for (int i = 0; i < 60; i++) pattern += "*a%";
  // The letter b does not occur in the name, so a matcher can report failure only after giving up
  // on all the ways to place the stars.
  EXPECT_FALSE(MatchList(name, '/', "", pattern + "b"));
  EXPECT_FALSE(MatchList(name, '/', "", pattern + "b*"));
  EXPECT_TRUE(MatchList(name, '/', "", "%" + pattern + "*"));
  EXPECT_TRUE(MatchList(name, '/', "", pattern));
  // The name now ends in the delimiter, which the final a cannot match.
  EXPECT_FALSE(MatchList(name + "/", '/', "", pattern + "%a"));
}

// The straightforward reading of the wildcards, remembering what it has tried.
bool slowMatch(std::string_view name, char delim, std::string_view pattern) {
  // Keyed by the position in the name and in the pattern, so the work is bounded by the product of
  // the two lengths.
  std::map<std::pair<size_t, size_t>, bool> memo;
  std::function<bool(size_t, size_t)> from = [&](size_t i, size_t j) {
    if (j == pattern.size()) return i == name.size();
    // The false stored here is a placeholder until the result is known. Each recursive step
    // advances one of the positions, so it is not read back while the pair is still being worked
    // out.
    auto [it, fresh] = memo.try_emplace({i, j}, false);
    if (!fresh) return it->second;
    bool m = false;
    const char p = pattern[j];
    if (p == '*' || p == '%') {
      // A wildcard either ends here, having taken nothing more, or takes one character and stays.
      // For a/c against a%c, the percent sign may not take the slash, and c does not equal it, so
      // both ways fail.
      m = from(i, j + 1) ||
          (i < name.size() && (p == '*' || delim == 0 || name[i] != delim) && from(i + 1, j));
    } else {
      m = i < name.size() && name[i] == p && from(i + 1, j + 1);
    }
    memo[{i, j}] = m;
    return m;
  };
  return from(0, 0);
}

// Names of up to three 64-position words against patterns with a few wildcards, both drawn
// from a small alphabet so that they often match: the fast matcher answers as the plain one.
TEST(MatchList, AgreesWithThePlainReading) {
  // A fixed seed makes a failure repeatable. The numbers are reduced by hand because the library's
  // distributions may differ between implementations, while the generator's output is specified.
  std::mt19937 rng(56);
  auto draw = [&](std::string_view alphabet, size_t len) {
    std::string s;
    for (size_t i = 0; i < len; i++) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  int matched = 0;
  for (int round = 0; round < 4000; round++) {
    std::string name = draw("ab/", rng() % 150);
    std::string pattern = draw("ab/", rng() % 6);
    for (int w = rng() % 5; w > 0; w--) {
      // The position may equal the length, so a wildcard can also land at the very end.
      pattern.insert(rng() % (pattern.size() + 1), 1, "*%"[rng() % 2]);
    }
    // Half of the time the name is made from the pattern, so that it matches or nearly.
    if (round % 2 == 0) {
      name.clear();
      // Literal characters are copied and each wildcard becomes 0 to 69 random ones. These may
      // include a slash, which a percent sign cannot take, and that gives the near misses.
      for (char c : pattern)
        name += c == '*' || c == '%' ? draw("ab/", rng() % 70) : std::string(1, c);
    }
    for (char delim : {'/', '\0'}) {
      // MatchList treats a leading delimiter specially even with an empty reference, while
      // slowMatch takes the pattern as written, so the two are not comparable there.
      if (delim != 0 && pattern.starts_with(delim)) continue;  // that one drops the reference
      bool want = slowMatch(name, delim, pattern);
      matched += want;
      ASSERT_EQ(MatchList(name, delim, "", pattern), want)
          << "name=" << name << " pattern=" << pattern << " delim=" << int(delim);
    }
  }
  // Guards the test itself: if hardly any pair matched, agreement between the matchers would say
  // little.
  EXPECT_GT(matched, 1000);
}

// The expected answers below follow from the mailboxes filled in here, so a change to them changes
// most of the tables.
class ListCmdTest : public testing::MailServerTest {
 protected:
  void Fill(MailStore& store) override {
    // Two messages, one of them seen, which gives the MESSAGES 2 UNSEEN 1 asked for in the STATUS
    // test.
    store.Add("INBOX", {"\\Seen"});
    store.Add("INBOX", {});
    for (const char* n : {"Archive", "Work", "Work/x", "Work/x/y", "\xc3\xa4rger"})
      store.folders[n];
    // The single mailbox marked as subscribed here. INBOX appears among the subscribed ones as
    // well, without being set.
    store.folders["Sent"].subscribed = true;
    store.folders["Sent"].special_use = {"\\Sent"};
  }
  // With IMAP4rev1 alone, the name that starts with a non-ASCII letter goes over the wire in its
  // encoded form, &AOQ-rger.
  void SetUp() override { Start({"IMAP4rev1"}); }
};

// Checks both sides of each command: the lines the client reads, and the call that the parsed
// command made on the store.
TEST_F(ListCmdTest, PatternsReferenceAndOptions) {
  auto c = server_->Connect();
  RunSteps(*c, {
                   {"a LIST \"\" *",
                    {"a BAD [CLIENTBUG] This command is only valid in the authenticated state"}},
                   {"b LOGIN alice secret",
                    {"b OK [CAPABILITY IMAP4rev1 SASL-IR LITERAL- UNSELECT ENABLE "
                     "IDLE UTF8=ACCEPT ACL RIGHTS=texk METADATA METADATA-SERVER QUOTA "
                     "QUOTA=RES-STORAGE QUOTASET] Logged in"}},
               });
  // Discards what was recorded so far, so the comparison at the end covers just the commands after
  // login.
  store_->TakeCalls();
  const std::string top = "* LIST () \"/\" ";
  RunSteps(
      *c,
      {
          {"c LIST \"\" \"\"", {"* LIST (\\Noselect) \"/\" \"\"", "c OK LIST completed"}},
          {"d LIST \"\" ()",
           {"d BAD [CLIENTBUG] LIST-EXTENDED requires a non-empty parenthesized pattern list"}},
          {"e LIST \"\" (\"\" %)",
           {top + "\"Archive\"", top + "INBOX", top + "\"Sent\"", top + "\"Work\"",
            top + "\"&AOQ-rger\"", "e OK LIST completed"}},
          {"f LIST Work %", {top + "\"Work/x\"", "f OK LIST completed"}},
          {"g LIST Work /Sent", {top + "\"Sent\"", "g OK LIST completed"}},
          {"h LIST \"\" \"W*\"",
           {top + "\"Work\"", top + "\"Work/x\"", top + "\"Work/x/y\"", "h OK LIST completed"}},
          {"i LIST (subscribed) \"\" * RETURN (CHILDREN)",
           {"* LIST (\\HasNoChildren) \"/\" INBOX", "* LIST (\\HasNoChildren) \"/\" \"Sent\"",
            "i OK LIST completed"}},
          {"j LIST (RECURSIVEMATCH) \"\" *",
           {"j BAD [CLIENTBUG] The LIST RECURSIVEMATCH select option requires SUBSCRIBED"}},
          {"k LIST (SUBSCRIBED RECURSIVEMATCH) \"\" INBOX", {top + "INBOX", "k OK LIST completed"}},
          {"l LIST (SPECIAL-USE REMOTE) \"\" *",
           {"* LIST (\\Sent) \"/\" \"Sent\"", "l OK LIST completed"}},
          {"m LIST \"\" &AOQ-rger RETURN (SPECIAL-USE)",
           {top + "\"&AOQ-rger\"", "m OK LIST completed"}},
          {"n LIST \"\" Work/% RETURN (CHILDREN)",
           {"* LIST (\\HasChildren) \"/\" \"Work/x\"", "n OK LIST completed"}},
      });
  // Ten calls for twelve commands, since d and j are refused before the store is asked. Empty
  // patterns are dropped: c arrives with none and e with the percent sign alone. Names arrive
  // decoded, and options in a fixed order whatever order the client used.
  EXPECT_EQ(
      store_->TakeCalls(),
      (std::vector<std::string>{
          "list ref=[] patterns=() options=()", "list ref=[] patterns=([%]) options=()",
          "list ref=[Work] patterns=([%]) options=()",
          "list ref=[Work] patterns=([/Sent]) options=()", "list ref=[] patterns=([W*]) options=()",
          "list ref=[] patterns=([*]) options=(select-subscribed return-children)",
          "list ref=[] patterns=([INBOX]) options=(select-subscribed select-recursivematch)",
          "list ref=[] patterns=([*]) options=(select-remote select-special-use)",
          "list ref=[] patterns=([ärger]) options=(return-special-use)",
          "list ref=[] patterns=([Work/%]) options=(return-children)"}));
}

// In the first step the answers follow the store's order and not that of the patterns, and the
// STATUS items come back in a fixed order as well.
TEST_F(ListCmdTest, ReturnStatusLSubAndErrors) {
  auto c = server_->Connect();
  c->Cmd("l", "LOGIN alice secret");
  store_->TakeCalls();
  RunSteps(
      *c,
      {
          // Each mailbox with status data gets its STATUS line after its LIST line; the store
          // gives none for Archive.
          {"a LIST \"\" (INBOX Archive) RETURN (STATUS (UNSEEN MESSAGES) SUBSCRIBED)",
           {"* LIST () \"/\" \"Archive\"", "* LIST (\\Subscribed) \"/\" INBOX",
            "* STATUS INBOX (MESSAGES 2 UNSEEN 1)", "a OK LIST completed"}},
          // A second STATUS option replaces the first.
          {"b LIST \"\" INBOX RETURN (STATUS (MESSAGES) STATUS (UIDNEXT))",
           {"* LIST () \"/\" INBOX", "* STATUS INBOX (UIDNEXT 0)", "b OK LIST completed"}},
          {"c LSUB \"\" *",
           {"* LSUB () \"/\" INBOX", "* LSUB () \"/\" \"Sent\"", "c OK LSUB completed"}},
          {"d LSUB \"\" \"\"", {"d OK LSUB completed"}},
          {"e LIST \"\" * RETURN (FOO)", {"e BAD [CLIENTBUG] Unknown LIST RETURN options"}},
          {"f LIST (FOO) \"\" *", {"f BAD [CLIENTBUG] Unknown LIST select option"}},
          {"g LIST \"\" * FOO ()", {"g BAD [CLIENTBUG] Syntax error: expected RETURN, got \" \""}},
          {"h LIST \"\" * RETURN (STATUS (X-FOO))", {"h BAD Unknown STATUS data item"}},
          {"i LIST \"\"", {"i BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""}},
          {"j LIST \"\" (a", {"j BAD [CLIENTBUG] Syntax error: expected SP, got \"\\r\""}},
          {"k LSUB \"\" (a)", {"k BAD [CLIENTBUG] Syntax error: expected list-char, got \"(\""}},
          {"l UID LIST \"\" *", {"l BAD Unknown command"}},
      });
  // Just the first four commands got this far; the others failed while being parsed. LSUB becomes
  // a list call restricted to subscribed mailboxes and, unlike LIST, passes an empty pattern on.
  EXPECT_EQ(
      store_->TakeCalls(),
      (std::vector<std::string>{
          "list ref=[] patterns=([INBOX] [Archive]) options=(return-subscribed return-status)",
          "list ref=[] patterns=([INBOX]) options=(return-status)",
          "list ref=[] patterns=([*]) options=(select-subscribed)",
          "list ref=[] patterns=([]) options=(select-subscribed)"}));
  // A pattern costs its length times each name's: it is bounded like a name (1024 bytes),
  // and so are its wildcards, in LIST, LIST-EXTENDED's list and LSUB alike.
  const std::string limit = " BAD [LIMIT] LIST patterns are limited to 1024 bytes and 64 wildcards";
  // Grows to 50000 bytes of alternating stars and letters and then gets one more star, far beyond
  // both limits.
  std::string hostile;
  while (hostile.size() < 50000) hostile += "*a";
  hostile += "*";
  // Both limits are inclusive: 1024 bytes pass and 1025 do not, 64 wildcards pass and 65 do not.
  // In a parenthesized list, one pattern over the limit refuses the whole command, even with INBOX
  // beside it.
  RunSteps(*c, {
                   {"m LIST \"\" " + std::string(1024, 'a'), {"m OK LIST completed"}},
                   {"n LIST \"\" " + std::string(1025, 'a'), {"n" + limit}},
                   {"o LIST \"\" \"" + hostile + "\"", {"o" + limit}},
                   {"p LIST \"\" (INBOX " + std::string(2000, '%') + ")", {"p" + limit}},
                   {"q LSUB \"\" " + std::string(65, '*'), {"q" + limit}},
                   {"r LIST \"\" INBOX" + std::string(64, '*'),
                    {"* LIST () \"/\" INBOX", "r OK LIST completed"}},
               });
  EXPECT_EQ(store_->TakeCalls().size(), 2u);  // m and r
}

}  // namespace
}  // namespace tavro::imapserver
