/*
 * Checks how tavro-migrate parses its command line, ranks the sources of an option, builds the
 * connection string and reads a configuration file. The real environment stays out of it: parse
 * turns a list of strings into an argv, envOf turns a map into a variable lookup, and the tests
 * join the two in an Options. Most tests walk a table of cases and compare each result with the
 * expected one. Only the configuration file test touches the disk, in the test temp directory.
 */
#include "cmd/migrate/options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cmd/migrate/cli.h"
#include "cmd/migrate/setup.h"

namespace tavro::migratetool {
namespace {

using Env = std::map<std::string, std::string>;

// The map is captured by value, since callers pass temporaries that are gone by the time an option
// is read.
Options::EnvFn envOf(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Puts the program name in front, as argv[0], so a test lists only the arguments after it. What
// the parser prints is captured, and handed over only where the caller passes a pointer.
ParsedArgs parse(std::vector<std::string> args, std::string* out = nullptr,
                 std::string* err = nullptr) {
  args.insert(args.begin(), "tavro-migrate");
  std::vector<const char*> argv;
  argv.reserve(args.size());
  // These pointers refer to the strings in args, so args must not change once they are taken.
  // There is no closing null pointer; the count passed as argc marks the end.
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream o, e;
  ParsedArgs p = ParseArgs(static_cast<int>(argv.size()), argv.data(), o, e);
  if (out) *out = o.str();
  if (err) *err = e.str();
  return p;
}

TEST(Options, SourcesInOrderOfPrecedence) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    FileValues file;
    std::string key;
    std::string want;
  };
  // Rows that set more than one source show which one wins: with db1 in the environment and db3 in
  // the file, the second row wants db1. Rows that set none expect a default from the table of
  // flags.
  const std::vector<Case> cases = {
      {"flag beats environment",
       {"status", "--db-host=db2"},
       {{"TAVRO_DB-HOST", "db1"}},
       {},
       "db-host",
       "db2"},
      {"environment with hyphen kept",
       {"status"},
       {{"TAVRO_DB-HOST", "db1"}},
       {{"db-host", "db3"}},
       "db-host",
       "db1"},
      {"underscore form is not read",
       {"status"},
       {{"TAVRO_DB_HOST", "db1"}},
       {},
       "db-host",
       "localhost"},
      {"empty variable counts as unset",
       {"status"},
       {{"TAVRO_DB-HOST", ""}},
       {{"db-host", "db3"}},
       "db-host",
       "db3"},
      {"file key, case-insensitive", {"status"}, {}, {{"db-host", "db3"}}, "db-host", "db3"},
      {"root flag after the subcommand",
       {"import", "--source=/s", "--db-port", "5"},
       {},
       {},
       "db-port",
       "5"},
      {"command default",
       {"sync", "--source=/s"},
       {},
       {},
       "state-file",
       ".tavro-migrate-state.json"},
      {"own flag of import, not sync's",
       {"import", "--source=/data/maildir"},
       {{"TAVRO_SOURCE", "/env"}},
       {},
       "source",
       "/data/maildir"},
      {"environment for an unset flag",
       {"status"},
       {{"TAVRO_STATE-FILE", "/x.json"}},
       {},
       "state-file",
       "/x.json"},
      {"root default", {"status"}, {}, {}, "storage-path", "/var/lib/tavro-server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedArgs p = parse(c.args);
    // An assertion rather than an expectation, so a row that fails to parse ends the test before
    // its null command is used.
    ASSERT_NE(p.command, nullptr);
    Options opt(p.command, p.given, envOf(c.env));
    // SetFile takes the map as it is, without the lower-casing done by ReadFileValues, so the keys
    // in the table have to be in lower case.
    opt.SetFile(c.file);
    EXPECT_EQ(opt.Text(c.key), c.want);
  }
}

TEST(Options, ConversionsOfEnvironmentTexts) {
  struct Case {
    std::string text;
    bool as_bool;
    int64_t as_int;
  };
  // Each text is read once as a boolean and once as an integer. "42" is a number but none of the
  // boolean words, so it gives false and 42; "0x10" and "12abc" fail as integers because
  // characters are left over.
  const std::vector<Case> cases = {
      {"true", true, 0},   {"TRUE", true, 0},
      {"True", true, 0},   {"t", true, 0},
      {"1", true, 1},      {"false", false, 0},
      {"F", false, 0},     {"yes", false, 0},
      {"tRUE", false, 0},  {"42", false, 42},
      {"-7", false, -7},   {"0x10", false, 0},
      {"12abc", false, 0}, {"99999999999999999999", false, 0},
  };
  const CommandSpec* import = FindCommand("import");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The default of workers is 4, so an expected 0 proves that the environment text was picked
    // and failed to convert, and that the default was not used.
    Options opt(import, {}, envOf({{"TAVRO_DRY-RUN", c.text}, {"TAVRO_WORKERS", c.text}}));
    EXPECT_EQ(opt.Bool("dry-run"), c.as_bool);
    EXPECT_EQ(opt.Int("workers"), c.as_int);
  }
}

TEST(Options, CommandLineOnlyOptionsIgnoreOtherSources) {
  // Both the environment and the file ask for a dry run, yet GivenBool has to say false, because
  // recalc-storage takes this choice from the command line alone.
  Env env = {{"TAVRO_DRY-RUN", "true"}, {"TAVRO_CONFIG", "/etc/other.yaml"}};
  ParsedArgs recalc = parse({"recalc-storage"});
  Options r(recalc.command, recalc.given, envOf(env));
  r.SetFile({{"dry-run", "true"}});
  EXPECT_FALSE(r.GivenBool("dry-run"));
  EXPECT_FALSE(r.Given("config").has_value());
  EXPECT_TRUE(r.Bool("dry-run"));  // the general lookup would see it

  ParsedArgs given = parse({"recalc-storage", "--dry-run"});
  EXPECT_TRUE(Options(given.command, given.given, envOf({})).GivenBool("dry-run"));
}

TEST(Cli, ParsesCommandsAndReportsErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string command;  // "" when nothing runs
    int status;
    std::map<std::string, std::string> given;
    std::string err_has;
  };
  // An empty command with status 0 is a help request, and running without arguments counts as one.
  // With status 1 it is a usage error, whose text must contain the last field.
  const std::vector<Case> cases = {
      {{}, "", 0, {}, ""},
      {{"--help"}, "", 0, {}, ""},
      {{"import", "--help"}, "", 0, {}, ""},
      {{"import"}, "", 1, {}, "--source is required"},
      {{"sync", "--tenant=t"}, "", 1, {}, "--source is required"},
      {{"frobnicate"}, "", 1, {}, "frobnicate"},
      {{"status", "--bogus"}, "", 1, {}, "--bogus"},
      {{"import", "--source=/s", "--workers=many"}, "", 1, {}, "--workers"},
      {{"status", "--db-port=x"}, "", 1, {}, "--db-port"},
      {{"recalc-storage", "--source=/s"}, "", 1, {}, "--source"},
      {{"import", "--source", "/s", "--dry-run", "--preserve-uids=false"},
       "import",
       0,
       {{"source", "/s"}, {"dry-run", "true"}, {"preserve-uids", "false"}},
       ""},
      {{"--db-host=h", "status", "--detailed"},
       "status",
       0,
       {{"db-host", "h"}, {"detailed", "true"}},
       ""},
      {{"recalc-storage", "--dry-run=true"}, "recalc-storage", 0, {{"dry-run", "true"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string out, err;
    ParsedArgs p = parse(c.args, &out, &err);
    EXPECT_EQ(p.command ? std::string(p.command->name) : "", c.command);
    EXPECT_EQ(p.exit_status, c.status);
    if (p.command) {
      // The comparison is exact, so the map must hold the flags that were typed and no defaults. A
      // bare --dry-run has to arrive as "true".
      EXPECT_EQ(p.given, c.given);
    }
    if (c.status != 0) {
      EXPECT_NE(err.find(c.err_has), std::string::npos) << err;
      EXPECT_NE(err.find("Usage:"), std::string::npos) << err;
      // The error's text stands alone on the last line.
      std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
      EXPECT_NE(last.find(c.err_has), std::string::npos) << err;
      // An error appears twice, once at the very start after "Error: " and once as the last line.
      // The search for the last line began at size - 2 to step over the closing newline, which is
      // still part of `last` and is cut off here.
      EXPECT_EQ(err.find("Error: " + last.substr(0, last.size() - 1)), 0u) << err;
    } else if (p.command == nullptr) {
      // Help belongs on the output stream and leaves the error stream empty.
      EXPECT_NE(out.find("Usage: tavro-migrate"), std::string::npos) << out;
      EXPECT_TRUE(err.empty()) << err;
    }
  }
}

TEST(Cli, RootHelpListsTheFourCommandsInOrder) {
  std::string out;
  parse({}, &out);
  size_t last = 0;
  for (const CommandSpec& c : Commands()) {
    size_t at = out.find(std::string(c.short_description));
    ASSERT_NE(at, std::string::npos) << c.name;
    // Each description must start after the one before it. Since `last` begins at 0, the first one
    // must also have some text in front of it.
    EXPECT_GT(at, last);
    last = at;
  }
}

TEST(ConnString, QuotesValuesThatNeedIt) {
  struct Case {
    std::string value, want;
  };
  // An empty value needs quotes to be visible as a value at all. White space, a single quote or a
  // backslash also calls for quotes, and the latter two get a backslash in front; "=" and "@"
  // alone do not.
  const std::vector<Case> cases = {
      {"tavro", "tavro"},           {"", "''"},
      {"two words", "'two words'"}, {"tab\there", "'tab\there'"},
      {"it's", R"('it\'s')"},       {R"(back\slash)", R"('back\\slash')"},
      {"p@ss=word", "p@ss=word"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnValue(c.value), c.want) << c.value;

  ParsedArgs p = parse({"status", "--db-password=", "--db-name=mail db"});
  // Mixes three sources: password and database name from the command line, the user from the
  // environment, the rest from the defaults. The empty password counts as given and shows up as
  // ''.
  Options opt(p.command, p.given, envOf({{"TAVRO_DB-USER", "o'neil"}}));
  EXPECT_EQ(BuildConnString(opt),
            R"(host=localhost port=32432 user='o\'neil' password='' dbname='mail db' )"
            "sslmode=require");
}

TEST(ConfigFile, TopLevelScalarsOnly) {
  std::string path = ::testing::TempDir() + "/migrate_options_test.yaml";
  {
    // The inner block closes the stream at its end, so the text is in the file before it is read
    // back.
    std::ofstream f(path);
    f << "DB-Host: db9\ndb-port: 5433\ndatabase:\n  host: nested\nlist: [a, b]\nempty:\n";
  }
  auto values = ReadFileValues(path);
  ASSERT_TRUE(values) << values.error().Message();
  // DB-Host comes back in lower case, the mapping and the list turn into "", and the nested host
  // does not appear. The key `empty` is missing because its value is null.
  EXPECT_EQ(*values,
            (FileValues{{"db-host", "db9"}, {"db-port", "5433"}, {"database", ""}, {"list", ""}}));
  {
    // Opening the file again truncates it, so only the broken line is left to parse.
    std::ofstream f(path);
    f << "key: [unclosed\n";
  }
  EXPECT_FALSE(ReadFileValues(path));
  // yaml-cpp reports a missing file with an exception of its own family, which ReadFileValues
  // turns into a failed result instead of letting it escape.
  EXPECT_FALSE(ReadFileValues(path + ".missing"));
}

}  // namespace
}  // namespace tavro::migratetool
