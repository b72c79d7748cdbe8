#include "internal/config/init.h"

namespace tavro::config {

void ApplyLogFormat(utils::Logger& logger, std::string_view format) {
  logger.SetLayout(format == "text" ? utils::Format::kText : utils::Format::kJson,
                   utils::TimeLayout::kRFC3339Seconds);
}

std::shared_ptr<utils::Logger> InitConfig(Loader& loader) {
  std::shared_ptr<utils::Logger> logger = utils::NewLogger();
  if (Error err = loader.ReadConfigFile(); err.ok()) {
    logger->Info("Using config file", {utils::F("config", loader.ConfigFileUsed())});
  } else if (!err.Is<ConfigFileMissing>()) {
    // A file that is there but unusable would otherwise leave the server running on
    // defaults: other ports, a storage path elsewhere.
    logger->Fatal("Failed to load configuration", {utils::Err(err)});
  } else if (!loader.ConfigFlag().empty()) {
    logger->Warn("Config file not found; using defaults", {utils::Err(err)});
  }
  auto level = utils::ParseLevel(loader.GetText("logging.level"));
  if (level) {
    logger->SetLevel(*level);
  } else {
    logger->Warn("Invalid log level, defaulting to info", {utils::Err(level.error())});
    logger->SetLevel(utils::Level::kInfo);
  }
  ApplyLogFormat(*logger, loader.GetText("logging.format"));
  return logger;
}

}  // namespace tavro::config
