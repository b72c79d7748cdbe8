// The commands of tavro-migrate and its entry point.
//
// Every set-up failure of a command is a fatal log line, which ends the process with exit
// status 1 at once. Otherwise a command returns the exit status: 0 for a normal end, 1 for
// an import or sync whose migration step failed, 130 for an import that caught SIGINT or
// SIGTERM.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "cmd/migrate/options.h"
#include "pkg/utils/logger.h"

namespace tavro::migratetool {

class Database;

// What a command works with: the tool's logger and the options of the command line.
struct Tool {
  std::shared_ptr<utils::Logger> logger;
  Options* options;
};

int RunImport(Tool& tool);
int RunSync(Tool& tool);
int RunStatus(Tool& tool);
int RunRecalcStorage(Tool& tool);

struct RecalcSummary {
  int64_t users_processed = 0;
  int64_t total_bytes = 0;
};

// Recomputes every user's storage_used as the sum of the sizes of the messages in all of
// the user's mailboxes. Unless dry_run, each user's sum is read and written in one
// transaction under a row lock on the user, so a delivery that runs at the same time
// either is already in the sum or adds its size after the new value is written. A user
// whose sum or write fails is logged and skipped. Fails only when the user list cannot
// be read.
Result<RecalcSummary> RecalcStorage(const Context& ctx, Database& db, utils::Logger& logger,
                                    bool dry_run);

// Parses the command line and runs the chosen command; returns the exit status.
int Main(int argc, const char* const* argv);

}  // namespace tavro::migratetool
