// The set-up steps of tavro-migrate: the logger and configuration file (InitConfig), the
// database (InitDatabase) and the blob storage (InitStorage).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/migrate/options.h"
#include "pkg/ent/client.h"
#include "pkg/utils/logger.h"

namespace tavro::storage {
class Storage;
}

namespace tavro::migratetool {

// Directories searched for "config.yaml" or "config.yml" when --config is empty.
std::vector<std::string> DefaultSearchPaths();

// Makes the tool's logger (text lines on standard output, level info, date and time to
// the second), reads the configuration file into `options` (logging "Using config file"
// with its path; a missing or broken file is silent), then sets the level from log-level
// (an unknown name warns "Invalid log level, defaulting to info") and the layout from
// log-format ("json" exactly selects JSON lines with millisecond times, anything else the
// text layout). The flag config is taken from the command line alone.
std::shared_ptr<utils::Logger> InitConfig(Options& options,
                                          const std::vector<std::string>& search_paths);

// One value of a keyword/value connection string: unchanged when non-empty and free of
// blanks, single quotes and backslashes, otherwise single-quoted with ' and \ escaped.
std::string ConnValue(std::string_view value);
// "host=%s port=%d user=%s password=%s dbname=%s sslmode=%s" from the db-* options.
std::string BuildConnString(const Options& options);

// The database the tool works on: the data-access client over its connection pool.
class Database {
 public:
  explicit Database(ent::Client client) : client_(std::move(client)) {}
  ent::Client& client() { return client_; }
  void Close() { client_.Close().ok(); }

 private:
  ent::Client client_;
};

// Opens the database ("failed to open database: %w"; opening does not contact the server)
// and brings the schema up to date under a 5-second deadline derived from ctx ("failed to
// connect to database: %w"); logs "Database connection established".
Result<std::unique_ptr<Database>> InitDatabase(const Context& ctx, const Options& options,
                                               utils::Logger& logger);

// The blob storage of storage-type over storage-path: "filesystem" only; "s3" fails with
// "S3 storage not yet implemented", anything else with "unknown storage type: %s".
Result<std::shared_ptr<storage::Storage>> InitStorage(const Options& options);

}  // namespace tavro::migratetool
