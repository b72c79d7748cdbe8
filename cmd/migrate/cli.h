// The command line of tavro-migrate: a root command that runs nothing and four
// subcommands, parsed with CLI11.
#pragma once

#include <iosfwd>
#include <map>
#include <string>

#include "cmd/migrate/options.h"

namespace tavro::migratetool {

struct ParsedArgs {
  // Set when a subcommand is to run; otherwise the process exits with exit_status (0 after
  // help, 1 after a command-line error).
  const CommandSpec* command = nullptr;
  int exit_status = 0;
  // Flags given on the command line by name (root and the command's own), booleans as
  // "true"/"false".
  std::map<std::string, std::string> given;
};

// Parses argv. Help (the root command without a subcommand, or -h/--help) goes to `out`.
// An error (unknown command or flag, a value of the wrong type, a missing required flag)
// is reported on `err` with the usage text, then its text alone on a line.
ParsedArgs ParseArgs(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace tavro::migratetool
