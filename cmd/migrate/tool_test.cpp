// Runs the built tavro-migrate program: exit statuses, log lines, option sources, signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "tests/support/test_db.h"

// POSIX leaves it to the program to declare this variable; runTool copies the child's environment
// from it.
extern char** environ;

namespace tavro::migratetool {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// The status is the exit status, or 1000 plus the signal number when a signal ended the program.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program in `dir` with the process environment less every TAVRO_ variable, plus
// `env`. `during` runs in this process while the program runs.
ToolRun runTool(const fs::path& dir, const std::vector<std::string>& args, const Env& env,
                const std::function<void(pid_t)>& during = nullptr) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; e++) {
    // Settings in the developer's or the build machine's environment would otherwise change what
    // the program does.
    if (std::string_view(*e).starts_with("TAVRO_")) continue;
    envs.emplace_back(*e);
  }
  // Names such as TAVRO_DRY-RUN contain a hyphen, which a shell cannot assign, but execve passes
  // any string on.
  for (const auto& [k, v] : env) envs.emplace_back(k).append("=").append(v);
  // These arrays point into the strings of envs and all, so neither may grow or change once its
  // pointers are taken. execve needs the null pointer at the end of each.
  std::vector<char*> envp, argv;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = {TAVRO_MIGRATE_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Both files are created before the program starts, in its own working directory. The case that
  // uses stdout.txt as a plain-file source depends on that.
  fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  pid_t pid = fork();
  // The child ends with _exit so that it neither runs the test process's exit handlers nor flushes
  // its copied buffers a second time. Status 99 means the redirection or chdir failed, 98 that the
  // program could not be executed. The output files are opened before chdir, so a relative dir
  // still resolves.
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir.c_str()) != 0) _exit(99);
    execve(argv[0], argv.data(), envp.data());
    _exit(98);
  }
  // The child has not been waited for yet, so its pid stays valid for signals and for waitid
  // throughout this call.
  if (during) during(pid);
  int ws = 0;
  waitpid(pid, &ws, 0);
  ToolRun r;
  // Exit statuses end at 255, so adding 1000 keeps the two kinds apart: death by SIGINT (2) gives
  // 1002, while a program that handles it and exits gives its own status.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + WTERMSIG(ws);
  // The files are read after the wait, when the program has written all its output.
  r.out = readFile(out);
  r.err = readFile(err);
  return r;
}

