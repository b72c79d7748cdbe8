#include "internal/config/init.h"

namespace tavro::config {

void ApplyLogFormat(utils::Logger& logger, std::string_view format) {
  logger.SetLayout(format == "text" ? utils::Format::kText : utils::Format::kJson,
                   utils::TimeLayout::kRFC3339Seconds);
}

std::shared_ptr<utils::Logger> InitConfig(Loader& loader) {
  std::shared_ptr<utils::Logger> logger = utils::NewLogger();
  // Every line of the process goes through this logger, in the layout chosen below.
  utils::SetProcessLogger(logger);
  // The level and the layout are set before anything is logged, so that the first lines
  // are written as every later one.
  Error read = loader.ReadConfigFile();
  auto level = utils::ParseLevel(loader.GetText("logging.level"));
  logger->SetLevel(level ? *level : utils::Level::kInfo);
  ApplyLogFormat(*logger, loader.GetText("logging.format"));
  if (read.ok()) {
    logger->Info("Using config file", {utils::F("config", loader.ConfigFileUsed())});
  } else if (!read.Is<ConfigFileMissing>()) {
    // A file that is there but unusable would otherwise leave the server running on
    // defaults: other ports, a storage path elsewhere.
    logger->Fatal("Failed to load configuration", {utils::Err(read)});
  } else if (!loader.ConfigFlag().empty()) {
    logger->Warn("Config file not found; using defaults", {utils::Err(read)});
  }
  if (!level) logger->Warn("Invalid log level, defaulting to info", {utils::Err(level.error())});
  return logger;
}

}  // namespace tavro::config
