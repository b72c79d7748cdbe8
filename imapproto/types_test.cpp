/*
 * Checks the protocol's value types through their public calls: capability sets, number sets,
 * status errors, search programs, thread trees, rights, addresses and times. Rules with many
 * variants are laid out as tables of input and expected result, run by a loop that mostly names
 * the failing row. The tests share no state, so they can run in any order; the thread-chain test
 * also depends on destructors finishing without exhausting the stack.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "imapproto/imapproto.h"

namespace tavro::imapproto {
namespace {

TEST(CapSetTest, ImplicationRules) {
  struct Case {
    CapSet set;
    std::string_view cap;
    bool want;
  };
  // Implication runs one way: LITERAL+ covers LITERAL-, but not the reverse. Names match by exact
  // case on both sides, so neither "move" nor "imap4rev2" gives a hit. A limit of 0 makes
  // APPENDLIMIT count as absent.
  const Case cases[] = {
      {{kCapIMAP4rev2}, "MOVE", true},
      {{kCapIMAP4rev2}, "LITERAL-", true},
      {{kCapIMAP4rev2}, "CONDSTORE", true},
      {{kCapIMAP4rev2}, "QRESYNC", true},
      {{kCapIMAP4rev2}, "STATUS=SIZE", true},
      {{kCapIMAP4rev2}, "IMAP4rev1", false},
      {{kCapIMAP4rev2}, "SORT", false},
      {{kCapIMAP4rev2}, "UTF8=ACCEPT", false},
      {{kCapIMAP4rev2}, "move", false},
      {{"imap4rev2"}, "MOVE", false},
      {{kCapLiteralPlus}, "LITERAL-", true},
      {{kCapLiteralMinus}, "LITERAL+", false},
      {{kCapQResync}, "CONDSTORE", true},
      {{kCapCondStore}, "QRESYNC", false},
      {{kCapUTF8Only}, "UTF8=ACCEPT", true},
      {{"APPENDLIMIT=0"}, "APPENDLIMIT", false},
      {{"APPENDLIMIT=1000"}, "APPENDLIMIT", true},
      {{"APPENDLIMIT"}, "APPENDLIMIT", true},
      {{"AUTH=PLAIN"}, "AUTH=PLAIN", true},
      {{}, "IMAP4rev1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.set.Has(c.cap), c.want) << c.cap;
  }
}

TEST(CapSetTest, ValuedNames) {
  // APPENDLIMIT=x has no readable number and must not hide the valid 1000.
  CapSet caps{"AUTH=PLAIN",        "AUTH=XOAUTH2",  "THREAD=REFERENCES",
              "QUOTA=RES-STORAGE", "APPENDLIMIT=x", "APPENDLIMIT=1000"};
  EXPECT_EQ(caps.AuthMechanisms(), (std::vector<std::string>{"PLAIN", "XOAUTH2"}));
  EXPECT_EQ(caps.ThreadAlgorithms(), std::vector<std::string>{"REFERENCES"});
  EXPECT_EQ(caps.QuotaResourceTypes(), std::vector<std::string>{"STORAGE"});
  // The pair holds the limit and whether appending is on offer. The bare name gives no number but
  // true, while a limit of 0 gives false with the largest uint32_t, so the flag must be looked at
  // before the number.
  EXPECT_EQ(caps.AppendLimit(), std::make_pair(std::optional<uint32_t>(1000), true));
  EXPECT_EQ(CapSet{"APPENDLIMIT=0"}.AppendLimit(),
            std::make_pair(std::optional<uint32_t>(4294967295u), false));
  EXPECT_EQ(CapSet{"APPENDLIMIT"}.AppendLimit(), std::make_pair(std::optional<uint32_t>(), true));
  CapSet copy = caps.Copy();
  copy.Remove("AUTH=PLAIN");
  EXPECT_TRUE(caps.Has("AUTH=PLAIN"));
  EXPECT_FALSE(copy.Has("AUTH=PLAIN"));
}

TEST(NumSetTest, SearchResMarkerIsToldByIdentity) {
  const UIDSet& marker = UIDSet::SearchRes();
  // The mark travels with the copy, so recognition does not rest on the address of the shared
  // object.
  UIDSet copy = marker;
  EXPECT_TRUE(IsSearchRes(copy));
  EXPECT_EQ(copy.String(), "$");
  EXPECT_TRUE(copy.Dynamic());
  EXPECT_EQ(copy.Nums(), std::vector<uint32_t>{});
  // An empty UIDSet has no ranges either; the mark alone tells it from "$".
  EXPECT_FALSE(IsSearchRes(UIDSet()));
  EXPECT_EQ(UIDSet().String(), "");
  EXPECT_FALSE(UIDSet().Dynamic());
  EXPECT_FALSE(IsSearchRes(SeqSet()));
  UIDSet parsed(*imapnum::ParseSet("1:3"));
  EXPECT_FALSE(IsSearchRes(parsed));
  // Adding 4 turns the copy into an ordinary set, while the shared marker, being const, keeps its
  // mark.
  copy.AddNum(4);
  EXPECT_FALSE(copy.IsSearchRes());
  EXPECT_EQ(copy.String(), "4");

  // A range end of 0 stands for "*", so {7, 0} prints as 7:* and makes the whole set dynamic.
  NumSet seq = SeqSet{{1, 3}, {7, 0}};
  EXPECT_TRUE(seq.IsSeqSet());
  EXPECT_EQ(seq.String(), "1:3,7:*");
  EXPECT_TRUE(seq.Dynamic());
  EXPECT_EQ(seq.ToSet().Ranges().size(), 2u);
}

TEST(StatusErrorTest, Text) {
  struct Case {
    StatusResponseType type;
    std::string_view code;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {StatusResponseType::kNO, kResponseCodeTryCreate, "Mailbox does not exist",
       "imap: NO [TRYCREATE] Mailbox does not exist"},
      {StatusResponseType::kNO, "", "", "imap: NO <unknown>"},
      {StatusResponseType::kBYE, "", "Shutting down", "imap: BYE Shutting down"},
  };
  for (const Case& c : cases) {
    // The extra layer shows that As looks through the chain, and that Text gives the status
    // error's own words without "in backend".
    Error err = Wrap(NewIMAPError(c.type, c.code, c.text), "in backend");
    const IMAPError* e = err.As<IMAPError>();
    // Stops the test here on a null pointer, since the next checks dereference it.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Text(), c.want);
    EXPECT_EQ(e->code(), c.code);
  }
}

TEST(ConnStateTest, Words) {
  EXPECT_EQ(ToString(ConnState::kNone), "none");
  EXPECT_EQ(ToString(ConnState::kNotAuthenticated), "not authenticated");
  EXPECT_EQ(ToString(ConnState::kSelected), "selected");
  // The enum has a fixed underlying type, so casting 9 is well defined and reaches the throw after
  // the switch.
  EXPECT_THROW(ToString(static_cast<ConnState>(9)), FaultError);
}

// Midnight at zone offset 0, so that bounds differ by calendar day alone.
Time day(int y, unsigned m, unsigned d) { return Time::FromCivil(y, m, d, 0, 0, 0, 0, 0); }

TEST(SearchCriteriaTest, AndKeepsTheTighterBounds) {
  struct Case {
    const char* name;
    SearchCriteria r, o;
    int64_t larger, smaller;
    Time since, before;
  };
  SearchCriteria smaller100;
  smaller100.Smaller = 100;
  SearchCriteria smaller50;
  smaller50.Smaller = 50;
  SearchCriteria larger10;
  larger10.Larger = 10;
  SearchCriteria larger20;
  larger20.Larger = 20;
  SearchCriteria since_jan, since_mar, before_jan, before_mar;
  since_jan.Since = day(2024, 1, 1);
  since_mar.Since = day(2024, 3, 1);
  before_jan.Before = day(2024, 1, 1);
  before_mar.Before = day(2024, 3, 1);
  // Each row gives the receiver, the argument, then the expected Larger, Smaller, Since and
  // Before. A 0 or an empty Time means no bound, and it must give way to a real bound whichever
  // side has it: none with Smaller 100 gives 100, not 0.
  const Case cases[] = {
      {"smaller with none", smaller100, {}, 0, 100, {}, {}},
      {"none with smaller", {}, smaller100, 0, 100, {}, {}},
      {"two smaller", smaller100, smaller50, 0, 50, {}, {}},
      {"two larger", larger10, larger20, 20, 0, {}, {}},
      {"larger keeps larger", larger20, larger10, 20, 0, {}, {}},
      {"since later", since_jan, since_mar, 0, 0, day(2024, 3, 1), {}},
      {"since later reversed", since_mar, since_jan, 0, 0, day(2024, 3, 1), {}},
      {"before earlier", before_mar, before_jan, 0, 0, {}, day(2024, 1, 1)},
      {"since kept", since_jan, {}, 0, 0, day(2024, 1, 1), {}},
  };
  // Taken by value because And changes its receiver and the table is const.
  for (Case c : cases) {
    c.r.And(c.o);
    EXPECT_EQ(c.r.Larger, c.larger) << c.name;
    EXPECT_EQ(c.r.Smaller, c.smaller) << c.name;
    EXPECT_EQ(c.r.Since, c.since) << c.name;
    EXPECT_EQ(c.r.Before, c.before) << c.name;
  }
  SearchCriteria a, b;
  a.Flag = {"\\Seen"};
  b.Flag = {"\\Draft"};
  // Stores a copy of a as it is now, so the later a.And(b) does not alter the nested program.
  b.Not.push_back(a);
  a.And(b);
  EXPECT_EQ(a.Flag, (std::vector<std::string>{"\\Seen", "\\Draft"}));
  EXPECT_EQ(a.Not.size(), 1u);
}

TEST(SearchDataTest, ListsByKind) {
  SearchData d;
  EXPECT_TRUE(d.AllSeqNums().empty());
  d.All = SeqSet{{1, 3}, {7, 7}};
  EXPECT_EQ(d.AllSeqNums(), (std::vector<uint32_t>{1, 2, 3, 7}));
  // Asking for the other kind gives an empty list, not an error.
  EXPECT_TRUE(d.AllUIDs().empty());
  d.All = UIDSet{{4, 5}};
  EXPECT_EQ(d.AllUIDs(), (std::vector<uint32_t>{4, 5}));
  // This is 4:*, which has no finite list of numbers, so the call must throw.
  d.All = UIDSet{{4, 0}};
  EXPECT_THROW(d.AllUIDs(), FaultError);
}

TEST(ThreadDataTest, FlattenAndCount) {
  ThreadData t;
  // The second root has Num 0 and is left out itself, but its children 5 and 6 still count. Node 4
  // follows 3 because the subtree of 2 is finished before its sibling.
  t.Threads = {
      ThreadNode{1, {ThreadNode{2, {ThreadNode{3, {}}}}, ThreadNode{4, {}}}},
      ThreadNode{0, {ThreadNode{5, {}}, ThreadNode{6, {}}}},
  };
  EXPECT_EQ(t.Flatten(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(t.Count(), 6u);
}

// A reply chain far deeper than any stack: counted, flattened, replaced and destroyed.
TEST(ThreadDataTest, DeepChainWithoutRecursion) {
  constexpr uint32_t kDepth = 400000;
  auto chain = [] {
    ThreadData t;
    t.Threads.push_back(ThreadNode{1, {}});
    // The pointer stays valid because each vector on the path gets a single element and is never
    // grown again.
    ThreadNode* tail = &t.Threads.back();
    for (uint32_t n = 2; n <= kDepth; ++n) {
      tail->Children.push_back(ThreadNode{n, {}});
      tail = &tail->Children.back();
    }
    // Leaves by move or in place; a copy would recurse through the whole chain.
    return t;
  };
  ThreadData t = chain();
  EXPECT_EQ(t.Count(), kDepth);
  auto flat = t.Flatten();
  ASSERT_EQ(flat.size(), kDepth);
  EXPECT_EQ(flat.back(), kDepth);
  // The right side is a temporary, which selects the move assignment that takes the old tree apart
  // iteratively.
  t = chain();  // the old tree goes on assignment
  EXPECT_EQ(t.Count(), kDepth);
}

TEST(RightSetTest, Operations) {
  // Add skips rights already held and appends the rest in order: "lr" with "rw" gives "lrw". Equal
  // ignores both order and repeats.
  EXPECT_EQ(RightSet("lr").Add("rw").String(), "lrw");
  EXPECT_EQ(RightSet("lrw").Remove("r").String(), "lw");
  EXPECT_TRUE(RightSet("lr").Equal("rl"));
  EXPECT_TRUE(RightSet("lrr").Equal("rl"));
  EXPECT_FALSE(RightSet("lr").Equal("lrw"));
}

TEST(AddressTest, Helpers) {
  EXPECT_EQ((Address{"A", "a", "example.org", ""}).Addr(), "a@example.org");
  // Without a host there is no address to print, and a mailbox alone marks a group start.
  EXPECT_EQ((Address{"A", "a", "", ""}).Addr(), "");
  EXPECT_TRUE((Address{"", "group", "", ""}).IsGroupStart());
  EXPECT_TRUE((Address{"", "", "", ""}).IsGroupEnd());
  EXPECT_FALSE((Address{"", "a", "b", ""}).IsGroupStart());
}

TEST(TimeTest, CivilRoundTrip) {
  Time t = Time::FromCivil(2024, 2, 29, 23, 30, 5, 250, 3600);
  Time::Civil c = t.ToCivil();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 2u);
  EXPECT_EQ(c.day, 29u);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.second, 5);
  EXPECT_EQ(c.nanos, 250);
  // Equality compares instants, not zones: 23:30:05 at an offset of 3600 seconds is 22:30:05 at
  // offset 0.
  EXPECT_EQ(t, Time::FromCivil(2024, 2, 29, 22, 30, 5, 250, 0));
  EXPECT_TRUE(Time().IsZero());
  // The default Time means no time at all, whereas the clock's epoch is a real instant.
  EXPECT_FALSE(Time(SysTime{}).IsZero());
}

// Every four-digit year is held exactly, far outside the nanosecond clock's 1678-2261.
TEST(TimeTest, FourDigitYearsAreExact) {
  struct Case {
    int year;
    unsigned month, day;
    int hour, minute, second;
    int32_t zone;
    int64_t unix;
  };
  // The last column is the local time less the zone offset: 23:00 on 31 December 1969 at -3600 is
  // midnight at offset 0, hence 0.
  const Case cases[] = {
      {0, 1, 1, 0, 0, 0, 0, -62167219200},
      {1, 1, 1, 0, 0, 0, 0, -62135596800},
      {1013, 12, 14, 10, 11, 12, 3600, -30169982928},
      {1677, 9, 21, 0, 0, 0, 0, -9223372800},
      {1969, 12, 31, 23, 0, 0, -3600, 0},
      {2262, 4, 12, 0, 0, 0, 0, 9223372800},
      {3003, 7, 1, 10, 56, 37, 7200, 32613958597},
      {9999, 12, 31, 23, 59, 59, -43200, 253402344000 - 1},
  };
  for (const Case& c : cases) {
    Time t = Time::FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, 7, c.zone);
    EXPECT_EQ(t.UnixSeconds(), c.unix) << c.year;
    EXPECT_EQ(t.Nanos(), 7) << c.year;
    Time::Civil got = t.ToCivil();
    EXPECT_EQ(std::tie(got.year, got.month, got.day, got.hour, got.minute, got.second),
              std::tie(c.year, c.month, c.day, c.hour, c.minute, c.second));
  }
  // Order holds across the clock's limits; the clock view saturates instead of wrapping.
  Time y1000 = Time::FromCivil(1000, 1, 1, 0, 0, 0, 0, 0);
  Time y3003 = Time::FromCivil(3003, 1, 1, 0, 0, 0, 0, 0);
  EXPECT_LT(y1000, Time(SysTime{}));
  EXPECT_LT(Time(SysTime{}), y3003);
  EXPECT_EQ(y1000.Instant(), FromUnixSeconds(-kSysTimeSecondsLimit));
  EXPECT_EQ(y3003.Instant(), FromUnixSeconds(kSysTimeSecondsLimit));
  SysTime now = Now();
  EXPECT_EQ(Time(now).Instant(), now);
  // Seconds round down so that Nanos stays non-negative: one nanosecond before the epoch is second
  // -1 plus 999999999 nanoseconds.
  EXPECT_EQ(Time(SysTime(std::chrono::nanoseconds(-1))).UnixSeconds(), -1);
  EXPECT_EQ(Time(SysTime(std::chrono::nanoseconds(-1))).Nanos(), 999999999);
}

}  // namespace
}  // namespace tavro::imapproto
