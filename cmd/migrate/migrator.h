// The import and sync worker of one run, its statistics, and the directory lookups of the
// import, sync and status commands.
//
// Reading Maildir trees is not part of this version: the lookups of tenants and users fail
// with ErrLookupUnavailable, ImportAll, SyncAll and SyncUser return their not-implemented
// errors, and ImportUser succeeds only as a dry run, where it counts the user.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "base/uuid.h"
#include "cmd/migrate/state.h"
#include "pkg/utils/logger.h"

namespace tavro::storage {
class Storage;
}

namespace tavro::migratetool {

class Database;

// One run's counters, guarded by their own lock; the times are set by the run's own thread
// before and after the work.
struct MigrationStats {
  Mutex mu;
  int64_t users_processed TAVRO_GUARDED_BY(mu) = 0;
  int64_t users_created TAVRO_GUARDED_BY(mu) = 0;
  int64_t users_skipped TAVRO_GUARDED_BY(mu) = 0;
  int64_t users_errors TAVRO_GUARDED_BY(mu) = 0;
  int64_t mailboxes_created TAVRO_GUARDED_BY(mu) = 0;
  int64_t mailboxes_skipped TAVRO_GUARDED_BY(mu) = 0;
  int64_t mailboxes_errors TAVRO_GUARDED_BY(mu) = 0;
  int64_t messages_imported TAVRO_GUARDED_BY(mu) = 0;
  int64_t messages_skipped TAVRO_GUARDED_BY(mu) = 0;
  int64_t messages_errors TAVRO_GUARDED_BY(mu) = 0;
  int64_t bytes_imported TAVRO_GUARDED_BY(mu) = 0;
  SysTime start_time{}, end_time{};
  std::vector<std::string> errors TAVRO_GUARDED_BY(mu);

  // Logs the run summary: two lines, then the error count and the first ten errors when
  // there are any. Holds the lock throughout.
  void Print(utils::Logger& logger) TAVRO_EXCLUDES(mu);
};

// The target tenant of an import or sync.
struct TenantRef {
  Uuid id;
  std::string name;
};
struct UserRef {
  Uuid id;
  std::string email;
};

// The error of the three directory lookups below.
extern const Error ErrLookupUnavailable;

Result<TenantRef> GetOrCreateTenant(const Context& ctx, Database& db, std::string_view name);
Result<TenantRef> FindTenantByName(const Context& ctx, Database& db, std::string_view name);
Result<std::vector<UserRef>> FindUsersByTenant(const Context& ctx, Database& db,
                                               const TenantRef& tenant);

// Owns none of the objects it is given: the command that builds it closes them.
class Migrator {
 public:
  struct Settings {
    bool dry_run = false;
    bool preserve_uids = true;
    int64_t batch_size = 100;
    int64_t workers = 4;
  };

  Migrator(Database* db, std::shared_ptr<storage::Storage> storage,
           std::shared_ptr<utils::Logger> logger, std::optional<TenantRef> tenant,
           MigrationStats* stats, MigrationState* state, Settings settings);

  Error ImportAll(const Context& ctx, std::string_view source);
  Error ImportUser(const Context& ctx, std::string_view source, std::string_view email);
  Error SyncAll(const Context& ctx, std::string_view source, const StateTime& since);
  Error SyncUser(const Context& ctx, std::string_view source, std::string_view email,
                 const StateTime& since);

 private:
  // The database and the sync state serve the import and sync, which this version lacks.
  [[maybe_unused]] Database* db_;
  std::shared_ptr<storage::Storage> storage_;
  std::shared_ptr<utils::Logger> logger_;
  std::optional<TenantRef> tenant_;
  MigrationStats* stats_;
  [[maybe_unused]] MigrationState* state_;
  Settings settings_;
};

}  // namespace tavro::migratetool
