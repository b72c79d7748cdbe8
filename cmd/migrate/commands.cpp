/*
 * Runs the four commands of the tool and chooses between them. Main parses the arguments into an
 * Options, wraps it with a logger in a Tool, and hands that to one Run function, whose return
 * value becomes the exit status. Each command reads its options and opens the database; import and
 * sync also open the storage, let a Migrator work on a MigrationStats and a MigrationState owned
 * by the command, and then log the summary. The code relies on Fatal not returning: the line after
 * a failed check uses the result without testing it again.
 */
#include "cmd/migrate/commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>

#include "cmd/migrate/cli.h"
#include "cmd/migrate/migrator.h"
#include "cmd/migrate/setup.h"
#include "cmd/migrate/signals.h"
#include "cmd/migrate/state.h"
#include "internal/storage/storage.h"

#ifndef TAVRO_MIGRATE_VERSION
// Fallbacks for a build that does not define these three macros itself; a definition made earlier
// wins. They appear in the first log line of an import.
#define TAVRO_MIGRATE_VERSION "dev"
#endif
#ifndef TAVRO_MIGRATE_BUILD_TIME
#define TAVRO_MIGRATE_BUILD_TIME "unknown"
#endif
#ifndef TAVRO_MIGRATE_COMMIT
#define TAVRO_MIGRATE_COMMIT "unknown"
#endif

