// The body of tavro-server once its command line is parsed and its logger made: the start-up
// order, the LMTP wiring, the listener tasks, the SIGHUP reload and the graceful shutdown.
#pragma once

#include <memory>

#include "internal/config/loader.h"
#include "pkg/utils/logger.h"

namespace tavro::servercmd {

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread and ignores SIGPIPE. Call it first
// in main, before any thread starts, so that every thread inherits the mask and only the
// signal watcher of runServer sees the signals.
void blockSignals();

// Runs the server until SIGINT or SIGTERM and returns after an orderly shutdown (exit
// status 0); any failure on the way up, and a listener failure afterwards, is logged at
// fatal level and ends the process with status 1.
void runServer(config::Loader& loader, const std::shared_ptr<utils::Logger>& logger);

}  // namespace tavro::servercmd
