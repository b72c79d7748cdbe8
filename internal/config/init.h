// The process logger's set-up from the configuration, at start and on reload.
#pragma once

#include <memory>
#include <string_view>

#include "internal/config/loader.h"
#include "pkg/utils/logger.h"

namespace tavro::config {

// Runs once the command line is parsed: makes the process logger (JSON lines on standard
// output) and installs it as the one logger of the process (utils::SetProcessLogger), reads
// the configuration file, sets the level from logging.level (an unknown name selects info)
// and the layout from logging.format (ApplyLogFormat), and only then logs what it found, so
// that every line is in the chosen layout: "Using config file" with the field config; no
// file keeps the defaults, with the warning "Config file not found; using defaults" when
// --config named it; a file that exists and cannot be read or parsed is fatal "Failed to
// load configuration"; an unknown level name, the warning "Invalid log level, defaulting to
// info".
std::shared_ptr<utils::Logger> InitConfig(Loader& loader);

// logging.format "text" (exactly) selects the text layout, any other value the JSON
// layout; both write the time in RFC 3339 to the second.
void ApplyLogFormat(utils::Logger& logger, std::string_view format);

}  // namespace tavro::config