namespace tavro::migratetool {

using utils::Err;
using utils::F;

namespace {

// The database and the storage of a command, fatal when either cannot be set up.
std::unique_ptr<Database> openDatabase(Tool& tool, const Context& ctx) {
  auto db = InitDatabase(ctx, *tool.options, *tool.logger);
  if (!db) tool.logger->Fatal("Failed to initialize database", {Err(db.error())});
  // `db` is still a named variable here, so the pointer inside the result has to be moved out
  // explicitly; a unique_ptr cannot be copied.
  return std::move(*db);
}

std::shared_ptr<storage::Storage> openStorage(Tool& tool) {
  auto st = InitStorage(*tool.options);
  if (!st) tool.logger->Fatal("Failed to initialize storage backend", {Err(st.error())});
  return std::move(*st);
}

// The starting point when no state was loaded: the tenant name is set and the other fields keep
// their defaults.
MigrationState freshState(std::string tenant) {
  MigrationState st;
  st.tenant_name = std::move(tenant);
  return st;
}

}  // namespace

// Checks run from cheap to costly: the source path first, then database, storage, state file and
// tenant. A failed import does not return at once: the summary is logged and, unless this is a dry
// run, the state is saved before the exit status is chosen.
int RunImport(Tool& tool) {
  utils::Logger& log = *tool.logger;
  const Options& opt = *tool.options;
  log.Info("Starting TAVRO migration import",
           {F("version", TAVRO_MIGRATE_VERSION), F("build_time", TAVRO_MIGRATE_BUILD_TIME),
            F("commit", TAVRO_MIGRATE_COMMIT)});
  // The watcher gets the cancel function of this context, so this same context has to go to the
  // database calls and the migrator, and its Done() decides on status 130 at the end.
  auto [ctx, cancel] = WithCancel(Context::Background());
  SignalWatcher signals(tool.logger, "Received shutdown signal, stopping migration...", cancel);

  std::string source = opt.Text("source");
  std::string tenant_name = opt.Text("tenant");
  std::string user = opt.Text("user");
  Migrator::Settings settings;
  settings.dry_run = opt.Bool("dry-run");
  settings.preserve_uids = opt.Bool("preserve-uids");
  settings.batch_size = opt.Int("batch-size");
  settings.workers = opt.Int("workers");
  std::string state_file = opt.Text("state-file");
  bool resume = opt.Bool("resume");
  if (settings.dry_run) log.Info("DRY RUN MODE - No changes will be made");

  // Only a missing path is fatal here; another stat failure, such as a permission error, lets the
  // run go on. An empty source counts as missing, since stat fails with ENOENT for it. errno is
  // read directly after the call, before another call can change it.
  struct stat sb;
  if (::stat(source.c_str(), &sb) != 0 && errno == ENOENT) {
    log.Fatal("Source path does not exist",
              {Err(Error::Make<storage::PathError>("stat", source, ENOENT))});
  }

  std::unique_ptr<Database> db = openDatabase(tool, ctx);
  std::shared_ptr<storage::Storage> store = openStorage(tool);

  // With --resume a loaded state replaces this one as a whole, tenant name included. A state file
  // that cannot be loaded costs a warning and the import starts from the beginning, whereas sync
  // treats the same failure as fatal.
  MigrationState state = freshState(tenant_name);
  if (resume) {
    auto loaded = LoadState(state_file);
    if (!loaded) {
      log.Warn("Failed to load state file, starting fresh", {Err(loaded.error())});
    } else {
      state = std::move(*loaded);
      log.Info("Resuming from previous state",
               {F("last_user", state.last_user_email), F("last_mailbox", state.last_mailbox_path),
                F("completed", state.completed_users.size())});
    }
  }

  // Stays empty in a dry run: the tenant is then not looked up and the Migrator is built without
  // one.
  std::optional<TenantRef> tenant;
  if (!settings.dry_run) {
    auto t = GetOrCreateTenant(ctx, *db, tenant_name);
    if (!t) log.Fatal("Failed to get or create tenant", {Err(t.error())});
    log.Info("Using tenant", {F("tenant_id", t->id.String())});
    tenant = *t;
  }

  // The Migrator keeps plain pointers to stats, state and the database, so all three are declared
  // before it and are destroyed after it.
  MigrationStats stats;
  stats.start_time = Now();
  Migrator migrator(db.get(), store, tool.logger, tenant, &stats, &state, settings);
  Error err;
  if (!user.empty()) {
    log.Info("Importing specific user", {F("user", user)});
    err = migrator.ImportUser(ctx, source, user);
  } else {
    log.Info("Importing all users");
    err = migrator.ImportAll(ctx, source);
  }
  if (err) log.Error("Migration failed", {Err(err)});
  stats.end_time = Now();
  stats.Print(log);

  // A dry run leaves the state file untouched. A failed save is logged but does not change the
  // exit status.
  if (!settings.dry_run) {
    if (Error e = SaveState(state_file, state)) log.Error("Failed to save state file", {Err(e)});
  }
  signals.Drain();
  // Tested before err, so a cancelled import that also returned an error ends with 130 and not
  // with 1.
  if (ctx.Done()) {
    log.Info("Migration interrupted");
    return 130;
  }
  if (err) return 1;
  store->Close().ok();
  db->Close();
  return 0;
}

// Needs the state file of an earlier run, because the time stored there is the lower limit of what
// to sync. The file is checked before the database is opened, so a first-time user gets that
// message without a connection attempt.
int RunSync(Tool& tool) {
  utils::Logger& log = *tool.logger;
  const Options& opt = *tool.options;
  log.Info("Starting TAVRO migration sync");
  auto [ctx, cancel] = WithCancel(Context::Background());
  SignalWatcher signals(tool.logger, "Received shutdown signal, stopping sync...", cancel);

  std::string source = opt.Text("source");
  std::string tenant_name = opt.Text("tenant");
  std::string user = opt.Text("user");
  // Sync has no flags for the remaining settings, so they keep the defaults of the struct: no dry
  // run, UIDs preserved, 4 workers.
  Migrator::Settings settings;
  settings.batch_size = opt.Int("batch-size");
  std::string state_file = opt.Text("state-file");

  auto loaded = LoadState(state_file);
  if (!loaded) log.Fatal("Failed to load state file - run import first", {Err(loaded.error())});
  MigrationState state = std::move(*loaded);
  if (state.last_sync_time.IsZero()) log.Fatal("No previous sync found - run import first");
  log.Info("Syncing changes since last sync", {F("last_sync", state.last_sync_time.Format())});

  std::unique_ptr<Database> db = openDatabase(tool, ctx);
  std::shared_ptr<storage::Storage> store = openStorage(tool);

  auto tenant = FindTenantByName(ctx, *db, tenant_name);
  if (!tenant) log.Fatal("Failed to find tenant", {Err(tenant.error())});

  MigrationStats stats;
  stats.start_time = Now();
  Migrator migrator(db.get(), store, tool.logger, *tenant, &stats, &state, settings);
  Error err = !user.empty() ? migrator.SyncUser(ctx, source, user, state.last_sync_time)
                            : migrator.SyncAll(ctx, source, state.last_sync_time);
  if (err) log.Error("Sync failed", {Err(err)});
  stats.end_time = Now();
  stats.Print(log);
  state.last_sync_time = StateTime::FromSys(Now());
  if (Error e = SaveState(state_file, state)) log.Error("Failed to save state file", {Err(e)});
  if (err) return 1;
  store->Close().ok();
  db->Close();
  return 0;
}

// Works from the database and the state file alone: it opens no storage, and its context comes
// straight from Background() without a signal watcher.
int RunStatus(Tool& tool) {
  utils::Logger& log = *tool.logger;
  const Options& opt = *tool.options;
  log.Info("TAVRO migration status");
  std::string tenant_name = opt.Text("tenant");
  std::string state_file = opt.Text("state-file");
  (void)opt.Bool("detailed");  // accepted; there are no per-user figures to show yet

  Context ctx = Context::Background();
  std::unique_ptr<Database> db = openDatabase(tool, ctx);
  auto tenant = FindTenantByName(ctx, *db, tenant_name);
  if (!tenant) log.Fatal("Failed to find tenant", {Err(tenant.error())});

  // A state file that cannot be loaded is not fatal here; a fresh state for the tenant takes its
  // place in the report.
  auto loaded = LoadState(state_file);
  MigrationState state;
  if (loaded) {
    state = std::move(*loaded);
  } else {
    log.Warn("No state file found", {Err(loaded.error())});
    state = freshState(tenant_name);
  }
  auto users = FindUsersByTenant(ctx, *db, *tenant);
  if (!users) log.Fatal("Failed to query users", {Err(users.error())});
  log.Info("======= Migration Status =======");
  log.Info("Current status",
           {F("tenant", tenant_name), F("users", 0), F("mailboxes", 0), F("messages", 0),
            F("total_size", 0), F("completed", state.completed_users.size()),
            F("last_sync_time", state.last_sync_time.Format())});
  db->Close();
  return 0;
}

int RunRecalcStorage(Tool& tool) {
  utils::Logger& log = *tool.logger;
  log.Info("TAVRO recalc-storage: recomputing User.StorageUsed from actual message sizes");
  // Reads the command line alone: TAVRO_DRY-RUN=true or a dry-run key in the configuration file
  // has no effect here, while import honours both through Bool.
  bool dry_run = tool.options->GivenBool("dry-run");
  if (dry_run) log.Info("DRY RUN MODE - No changes will be written");
  Context ctx = Context::Background();
  std::unique_ptr<Database> db = openDatabase(tool, ctx);
  auto summary = RecalcStorage(ctx, *db, log, dry_run);
  if (!summary) log.Fatal("Failed to query users", {Err(summary.error())});
  log.Info("recalc-storage complete",
           {F("users_processed", summary->users_processed), F("total_bytes", summary->total_bytes),
            F("dry_run", dry_run)});
  db->Close();
  return 0;
}

int Main(int argc, const char* const* argv) {
  ParsedArgs parsed = ParseArgs(argc, argv, std::cout, std::cerr);
  // No command means there is nothing left to run: help gives status 0 and a usage error gives 1.
  if (parsed.command == nullptr) return parsed.exit_status;
  Options options(parsed.command, std::move(parsed.given));
  // Tool stores a pointer to options, so options must outlive it; as locals of Main both last
  // until the command has returned.
  Tool tool{InitConfig(options, DefaultSearchPaths()), &options};
  std::string_view name = parsed.command->name;
  // The last arm takes every name that is not one of the first three, so a new entry in Commands()
  // needs its own arm here or it runs as recalc-storage.
  int status = name == "import"   ? RunImport(tool)
               : name == "sync"   ? RunSync(tool)
               : name == "status" ? RunStatus(tool)
                                  : RunRecalcStorage(tool);
  std::fflush(stdout);
  return status;
}

}  // namespace tavro::migratetool
