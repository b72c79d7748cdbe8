// tavro beside the peer: the same work against both servers in turn, A B B A (tavro, peer,
// peer, tavro), and for every figure the ratio tavro / peer with the load average of the
// machine at each run. The pairing and the ratios are here; the work is versus.cpp's.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tavro::serverbench {

// Whether more is better (a rate: a ratio below 1 is tavro slower) or less (a time or a
// cost: a ratio above 1 is tavro slower).
enum class Kind { kRate, kTime };

// One figure as a group's run returns it.
struct Figure {
  std::string name, unit;
  Kind kind = Kind::kTime;
};

// The sides of a comparison, in the order of Compared's vectors.
inline constexpr int kTavro = 0, kPeer = 1;

// The sides of `pairs` pairs of runs: A B, then B A, and so on (A B B A for two), so that
// a load that rises or falls through the runs weighs on both sides alike.
std::vector<int> AbbaOrder(int pairs);

// One figure measured on both sides: per side its runs, each with the pair it belongs to
// and the 1-minute load average at its start, in the order of the runs.
struct Compared {
  struct Run {
    int pair = 0;
    double value = 0, load = 0;
  };
  Figure figure;
  std::vector<Run> runs[2];

  // tavro's mean over the peer's; nullopt while either has none (or the peer's is 0).
  std::optional<double> Ratio() const;
  // tavro's run over the peer's of the same pair, for every pair both ran.
  std::vector<double> PairRatios() const;
};

// Every figure of a comparison, in the order they first came.
class VersusTable {
 public:
  // The values of one run of pair `pair` on `side`, one per figure, with the load at its
  // start.
  void Record(int side, int pair, double load, const std::vector<Figure>& figures,
              const std::vector<double>& values);
  const std::vector<Compared>& rows() const { return rows_; }

  // The table as text: per figure its kind, unit, both sides' values, the ratio of the
  // means with the ratio of each pair, and the loads.
  std::string Text() const;
  nlohmann::json Json() const;

 private:
  std::vector<Compared> rows_;
};

}  // namespace tavro::serverbench