// Checks that the texts occur in `text` in this order.
void expectInOrder(const std::string& text, const std::vector<std::string>& want) {
  size_t at = 0;
  for (const std::string& w : want) {
    size_t found = text.find(w, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << w << "\n" << text;
    // The next search starts behind this match, so a text listed twice must occur twice. A missing
    // text leaves the position alone, and the remaining ones are still checked.
    if (found != std::string::npos) at = found + w.size();
  }
}

// Runs the program against one test database shared by the whole suite, while each test gets a
// directory of its own. What a test writes to the database is therefore seen by the tests after
// it.
class ToolTest : public ::testing::Test {
 protected:
  // The raw pointer takes over ownership from the smart pointer and is deleted in
  // TearDownTestSuite.
  static void SetUpTestSuite() { db_ = testing::TestDatabase::Create().release(); }
  static void TearDownTestSuite() { delete db_; }

  void SetUp() override {
    // Process id and test name keep tests that run side by side in separate processes out of each
    // other's files.
    dir_ = fs::path(::testing::TempDir()) /
           ("migrate_tool_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "maildir");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces "{db}" with the test database's name and "{dir}" with the working directory.
  static std::string fill(std::string s, const fs::path& dir) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{db}", db_->name()}, {"{dir}", dir.string()}}) {
      // Replaces until no key is left, so a value must not contain its own key or the loop would
      // not end.
      for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    }
    return s;
  }
  // The flags that reach the test database server (the database name comes separately).
  static std::vector<std::string> serverFlags() {
    return {"--db-host=127.0.0.1", "--db-port=" + std::to_string(db_->port()), "--db-user=postgres",
            "--db-sslmode=disable"};
  }

  // One run of the program in a working directory of its own.
  struct Case {
    // Shown with each failure, since many cases share one test.
    std::string name;
    std::vector<std::string> args;  // "{db}" and "{dir}" are filled in; server flags added
    Env env;
    std::map<std::string, std::string> files;  // relative path -> content
    // As runTool reports it, so a crash shows up as a number above 1000.
    int status;
    std::vector<std::string> out;  // in this order
    // Searched for in the whole standard output and taken literally; placeholders are not filled
    // in here.
    std::vector<std::string> not_out;
  };

  // Sets up the directory, runs the program once and compares status and output. Files may be
  // placed at the top or in maildir and config, the only subdirectories created.
  void check(const Case& c, const std::string& subdir) {
    SCOPED_TRACE(c.name);
    fs::path dir = dir_ / subdir;
    fs::create_directories(dir / "maildir");
    fs::create_directories(dir / "config");
    for (const auto& [path, content] : c.files) std::ofstream(dir / path) << fill(content, dir);
    const auto flags = serverFlags();
    std::vector<std::string> args;
    args.reserve(c.args.size() + flags.size());
    for (const auto& a : c.args) args.push_back(fill(a, dir));
    for (const auto& f : flags) args.push_back(f);
    Env env;
    for (const auto& [k, v] : c.env) env[k] = fill(v, dir);
    ToolRun r = runTool(dir, args, env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::vector<std::string> want;
    want.reserve(c.out.size());
    for (const auto& w : c.out) want.push_back(fill(w, dir));
    expectInOrder(r.out, want);
    for (const auto& n : c.not_out) EXPECT_EQ(r.out.find(n), std::string::npos) << n << r.out;
    // Log lines belong on standard output, fatal ones included, so a run that gets past the
    // command line leaves standard error empty.
    EXPECT_EQ(r.err, "");
    // No command of this version writes a state file.
    EXPECT_FALSE(fs::exists(dir / ".tavro-migrate-state.json") &&
                 !c.files.count(".tavro-migrate-state.json"));
  }

  static testing::TestDatabase* db_;
  fs::path dir_;
};

testing::TestDatabase* ToolTest::db_ = nullptr;

// Start of a fatal line in the text layout; the JSON layout needs texts of its own.
constexpr const char* kFatal = "level=fatal msg=";

TEST_F(ToolTest, CommandsExitStatusesAndTexts) {
  // Both states decode without error; the zero time is what makes sync treat the first as never
  // synced.
  const std::string zero = R"({"tenant_name":"default","last_sync_time":"0001-01-01T00:00:00Z"})";
  const std::string synced = R"({"tenant_name":"default","last_sync_time":"2026-01-02T03:04:05Z"})";
  // The expected texts also show how far a command gets. A missing source, a missing state file or
  // a zero sync time must stop the program before it opens the database, hence "Database
  // connection established" among the forbidden texts. A dry-run import gets by without a tenant,
  // while a real one fails there. The environment can switch on a dry run for import but not for
  // recalc-storage, which reports dry_run=false.
  const std::vector<Case> cases = {
      {"dry run of one user",
       {"import", "--source=maildir", "--dry-run", "--user=u@example.com"},
       {},
       {},
       0,
       {"msg=\"Starting TAVRO migration import\"", "msg=\"DRY RUN MODE - No changes will be made\"",
        "msg=\"Database connection established\"",
        "msg=\"Importing specific user\" user=u@example.com",
        "msg=\"ImportUser: Starting import\" email=u@example.com",
        "msg=\"DRY RUN: Would import user\"", "msg=\"======= Migration Summary =======\"",
        " users_errors=0 users_processed=1 users_skipped=0\n"},
       {"Migration failed", "level=error", "Migration interrupted"}},
      {"dry run of all users",
       {"import", "--source=maildir", "--dry-run"},
       {},
       {},
       1,
       {"msg=\"Importing all users\"", "msg=\"ImportAll: Scanning source directory for users\"",
        "level=error msg=\"Migration failed\" error=\"ImportAll not yet implemented - requires "
        "internal/maildir parser\"",
        "msg=\"Migration statistics\""},
       {}},
      {"import without dry run",
       {"import", "--source=maildir", "--user=u@example.com"},
       {},
       {},
       1,
       {"Database connection established",
        std::string(kFatal) + "\"Failed to get or create tenant\" error="},
       {"Importing specific user", "DRY RUN"}},
      {"import of a missing source",
       {"import", "--source=nowhere", "--dry-run"},
       {},
       {},
       1,
       {std::string(kFatal) +
        "\"Source path does not exist\" error=\"stat nowhere: no such file or directory\""},
       {"Database connection established"}},
      {"source may be a plain file",
       {"import", "--source=stdout.txt", "--dry-run", "--user=u@example.com"},
       {},
       {},
       0,
       {"DRY RUN: Would import user"},
       {}},
      {"resume without a state file",
       {"import", "--source=maildir", "--dry-run", "--user=u@example.com", "--resume"},
       {},
       {},
       0,
       {"level=warning msg=\"Failed to load state file, starting fresh\" error=\"open "
        ".tavro-migrate-state.json: no such file or directory\"",
        "DRY RUN: Would import user"},
       {}},
      {"resume from a state file",
       {"import", "--source=maildir", "--dry-run", "--user=u@example.com", "--resume",
        "--state-file=s.json"},
       {},
       {{"s.json", R"({"last_user_email":"a@b.c","completed_users":["a@b.c","d@e.f"]})"}},
       0,
       {"msg=\"Resuming from previous state\" completed=2 last_mailbox= last_user=a@b.c"},
       {}},
      {"environment turns on a dry run",
       {"import", "--source=maildir", "--user=u@example.com"},
       {{"TAVRO_DRY-RUN", "true"}},
       {},
       0,
       {"DRY RUN MODE", "DRY RUN: Would import user"},
       {}},
      {"sync without a state file",
       {"sync", "--source=maildir"},
       {},
       {},
       1,
       {"msg=\"Starting TAVRO migration sync\"",
        std::string(kFatal) + "\"Failed to load state file - run import first\""},
       {"Database connection established"}},
      {"sync of a state file never synced",
       {"sync", "--source=maildir"},
       {},
       {{".tavro-migrate-state.json", zero}},
       1,
       {std::string(kFatal) + "\"No previous sync found - run import first\""},
       {"Database connection established"}},
      {"sync with a last sync time",
       {"sync", "--source=maildir", "--state-file=state.json"},
       {},
       {{"state.json", synced}},
       1,
       {"msg=\"Syncing changes since last sync\" last_sync=\"2026-01-02T03:04:05Z\"",
        "Database connection established", std::string(kFatal) + "\"Failed to find tenant\""},
       {}},
      {"sync with s3 storage",
       {"sync", "--source=maildir", "--storage-type=s3"},
       {},
       {{".tavro-migrate-state.json", synced}},
       1,
       {std::string(kFatal) +
        "\"Failed to initialize storage backend\" error=\"S3 storage not yet implemented\""},
       {}},
      {"status",
       {"status", "--detailed"},
       {},
       {},
       1,
       {"msg=\"TAVRO migration status\"", "Database connection established",
        std::string(kFatal) + "\"Failed to find tenant\""},
       {}},
      {"unknown storage type",
       {"import", "--source=maildir", "--dry-run", "--storage-type=S3"},
       {},
       {},
       1,
       {"\"Failed to initialize storage backend\" error=\"unknown storage type: S3\""},
       {}},
      {"database that does not exist",
       {"status", "--db-name=no_such_database_here"},
       {},
       {},
       1,
       {std::string(kFatal) + "\"Failed to initialize database\" error=\"failed to connect to "
                              "database: "},
       {"Database connection established"}},
      {"recalc-storage ignores the environment's dry run",
       {"recalc-storage"},
       {{"TAVRO_DRY-RUN", "true"}},
       {},
       0,
       {"msg=\"TAVRO recalc-storage: recomputing User.StorageUsed from actual message sizes\"",
        "msg=\"Users to process\" count=0",
        "msg=\"recalc-storage complete\" dry_run=false total_bytes=0 users_processed=0"},
       {"DRY RUN"}},
      {"recalc-storage dry run",
       {"recalc-storage", "--dry-run"},
       {},
       {},
       0,
       {"msg=\"DRY RUN MODE - No changes will be written\"", "dry_run=true"},
       {}},
  };
  for (const Case& c : cases) {
    // The table is const, so the flag is added to a copy; check fills in the placeholder later.
    Case with_db = c;  // the test database unless the case names another
    if (std::none_of(c.args.begin(), c.args.end(),
                     [](const std::string& a) { return a.starts_with("--db-name="); })) {
      with_db.args.push_back("--db-name={db}");
    }
    // The distance from the start of the vector is the case's index, giving directories c0, c1 and
    // so on. It has to be taken from c, which refers into the vector, and not from the copy.
    check(with_db, "c" + std::to_string(&c - cases.data()));
  }
}

TEST_F(ToolTest, OptionSourcesAndLogSettings) {
  // The program exits with 1 whether or not it finds the database, so the log text tells which
  // name won: the tenant message means that it connected to the test database, the other one that
  // it tried a name that does not exist.
  const std::string reached = std::string(kFatal) + "\"Failed to find tenant\"";
  const std::string refused = "\"Failed to initialize database\"";
  // Each precedence case gives the right name to one source and a wrong one to the other. With the
  // wrong name in the environment, the right flag must reach the database, and the right name in
  // the file must not. In the --config case the line naming the file still has the text layout,
  // and the JSON layout set by that file applies to the lines after it.
  const std::vector<Case> cases = {
      {"environment names the database",
       {"status"},
       {{"TAVRO_DB-NAME", "{db}"}},
       {},
       1,
       {reached},
       {}},
      {"flag beats the environment",
       {"status", "--db-name={db}"},
       {{"TAVRO_DB-NAME", "no_such_db"}},
       {},
       1,
       {reached},
       {}},
      {"environment beats the file",
       {"status"},
       {{"TAVRO_DB-NAME", "no_such_db"}},
       {{"config/config.yaml", "db-name: {db}\n"}},
       1,
       {refused},
       {}},
      {"file key used when neither is given; the server's section is not read",
       {"status"},
       {},
       {{"config/config.yaml", "database:\n  name: no_such_db\ndb-name: {db}\n"}},
       1,
       {"msg=\"Using config file\" config=./config/config.yaml", reached},
       {}},
      {"yml in the search path",
       {"status"},
       {},
       {{"config/config.yml", "db-name: {db}\n"}},
       1,
       {"config=./config/config.yml", reached},
       {}},
      {"file named by --config",
       {"status", "--config={dir}/other.yaml"},
       {},
       {{"other.yaml", "db-name: {db}\nlog-format: json\n"}},
       1,
       {"msg=\"Using config file\" config={dir}/other.yaml",
        "{\"level\":\"info\",\"msg\":\"TAVRO migration status\",\"time\":\""},
       {}},
      {"broken file is silent",
       {"status", "--db-name={db}"},
       {},
       {{"config/config.yaml", "db-name: [oops\n"}},
       1,
       {reached},
       {"Using config file"}},
      {"empty password does not swallow the database name",
       {"status", "--db-password=", "--db-name={db}"},
       {},
       {},
       1,
       {reached},
       {}},
      {"json layout",
       {"status", "--db-name={db}", "--log-format=json"},
       {},
       {},
       1,
       {"{\"error\":\"", "\"level\":\"fatal\",\"msg\":\"Failed to find tenant\",\"time\":\""},
       {}},
      {"upper-case JSON selects text",
       {"status", "--db-name={db}", "--log-format=JSON"},
       {},
       {},
       1,
       {"level=info msg=\"TAVRO migration status\""},
       {"{"}},
      {"WARN level hides info lines",
       {"status", "--db-name={db}", "--log-level=WARN"},
       {},
       {},
       1,
       {reached},
       {"level=info"}},
      {"unknown level",
       {"status", "--db-name={db}"},
       {{"TAVRO_LOG-LEVEL", "chatty"}},
       {},
       1,
       {"level=warning msg=\"Invalid log level, defaulting to info\" error=\"not a valid log "
        "level: \\\"chatty\\\"\"",
        "level=info msg=\"TAVRO migration status\""},
       {}},
  };
  // Unlike in the command test, no database flag is added, because where the name comes from is
  // what these cases vary.
  for (const Case& c : cases) check(c, "o" + std::to_string(&c - cases.data()));
}

TEST_F(ToolTest, CommandLineErrorsAndHelp) {
  // A configuration file that would log if it were read.
  fs::create_directories(dir_ / "config");
  std::ofstream(dir_ / "config/config.yaml") << "log-level: chatty\n";
  // Without a command the program prints its help to standard output and counts that as success.
  ToolRun help = runTool(dir_, {}, {});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: tavro-migrate"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("recalc-storage"), std::string::npos);
  // Had the file been read, its unknown level would have brought a warning line, as in the
  // "unknown level" case above.
  EXPECT_EQ(help.out.find("level="), std::string::npos) << help.out;

  // The variable names a source that exists, yet the command is refused: a required flag has to be
  // on the command line. The usage text then goes to standard error, with the reason as its last
  // line.
  ToolRun missing = runTool(dir_, {"import"}, {{"TAVRO_SOURCE", "maildir"}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("Usage: tavro-migrate import"), std::string::npos) << missing.err;
  EXPECT_TRUE(missing.err.ends_with("\n--source is required\n")) << missing.err;
}

// SIGINT during a dry-run import of one user: logged once, the run completes, exit 130.
// The state file is a FIFO, so the program waits while reading it (after the database is
// open and the signals are caught) until the signals have been sent.
TEST_F(ToolTest, InterruptedImportExitsWith130) {
  fs::path fifo = dir_ / "state.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> args = {"import",
                                   "--source=maildir",
                                   "--dry-run",
                                   "--user=u@example.com",
                                   "--resume",
                                   "--state-file=state.fifo",
                                   "--db-name=" + db_->name()};
  for (const auto& f : serverFlags()) args.push_back(f);
  ToolRun r = runTool(dir_, args, {}, [&](pid_t pid) {
    // The FIFO opens for writing once the program opens it to read the state; a program
    // that ends before that (a set-up failure) ends the wait too.
    int fd;
    // Opening a FIFO for writing with O_NONBLOCK fails with ENXIO while nobody has it open for
    // reading. A blocking open would hang forever if the program ended early.
    while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
      ASSERT_EQ(errno, ENXIO);
      // With WNOHANG and a child still running, waitid succeeds and leaves si_pid zero. WNOWAIT
      // keeps an ended child waitable, so that the waitpid in runTool still gets its status.
      siginfo_t info{};
      ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT), 0);
      ASSERT_EQ(info.si_pid, 0) << "the program ended before reading its state file";
      usleep(2000);
    }
    // Both signals go out while the program still waits for data, so they come before the import.
    // The second may merge with a pending first, since standard signals do not queue; one log line
    // is expected either way.
    kill(pid, SIGINT);
    kill(pid, SIGINT);
    std::string state = R"({"tenant_name":"default"})";
    ASSERT_EQ(write(fd, state.data(), state.size()), static_cast<ssize_t>(state.size()));
    // Closing the only write end gives the reader its end of file; until then it would keep
    // waiting for more.
    close(fd);
  });
  // 130 is 128 plus 2, the number of SIGINT, as shells report it. Here the program has to exit
  // with it by itself; being killed by the signal would show as 1002.
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  expectInOrder(r.out, {"Database connection established", "Resuming from previous state",
                        "DRY RUN: Would import user", "Migration statistics",
                        "msg=\"Migration interrupted\""});
  // Looked up apart from the ordered list, because its place among the other lines is not fixed;
  // it only has to come before "Migration interrupted".
  size_t first = r.out.find("msg=\"Received shutdown signal, stopping migration...\"");
  ASSERT_NE(first, std::string::npos) << r.out;
  // The 5 characters of msg=" and the 24 of the searched text end at first + 29, so a search from
  // first + 30 can find only a second line.
  EXPECT_EQ(r.out.find("Received shutdown signal", first + 30), std::string::npos) << r.out;
  EXPECT_LT(first, r.out.find("Migration interrupted"));
}

}  // namespace
}  // namespace tavro::migratetool
