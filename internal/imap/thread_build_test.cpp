/*
 * Checks subject normalising, both threading algorithms and renumbering. Msg builds the input
 * messages, an algorithm turns the list into a ThreadData, and Render prints that as text which is
 * compared whole, so numbers, nesting and order are tested together. The deep chains are compared
 * by count and flattened numbers instead. The algorithms are given the fixed kNow, so no result
 * depends on the clock.
 */
#include "internal/imap/thread_build.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tavro::imap {
namespace {

using std::chrono::hours;

const SysTime kNow = FromUnixSeconds(1'700'000'000);

// "1(2(3)) 4": a node's number, then its children in parentheses.
std::string Render(const imapproto::ThreadData& t) {
  std::string out;
  // A stack entry is either a node to print or, with close set and node null, the parenthesis that
  // ends a child list.
  struct Step {
    const imapproto::ThreadNode* node;
    bool close;
  };
  for (const auto& root : t.Threads) {
    if (!out.empty()) out += ' ';
    std::vector<Step> stack{{&root, false}};
    bool first = true;
    while (!stack.empty()) {
      Step s = stack.back();
      stack.pop_back();
      if (s.close) {
        out += ')';
        first = false;
        continue;
      }
      // The root has its separator from the outer loop and a first child follows a parenthesis, so
      // only later siblings get a space here.
      if (!first && out.back() != '(') out += ' ';
      first = false;
      out += std::to_string(s.node->Num);
      if (s.node->Children.empty()) continue;
      out += '(';
      // Pushed below the children, so it pops after their whole subtrees. For 1(2 3) the pops are
      // 1, 2, 3, close; the children go on in reverse to come off in order.
      stack.push_back({nullptr, true});
      for (auto it = s.node->Children.rbegin(); it != s.node->Children.rend(); ++it) {
        stack.push_back({&*it, false});
      }
    }
  }
  return out;
}

// Message uid with a date uid hours before now.
ThreadableMessage Msg(imapproto::UID uid, std::string id, std::string subject,
                      std::string in_reply_to = "", std::vector<std::string> refs = {}) {
  // Larger UIDs get later dates: UID 1 lies 999 hours before kNow and UID 1000 falls on it. Date
  // order is thus UID order unless a test sets a date itself.
  return ThreadableMessage{.uid = uid,
                           .message_id = std::move(id),
                           .subject = std::move(subject),
                           .in_reply_to = std::move(in_reply_to),
                           .references = std::move(refs),
                           .date = kNow - hours(1000) + hours(uid)};
}

TEST(ThreadBuild, NormalizeSubject) {
  // An empty result, as for "Re:", counts as no subject in ThreadReferencesAlgorithm, so roots
  // with it are not gathered.
  const std::pair<std::string, std::string> cases[] = {
      {"Hello", "hello"},
      {"  Re: Hello ", "hello"},
      {"Re: RE[2]: Fwd: Topic", "topic"},
      {"RE [3] : x", "x"},
      {"[list] Re: [other] Fwd: x (fwd)", "x"},
      {"Fwd: Hello (fwd)", "hello"},
      {"x (Fwd) (fwd)", "x"},
      {"[tag]", "[tag]"},
      {"Re:", ""},
      // Only the English marks go, as in SORT.
      {"回复: 你好", "回复: 你好"},
      {"AW: ÄRGER", "aw: ärger"},
      // A tag that is all there is stays, also inside "[fwd: ...]".
      {"[x] (fwd)", "[x]"},
      {"[fwd: [x]]", "[x]"},
      {"Reply: x", "reply: x"},
      {"Re x", "re x"},
      {"[Fwd: Re: Plans]", "plans"},
      {"Re: [fwd: [list] x (fwd)]", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeSubject(in), want) << in;
}

TEST(ThreadBuild, References) {
  struct Case {
    const char* what;
    std::vector<ThreadableMessage> msgs;
    std::string want;
  };
  // Two of the trees, traced. In the loop case message 1 puts a under b; message 2 then asks for b
  // under a, which is refused because b is already the root above a, giving 2(1). Where own
  // references replace a presumed parent, message 2 hangs b under a, then message 3 names c as its
  // parent, so b moves there; c has no message and a single child, so it gives way, leaving 1
  // 3(2).
  const Case cases[] = {
      {"nothing", {}, ""},
      {"chain through In-Reply-To and References",
       {Msg(1, "<a>", "A"), Msg(2, "<b>", "B", "<a>"), Msg(3, "<c>", "C", "", {"<a>", "<b>"})},
       "1(2(3))"},
      {"replies to one missing message keep it as their common parent",
       {Msg(1, "<x>", "One", "<gone>"), Msg(2, "<y>", "Two", "<gone>")},
       "0(1 2)"},
      {"a missing message with one reply gives way to it",
       {Msg(1, "<x>", "One", "<gone>"), Msg(2, "<y>", "Two")},
       "1 2"},
      {"a missing message inside a thread gives way to its replies",
       {Msg(1, "<a>", "A"), Msg(2, "<m>", "M", "", {"<a>", "<gone>"}),
        Msg(3, "<n>", "N", "", {"<a>", "<gone>"})},
       "1(2 3)"},
      {"References win over In-Reply-To",
       {Msg(1, "<a>", "A"), Msg(2, "<b>", "B"), Msg(3, "<c>", "C", "<b>", {"<a>"})},
       "1(3) 2"},
      {"a message's own references replace the parent presumed from others'",
       {Msg(1, "<a>", "A"), Msg(2, "<x>", "X", "", {"<a>", "<b>"}), Msg(3, "<b>", "B", "<c>")},
       "1 3(2)"},
      {"a message without references is a root, whatever others presumed",
       {Msg(1, "<a>", "A"), Msg(2, "<x>", "X", "", {"<a>", "<b>"}), Msg(3, "<b>", "B")},
       "1 3(2)"},
      // Roots of one base subject.
      {"a reply joins the thread of the original",
       {Msg(1, "<x>", "Topic"), Msg(2, "<y>", "Re: topic", "<gone>")},
       "1(2)"},
      {"an original that came later still takes the reply in",
       {Msg(1, "<x>", "Re: topic", "<gone>"), Msg(2, "<y>", "Topic")},
       "2(1)"},
      {"two replies get a common parent",
       {Msg(1, "<x>", "Re: t"), Msg(2, "<y>", "Fwd: t")},
       "0(1 2)"},
      {"two originals get a common parent", {Msg(1, "<x>", "T"), Msg(2, "<y>", "t")}, "0(1 2)"},
      {"a message joins a placeholder of its subject",
       {Msg(1, "<x>", "T", "<p>"), Msg(2, "<y>", "Re: T", "<p>"), Msg(3, "<z>", "T")},
       "0(1 2 3)"},
      {"two placeholders of one subject become one",
       {Msg(1, "<w>", "T", "<p>"), Msg(2, "<x>", "T", "<p>"), Msg(3, "<y>", "Re: T", "<q>"),
        Msg(4, "<z>", "T", "<q>")},
       "0(1 2 3 4)"},
      {"a duplicate id gets its own identity; references go to the first",
       {Msg(1, "<d>", "P"), Msg(2, "<d>", "Q"), Msg(3, "<r>", "R", "<d>")},
       "1(3) 2"},
      {"messages without an id stay apart, and a reference to the empty text finds none",
       {Msg(1, "", "P"), Msg(2, "", "Q", "", {""}), Msg(3, "<r>", "R")},
       "1 2 3"},
      {"a reference loop keeps every message once",
       {Msg(1, "<a>", "A", "<b>"), Msg(2, "<b>", "B", "<a>")},
       "2(1)"},
      {"a message referring to itself is not its own child",
       {Msg(1, "<s>", "S", "", {"<s>"})},
       "1"},
      {"a placeholder left without children vanishes",
       {Msg(1, "<m1>", "M1", "<p1>"), Msg(2, "<m2>", "M2", "", {"<p2>", "<m1>"})},
       "1(2)"},
      {"siblings by date under a kept placeholder",
       {Msg(3, "<c>", "C", "<root>"), Msg(1, "<a>", "A", "<root>"), Msg(5, "<e>", "E")},
       "0(1 3) 5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Render(ThreadReferencesAlgorithm(c.msgs, kNow)), c.want) << c.what;
  }
}

TEST(ThreadBuild, OrderedSubject) {
  std::vector<ThreadableMessage> msgs = {
      Msg(1, "", "Hello"),        Msg(2, "", "Re: Hello"),        Msg(3, "", "Other"),
      Msg(4, "", "RE[2]: hello"), Msg(5, "", "Fwd: Hello (fwd)"), Msg(6, "", "[tag]")};
  // Message 1 becomes the newest of its subject, so message 2 opens the thread and 1 goes last
  // among its children.
  msgs[0].date = kNow + hours(5);
  EXPECT_EQ(Render(ThreadOrderedSubjectAlgorithm(msgs, kNow)), "2(4 5 1) 3 6");
  // Threads dated only in the future count as dated now, so they tie and go by UID.
  std::vector<ThreadableMessage> future = {Msg(7, "", "X"), Msg(8, "", "Z"), Msg(9, "", "Y")};
  // By raw dates 8 would precede 7, one hour ahead against five; capped at now they tie. Message 9
  // lies 991 hours back and comes first.
  future[0].date = kNow + hours(5);
  future[1].date = kNow + hours(1);
  EXPECT_EQ(Render(ThreadOrderedSubjectAlgorithm(future, kNow)), "9 7 8");
  EXPECT_EQ(Render(ThreadOrderedSubjectAlgorithm({}, kNow)), "");
}

// Reply chains far deeper than any stack, in both arrival orders, and a chain whose every
// message lists all earlier ones as references.
TEST(ThreadBuild, DeepChains) {
  constexpr uint32_t kDepth = 100000;
  std::vector<ThreadableMessage> forward, backward;
  for (uint32_t i = 1; i <= kDepth; ++i) {
    auto id = [](uint32_t n) { return "<" + std::to_string(n) + ">"; };
    // In forward the parent has already arrived; in backward message i answers i + 1, so its
    // parent is a placeholder until the next message fills it.
    forward.push_back(Msg(i, id(i), "s", i > 1 ? id(i - 1) : ""));
    backward.push_back(Msg(i, id(i), "s", i < kDepth ? id(i + 1) : ""));
  }
  for (auto* msgs : {&forward, &backward}) {
    imapproto::ThreadData t = ThreadReferencesAlgorithm(*msgs, kNow);
    ASSERT_EQ(t.Threads.size(), 1u);
    EXPECT_EQ(t.Count(), kDepth);
    // Forward has message 1 at the root and numbers rising with depth; backward has kDepth at the
    // root, so its numbers must fall.
    auto flat = t.Flatten();
    EXPECT_TRUE(msgs == &forward ? std::is_sorted(flat.begin(), flat.end())
                                 : std::is_sorted(flat.rbegin(), flat.rend()));
  }
  std::vector<ThreadableMessage> listed;
  std::vector<std::string> refs;
  for (uint32_t i = 1; i <= 3000; ++i) {
    // refs is passed before this message's own identifier is added, so message 3 lists 1 and 2.
    // The 3000 messages carry 4,498,500 references in total, nearly all repeating links already
    // made.
    listed.push_back(Msg(i, "<" + std::to_string(i) + ">", "s", "", refs));
    refs.push_back("<" + std::to_string(i) + ">");
  }
  EXPECT_EQ(ThreadReferencesAlgorithm(listed, kNow).Count(), 3000u);
}

TEST(ThreadBuild, RenumberWithoutRecursion) {
  imapproto::ThreadData t = ThreadReferencesAlgorithm(
      std::vector<ThreadableMessage>{Msg(4, "<a>", "A"), Msg(9, "<b>", "B", "<a>")}, kNow);
  RenumberThreads(t.Threads, [](uint32_t uid) { return uid * 10; });
  EXPECT_EQ(Render(t), "40(90)");
}

}  // namespace
}  // namespace tavro::imap
