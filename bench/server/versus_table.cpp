/*
 * Schedules the paired runs of a two-sided comparison, collects their values and reports the
 * ratios as text and as JSON. Record files the values of a run into rows keyed by figure name;
 * Text and Json then read those rows through Ratio, PairRatios and the small helpers. Only raw
 * runs are stored, so means and ratios are worked out afresh at each call.
 */
#include <fmt/format.h>

#include <algorithm>

#include "bench/server/report.h"
#include "bench/server/versus.h"

namespace tavro::serverbench {

namespace {

std::vector<double> field(const std::vector<Compared::Run>& runs, double Compared::Run::* f) {
  std::vector<double> out;
  out.reserve(runs.size());
  for (const auto& r : runs) out.push_back(r.*f);
  return out;
}

// Needs at least one run, since 0.0 / 0 gives NaN; Ratio checks both sides before it calls.
double mean(const std::vector<Compared::Run>& runs) {
  double sum = 0;
  for (const auto& r : runs) sum += r.value;
  return sum / double(runs.size());
}

std::string joined(const std::vector<double>& v) {
  std::string out;
  for (double x : v) out += (out.empty() ? "" : " ") + FormatNumber(x);
  return out;
}

}  // namespace

std::vector<int> AbbaOrder(int pairs) {
  std::vector<int> out;
  for (int p = 0; p < pairs; ++p) {
    out.push_back(p % 2 == 0 ? kTavro : kPeer);
    out.push_back(p % 2 == 0 ? kPeer : kTavro);
  }
  return out;
}

std::optional<double> Compared::Ratio() const {
  if (runs[kTavro].empty() || runs[kPeer].empty()) return std::nullopt;
  double peer = mean(runs[kPeer]);
  if (peer == 0) return std::nullopt;
  return mean(runs[kTavro]) / peer;
}

// Matches runs by pair number, not by position, so a pair that lacks a side drops out: peer 100
// and 50 for pairs 0 and 1 with tavro 25 for pair 1 gives just 25 / 50 = 0.5.
std::vector<double> Compared::PairRatios() const {
  std::vector<double> out;
  for (const Run& t : runs[kTavro]) {
    for (const Run& p : runs[kPeer]) {
      if (p.pair == t.pair && p.value != 0) out.push_back(t.value / p.value);
    }
  }
  return out;
}

void VersusTable::Record(int side, int pair, double load, const std::vector<Figure>& figures,
                         const std::vector<double>& values) {
  for (size_t i = 0; i < std::min(figures.size(), values.size()); ++i) {
    // Rows match by name alone: unit and kind stay those of the first record, and figures that
    // share a name share a row.
    auto it = std::find_if(rows_.begin(), rows_.end(),
                           [&](const Compared& c) { return c.figure.name == figures[i].name; });
    if (it == rows_.end()) {
      rows_.push_back({.figure = figures[i]});
      // push_back may move the rows, so the iterator is taken anew.
      it = std::prev(rows_.end());
    }
    it->runs[side].push_back({pair, values[i], load});
  }
}

std::string VersusTable::Text() const {
  std::string out =
      fmt::format("\n{:<58} {:<4} {:<6} {:>15} {:>15} {:>6} {:<13} {}\n", "figure (tavro / peer)",
                  "kind", "unit", "tavro", "peer", "ratio", "pairs", "load tavro | peer");
  out += std::string(148, '-') + "\n";
  for (const Compared& c : rows_) {
    auto ratio = c.Ratio();
    out += fmt::format("{:<58} {:<4} {:<6} {:>15} {:>15} {:>6} {:<13} {} | {}\n", c.figure.name,
                       c.figure.kind == Kind::kRate ? "rate" : "time", c.figure.unit,
                       joined(field(c.runs[kTavro], &Compared::Run::value)),
                       joined(field(c.runs[kPeer], &Compared::Run::value)),
                       ratio ? FormatNumber(*ratio) : "", joined(c.PairRatios()),
                       joined(field(c.runs[kTavro], &Compared::Run::load)),
                       joined(field(c.runs[kPeer], &Compared::Run::load)));
  }
  out +=
      "ratio: tavro / peer of the means; pairs: within each pair of runs. rate: below 1 is "
      "tavro slower; time: above 1 is tavro slower.\n";
  return out;
}

nlohmann::json VersusTable::Json() const {
  nlohmann::json out = nlohmann::json::array();
  for (const Compared& c : rows_) {
    nlohmann::json j = {{"figure", c.figure.name},
                        {"unit", c.figure.unit},
                        {"kind", c.figure.kind == Kind::kRate ? "rate" : "time"},
                        {"tavro", field(c.runs[kTavro], &Compared::Run::value)},
                        {"peer", field(c.runs[kPeer], &Compared::Run::value)},
                        {"load_tavro", field(c.runs[kTavro], &Compared::Run::load)},
                        {"load_peer", field(c.runs[kPeer], &Compared::Run::load)},
                        {"pair_ratios", c.PairRatios()}};
    // Without a ratio the key is left out instead of being null.
    if (auto r = c.Ratio()) j["ratio"] = *r;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace tavro::serverbench
