/*
 * Logs the closing summary of a run and answers the lookup, import and sync calls of the commands.
 * The counters live in a MigrationStats that the command owns and the Migrator reaches by pointer,
 * so changing one requires its lock. Print takes that same lock, so a caller must not hold it. A
 * dry run of ImportUser is the one path that changes a counter; the other import and sync calls
 * return an error, which the command logs before it prints the summary.
 */
#include "cmd/migrate/migrator.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/storage/storage.h"

namespace tavro::migratetool {

using utils::F;

void MigrationStats::Print(utils::Logger& logger) {
  MutexLock lk(mu);
  double duration = std::chrono::duration<double>(end_time - start_time).count();
  // 500 messages in 2.5 seconds give 200.0. When the end is not later than the start the rate is
  // reported as 0, which avoids a division by zero.
  double rate = duration > 0 ? static_cast<double>(messages_imported) / duration : 0.0;
  logger.Info("======= Migration Summary =======");
  logger.Info("Migration statistics",
              {F("users_processed", users_processed), F("users_created", users_created),
               F("users_skipped", users_skipped), F("users_errors", users_errors),
               F("mailboxes_created", mailboxes_created), F("mailboxes_skipped", mailboxes_skipped),
               F("mailboxes_errors", mailboxes_errors), F("messages_imported", messages_imported),
               F("messages_skipped", messages_skipped), F("messages_errors", messages_errors),
               F("bytes_imported", bytes_imported), F("duration_seconds", duration),
               F("messages_per_second", rate)});
  if (errors.empty()) return;
  logger.Error(fmt::format("Total errors: {}", errors.size()));
  logger.Info("First 10 errors:");
  // Both limits are needed: 3 errors print as 1 to 3, while 25 print as 1 to 10 under a total line
  // that says 25.
  for (size_t i = 0; i < errors.size() && i < 10; i++) {
    logger.Error(fmt::format("  {}: {}", i + 1, errors[i]));
  }
}

const Error ErrLookupUnavailable =
    Error::New("tenant and user lookup is not available in this version of tavro-migrate");

Result<TenantRef> GetOrCreateTenant(const Context&, Database&, std::string_view) {
  return Fail(ErrLookupUnavailable);
}

Result<TenantRef> FindTenantByName(const Context&, Database&, std::string_view) {
  return Fail(ErrLookupUnavailable);
}

Result<std::vector<UserRef>> FindUsersByTenant(const Context&, Database&, const TenantRef&) {
  return Fail(ErrLookupUnavailable);
}

// db, stats and state are kept as plain pointers and must outlive the Migrator; storage and logger
// are held through shared pointers. tenant is empty for a dry-run import.
Migrator::Migrator(Database* db, std::shared_ptr<storage::Storage> storage,
                   std::shared_ptr<utils::Logger> logger, std::optional<TenantRef> tenant,
                   MigrationStats* stats, MigrationState* state, Settings settings)
    : db_(db),
      storage_(std::move(storage)),
      logger_(std::move(logger)),
      tenant_(std::move(tenant)),
      stats_(stats),
      state_(state),
      settings_(settings) {}

Error Migrator::ImportAll(const Context&, std::string_view) {
  logger_->Info("ImportAll: Scanning source directory for users");
  return Error::New("ImportAll not yet implemented - requires internal/maildir parser");
}

Error Migrator::ImportUser(const Context&, std::string_view, std::string_view email) {
  logger_->Info("ImportUser: Starting import", {F("email", email)});
  if (!settings_.dry_run) {
    return Error::New("ImportUser not yet implemented - requires internal/maildir parser");
  }
  logger_->Info("DRY RUN: Would import user");
  MutexLock lk(stats_->mu);
  stats_->users_processed++;
  // An empty Error means success: it tests false in the command's `if (err)`.
  return Error();
}

Error Migrator::SyncAll(const Context&, std::string_view, const StateTime& since) {
  logger_->Info("SyncAll: Starting sync", {F("since", since.Format())});
  return Error::New("SyncAll not yet implemented - requires internal/maildir parser");
}

Error Migrator::SyncUser(const Context&, std::string_view, std::string_view email,
                         const StateTime& since) {
  logger_->Info("SyncUser: Starting sync", {F("email", email), F("since", since.Format())});
  return Error::New("SyncUser not yet implemented - requires internal/maildir parser");
}

}  // namespace tavro::migratetool
