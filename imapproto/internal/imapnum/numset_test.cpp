/*
 * Exercises range sets through their public calls: tables of inputs are added or parsed, and the
 * formatted text is compared with the expected merged form. Parsed sets are also formatted and
 * parsed again, which must give an equal set, and refused input must carry the exact message with
 * its offending piece quoted. The later tests query membership and expansion, then check the
 * single-range operations directly.
 */
#include "imapproto/internal/imapnum/numset.h"

#include <gtest/gtest.h>

namespace tavro::imapnum {
namespace {

TEST(SetTest, AddingKeepsRangesSortedAndMerged) {
  struct Case {
    const char* name;
    std::vector<Range> adds;  // each added with AddRange
    const char* want;
  };
  // In "bridge several" the set is 1,3,5,7 before 2:6 arrives; that range touches 1 and 7 and
  // covers 3 and 5, so all become 1:7. In "any order" 5 stays apart from 7:* because 6 is missing.
  const Case cases[] = {
      {"one by one", {{5, 5}, {4, 4}, {6, 6}}, "4:6"},
      {"star after numbers", {{5, 5}, {4, 4}, {6, 6}, {0, 0}, {9, 9}}, "4:6,9,*"},
      {"reversed ends", {{10, 1}}, "1:10"},
      {"star first", {{0, 5}}, "5:*"},
      {"star last", {{5, 0}}, "5:*"},
      {"star alone", {{0, 0}}, "*"},
      {"any order", {{7, 0}, {5, 5}, {1, 3}}, "1:3,5,7:*"},
      {"touching ranges", {{1, 2}, {5, 6}, {3, 4}}, "1:6"},
      {"contained", {{1, 10}, {3, 4}}, "1:10"},
      {"open range swallows", {{3, 0}, {5, 9}, {0, 0}}, "3:*"},
      {"bridge several", {{1, 1}, {3, 3}, {5, 5}, {7, 7}, {2, 6}}, "1:7"},
      {"largest value touches star", {{1, 4294967295u}, {5, 0}}, "1:*"},
      {"star then open", {{0, 0}, {5, 0}}, "5:*"},
      {"star kept beside closed", {{1, 1}, {0, 0}}, "1,*"},
  };
  for (const Case& c : cases) {
    Set s;
    for (const Range& r : c.adds) s.AddRange(r.Start, r.Stop);
    EXPECT_EQ(s.String(), c.want) << c.name;
    // Checks each neighbouring pair: Merge must refuse them, since success would mean that they
    // overlap or touch. A single range has no neighbour and skips the loop.
    for (size_t i = 1; i < s.Ranges().size(); ++i) {
      EXPECT_FALSE(s.Ranges()[i - 1].Merge(s.Ranges()[i]).second) << c.name << ": ranges touch";
    }
  }
}

TEST(SetTest, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"1:2,5:6,3:4", "1:6"}, {"3:5,1", "1,3:5"},
      {"1,*", "1,*"},         {"5,1:*", "1:*"},
      {"3,1:2", "1:3"},       {"5:*,*", "5:*"},
      {"*:5", "5:*"},         {"4294967295", "4294967295"},
      {"7:2", "2:7"},         {"1:*", "1:*"},
      {"1,2,3,10", "1:3,10"},
  };
  for (const Case& c : cases) {
    auto s = ParseSet(c.in);
    ASSERT_TRUE(s.has_value()) << c.in << ": " << s.error().Message();
    EXPECT_EQ(s->String(), c.want) << c.in;
    auto again = ParseSet(s->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *s) << "round trip of " << c.in;
  }
}

