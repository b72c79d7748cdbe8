// The configuration loader of tavro-server: command line, environment, file, defaults.
//
// One Loader per process. Its bindings are fixed when it is made: the 33 flags of the
// command line with their keys, one environment variable per scalar key
// (TAVRO_SERVER_MAX_CONNECTIONS for server.max_connections; list keys have none) and the
// defaults of keys without a flag (search.default_languages "swedish","english",
// search.fallback_language "simple", metrics.enabled true, metrics.address ":32090",
// metrics.path "/metrics"). Each key's value comes from, highest first:
//   1. its flag, when set on the command line;
//   2. its environment variable, when set and not empty;
//   3. the configuration file (keys matched case-insensitively; unknown keys are ignored,
//      and UnknownKeys() names them);
//   4. the defaults of keys without a flag, above;
//   5. its flag's default, also when the flag was not given;
//   6. the zero value.
//
// The file: the path given with --config (YAML, or JSON for a ".json" name), else
// "config.yaml" or "config.yml" in "./config", else in "/etc/tavro-server". A file found
// once is re-read from the same path; when none was found the search runs again.
//
// Load() decodes every source into a fresh Config: a text is accepted for a number or a
// boolean when it parses as one; a duration accepts a duration text ("30s", "1h30m"), and
// a bare integer in the file counts nanoseconds; a list key given as one text is split at
// commas. A value that does not decode fails the whole Load with an error naming the key.
//
// Not thread-safe: made and parsed before the server runs; afterwards only the reload
// task calls ReadConfigFile/Load/Reload.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/config/config.h"

namespace YAML {
class Node;
}

namespace tavro::config {

// One row of the flag table.
struct FlagSpec {
  enum class Kind { kText, kInt, kDuration, kBool };
  std::string_view name;  // without the dashes
  Kind kind;
  std::string_view key;            // the bound key; empty for "config"
  std::string_view default_value;  // as text
  std::string_view help;
};

// The failure of ReadConfigFile when no file was named and none was found in the search
// paths: the defaults then hold. Every other failure means a file exists and is unusable.
class ConfigFileMissing : public tavro::TextError {
 public:
  using TextError::TextError;
};

// The keys that are decoded into the record and read by nothing in the server, each a key
// or a section whose every key is meant ("security").
const std::vector<std::string_view>& IneffectiveKeys();

// The flags of tavro-server: "config" first, then the 33 bound flags in table order.
const std::vector<FlagSpec>& Flags();

inline constexpr std::string_view kCommandName = "tavro-server";
inline constexpr std::string_view kShortDescription = "High-performance multi-tenant IMAP server";
inline constexpr std::string_view kLongDescription =
    "An IMAP server with PostgreSQL backend,\n"
    "full-text search, multi-tenant support, and advanced ACL capabilities.";

// What the command line asks for.
struct ArgsOutcome {
  bool run = false;     // run the server
  int exit_status = 0;  // otherwise exit with this status (0 after --help, 1 on an error)
};

// A key of the configuration file that no setting has, with the known key or section
// nearest to it in spelling at the same level ("" when none is near).
struct UnknownKey {
  std::string key;
  std::string nearest;
};

// What a reload found.
struct ReloadResult {
  tavro::Error reread_error;         // the file could not be re-read (old values kept)
  Result<Config> config;             // the fresh record, or why it did not decode
  std::vector<std::string> changed;  // keys that differ from the current record
};

class Loader {
 public:
  using EnvFn = std::function<std::optional<std::string>(const std::string& name)>;

  // `env` looks a variable up (the process environment by default).
  explicit Loader(EnvFn env = nullptr);
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // Parses argv. --help writes the help text to `out`; an error (unknown flag, a value
  // that does not parse as the flag's type) writes the usage hint and then the error's
  // text on a line of its own to `err`. Positional arguments are accepted and ignored.
  ArgsOutcome ParseArgs(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
  // The help text that --help prints.
  std::string Help() const;

  // Directories searched for "config.yaml"/"config.yml" when --config is empty.
  void SetSearchPaths(std::vector<std::string> dirs);

  // Locates and reads the configuration file. On failure (none found, unreadable, not
  // parsable) the values read before stay in force and the error says why: a
  // ConfigFileMissing when no file was named and none was found; a syntax error names the
  // file and the line and column ("line 3, column 7").
  tavro::Error ReadConfigFile();
  // The path given with --config ("" when none was).
  const std::string& ConfigFlag() const { return config_flag_; }
  // The path of the file last read successfully ("" for none).
  const std::string& ConfigFileUsed() const { return file_used_; }

  // A fresh record from every source.
  Result<Config> Load() const;

  // The value of one scalar key as text, by the precedence above (for logging.level and
  // logging.format before the record is loaded).
  std::string GetText(std::string_view key) const;

  // The keys of IneffectiveKeys() that the file or the environment sets, in the order of
  // the record.
  std::vector<std::string> IneffectiveKeysSet() const;

  // The keys of the file that no setting has (a misspelt "server.adress", a top-level
  // "servr:"), each named once, at the first level that is unknown ("servr" for every key
  // under it), in key order.
  std::vector<UnknownKey> UnknownKeys() const;

  // What a SIGHUP needs: re-reads the file (a failure is reported and the values loaded
  // before are kept), decodes a fresh record and names the keys that changed.
  ReloadResult Reload(const Config& current);

  struct Raw;  // one resolved value (implementation detail)

 private:
  struct FlagState;
  std::optional<Raw> resolve(const std::string& key, bool scalar) const;

  EnvFn env_;
  std::vector<std::string> search_paths_;
  std::string config_flag_;  // --config
  std::string file_used_;
  std::unique_ptr<std::map<std::string, YAML::Node>> file_;  // flattened, keys lower-case
  std::map<std::string, FlagState, std::less<>> flags_;      // by key
};

}  // namespace tavro::config
