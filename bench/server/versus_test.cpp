// The pairing of the comparison's runs and the ratios it reports.
#include "bench/server/versus.h"

#include <gtest/gtest.h>

namespace tavro::serverbench {
namespace {

TEST(AbbaOrder, EachPairRunsInTheOtherOrderFromTheLast) {
  EXPECT_EQ(AbbaOrder(1), (std::vector<int>{kTavro, kPeer}));
  EXPECT_EQ(AbbaOrder(2), (std::vector<int>{kTavro, kPeer, kPeer, kTavro}));
  // The third pair starts with tavro again, so the order alternates and does not stay flipped.
  EXPECT_EQ(AbbaOrder(3), (std::vector<int>{kTavro, kPeer, kPeer, kTavro, kTavro, kPeer}));
}

// Each case records two figures per run but checks the ratios of the first; the second is a
// constant 2, there to prove that one Record fills two rows and that each keeps its kind.
TEST(VersusTable, RatiosCompareTheMeansAndEachPairWithinItself) {
  const Figure rate{"APPEND", "msg/s", Kind::kRate}, cpu{"APPEND: CPU", "ms", Kind::kTime};
  struct Case {
    std::string name;
    // {side, pair, value} of each run of `rate`, in run order.
    std::vector<std::tuple<int, int, double>> runs;
    std::optional<double> ratio;
    std::vector<double> pairs;
  };
  // In the first case the means are 40 and 80, hence 0.5, while the pairs give 40 / 100 and 40 /
  // 60. In the second the peer's mean of 75 still includes pair 0, which has no tavro run.
  const Case cases[] = {
      {"A B B A",
       {{kTavro, 0, 40}, {kPeer, 0, 100}, {kPeer, 1, 60}, {kTavro, 1, 40}},
       0.5,
       {0.4, 40.0 / 60}},
      // tavro's first run failed: its second is compared with the peer's second, not first.
      {"a run missing", {{kPeer, 0, 100}, {kPeer, 1, 50}, {kTavro, 1, 25}}, 25.0 / 75, {0.5}},
      {"tavro only", {{kTavro, 0, 3}}, std::nullopt, {}},
      {"peer at zero", {{kTavro, 0, 3}, {kPeer, 0, 0}}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VersusTable t;
    double load = 1;
    for (auto [side, pair, value] : c.runs) t.Record(side, pair, load++, {rate, cpu}, {value, 2});
    ASSERT_EQ(t.rows().size(), 2u);
    const Compared& row = t.rows()[0];
    EXPECT_EQ(row.figure.name, "APPEND");
    if (c.ratio) {
      ASSERT_TRUE(row.Ratio().has_value());
      EXPECT_DOUBLE_EQ(*row.Ratio(), *c.ratio);
    } else {
      EXPECT_FALSE(row.Ratio().has_value());
    }
    // The loop below indexes by the size of c.pairs, so a shorter result must stop the test here.
    ASSERT_EQ(row.PairRatios().size(), c.pairs.size());
    for (size_t i = 0; i < c.pairs.size(); ++i) EXPECT_DOUBLE_EQ(row.PairRatios()[i], c.pairs[i]);
    // Each value keeps the load of its own run.
    EXPECT_EQ(row.runs[kTavro].size() + row.runs[kPeer].size(), c.runs.size());
    nlohmann::json j = t.Json();
    EXPECT_EQ(j[0]["kind"], "rate");
    EXPECT_EQ(j[1]["kind"], "time");
    EXPECT_EQ(j[0].contains("ratio"), c.ratio.has_value());
  }
}

// Distinct loads show a swap of sides or a mix-up of load and value, in the rows and in the text,
// where tavro's load stands left of the bar.
TEST(VersusTable, LoadsStayWithTheirRuns) {
  VersusTable t;
  const Figure f{"SELECT", "ms", Kind::kTime};
  t.Record(kTavro, 0, 7.5, {f}, {10});
  t.Record(kPeer, 0, 8.5, {f}, {5});
  const Compared& row = t.rows()[0];
  EXPECT_EQ(row.runs[kTavro][0].load, 7.5);
  EXPECT_EQ(row.runs[kPeer][0].load, 8.5);
  EXPECT_DOUBLE_EQ(*row.Ratio(), 2);
  std::string text = t.Text();
  EXPECT_NE(text.find("SELECT"), std::string::npos);
  EXPECT_NE(text.find("7.50 | 8.50"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavro::serverbench
