/*
 * Tests how the configuration loader merges command line, environment, file and defaults into a
 * Config, and how InitConfig derives the process logger from it. Many tests describe their inputs
 * as Sources; LoaderFixture turns these into an argument vector, a lookup over a map and a
 * temporary file, then parses and reads, leaving Load to the test. Tests about finding or naming
 * files drive a Loader by themselves. Neither route gives the loader the real environment, and
 * files are looked for in scratch directories, so the machine's own settings stay out of the
 * results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/config/init.h"
#include "internal/config/loader.h"

namespace tavro::config {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place, which is why it gets a mutable buffer; the
  // result points into that buffer and is copied to path_ before the buffer goes away.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tavro-config-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  // The error_code overload reports a failure instead of throwing, as an exception leaving a
  // destructor would end the process.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Writes `text` to the relative path (directories made as needed) and returns its path.
  std::string Write(const std::string& rel, const std::string& text) const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a loader opens it.
    std::ofstream(p) << text;
    return p.string();
  }
  // Only builds a path and creates nothing, so tests can also use it to name files and directories
  // that must be absent.
  std::string Sub(const std::string& rel) const { return (fs::path(path_) / rel).string(); }

 private:
  std::string path_;
};

// A loader over a fixed environment, the given command line and an optional file.
struct Sources {
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  std::string file;  // YAML text, "" for no file
};

// Parses and reads in its constructor, so a test finds the outcome, both output texts and the read
// error ready. The lookup captures this and reads env_, so the object must stay where it was
// built, and env_ is declared before loader_ to outlive it.
class LoaderFixture {
 public:
  explicit LoaderFixture(const Sources& s)
      : env_(s.env), loader_([this](const std::string& name) -> std::optional<std::string> {
          auto it = env_.find(name);
          // nullopt means unset, as distinct from a variable that is present but empty; some tests
          // turn on how the loader treats the latter.
          if (it == env_.end()) return std::nullopt;
          return it->second;
        }) {
    std::vector<std::string> args = {"tavro-server"};
    if (!s.file.empty()) args.push_back("--config=" + dir_.Write("c/config.yaml", s.file));
    args.insert(args.end(), s.args.begin(), s.args.end());
    // These pointers lead into the strings of args, so args must be complete before they are
    // collected.
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    outcome_ = loader_.ParseArgs(static_cast<int>(argv.size()), argv.data(), out, err);
    out_ = out.str();
    err_ = err.str();
    // Without --config the loader searches directories; this one does not exist, so no file is
    // found and read_error_ is set.
    loader_.SetSearchPaths({dir_.Sub("none")});
    read_error_ = loader_.ReadConfigFile();
  }
  Loader& loader() { return loader_; }
  const ArgsOutcome& outcome() const { return outcome_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  const tavro::Error& read_error() const { return read_error_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::map<std::string, std::string> env_;
  Loader loader_;
  ArgsOutcome outcome_;
  std::string out_, err_;
  tavro::Error read_error_;
};

// Uses EXPECT because a failing ASSERT returns without a value, which a function with a result
// does not allow. After a failed load the caller gets a zero-valued Config and carries on.
Config mustLoad(const Sources& s) {
  LoaderFixture f(s);
  EXPECT_TRUE(f.outcome().run) << f.err();
  auto c = f.loader().Load();
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return c.value_or(Config{});
}

TEST(LoaderTest, DefaultsWithoutAnySource) {
  // Starts from a record of zero values, so a field that is not set here is asserted to be zero,
  // empty or false after loading.
  Config want;
  want.Server = {":32143", ":32993", "", "", 1000, 50, 50, 5min, 5min, 30min, 0, 0};
  want.LMTP.Enabled = true;
  want.LMTP.Network = "tcp";
  want.LMTP.Address = "127.0.0.1:32024";
  want.Database.Host = "localhost";
  want.Database.Port = 32432;
  want.Database.Name = "tavro";
  want.Database.User = "tavro";
  want.Database.SSLMode = "require";
  want.Database.StatementTimeout = 30s;
  want.Redis.Addr = "localhost:32379";
  want.Storage.Type = "filesystem";
  want.Storage.Path = "/var/lib/tavro-server";
  want.Search = {true, {"swedish", "english"}, "simple"};
  want.Logging.Level = "info";
  want.Logging.Format = "json";
  want.Metrics.Enabled = true;
  want.Metrics.Address = ":32090";
  want.Metrics.Path = "/metrics";
  Config got = mustLoad({});
  EXPECT_EQ(got, want);
  // Name the differing keys when the records differ.
  EXPECT_EQ(ChangedKeys(want, got), std::vector<std::string>{});
}

TEST(LoaderTest, PrecedenceOverOneKey) {
  struct Case {
    const char* name;
    std::optional<std::string> file, env, flag;
    int64_t want;
  };
  // Each source has its own number, 20 for the file, 10 for the environment, 30 for the flag and
  // 1000 for the default, so the result names the source that won. The order is flag, environment,
  // file, default. An optional without a value leaves its source out, while an empty string does
  // set the variable, and the loader must then pass on to the next source.
  const std::vector<Case> cases = {
      {"nothing: the flag's default", {}, {}, {}, 1000},
      {"file", "20", {}, {}, 20},
      {"environment over file", "20", "10", {}, 10},
      {"flag over environment and file", "20", "10", "30", 30},
      {"flag over file", "20", {}, "30", 30},
      {"flag over environment", {}, "10", "30", 30},
      {"environment alone", {}, "10", {}, 10},
      {"empty environment counts as unset", "20", "", {}, 20},
      {"empty environment, no file", {}, "", {}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sources s;
    if (c.file) s.file = "server:\n  max_connections: " + *c.file + "\n";
    if (c.env) s.env["TAVRO_SERVER_MAX_CONNECTIONS"] = *c.env;
    if (c.flag) s.args.push_back("--max-connections=" + *c.flag);
    EXPECT_EQ(mustLoad(s).Server.MaxConnections, c.want);
  }
}

// Each mustLoad call builds a new loader, so no source carries over from one check to the next.
TEST(LoaderTest, SourcesOfOtherKeys) {
  // A flag left at its default does not override the file.
  EXPECT_EQ(mustLoad({.file = "server:\n  address: \":1143\"\n"}).Server.Address, ":1143");
  // Three ways to switch LMTP off; a bare boolean flag means true.
  EXPECT_FALSE(mustLoad({.file = "lmtp:\n  enabled: false\n"}).LMTP.Enabled);
  EXPECT_FALSE(mustLoad({.args = {"--lmtp-enabled=false"}}).LMTP.Enabled);
  EXPECT_FALSE(mustLoad({.env = {{"TAVRO_LMTP_ENABLED", "0"}}}).LMTP.Enabled);
  EXPECT_TRUE(mustLoad({.args = {"--lmtp-require-tls"}}).LMTP.RequireTLS);
  // Keys are matched case-insensitively; unknown keys are ignored.
  Config c = mustLoad({.file = "Server:\n  MAX_Connections: 7\n  colour: blue\nextra: 1\n"});
  EXPECT_EQ(c.Server.MaxConnections, 7);
  // Keys without a flag: environment over file; nested sections have variables too.
  c = mustLoad({.env = {{"TAVRO_FEATURES_SORT", "true"},
                        {"TAVRO_SECURITY_SESSION_TIMEOUT", "90s"},
                        {"TAVRO_STORAGE_S3_BUCKET", "b1"}},
                .file = "features:\n  sort: false\n  idle: true\n"});
  // The variable's true beats the file's false, while idle, set only in the file, still comes
  // through: sources are merged key by key, not section by section.
  EXPECT_TRUE(c.Features.Sort);
  EXPECT_TRUE(c.Features.IDLE);
  EXPECT_EQ(c.Security.Session.Timeout, 90s);
  EXPECT_EQ(c.Storage.S3.Bucket, "b1");
  // Flags take their value as the next argument too; positional arguments are ignored.
  c = mustLoad({.args = {"--bind", ":1", "extra", "--db-port", "7"}});
  EXPECT_EQ(c.Server.Address, ":1");
  EXPECT_EQ(c.Database.Port, 7);
  // An empty TAVRO_REDIS_ADDR counts as unset; an empty flag or file value selects the
  // in-process cache.
  EXPECT_EQ(mustLoad({.env = {{"TAVRO_REDIS_ADDR", ""}}}).Redis.Addr, "localhost:32379");
  EXPECT_EQ(mustLoad({.args = {"--redis-addr="}}).Redis.Addr, "");
  EXPECT_EQ(mustLoad({.args = {"--redis-addr", ""}}).Redis.Addr, "");
  EXPECT_EQ(mustLoad({.file = "redis:\n  addr: \"\"\n"}).Redis.Addr, "");
  // The last of a repeated flag wins.
  EXPECT_EQ(mustLoad({.args = {"--bind=:1", "--bind=:2"}}).Server.Address, ":2");
}

// A bare 300 in YAML is a number and counts as nanoseconds, but the same digits from the
// environment or in quotes are text, which must carry a unit. Cases without an error also compare
// read_timeout, which stays at the 5min default where the source sets something else, as with the
// quoted port.
TEST(LoaderTest, DurationsAndNumbers) {
  struct Case {
    const char* name;
    Sources sources;
    std::string error;  // "" when Load succeeds
    Duration read_timeout = 5min;
  };
  const std::vector<Case> cases = {
      {"bare number in the file counts nanoseconds",
       {.file = "server:\n  read_timeout: 300\n"},
       "",
       300ns},
      {"duration text in the file", {.file = "server:\n  read_timeout: 5m\n"}, "", 5min},
      {"compound duration in the environment",
       {.env = {{"TAVRO_SERVER_READ_TIMEOUT", "1h30m"}}},
       "",
       90min},
      {"flag duration", {.args = {"--read-timeout=45s"}}, "", 45s},
      {"bare number in the environment",
       {.env = {{"TAVRO_SERVER_READ_TIMEOUT", "300"}}},
       "failed to decode server.read_timeout: time: missing unit in duration \"300\""},
      {"quoted number in the file",
       {.file = "server:\n  read_timeout: \"300\"\n"},
       "failed to decode server.read_timeout: time: missing unit in duration \"300\""},
      {"unknown unit",
       {.file = "server:\n  read_timeout: 5parsecs\n"},
       "failed to decode server.read_timeout: time: unknown unit \"parsecs\" in duration "
       "\"5parsecs\""},
      {"integer that is not one",
       {.env = {{"TAVRO_DATABASE_PORT", "54x"}}},
       "failed to decode database.port: cannot parse \"54x\" as an integer"},
      {"integer given as a list",
       {.file = "redis:\n  db: [1, 2]\n"},
       "failed to decode redis.db: expected a text, got a list"},
      {"boolean that is not one",
       {.file = "features:\n  idle: maybe\n"},
       "failed to decode features.idle: cannot parse \"maybe\" as a boolean"},
      {"section given as a value",
       {.file = "server: 5\n"},
       "failed to decode server: expected a mapping, got a value"},
      {"record list of values",
       {.file = "auth:\n  backends: [1]\n"},
       "failed to decode auth.backends: expected a list of mappings"},
      {"text for a number in the file", {.file = "database:\n  port: \"6543\"\n"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture only parses and reads. The errors expected here arise in Load, where text is
    // converted to a field's type, so the command line must still have been accepted.
    LoaderFixture f(c.sources);
    ASSERT_TRUE(f.outcome().run) << f.err();
    auto got = f.loader().Load();
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Server.ReadTimeout, c.read_timeout);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(LoaderTest, ListsAndRecordLists) {
  Config c = mustLoad({.file = "search:\n  default_languages: [german, french]\n"});
  EXPECT_EQ(c.Search.DefaultLanguages, (StringList{"german", "french"}));
  // A comma-separated text is split into the same list as a YAML sequence.
  c = mustLoad({.file = "search:\n  default_languages: \"german,french\"\n"});
  EXPECT_EQ(c.Search.DefaultLanguages, (StringList{"german", "french"}));
  // List keys have no environment variable.
  c = mustLoad({.env = {{"TAVRO_SEARCH_DEFAULT_LANGUAGES", "german"}}});
  EXPECT_EQ(c.Search.DefaultLanguages, (StringList{"swedish", "english"}));
  auto keys = ScalarKeys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "search.default_languages"), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "logging.outputs"), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "auth.backends"), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "security.session.timeout"), 1);
  EXPECT_EQ(EnvVarName("security.rate_limit.burst"), "TAVRO_SECURITY_RATE_LIMIT_BURST");
  EXPECT_EQ(EnvVarName("a.b-c"), "TAVRO_A_B_C");

  c = mustLoad({.file = "logging:\n  outputs:\n    - type: file\n      Enabled: true\n"
                        "      file: {path: /var/log/t.log, max_size: 10}\n"
                        "auth:\n  backends:\n    - type: ldap\n      ldap: {url: ldap://x}\n"});
  ASSERT_EQ(c.Logging.Outputs.size(), 1u);
  EXPECT_EQ(c.Logging.Outputs[0].Type, "file");
  // Keys inside list items are matched without regard to case as well: the item spells this one
  // with a capital.
  EXPECT_TRUE(c.Logging.Outputs[0].Enabled);
  EXPECT_EQ(c.Logging.Outputs[0].File.Path, "/var/log/t.log");
  EXPECT_EQ(c.Logging.Outputs[0].File.MaxSize, 10);
  ASSERT_EQ(c.Auth.Backends.size(), 1u);
  EXPECT_EQ(c.Auth.Backends[0].LDAP.URL, "ldap://x");

  // The message nests: the outer part names the list and the item's index counted from zero, the
  // inner part the key relative to that item.
  LoaderFixture bad({.file = "logging:\n  outputs:\n    - file: {max_size: big}\n"});
  auto r = bad.loader().Load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "failed to decode logging.outputs[0]: failed to decode file.max_size: cannot parse "
            "\"big\" as an integer");
}

TEST(LoaderTest, FileSearchOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to the scratch directory
    std::string want;                // "" for none found
  };
  const std::vector<Case> cases = {
      {"first directory wins", {"a/config.yaml", "b/config.yaml"}, "a/config.yaml"},
      {"second directory when the first has none", {"b/config.yaml"}, "b/config.yaml"},
      {"yml is found", {"b/config.yml"}, "b/config.yml"},
      {"yaml before yml in one directory", {"a/config.yml", "a/config.yaml"}, "a/config.yaml"},
      {"first directory's yml before second's yaml",
       {"a/config.yml", "b/config.yaml"},
       "a/config.yml"},
      {"other names are not read", {"a/config.toml", "a/tavro.yaml"}, ""},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Each file stores its own relative path as the server address, so the loaded value tells
    // which file was read.
    for (const auto& f : c.files) dir.Write(f, "server:\n  address: \"" + f + "\"\n");
    Loader l([](const std::string&) { return std::nullopt; });
    l.SetSearchPaths({dir.Sub("a"), dir.Sub("b")});
    tavro::Error err = l.ReadConfigFile();
    auto cfg = l.Load();
    ASSERT_TRUE(cfg.has_value());
    if (c.want.empty()) {
      EXPECT_FALSE(err.ok());
      EXPECT_EQ(l.ConfigFileUsed(), "");
      EXPECT_EQ(cfg->Server.Address, ":32143");
    } else {
      EXPECT_TRUE(err.ok()) << err.Message();
      EXPECT_EQ(l.ConfigFileUsed(), dir.Sub(c.want));
      EXPECT_EQ(cfg->Server.Address, c.want);
    }
  }
}

// The four paths fail in different ways: absent, not parseable, a list where a mapping is needed
// at the top, and an unsupported type. ParseArgs accepts each of them, because the file is judged
// only in ReadConfigFile, and Load then yields the default address with nothing taken from the
// file.
TEST(LoaderTest, NamedFileMissingOrBroken) {
  TempDir dir;
  for (const std::string& path :
       {dir.Sub("missing.yaml"), dir.Write("bad.yaml", "server: [unclosed\n"),
        dir.Write("list.yaml", "- 1\n- 2\n"), dir.Write("conf.toml", "a = 1\n")}) {
    SCOPED_TRACE(path);
    Loader l([](const std::string&) { return std::nullopt; });
    std::string arg = "--config=" + path;
    const char* argv[] = {"tavro-server", arg.c_str()};
    std::ostringstream out, err;
    ASSERT_TRUE(l.ParseArgs(2, argv, out, err).run);
    EXPECT_FALSE(l.ReadConfigFile().ok());
    auto c = l.Load();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->Server.Address, ":32143");
  }
  // A JSON file named with --config is read.
  Config c = [&] {
    Loader l([](const std::string&) { return std::nullopt; });
    std::string arg = "--config=" + dir.Write("c.json", R"({"redis": {"addr": ""}})");
    const char* argv[] = {"tavro-server", arg.c_str()};
    std::ostringstream out, err;
    EXPECT_TRUE(l.ParseArgs(2, argv, out, err).run);
    EXPECT_TRUE(l.ReadConfigFile().ok());
    return l.Load().value_or(Config{});
  }();
  // The default address is not empty, so an empty one shows that the JSON file was read and
  // applied.
  EXPECT_EQ(c.Redis.Addr, "");
}

TEST(LoaderTest, FileErrorsSayWhereAndWhetherTheFileExists) {
  TempDir dir;
  struct Case {
    std::string path;
    bool missing;
    std::string want;  // in the error's text
  };
  const std::vector<Case> cases = {
      {dir.Sub("absent.yaml"), true, "does not exist"},
      {dir.Write("tab.yaml", "server:\n  address: \":1\"\n\tbind: x\n"), false, "line 3"},
      {dir.Write("open.yaml", "lmtp:\n  enabled: true\nserver: [unclosed\n"), false, "line "},
      {dir.Write("conf.toml", "a = 1\n"), false, "unsupported configuration file type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Loader l([](const std::string&) { return std::nullopt; });
    std::string arg = "--config=" + c.path;
    const char* argv[] = {"tavro-server", arg.c_str()};
    std::ostringstream out, err;
    ASSERT_TRUE(l.ParseArgs(2, argv, out, err).run);
    Error e = l.ReadConfigFile();
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.Is<ConfigFileMissing>(), c.missing);
    EXPECT_NE(e.Message().find(c.path), std::string::npos) << e.Message();
    EXPECT_NE(e.Message().find(c.want), std::string::npos) << e.Message();
  }
  // No file named and none in the search paths: missing, the defaults hold.
  Loader l([](const std::string&) { return std::nullopt; });
  l.SetSearchPaths({dir.Sub("nowhere")});
  EXPECT_TRUE(l.ReadConfigFile().Is<ConfigFileMissing>());
}

// A key counts as set when it comes from the file or from a non-empty variable, so the empty
// buffer size is left out. The expected order is not the file's, where security comes first: it
// runs server, lmtp, auth, security.
TEST(LoaderTest, IneffectiveKeysThatAreSet) {
  struct Case {
    const char* name;
    Sources sources;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, {}},
      {"keys that take effect",
       {.file = "server:\n  max_connections: 5\nmetrics:\n  "
                "address: \":1\"\n  path: /m\n"},
       {}},
      {"file and environment",
       {.env = {{"TAVRO_LMTP_MAX_RECIPIENTS", "10"}, {"TAVRO_SERVER_BUFFER_SIZE", ""}},
        .file = "security:\n  session:\n    timeout: 5m\nserver:\n  worker_pool_size: 4\n"
                "auth:\n  backends:\n    - type: ldap\n"},
       {"server.worker_pool_size", "lmtp.max_recipients", "auth.backends",
        "security.session.timeout"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoaderFixture f(c.sources);
    EXPECT_EQ(f.loader().IneffectiveKeysSet(), c.want);
  }
}

// An unknown section is reported once, without the keys below it, and a suggestion is given only
// when a known name is close: adress finds address, while colour finds nothing and leaves nearest
// empty. Known keys beside a misspelt one are not listed.
TEST(LoaderTest, UnknownKeysAreNamedWithTheNearestKnownOne) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::pair<std::string, std::string>> want;  // key, nearest
  };
  const std::vector<Case> cases = {
      {"every key known, list items and sections included",
       "server:\n  address: \":1\"\nauth:\n  backends:\n    - type: ldap\n"
       "Security:\n  session:\n    timeout: 5m\n",
       {}},
      {"a misspelt key",
       "server:\n  adress: \":1\"\n  max_connections: 5\n",
       {{"server.adress", "server.address"}}},
      {"a misspelt section is named once for all its keys",
       "servr:\n  address: \":1\"\n  tls_cert: /c\n",
       {{"servr", "server"}}},
      {"nothing near",
       "server:\n  colour: blue\nzzzzzz: 1\n",
       {{"server.colour", ""}, {"zzzzzz", ""}}},
      {"a key below a value",
       "database:\n  port:\n    number: 5\n",
       {{"database.port.number", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoaderFixture f({.file = c.file});
    ASSERT_TRUE(f.read_error().ok()) << f.read_error().Message();
    std::vector<std::pair<std::string, std::string>> got;
    for (const UnknownKey& k : f.loader().UnknownKeys()) got.emplace_back(k.key, k.nearest);
    EXPECT_EQ(got, c.want);
  }
}

// Follows one loader through three rewrites of its file. The first changes two keys, and both are
// reported. The second does not parse, so reread_error is set, but a config still comes back with
// the 25 from the earlier read. The third parses but holds no valid duration, so reread_error is
// clear and config is empty.
TEST(LoaderTest, ReloadReportsChangedKeysAndKeepsValuesOnBadFile) {
  LoaderFixture f({.file = "server:\n  max_connections: 20\n"});
  ASSERT_TRUE(f.read_error().ok());
  std::string path = f.loader().ConfigFileUsed();
  Config current = f.loader().Load().value();
  EXPECT_EQ(current.Server.MaxConnections, 20);

  std::ofstream(path) << "server:\n  max_connections: 25\n  idle_timeout: 1m\n";
  ReloadResult r = f.loader().Reload(current);
  EXPECT_TRUE(r.reread_error.ok());
  ASSERT_TRUE(r.config.has_value());
  EXPECT_EQ(r.changed, (std::vector<std::string>{"server.max_connections", "server.idle_timeout"}));
  // Changes are reported relative to the record passed in, so the next reload has to compare with
  // the new one.
  current = *r.config;

  // A file that no longer parses: the values read before are applied again.
  std::ofstream(path) << "server: [broken\n";
  r = f.loader().Reload(current);
  EXPECT_FALSE(r.reread_error.ok());
  ASSERT_TRUE(r.config.has_value());
  EXPECT_EQ(r.config->Server.MaxConnections, 25);
  EXPECT_TRUE(r.changed.empty());

  // A file that parses but does not decode.
  std::ofstream(path) << "server:\n  read_timeout: soon\n";
  r = f.loader().Reload(current);
  EXPECT_TRUE(r.reread_error.ok());
  EXPECT_FALSE(r.config.has_value());
}

// Asking for help is not a failure: the caller is told to stop with status 0 and the text goes to
// out. Bad arguments stop with status 1 and leave a text on err that ends in a newline.
TEST(CommandLineTest, HelpAndErrors) {
  LoaderFixture help({.args = {"--help"}});
  EXPECT_FALSE(help.outcome().run);
  EXPECT_EQ(help.outcome().exit_status, 0);
  const std::string& h = help.out();
  EXPECT_NE(h.find(kLongDescription), std::string::npos) << h;
  for (const FlagSpec& f : Flags()) {
    EXPECT_NE(h.find("--" + std::string(f.name)), std::string::npos) << f.name;
    EXPECT_NE(h.find(std::string(f.help).substr(0, 30)), std::string::npos) << f.name;
  }
  // Adding or removing a flag has to be matched here.
  EXPECT_EQ(Flags().size(), 35u);  // config and the 34 bound flags
  EXPECT_EQ(h, help.loader().Help());
  // What the texts promise holds: the socket is 0660 with or without a group, and debug
  // logs the protocol.
  EXPECT_EQ(h.find("production-ready"), std::string::npos);
  EXPECT_EQ(h.find("owner-only"), std::string::npos);
  EXPECT_NE(h.find("debug also logs the protocol"), std::string::npos) << h;

  struct Case {
    std::vector<std::string> args;
    std::string error_part;
  };
  const std::vector<Case> bad = {
      {{"--no-such-flag"}, "--no-such-flag"},
      {{"--max-connections=lots"}, "invalid argument \"lots\" for \"--max-connections\" flag"},
      {{"--read-timeout=300"}, "time: missing unit in duration \"300\""},
      {{"--db-port"}, "--db-port"},
      {{"-b"}, "-b"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.args[0]);
    LoaderFixture f({.args = c.args});
    EXPECT_FALSE(f.outcome().run);
    EXPECT_EQ(f.outcome().exit_status, 1);
    EXPECT_NE(f.err().find(c.error_part), std::string::npos) << f.err();
    EXPECT_EQ(f.err().back(), '\n');
  }
}

// The level name is matched in any case, as WARN shows, but the format is not: TEXT leaves the
// JSON layout in place. An unknown level falls back to info and is the one case in the table that
// logs, with a warning.
TEST(InitConfigTest, LoggerLevelAndLayout) {
  struct Case {
    std::vector<std::string> args;
    utils::Level level;
    std::string first_line_start;  // of what InitConfig logs, "" for nothing
    bool text_layout;
  };
  const std::vector<Case> cases = {
      {{"--log-level=debug"}, utils::Level::kDebug, "", false},
      {{"--log-level=WARN", "--log-format=text"}, utils::Level::kWarning, "", true},
      {{"--log-level=verbose"},
       utils::Level::kInfo,
       "{\"error\":\"not a valid log level: \\\"verbose\\\"\",\"level\":\"warning\","
       "\"msg\":\"Invalid log level, defaulting to info\",\"time\":\"",
       false},
      {{"--log-format=TEXT"}, utils::Level::kInfo, "", false},
  };
  for (const auto& c : cases) {
    LoaderFixture f({.args = c.args});
    ASSERT_TRUE(f.outcome().run);
    f.loader().SetSearchPaths({f.dir().Sub("none")});
    ::testing::internal::CaptureStdout();
    // The output is captured around InitConfig alone, because the logger writes to stdout and an
    // empty capture is what proves that it stayed silent.
    auto logger = InitConfig(f.loader());
    std::string logged = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(logger->level(), c.level);
    if (c.first_line_start.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_EQ(logged.substr(0, c.first_line_start.size()), c.first_line_start);
    }
    // With a bare m as the message and no fields, a dot in this line could come only from a
    // fraction in the time.
    std::string line = logger->FormatLine(Now(), utils::Level::kError, "m", {});
    EXPECT_EQ(line.rfind("time=", 0) == 0, c.text_layout) << line;
    // Seconds only: no fraction in the time.
    EXPECT_EQ(line.find('.'), std::string::npos) << line;
  }

  // A file found is named at info level, in the layout the file chooses: no line of the
  // stream is in another one.
  TempDir dir;
  dir.Write("config/config.yaml", "logging:\n  format: text\n");
  // ReadConfigFile is not called here: InitConfig does the search itself, so only the search path
  // is set up.
  Loader l([](const std::string&) { return std::nullopt; });
  l.SetSearchPaths({dir.Sub("config")});
  ::testing::internal::CaptureStdout();
  auto logger = InitConfig(l);
  std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(logged.rfind("time=", 0), 0u) << logged;
  EXPECT_NE(logged.find(" level=info msg=\"Using config file\" config=" +
                        dir.Sub("config/config.yaml") + "\n"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logger->FormatLine(Now(), utils::Level::kInfo, "m", {}).rfind("time=", 0), 0u);
  // It is the process logger: what has no logger of its own writes through it.
  EXPECT_EQ(&utils::DefaultLogger(), logger.get());
  // Both accessors must lead to the very instance that InitConfig returned, one by reference and
  // one as a shared pointer, so the comparisons are by address.
  EXPECT_EQ(utils::ProcessLogger(), logger);
}

}  // namespace
}  // namespace tavro::config
