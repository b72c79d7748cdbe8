/*
 * Builds the server's settings by asking several sources for a key in order of rank: the command
 * line, the environment, the configuration file, then a default. ParseArgs records the flags
 * given, ReadConfigFile turns the file into a flat map of dotted keys, and Load walks the fields
 * of a Config with Decoder, which fetches raw values through resolve and converts them. ParseArgs
 * and ReadConfigFile must run before Load or GetText, since resolve sees just what is stored at
 * that moment. The same file map also serves the reports on unknown and ineffective keys, and
 * Reload repeats the reading and the decoding.
 */
#include "internal/config/loader.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>

#include "base/quote.h"
#include "base/time.h"

namespace tavro::config {

using Kind = FlagSpec::Kind;

// The table feeds both the command-line options (Cli) and the last layer of defaults (resolve).
// Defaults are texts that pass through the same conversions as user input, so a malformed one
// would make Load fail whenever nothing outranks it. The row "config" has an empty key because it
// names the file itself and is no setting.
const std::vector<FlagSpec>& Flags() {
  static const std::vector<FlagSpec> kFlags = {
      {"config", Kind::kText, "", "", "config file (default is ./config/config.yaml)"},
      {"log-level", Kind::kText, "logging.level", "info",
       "log level (debug, info, warn, error); debug also logs the protocol: every IMAP line "
       "and LMTP command, passwords and message contents left out"},
      {"log-format", Kind::kText, "logging.format", "json", "log format (json, text)"},
      {"bind", Kind::kText, "server.address", ":32143", "address to bind IMAP server"},
      {"tls-bind", Kind::kText, "server.tls_address", ":32993", "address to bind IMAP TLS server"},
      {"tls-cert", Kind::kText, "server.tls_cert", "", "TLS certificate file"},
      {"tls-key", Kind::kText, "server.tls_key", "", "TLS key file"},
      {"max-connections", Kind::kInt, "server.max_connections", "1000",
       "maximum total concurrent IMAP connections (0 = unlimited)"},
      {"max-connections-per-ip", Kind::kInt, "server.max_connections_per_ip", "50",
       "maximum concurrent IMAP connections per client IP (0 = unlimited)"},
      {"max-sessions-per-user", Kind::kInt, "server.max_sessions_per_user", "50",
       "maximum logged-in IMAP and LMTP sessions per user (0 = 50; at most 200 and half of "
       "--max-connections)"},
      {"read-timeout", Kind::kDuration, "server.read_timeout", "5m0s",
       "IMAP connection read timeout (0 = none)"},
      {"write-timeout", Kind::kDuration, "server.write_timeout", "5m0s",
       "IMAP connection write timeout (0 = none)"},
      {"idle-timeout", Kind::kDuration, "server.idle_timeout", "30m0s",
       "IMAP idle connection timeout (0 = disabled)"},
      {"db-host", Kind::kText, "database.host", "localhost", "PostgreSQL host"},
      {"db-port", Kind::kInt, "database.port", "32432", "PostgreSQL port"},
      {"db-name", Kind::kText, "database.name", "tavro", "PostgreSQL database name"},
      {"db-user", Kind::kText, "database.user", "tavro", "PostgreSQL user"},
      {"db-password", Kind::kText, "database.password", "", "PostgreSQL password"},
      {"db-sslmode", Kind::kText, "database.sslmode", "require", "PostgreSQL SSL mode"},
      {"db-statement-timeout", Kind::kDuration, "database.statement_timeout", "30s",
       "PostgreSQL server-side statement_timeout (0 = disabled; hung-query backstop)"},
      {"db-operation-timeout", Kind::kDuration, "database.operation_timeout", "0s",
       "Hard per-command deadline, kept on the server's side, for IMAP and LMTP operations "
       "(0 = disabled, the default). Database queries stay bounded per statement by "
       "--db-statement-timeout and are cancelled at shutdown in any case. This setting is "
       "opt-in: a non-zero value also bounds streaming commands that wait on the client "
       "(FETCH, APPEND, large STORE) and can cut them short for slow clients."},
      {"redis-addr", Kind::kText, "redis.addr", "localhost:32379", "Redis address"},
      {"redis-password", Kind::kText, "redis.password", "", "Redis password"},
      {"redis-db", Kind::kInt, "redis.db", "0", "Redis database"},
      {"storage-type", Kind::kText, "storage.type", "filesystem", "Storage type (filesystem, s3)"},
      {"storage-path", Kind::kText, "storage.path", "/var/lib/tavro-server",
       "Storage path for filesystem storage"},
      {"search-enabled", Kind::kBool, "search.enabled", "true",
       "Enable PostgreSQL full-text search"},
      {"lmtp-enabled", Kind::kBool, "lmtp.enabled", "true", "Enable LMTP server for mail delivery"},
      {"lmtp-network", Kind::kText, "lmtp.network", "tcp", "LMTP network type (tcp or unix)"},
      {"lmtp-address", Kind::kText, "lmtp.address", "127.0.0.1:32024",
       "LMTP host:port (tcp) or socket path (unix). Default binds loopback only; see "
       "\"Exposing LMTP\" in README.md before exposing"},
      {"lmtp-tls-cert", Kind::kText, "lmtp.tls_cert", "",
       "LMTP STARTTLS certificate file (enables STARTTLS when set with key)"},
      {"lmtp-tls-key", Kind::kText, "lmtp.tls_key", "", "LMTP STARTTLS key file"},
      {"lmtp-require-tls", Kind::kBool, "lmtp.require_tls", "false",
       "LMTP: require STARTTLS before AUTH (forced on for non-loopback TCP)"},
      {"lmtp-auth-required", Kind::kBool, "lmtp.auth_required", "false",
       "LMTP: require authentication before accepting mail (forced on for non-loopback TCP)"},
      {"lmtp-socket-group", Kind::kText, "lmtp.socket_group", "",
       "LMTP: group name to own the unix socket (mode 0660); empty keeps the server's group"},
  };
  return kFlags;
}

// An entry may be a single key or a whole section: "security" also covers the keys below it,
// because IneffectiveKeysSet matches through underKey.
const std::vector<std::string_view>& IneffectiveKeys() {
  static const std::vector<std::string_view> kKeys = {
      "server.worker_pool_size",
      "server.buffer_size",
      "lmtp.max_message_size",
      "lmtp.max_recipients",
      "lmtp.read_timeout",
      "lmtp.write_timeout",
      "lmtp.max_connections",
      "database.max_open_conns",
      "database.max_idle_conns",
      "database.conn_max_lifetime",
      "database.slow_query_threshold",
      "database.enable_query_log",
      "storage.s3",
      "search.default_languages",
      "search.fallback_language",
      "auth.backends",
      "security",
      "logging.outputs",
      "metrics.collect_runtime_metrics",
      "metrics.collect_process_metrics",
      "features.quota",
      "features.acl",
      "features.uidplus",
      "features.multi_tenant",
      "performance",
  };
  return kKeys;
}

namespace {

using Flat = std::map<std::string, YAML::Node>;

// `key` is `entry` or a key inside the section `entry`.
bool underKey(std::string_view key, std::string_view entry) {
  // The dot after the prefix is required, so the entry "security" does not match a key such as
  // "security_mode". The size test comes before the index, which would otherwise read past the
  // end.
  return key == entry ||
         (key.starts_with(entry) && key.size() > entry.size() && key[entry.size()] == '.');
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string joinKey(std::string_view prefix, std::string_view key) {
  // At the top level there is no prefix, and a leading dot would make the key miss its lookups.
  if (prefix.empty()) return std::string(key);
  return fmt::format("{}.{}", prefix, key);
}

// Nested mappings become dotted lower-case keys; every other node (scalar, sequence) is
// kept under its key. Null values count as absent.
void flatten(const YAML::Node& map, const std::string& prefix, Flat& out) {
  for (const auto& kv : map) {
    // Lower-casing makes "Server: {Address: x}" arrive as "server.address", the form in which
    // resolve looks keys up.
    std::string key = joinKey(prefix, lower(kv.first.Scalar()));
    const YAML::Node& v = kv.second;
    // An empty mapping adds no key, so a section written as {} counts as absent.
    if (v.IsMap()) {
      flatten(v, key, out);
    } else if (!v.IsNull()) {
      out[key] = v;
    }
  }
}

// Reads a whole text as a decimal number; the empty text, trailing characters ("10x", "50 ") and
// values beyond 64 bits fail.
Result<int64_t> parseInt(std::string_view s) {
  std::string_view digits = s;
  // std::from_chars accepts a minus sign but no plus sign, so a plus is dropped first.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The error code catches non-numbers and overflow; comparing the end pointer catches text left
  // over after the digits.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
    return Fail(Errorf("cannot parse {} as an integer", Quote(s)));
  }
  return v;
}

Result<bool> parseBool(std::string_view s) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  // Other numbers count as in C: "2" is true and "00" is false. Words outside the two lists, "yes"
  // for instance, are an error.
  if (auto n = parseInt(s)) return *n != 0;
  return Fail(Errorf("cannot parse {} as a boolean", Quote(s)));
}

// Parts are neither trimmed nor dropped: "a, b" gives "a" and " b", and "a," gives "a" and an
// empty text. The empty text gives an empty list, not a list of one empty text.
StringList splitCommas(std::string_view s) {
  StringList out;
  if (s.empty()) return out;
  for (size_t start = 0;;) {
    size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Wording for the error messages about a node of the wrong shape.
const char* nodeKind(const YAML::Node& n) {
  if (n.IsSequence()) return "a list";
  if (n.IsMap()) return "a mapping";
  return "a value";
}

// A plain (unquoted) scalar of the file.
bool plainScalar(const YAML::Node& n) { return n.IsScalar() && n.Tag() == "?"; }

}  // namespace

// One resolved value: a text (flag, environment, default), a node of the file, or a
// list default.
struct Loader::Raw {
  // Readers test text and list first and turn to node when both are empty; a node beside a set
  // text or list is just a null placeholder.
  std::optional<std::string> text;
  YAML::Node node;
  std::optional<StringList> list;
};

namespace {

using Raw = Loader::Raw;
using Getter = std::function<std::optional<Raw>(const std::string& key, bool scalar)>;

// Brings a raw value to one text. A list default is joined with commas, so {"swedish", "english"}
// becomes "swedish,english", while a sequence from the file is refused.
Result<std::string> asText(const Raw& r) {
  if (r.text) return *r.text;
  if (r.list) return fmt::format("{}", fmt::join(*r.list, ","));
  if (!r.node.IsScalar()) return Fail(Errorf("expected a text, got {}", nodeKind(r.node)));
  return r.node.Scalar();
}

// Fills a record from a getter; stops at the first failure.
struct Decoder {
  // The getter and the error are borrowed and must outlive the decoder. Nested decoders share the
  // same error, which is how a failure deep inside a section stops the fields after it as well.
  const Getter* get;
  std::string prefix;
  Error* err;

  // Shared path of the single-value fields. A key without a value leaves the field as it was, so
  // the record's own initial value stands; the field is assigned after the conversion has
  // succeeded, and a failure names the full dotted key.
  template <class T, class Fn>
  void scalar(std::string_view k, T& field, Fn convert) {
    if (*err) return;
    std::string key = joinKey(prefix, k);
    auto raw = (*get)(key, true);
    if (!raw) return;
    Result<T> v = convert(*raw);
    if (!v) {
      *err = Wrapf(v.error(), "failed to decode {}", key);
      return;
    }
    field = std::move(*v);
  }

  // VisitFields hands over a name and a field, and the type of the field selects the overload and
  // with it the conversion.
  void operator()(std::string_view k, std::string& v) { scalar(k, v, asText); }
  // The number is parsed from its text, so 50 and "50" in the file give the same result.
  void operator()(std::string_view k, int64_t& v) {
    scalar(k, v, [](const Raw& r) -> Result<int64_t> {
      auto t = asText(r);
      if (!t) return Fail(t.error());
      return parseInt(*t);
    });
  }
  void operator()(std::string_view k, bool& v) {
    scalar(k, v, [](const Raw& r) -> Result<bool> {
      auto t = asText(r);
      if (!t) return Fail(t.error());
      return parseBool(*t);
    });
  }
  void operator()(std::string_view k, Duration& v) {
    scalar(k, v, [](const Raw& r) -> Result<Duration> {
      auto t = asText(r);
      if (!t) return Fail(t.error());
      // A bare integer in the file counts nanoseconds; everywhere else a duration text.
      if (!r.text && plainScalar(r.node)) {
        // An unquoted 300000000000 in the file is thus five minutes. An unquoted 5m is no integer
        // and falls through to ParseDuration, as does a quoted number.
        if (auto n = parseInt(*t)) return Duration(*n);
      }
      return ParseDuration(*t);
    });
  }
  void operator()(std::string_view k, StringList& v) {
    if (*err) return;
    std::string key = joinKey(prefix, k);
    // Asking with scalar false makes resolve skip the environment, so a list comes from a flag,
    // the file or a default.
    auto raw = (*get)(key, false);
    if (!raw) return;
    if (raw->list) {
      v = *raw->list;
    } else if (raw->text) {
      v = splitCommas(*raw->text);
    } else if (raw->node.IsScalar()) {
      // A single value in the file is split like a flag text: "a,b" gives two entries.
      v = splitCommas(raw->node.Scalar());
    } else if (raw->node.IsSequence()) {
      // The list is built aside, so a bad item leaves the field unchanged.
      StringList out;
      for (const auto& item : raw->node) {
        if (!item.IsScalar()) {
          *err = Errorf("failed to decode {}: expected a list of texts", key);
          return;
        }
        out.push_back(item.Scalar());
      }
      v = std::move(out);
    } else {
      *err = Errorf("failed to decode {}: expected a list, got {}", key, nodeKind(raw->node));
    }
  }
  // Decodes a list of records, where each mapping in the list is flattened on its own and read by
  // a decoder with an empty prefix.
  template <class R>
  void operator()(std::string_view k, std::vector<R>& v) {
    if (*err) return;
    std::string key = joinKey(prefix, k);
    auto raw = (*get)(key, false);
    if (!raw) return;
    // A flag text or a list of texts cannot express mappings, so a sequence node of the file is
    // required.
    if (raw->text || raw->list || !raw->node.IsSequence()) {
      *err = Errorf("failed to decode {}: expected a list of mappings", key);
      return;
    }
    std::vector<R> out;
    for (const auto& item : raw->node) {
      if (item.IsNull()) {
        // A null item still takes its place, as a record with default values, which keeps the
        // positions of later items.
        out.emplace_back();
        continue;
      }
      if (!item.IsMap()) {
        *err = Errorf("failed to decode {}: expected a list of mappings", key);
        return;
      }
      Flat flat;
      flatten(item, "", flat);
      // Keys here are relative to the item, and values come from the item alone: flags,
      // environment and defaults do not reach inside a list. The map is captured by reference and
      // lives until the end of this turn of the loop.
      Getter element = [&flat](const std::string& ek, bool) -> std::optional<Raw> {
        auto it = flat.find(ek);
        if (it == flat.end()) return std::nullopt;
        return Raw{std::nullopt, it->second, std::nullopt};
      };
      R r{};
      Decoder sub{&element, "", err};
      VisitFields(r, sub);
      // The size of the list is the index of the failing item, because each earlier item added
      // exactly one record: a failure in the third is reported as [2].
      if (*err) {
        *err = Wrapf(*err, "failed to decode {}[{}]", key, out.size());
        return;
      }
      out.push_back(std::move(r));
    }
    v = std::move(out);
  }
  // Descends into a section with the same getter and error and a longer prefix: "server", then
  // "address", asks for "server.address".
  template <class R>
  void operator()(std::string_view k, R& r) {
    if (*err) return;
    // A section written as a mapping was dissolved by flatten and has no entry under its own name,
    // so finding a node here means the file gave it another shape.
    std::string key = joinKey(prefix, k);
    // A section given as a single value or a list in the file.
    if (auto raw = (*get)(key, false); raw && !raw->text && !raw->list) {
      *err = Errorf("failed to decode {}: expected a mapping, got {}", key, nodeKind(raw->node));
      return;
    }
    Decoder sub{get, key, err};
    VisitFields(r, sub);
  }
};

}  // namespace

struct Loader::FlagState {
  // Points into the static table of Flags(), which outlives the loader.
  const FlagSpec* spec = nullptr;
  // Tells a flag given with an empty value from one not given; value counts when this is true.
  bool set = false;
  std::string value;
};

// A caller may supply its own environment lookup; an empty function selects the process
// environment. The file map starts empty rather than null, so resolve works before a file has been
// read.
Loader::Loader(EnvFn env)
    : env_(std::move(env)),
      search_paths_{"./config", "/etc/tavro-server"},
      file_(std::make_unique<Flat>()) {
  if (!env_) {
    env_ = [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }
  for (const FlagSpec& f : Flags()) {
    // The row without a key gets no state here; ParseArgs puts its value into config_flag_
    // instead.
    if (!f.key.empty()) flags_[std::string(f.key)] = FlagState{&f, false, std::string()};
  }
}

Loader::~Loader() = default;

namespace {

// The command line as CLI11 sees it, with the storage its options write into.
struct Cli {
  CLI::App app{std::string(kLongDescription), std::string(kCommandName)};
  // The options keep references to the values in these maps. Entries of a std::map stay where they
  // are as others are added, which a vector would not guarantee.
  std::map<std::string, std::string> texts;
  std::map<std::string, bool> bools;
  std::map<std::string, CLI::Option*> options;
  std::vector<std::string> positional;

  Cli() {
    // A repeated option takes its last value: "--bind :1 --bind :2" gives ":2". This must precede
    // the adding of options, which copy the defaults when they are created.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_help_flag("-h,--help", "help for tavro-server");
    for (const FlagSpec& f : Flags()) {
      std::string name(f.name);
      std::string flag = "--" + name;
      std::string help(f.help);
      CLI::Option* o;
      if (f.kind == Kind::kBool) {
        o = app.add_flag(flag, bools[name], help);
      } else {
        o = app.add_option(flag, texts[name], help);
        if (f.kind == Kind::kInt) {
          // The validator reports success with an empty text. It uses the same parseInt as
          // Decoder, so a bad number is refused on the command line instead of later in Load.
          o->type_name("INT")->check(CLI::Validator(
              [flag](std::string& v) -> std::string {
                if (parseInt(v)) return "";
                return fmt::format("invalid argument {} for {} flag: not an integer", Quote(v),
                                   Quote(flag));
              },
              "", "integer"));
        } else if (f.kind == Kind::kDuration) {
          o->type_name("DURATION")
              ->check(CLI::Validator(
                  [flag](std::string& v) -> std::string {
                    auto d = ParseDuration(v);
                    if (d) return "";
                    return fmt::format("invalid argument {} for {} flag: {}", Quote(v), Quote(flag),
                                       d.error().Message());
                  },
                  "", "duration"));
        } else {
          o->type_name("TEXT");
        }
      }
      // This sets just the default shown in the help; the stored text stays empty, and the real
      // default is applied in resolve.
      if (!f.default_value.empty()) o->default_str(std::string(f.default_value));
      options[name] = o;
    }
    // Positional arguments are accepted and ignored.
    app.add_option("args", positional)->group("");
  }
};

}  // namespace

// The first part of the outcome is true when the command line was parsed; otherwise the second
// gives the exit code, 0 after help and 1 for a usage error. The loader's flags change after a
// successful parse, so a rejected command line leaves them alone.
ArgsOutcome Loader::ParseArgs(int argc, const char* const* argv, std::ostream& out,
                              std::ostream& err) {
  Cli cli;
  // "--redis-addr=" sets the empty text (the in-process cache); the parser would take it
  // for a flag without its value, so it is handed over as the flag and an empty argument.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // The first equals sign must also be the last character: "--redis-addr=" is split, while
    // "--db-password=a=" is passed on whole.
    if (a.starts_with("--") && a.ends_with('=') && a.find('=') == a.size() - 1) {
      args.emplace_back(a.substr(0, a.size() - 1));
      args.emplace_back();
    } else {
      args.emplace_back(a);
    }
  }
  // CLI11 takes its arguments from the back of the vector, so in their natural order the last
  // would be read first.
  std::reverse(args.begin(), args.end());  // the parser's order for a vector
  try {
    cli.app.parse(args);
  } catch (const CLI::CallForHelp&) {
    out << cli.app.help();
    return {false, 0};
  } catch (const CLI::ParseError& e) {
    err << "Usage: " << kCommandName << " [flags]\nRun with --help for more information.\n";
    err << e.what() << "\n";
    // The parser's various error codes are reduced to 1.
    return {false, e.get_exit_code() == 0 ? 0 : 1};
  }
  for (const FlagSpec& f : Flags()) {
    std::string name(f.name);
    CLI::Option* o = cli.options[name];
    // Options not given are skipped. Without this a boolean left out would be recorded as "false"
    // and hide the file's value or a default of "true".
    if (o->count() == 0) continue;
    std::string value =
        f.kind == Kind::kBool ? (cli.bools[name] ? "true" : "false") : cli.texts[name];
    if (f.key.empty()) {
      config_flag_ = value;
      continue;
    }
    FlagState& st = flags_[std::string(f.key)];
    st.set = true;
    st.value = value;
  }
  return {true, 0};
}

std::string Loader::Help() const {
  // A fresh parser is enough, since the help depends on the table of flags and not on parsed
  // arguments.
  Cli cli;
  return cli.app.help();
}

// Takes effect at the next ReadConfigFile, unless --config or a file already read fixes the path.
void Loader::SetSearchPaths(std::vector<std::string> dirs) { search_paths_ = std::move(dirs); }

// Chooses the path, parses the file into a local map and replaces the stored one at the end. On
// failure the earlier settings and file name remain. ConfigFileMissing is a separate error type so
// that InitConfig can go on with defaults in that case alone.
tavro::Error Loader::ReadConfigFile() {
  namespace fs = std::filesystem;
  // The file read before is used again, so a reload does not switch to another one that has since
  // appeared earlier in the search.
  std::string path = !config_flag_.empty() ? config_flag_ : file_used_;
  if (path.empty()) {
    for (const std::string& dir : search_paths_) {
      // The directory ranks before the extension: ./config/config.yml is taken ahead of
      // /etc/tavro-server/config.yaml.
      for (const char* ext : {"yaml", "yml"}) {
        std::string candidate = fmt::format("{}/config.{}", dir, ext);
        // With an error code the check does not throw, and a directory that cannot be examined
        // counts as holding no file.
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
          path = candidate;
          break;
        }
      }
      if (!path.empty()) break;
    }
    if (path.empty()) {
      return Error::Make<ConfigFileMissing>(fmt::format(
          "no configuration file config.yaml or config.yml in {}", fmt::join(search_paths_, ", ")));
    }
  }
  // Concerns a path named by --config or remembered from an earlier read, which may have been
  // removed since.
  if (std::error_code ec; !fs::exists(path, ec)) {
    return Error::Make<ConfigFileMissing>(
        fmt::format("configuration file {} does not exist", Quote(path)));
  }
  // The comparison ignores case, so "CONFIG.YAML" is accepted. JSON files go through the same YAML
  // parser.
  std::string ext = lower(fs::path(path).extension().string());
  if (ext != ".yaml" && ext != ".yml" && ext != ".json") {
    return Errorf("unsupported configuration file type {} of {}",
                  Quote(ext.empty() ? "" : ext.substr(1)), Quote(path));
  }
  Flat flat;
  try {
    YAML::Node root = YAML::LoadFile(path);
    // An empty file has a null root; it is accepted and yields an empty map, leaving the settings
    // to the other sources.
    if (!root.IsMap() && !root.IsNull()) {
      return Errorf("configuration file {} does not hold a mapping", Quote(path));
    }
    if (root.IsMap()) flatten(root, "", flat);
  } catch (const YAML::Exception& e) {
    // Errors without a position, such as a file that cannot be opened, are reported without line
    // and column.
    if (e.mark.is_null()) {
      return Errorf("failed to read configuration file {}: {}", Quote(path), e.msg);
    }
    // The parser counts lines and columns from zero, hence the added ones.
    return Errorf("failed to read configuration file {}: line {}, column {}: {}", Quote(path),
                  e.mark.line + 1, e.mark.column + 1, e.msg);
  }
  *file_ = std::move(flat);
  // Remembered after success alone, so a file that failed to parse is not pinned for the next
  // read.
  file_used_ = path;
  return tavro::Error();
}

// The first source that has the key wins. For server.read_timeout with no flag, an empty variable
// and no entry in the file, the result is "5m0s" from the table. No value at all tells Decoder to
// leave the field alone.
std::optional<Loader::Raw> Loader::resolve(const std::string& key, bool scalar) const {
  auto flag = flags_.find(key);
  // A flag counts even when its value is empty, which lets "--redis-addr=" override an address in
  // the file.
  if (flag != flags_.end() && flag->second.set) return Raw{flag->second.value, {}, {}};
  if (scalar) {
    // Unlike a flag, a variable set to the empty text counts as unset.
    if (auto v = env_(EnvVarName(key)); v && !v->empty()) return Raw{std::move(v), {}, {}};
  }
  if (auto it = file_->find(key); it != file_->end()) return Raw{std::nullopt, it->second, {}};
  // The keys from here to metrics.path have no row in Flags(), so their defaults are kept here.
  if (key == "search.default_languages") {
    return Raw{std::nullopt, {}, StringList{"swedish", "english"}};
  }
  if (key == "search.fallback_language") return Raw{"simple", {}, {}};
  if (key == "metrics.enabled") return Raw{"true", {}, {}};
  if (key == "metrics.address") return Raw{":32090", {}, {}};
  if (key == "metrics.path") return Raw{"/metrics", {}, {}};
  if (flag != flags_.end()) return Raw{std::string(flag->second.spec->default_value), {}, {}};
  return std::nullopt;
}

// Changes nothing in the loader. The first value that cannot be decoded makes the whole result an
// error, so a half-filled Config is not returned.
Result<Config> Loader::Load() const {
  Getter get = [this](const std::string& key, bool scalar) { return resolve(key, scalar); };
  Config c;
  Error err;
  Decoder d{&get, "", &err};
  VisitFields(c, d);
  if (err) return Fail(err);
  return c;
}

// Reports ineffective keys that the file or the environment sets, so a default alone does not
// cause a report.
std::vector<std::string> Loader::IneffectiveKeysSet() const {
  std::vector<std::string> out;
  auto ineffective = [](std::string_view key) {
    return std::ranges::any_of(IneffectiveKeys(),
                               [&](std::string_view entry) { return underKey(key, entry); });
  };
  // Here the test runs the other way: a file entry at or below the key counts, which also catches
  // a key that the file gives as a mapping.
  auto set = [this](const std::string& key) {
    for (const auto& [k, node] : *file_) {
      if (underKey(k, key)) return true;
    }
    auto v = env_(EnvVarName(key));
    return v && !v->empty();
  };
  for (const auto& [key, value] : Flatten(Config{})) {
    if (ineffective(key) && set(key)) out.push_back(key);
  }
  return out;
}

namespace {

// The edit distance (insertions, deletions, substitutions) between two texts.
size_t editDistance(std::string_view a, std::string_view b) {
  // One row of the usual table is enough: after round i, row[j] is the distance between the first
  // i characters of a and the first j of b. "adress" and "address" are 1 apart; "prot" and "port"
  // are 2 apart, as a swap counts as two substitutions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's value for j - 1, which the loop overwrites before it is needed.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// "server.address" gives "server"; a top-level key gives the empty text, so top-level names count
// as siblings.
std::string_view parentOf(std::string_view key) {
  size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : key.substr(0, dot);
}

std::string_view lastPart(std::string_view key) {
  size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

}  // namespace

// Reports an unknown section once rather than for each key in it: "sever.address" and
// "sever.tls_address" give the single entry "sever", with "server" as the nearest name.
std::vector<UnknownKey> Loader::UnknownKeys() const {
  // Every key of the record and every section above one.
  std::set<std::string, std::less<>> known;
  for (const auto& [key, value] : Flatten(Config{})) {
    // Adds the sections above a key: "database.host" contributes "database" before the key itself.
    for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
      known.insert(key.substr(0, dot));
    }
    known.insert(key);
  }
  std::vector<UnknownKey> out;
  std::set<std::string, std::less<>> named;
  for (const auto& [key, node] : *file_) {
    if (known.contains(key)) continue;
    // The first level of the key that is unknown.
    std::string head;
    // Lengthens the key level by level: for "server.adress", "server" is known, so the whole key
    // is the head. The loop ends at the full key at the latest, which was found unknown above.
    for (size_t dot = key.find('.');; dot = key.find('.', dot + 1)) {
      head = key.substr(0, dot);
      if (!known.contains(head) || dot == std::string::npos) break;
    }
    if (!named.insert(head).second) continue;
    // The nearest known name beside it, if a few edits away.
    std::string_view parent = parentOf(head), part = lastPart(head);
    std::string nearest;
    // The limit is half the length rounded up, at most 3, plus one because the comparison below is
    // strict. A name of two letters allows one edit, one of six letters allows three.
    size_t best = std::min<size_t>(3, (part.size() + 1) / 2) + 1;
    for (const std::string& k : known) {
      // Names are compared within the same section, so a key is not matched with one from
      // elsewhere.
      if (parentOf(k) != parent) continue;
      size_t d = editDistance(part, lastPart(k));
      // On a tie the first name in alphabetical order stays, as the set is sorted.
      if (d < best) {
        best = d;
        nearest = k;
      }
    }
    // An empty nearest name means that nothing was close enough.
    out.push_back({head, std::move(nearest)});
  }
  return out;
}

// Reads one setting without decoding a whole Config, as InitConfig does for the logger. A missing
// key and a value that is no text both give the empty text, so the caller cannot tell them apart.
std::string Loader::GetText(std::string_view key) const {
  auto raw = resolve(std::string(key), true);
  if (!raw) return "";
  auto t = asText(*raw);
  return t ? *t : "";
}

ReloadResult Loader::Reload(const Config& current) {
  // Braced initializers are evaluated from left to right, so the file is read before Load runs. If
  // the reading fails, Load still works from the previous file's map, and the result carries the
  // read error beside that configuration.
  ReloadResult r{ReadConfigFile(), Load(), {}};
  // Without a decoded configuration there is nothing to compare, and the list of changes stays
  // empty.
  if (r.config) r.changed = ChangedKeys(current, *r.config);
  return r;
}

}  // namespace tavro::config
