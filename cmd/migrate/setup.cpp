/*
 * Turns the tool's options into a configured logger, an open database and a blob storage.
 * InitConfig comes first, because it loads the configuration file into the options that
 * InitDatabase and InitStorage then read. Those two report failures to the caller, while
 * InitConfig carries on with defaults.
 */
#include "cmd/migrate/setup.h"

#include <fmt/format.h>

#include <filesystem>

#include "internal/storage/storage.h"
#include "pkg/pg/conninfo.h"

namespace tavro::migratetool {

std::vector<std::string> DefaultSearchPaths() { return {"./config", "/etc/tavro-server"}; }

namespace {

// The configuration file to read: --config, else the first config.yaml/config.yml found.
std::string chooseConfigFile(const Options& options, const std::vector<std::string>& dirs) {
  // A path given here is returned unchecked, so a wrong one does not fall back to the search. An
  // empty one does.
  if (auto flag = options.Given("config"); flag && !flag->empty()) return *flag;
  for (const std::string& dir : dirs) {
    // Directory order outranks the extension: ./config/config.yml is chosen before
    // /etc/tavro-server/config.yaml.
    for (const char* ext : {"yaml", "yml"}) {
      std::string candidate = fmt::format("{}/config.{}", dir, ext);
      std::error_code ec;
      // With the error code overload, a directory that cannot be read counts as having no file
      // instead of throwing.
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
  }
  return "";
}

}  // namespace

std::shared_ptr<utils::Logger> InitConfig(Options& options,
                                          const std::vector<std::string>& search_paths) {
  std::shared_ptr<utils::Logger> logger = utils::NewTextLogger();
  std::string path = chooseConfigFile(options, search_paths);
  if (!path.empty()) {
    if (auto values = ReadFileValues(path)) {
      // This must precede the reads of log-level and log-format below, or the file's values for
      // them would have no effect.
      options.SetFile(std::move(*values));
      logger->Info("Using config file", {utils::F("config", path)});
    }
  }
  auto level = utils::ParseLevel(options.Text("log-level"));
  if (level) {
    logger->SetLevel(*level);
  } else {
    logger->Warn("Invalid log level, defaulting to info", {utils::Err(level.error())});
    logger->SetLevel(utils::Level::kInfo);
  }
  if (options.Text("log-format") == "json") {
    logger->SetLayout(utils::Format::kJson, utils::TimeLayout::kRFC3339Millis);
  } else {
    logger->SetLayout(utils::Format::kText, utils::TimeLayout::kDateTime);
  }
  return logger;
}

std::string ConnValue(std::string_view value) { return pg::QuoteConnValue(value); }

// Quoting keeps each text value in one piece: a b is sent as 'a b', where a bare b would be read
// as the next keyword. The port is a number and needs none.
std::string BuildConnString(const Options& options) {
  return fmt::format("host={} port={} user={} password={} dbname={} sslmode={}",
                     ConnValue(options.Text("db-host")), options.Int("db-port"),
                     ConnValue(options.Text("db-user")), ConnValue(options.Text("db-password")),
                     ConnValue(options.Text("db-name")), ConnValue(options.Text("db-sslmode")));
}

Result<std::unique_ptr<Database>> InitDatabase(const Context& ctx, const Options& options,
                                               utils::Logger& logger) {
  auto client = ent::Open(BuildConnString(options));
  if (!client) return Fail(Wrap(client.error(), "failed to open database"));
  auto db = std::make_unique<Database>(std::move(*client));
  auto [mctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
  // This is the first call that needs the server, so an unreachable host shows up here and not at
  // the open.
  Error err = db->client().Schema.Create(mctx);
  cancel();
  if (err) return Fail(Wrap(err, "failed to connect to database"));
  logger.Info("Database connection established");
  return db;
}

Result<std::shared_ptr<storage::Storage>> InitStorage(const Options& options) {
  std::string type = options.Text("storage-type");
  if (type == "s3") return Fail(Error::New("S3 storage not yet implemented"));
  if (type == "filesystem") return storage::NewFilesystem(options.Text("storage-path"));
  return Fail(Errorf("unknown storage type: {}", type));
}

}  // namespace tavro::migratetool
