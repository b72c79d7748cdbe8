/*
 * Collects what the workloads measure and renders it as text and JSON. Samples gathered per client
 * are merged by command name into one table, and percentiles are computed only when a table is
 * rendered. Failures and skips go into the JSON as they are reported, while the figure rows reach
 * it only when Text() runs, so Text() has to come before the JSON is written out.
 */
#include "bench/server/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tavro::serverbench {

void CommandSamples::Merge(const CommandSamples& o) {
  micros.insert(micros.end(), o.micros.begin(), o.micros.end());
  failed += o.failed;
  unimplemented += o.unimplemented;
  // The first non-empty failure in merge order wins, which need not be the earliest in time.
  if (first_failure.empty()) first_failure = o.first_failure;
}

// Selects by rank without a full sort, which reorders micros; hence it isn't const. With 10
// samples, q = 0.99 gives index 9, the largest; with 4, q = 0.5 gives index 2, the upper middle
// one. The min keeps q = 1 in range.
double CommandSamples::PercentileMs(double q) {
  if (micros.empty()) return 0;
  size_t k = std::min(micros.size() - 1, static_cast<size_t>(q * double(micros.size())));
  std::nth_element(micros.begin(), micros.begin() + long(k), micros.end());
  return micros[k] / 1000.0;
}

void Merge(CommandTable& into, const CommandTable& from) {
  for (const auto& [name, s] : from) into[name].Merge(s);
}

nlohmann::json ToJson(CommandTable& t) {
  nlohmann::json out = nlohmann::json::object();
  for (auto& [name, s] : t) {
    out[name] = {{"count", s.micros.size()},
                 {"failed", s.failed},
                 {"unimplemented", s.unimplemented},
                 {"p50_ms", s.PercentileMs(0.50)},
                 {"p99_ms", s.PercentileMs(0.99)}};
    if (!s.first_failure.empty()) out[name]["first_failure"] = s.first_failure;
  }
  return out;
}

void Report::Fail(const std::string& section, const std::string& what) {
  failures_.push_back(section + ": " + what);
  json_["failures"].push_back(section + ": " + what);
}

void Report::Skip(const std::string& section, const std::string& why) {
  skips_.push_back(section + ": " + why);
  json_["skipped"].push_back(section + ": " + why);
}

void Report::AddCommands(const std::string& title, CommandTable t) {
  commands_.emplace_back(title, std::move(t));
}

// Fewer decimals as the magnitude grows: 250.4 gives "250", 12.34 "12.3", 0.0123 "0.0123".
std::string FormatNumber(double v) {
  if (v == 0) return "0";
  if (std::fabs(v) >= 100) return fmt::format("{:.0f}", v);
  if (std::fabs(v) >= 10) return fmt::format("{:.1f}", v);
  if (std::fabs(v) >= 0.1) return fmt::format("{:.2f}", v);
  return fmt::format("{:.3g}", v);
}

std::string Report::Text() {
  std::string out;
  for (auto& [title, table] : commands_) {
    out += fmt::format("\n{}\n  {:<14} {:>9} {:>7} {:>9} {:>9}\n", title, "command", "count",
                       "failed", "p50 ms", "p99 ms");
    for (auto& [name, s] : table) {
      std::string failed = std::to_string(s.failed);
      if (s.unimplemented > 0) failed += fmt::format(" ({} n/i)", s.unimplemented);
      out += fmt::format("  {:<14} {:>9} {:>7} {:>9} {:>9}\n", name, s.micros.size(), failed,
                         FormatNumber(s.PercentileMs(0.5)), FormatNumber(s.PercentileMs(0.99)));
    }
  }
  out += fmt::format("\n{:<60} {:>10} {:<13} {:<28} {:>9} {:>6}\n", "figure", "value", "unit",
                     "bound by", "ceiling", "ratio");
  // 131 is the six column widths (126) plus five spaces.
  out += std::string(131, '-') + "\n";
  nlohmann::json rows = nlohmann::json::array();
  for (const Row& r : rows_) {
    std::string bound, ceiling, ratio;
    nlohmann::json j = {{"figure", r.figure}, {"value", r.value}, {"unit", r.unit}};
    // Without a positive ceiling there is no ratio to divide: the columns stay blank and the JSON
    // row lacks the three keys.
    if (!r.bound_by.empty() && r.ceiling > 0) {
      bound = r.bound_by;
      ceiling = FormatNumber(r.ceiling);
      ratio = FormatNumber(r.value / r.ceiling);
      j["bound_by"] = r.bound_by;
      j["ceiling"] = r.ceiling;
      j["ratio"] = r.value / r.ceiling;
    }
    rows.push_back(j);
    out += fmt::format("{:<60} {:>10} {:<13} {:<28} {:>9} {:>6}\n", r.figure, FormatNumber(r.value),
                       r.unit, bound, ceiling, ratio);
  }
  json_["table"] = rows;
  for (const auto& s : skips_) out += "skipped: " + s + "\n";
  for (const auto& f : failures_) out += "FAILED: " + f + "\n";
  return out;
}

}  // namespace tavro::serverbench