TEST(SetTest, ParseRefusesBadPieces) {
  struct Case {
    const char* in;
    const char* err;
  };
  // The quoted text is the one comma-separated piece that failed, so "2,x:3" names only x:3, while
  // "1,,2" and "1," name an empty piece. 4294967296 is one above the largest uint32_t.
  const Case cases[] = {
      {"0", "imap: bad number set value \"0\""},
      {"01", "imap: bad number set value \"01\""},
      {"1:", "imap: bad number set value \"1:\""},
      {"1:2:3", "imap: bad number set value \"1:2:3\""},
      {"a", "imap: bad number set value \"a\""},
      {"", "imap: bad number set value \"\""},
      {"1,,2", "imap: bad number set value \"\""},
      {"1,", "imap: bad number set value \"\""},
      {"+1", "imap: bad number set value \"+1\""},
      {"4294967296", "imap: bad number set value \"4294967296\""},
      {"2,x:3", "imap: bad number set value \"x:3\""},
      {"\r", "imap: bad number set value \"\\r\""},
  };
  for (const Case& c : cases) {
    auto s = ParseSet(c.in);
    ASSERT_FALSE(s.has_value()) << c.in;
    EXPECT_EQ(s.error().Message(), c.err);
    EXPECT_TRUE(s.error().Is<BadNumSetError>());
  }
}

TEST(SetTest, ContainsAndNums) {
  auto open = *ParseSet("5:*");
  EXPECT_TRUE(open.Contains(4294967295u));
  EXPECT_TRUE(open.Contains(5));
  EXPECT_FALSE(open.Contains(4));
  EXPECT_FALSE(open.Contains(0));
  EXPECT_TRUE(open.Dynamic());
  EXPECT_FALSE(open.Nums().has_value());

  auto star = *ParseSet("*");
  EXPECT_FALSE(star.Contains(1));
  EXPECT_FALSE(star.Contains(4294967295u));
  EXPECT_FALSE(star.Contains(0));

  auto closed = *ParseSet("1:3,7");
  EXPECT_FALSE(closed.Dynamic());
  EXPECT_EQ(closed.Nums(), (std::vector<uint32_t>{1, 2, 3, 7}));
  EXPECT_TRUE(closed.Contains(7));
  EXPECT_FALSE(closed.Contains(4));
  EXPECT_FALSE(closed.Contains(0));

  auto top = *ParseSet("4294967295");
  // Guards the expansion of a range that ends at the largest uint32_t: a counter of that type
  // tested with n <= Stop would wrap to 0 and never finish.
  EXPECT_EQ(top.Nums(), (std::vector<uint32_t>{4294967295u}));
  EXPECT_EQ(Set().Nums(), std::vector<uint32_t>{});
  EXPECT_FALSE(Set().Dynamic());
  EXPECT_EQ(Set().String(), "");
}

TEST(RangeTest, ContainsLessMerge) {
  EXPECT_TRUE((Range{5, 0}).Contains(0));
  EXPECT_FALSE((Range{5, 9}).Contains(0));
  EXPECT_TRUE((Range{5, 9}).Less(10));
  EXPECT_TRUE((Range{5, 9}).Less(0));
  EXPECT_FALSE((Range{5, 0}).Less(0));
  EXPECT_FALSE((Range{5, 9}).Less(9));
  // Star merges with 5:* because both end in "*", but not with 5:6, whose end is a number. 1:2 and
  // 4:5 stay apart because 3 lies between them.
  EXPECT_EQ((Range{0, 0}).Merge({5, 0}), std::make_pair(Range{5, 0}, true));
  EXPECT_EQ((Range{0, 0}).Merge({5, 6}), std::make_pair(Range{0, 0}, false));
  EXPECT_EQ((Range{1, 2}).Merge({4, 5}), std::make_pair(Range{1, 2}, false));
  EXPECT_EQ((Range{4, 5}).Merge({1, 3}), std::make_pair(Range{1, 5}, true));
  EXPECT_EQ((Range{4, 0}).String(), "4:*");
  EXPECT_EQ((Range{4, 4}).String(), "4");
  EXPECT_EQ((Range{0, 0}).String(), "*");
}

}  // namespace
}  // namespace tavro::imapnum
