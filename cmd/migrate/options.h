// The flags of tavro-migrate and the lookup of an option's value.
//
// The tool reads flat keys named after its flags. A command reads an option by key, taking
// the first source that gives a value:
//   1. the command's own flag of that name (for a root flag, the persistent flag), when it
//      was given on the command line;
//   2. the environment variable "TAVRO_" + the key upper-cased, hyphens kept
//      (TAVRO_DB-HOST, TAVRO_STATE-FILE), when set and not empty;
//   3. the top-level key of that name in the configuration file (case-insensitive);
//   4. the default of the command's own flag.
// Texts become booleans as 1, t, true, 0, f, false (lower, upper or capitalised) and
// integers as decimal texts; a text that does not convert gives false or 0.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavro::migratetool {

struct FlagSpec {
  enum class Kind { kText, kInt, kBool };
  std::string_view name;  // without the dashes
  Kind kind;
  std::string_view default_value;  // as text
  std::string_view help;
  bool required = false;
};

struct CommandSpec {
  std::string_view name;
  std::string_view short_description;
  std::string_view long_description;
  std::vector<FlagSpec> flags;  // local flags, in order
};

inline constexpr std::string_view kToolName = "tavro-migrate";
inline constexpr std::string_view kToolShort =
    "TAVRO server migration tool for importing Courier Maildir data";
inline constexpr std::string_view kToolLong =
    "A migration tool for importing email data from Courier IMAP Maildir format\n"
    "into TAVRO server. Supports full import, incremental sync, and progress tracking.";
inline constexpr std::string_view kEnvPrefix = "TAVRO";

// The persistent flags of the root command, "config" first.
const std::vector<FlagSpec>& RootFlags();
// import, sync, status, recalc-storage, in this order.
const std::vector<CommandSpec>& Commands();
const CommandSpec* FindCommand(std::string_view name);

// "TAVRO_DB-HOST" for "db-host".
std::string EnvName(std::string_view key);

// Conversions of texts from the environment or the file.
bool TextToBool(std::string_view text);
int64_t TextToInt(std::string_view text);
// Strict forms, for flag values on the command line.
std::optional<bool> ParseBool(std::string_view text);
std::optional<int64_t> ParseInt(std::string_view text);

// The top-level scalar keys of a configuration file, lower-cased. A key whose value is a
// mapping or a list maps to "".
using FileValues = std::map<std::string, std::string>;
// Reads a YAML (or JSON) file; fails when it cannot be read or parsed or is not a mapping.
Result<FileValues> ReadFileValues(const std::string& path);

// The option values of one command run.
class Options {
 public:
  using EnvFn = std::function<std::optional<std::string>(const std::string& name)>;

  // `given` holds the flags given on the command line (root and the command's own) by name,
  // booleans as "true"/"false". `env` looks a variable up (the process environment when
  // null).
  Options(const CommandSpec* command, std::map<std::string, std::string> given,
          EnvFn env = nullptr);

  void SetFile(FileValues values) { file_ = std::move(values); }

  std::string Text(std::string_view key) const;
  int64_t Int(std::string_view key) const;
  bool Bool(std::string_view key) const;

  // The flag's value when given on the command line; the other sources are not consulted.
  std::optional<std::string> Given(std::string_view key) const;
  // A boolean flag from the command line alone (false when not given).
  bool GivenBool(std::string_view key) const;

  const CommandSpec* command() const { return command_; }

 private:
  const FlagSpec* flag(std::string_view key) const;

  const CommandSpec* command_;
  std::map<std::string, std::string, std::less<>> given_;
  EnvFn env_;
  FileValues file_;
};

}  // namespace tavro::migratetool
