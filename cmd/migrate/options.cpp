/*
 * Holds the tables of flags and commands, converts option texts, reads the configuration file and
 * resolves an option to its value. Values stay texts until they are read: Text picks the first
 * source that has one, and Int and Bool convert what it picked. File values take part only after
 * SetFile has been called; before that the lookup goes from the environment straight to the
 * defaults. Pointers to table entries stay valid for the rest of the run, because the tables are
 * function-local statics that are not changed.
 */
#include "cmd/migrate/options.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "base/quote.h"

namespace tavro::migratetool {

using Kind = FlagSpec::Kind;

// Defaults are texts and pass through the same conversion as other sources, so an integer flag
// needs a decimal text and a boolean one a word that ParseBool knows; anything else would read as
// 0 or false.
const std::vector<FlagSpec>& RootFlags() {
  static const std::vector<FlagSpec> kFlags = {
      {"config", Kind::kText, "", "config file (default is ./config/config.yaml)"},
      {"log-level", Kind::kText, "info", "log level (debug, info, warn, error)"},
      {"log-format", Kind::kText, "text", "log format (json, text)"},
      {"db-host", Kind::kText, "localhost", "PostgreSQL host"},
      {"db-port", Kind::kInt, "32432", "PostgreSQL port"},
      {"db-name", Kind::kText, "tavro", "PostgreSQL database name"},
      {"db-user", Kind::kText, "tavro", "PostgreSQL user"},
      {"db-password", Kind::kText, "", "PostgreSQL password"},
      {"db-sslmode", Kind::kText, "require", "PostgreSQL SSL mode"},
      {"storage-type", Kind::kText, "filesystem", "Storage type (filesystem, s3)"},
      {"storage-path", Kind::kText, "/var/lib/tavro-server", "Storage path for filesystem storage"},
  };
  return kFlags;
}

// The order here is the order in the root help. A flag name may occur under several commands, each
// with its own entry, as state-file does. A trailing `true` marks a flag as required; left out, it
// is false.
const std::vector<CommandSpec>& Commands() {
  static const std::vector<CommandSpec> kCommands = {
      {"import",
       "Import maildir data from Courier IMAP",
       "Import users, mailboxes, and messages from Courier IMAP Maildir format.\n"
       "Supports full import or single-user import with progress tracking and resume "
       "capability.",
       {
           {"source", Kind::kText, "", "Path to Maildir root directory (required)", true},
           {"tenant", Kind::kText, "default", "Target tenant name"},
           {"user", Kind::kText, "",
            "Specific user email to import (optional, imports all if not specified)"},
           {"dry-run", Kind::kBool, "false", "Show what would be imported without making changes"},
           {"preserve-uids", Kind::kBool, "true", "Preserve original UIDs from Maildir"},
           {"batch-size", Kind::kInt, "100", "Number of messages to process in each batch"},
           {"workers", Kind::kInt, "4", "Number of concurrent worker threads"},
           {"state-file", Kind::kText, ".tavro-migrate-state.json",
            "File to store migration progress"},
           {"resume", Kind::kBool, "false", "Resume from last saved state"},
       }},
      {"sync",
       "Incrementally sync maildir data",
       "Synchronize new messages and flag changes from Maildir source since last sync.\n"
       "Only imports changes detected after the last successful sync operation.",
       {
           {"source", Kind::kText, "", "Path to Maildir root directory (required)", true},
           {"tenant", Kind::kText, "default", "Target tenant name"},
           {"user", Kind::kText, "", "Specific user email to sync (optional)"},
           {"batch-size", Kind::kInt, "100", "Number of messages to process in each batch"},
           {"state-file", Kind::kText, ".tavro-migrate-state.json", "File to read last sync time"},
       }},
      {"status",
       "Show migration status",
       "Display the current migration status including users, messages, and last sync time.",
       {
           {"tenant", Kind::kText, "default", "Tenant name to show status for"},
           {"state-file", Kind::kText, ".tavro-migrate-state.json", "State file to read"},
           {"detailed", Kind::kBool, "false", "Show detailed per-user statistics"},
       }},
      {"recalc-storage",
       "Backfill User.StorageUsed from actual message sizes (M14 QUOTA reconcile)",
       "Recompute each user's StorageUsed by summing the size of all messages across\n"
       "all mailboxes the user owns. Use this once after upgrading to M14 QUOTA support\n"
       "to reconcile pre-existing data that was not counted when the field was added.\n"
       "\n"
       "Pass --dry-run to see what would change without writing to the database.",
       {
           {"dry-run", Kind::kBool, "false",
            "Compute and log changes without writing to the database"},
       }},
  };
  return kCommands;
}

// Matches the exact name only, with no prefixes or case folding, and gives null for an unknown
// one.
const CommandSpec* FindCommand(std::string_view name) {
  for (const CommandSpec& c : Commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string EnvName(std::string_view key) {
  std::string out = std::string(kEnvPrefix) + "_";
  // toupper leaves the hyphen alone, so state-file becomes TAVRO_STATE-FILE. The cast to unsigned
  // char matters because a negative char would be undefined behaviour in toupper.
  for (char c : key) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (std::string_view t : kTrue) {
    if (s == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Takes an optional sign and decimal digits and nothing else. The magnitude is parsed as unsigned
// and checked against the signed range afterwards, so that the lowest int64_t value is accepted
// too.
std::optional<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // One sign has been removed by now, so a lone "+" leaves nothing and "--5" leaves a second sign;
  // both fail here.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text has to be used up: "12abc" stops at the a, and "0x10" at the x. Twenty nines
  // exceed uint64_t and come back as a range error.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
  // refused without one.
  if (v > kMax + (negative ? 1 : 0)) return std::nullopt;
  // Subtracting in unsigned arithmetic wraps instead of overflowing: 7 becomes 2^64 - 7, which
  // converts to -7, and the lowest value works the same way.
  if (negative) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

bool TextToBool(std::string_view text) { return ParseBool(text).value_or(false); }
int64_t TextToInt(std::string_view text) { return ParseInt(text).value_or(0); }

Result<FileValues> ReadFileValues(const std::string& path) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("failed to read configuration file {}: {}", Quote(path), e.what()));
  }
  FileValues out;
  // An empty file, or one with nothing but comments, parses to a null node and counts as a valid
  // file without keys.
  if (root.IsNull()) return out;
  if (!root.IsMap()) {
    return Fail(Errorf("configuration file {} does not hold a mapping", Quote(path)));
  }
  for (const auto& kv : root) {
    // A key without a value is left out, so the lookup goes on to the flag's default. A list or
    // mapping is kept as "", which Text does find and return.
    if (!kv.first.IsScalar() || kv.second.IsNull()) continue;
    std::string key = kv.first.Scalar();
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Keys that differ only in case fall together after lower-casing, and the one met later in the
    // loop wins.
    out[key] = kv.second.IsScalar() ? kv.second.Scalar() : std::string();
  }
  return out;
}

Options::Options(const CommandSpec* command, std::map<std::string, std::string> given, EnvFn env)
    : command_(command), given_(given.begin(), given.end()), env_(std::move(env)) {
  if (!env_) {
    env_ = [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      if (v == nullptr) return std::nullopt;
      // Copied at once, because the buffer behind getenv may change when the environment does.
      return std::string(v);
    };
  }
}

// The command's own flags are searched before the root flags, so an own flag would take precedence
// over a root flag of the same name.
const FlagSpec* Options::flag(std::string_view key) const {
  if (command_ != nullptr) {
    for (const FlagSpec& f : command_->flags) {
      if (f.name == key) return &f;
    }
  }
  for (const FlagSpec& f : RootFlags()) {
    if (f.name == key) return &f;
  }
  return nullptr;
}

std::optional<std::string> Options::Given(std::string_view key) const {
  auto it = given_.find(key);
  if (it == given_.end()) return std::nullopt;
  return it->second;
}

bool Options::GivenBool(std::string_view key) const {
  auto v = Given(key);
  return v && TextToBool(*v);
}

std::string Options::Text(std::string_view key) const {
  if (auto v = Given(key)) return *v;
  // An empty variable falls through to the next source, but an empty value from the command line
  // does not: --db-password= ends the search with "".
  if (auto v = env_(EnvName(key)); v && !v->empty()) return *v;
  // ReadFileValues stores its keys in lower case, so the key must be lowered as well before the
  // search.
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto it = file_.find(lower); it != file_.end()) return it->second;
  // A key that neither the command nor the root declares gives "". With no other source set,
  // Int("workers") under sync is therefore 0, not import's default of 4.
  if (const FlagSpec* f = flag(key)) return std::string(f->default_value);
  return "";
}

// The source is chosen before the conversion, so a bad text does not fall back to the next source:
// TAVRO_WORKERS=many gives 0, not 4.
int64_t Options::Int(std::string_view key) const { return TextToInt(Text(key)); }
bool Options::Bool(std::string_view key) const { return TextToBool(Text(key)); }

}  // namespace tavro::migratetool
