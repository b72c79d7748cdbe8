// The load driver's results: latency samples per command, the rows of the final table and
// the JSON document written under the build folder.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tavro::serverbench {

// Latencies of one command kind, and its failures.
struct CommandSamples {
  std::vector<float> micros;  // successful commands only
  int64_t failed = 0;         // NO, BAD or I/O failures
  int64_t unimplemented = 0;  // refusals of an operation the server does not offer yet
  std::string first_failure;

  void Merge(const CommandSamples& o);
  // The q-quantile (0..1) in milliseconds; 0 when there is no sample.
  double PercentileMs(double q);
};
using CommandTable = std::map<std::string, CommandSamples>;
void Merge(CommandTable& into, const CommandTable& from);
nlohmann::json ToJson(CommandTable& t);

// A figure for a table: three significant digits, whole numbers from 100 up.
std::string FormatNumber(double v);

// One line of the summary table: a server figure and, when it has one, the ceiling it is
// bound by.
struct Row {
  std::string figure;
  double value = 0;
  std::string unit;
  std::string bound_by;  // empty: no ceiling applies
  double ceiling = 0;
};

class Report {
 public:
  void Add(Row r) { rows_.push_back(std::move(r)); }
  // A failure of a whole measurement: shown in the table, makes the run fail.
  void Fail(const std::string& section, const std::string& what);
  // A measurement left out (limits of the machine), shown but not a failure.
  void Skip(const std::string& section, const std::string& why);
  void AddCommands(const std::string& title, CommandTable t);
  nlohmann::json& json() { return json_; }
  bool failed() const { return !failures_.empty(); }

  // The per-command tables, the summary table and the failures, as text.
  std::string Text();

 private:
  std::vector<Row> rows_;
  std::vector<std::pair<std::string, CommandTable>> commands_;
  std::vector<std::string> failures_, skips_;
  nlohmann::json json_ = nlohmann::json::object();
};

}  // namespace tavro::serverbench
