// The start-up helpers of tavro-server that need no running service: the database
// connection string, the loopback test and the refusal of an exposed, unprotected LMTP
// listener, and the reload of the settings a running server can take without a restart.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/config/config.h"
#include "internal/config/loader.h"
#include "internal/lmtp/config.h"
#include "pkg/pg/conninfo.h"
#include "pkg/utils/logger.h"

namespace tavro::servercmd {

// "host=%s port=%d user=%s password=%s dbname=%s sslmode=%s", then
// " statement_timeout=%d" when statement_timeout_ms is above zero. Texts are written as
// keyword/value connection strings quote them (single quotes, \' and \\ inside) when they
// are empty or hold a blank, a quote or a backslash.
std::string buildDSN(std::string_view host, int64_t port, std::string_view user,
                     std::string_view password, std::string_view dbname, std::string_view sslmode,
                     int64_t statement_timeout_ms);

// The connection settings of the server's pool, parsed from buildDSN's text: every session
// also runs with JIT compilation off ("-c jit=off" added to its options). The server's
// statements are short, index-driven reads and writes; JIT would compile them at the
// planner's whim (its cost estimates come from statistics the server never gathers) and
// add tenths of a second to a command of milliseconds.
Result<pg::ConnConfig> serverConnConfig(std::string_view dsn);

// True for "localhost" and for IP literals of loopback addresses (127.0.0.0/8, ::1,
// IPv4-mapped loopback), with or without a port; false for the empty host, "::",
// "0.0.0.0" and every other host name.
bool isLoopbackAddr(std::string_view address);

// Refuses a TCP LMTP listener on a non-loopback address that lacks STARTTLS settings,
// required authentication or STARTTLS before AUTH:
// "refusing to start: LMTP on non-loopback %q requires %s; bind 127.0.0.1, use a unix
// socket, or supply these".
Error validateLMTPSecurity(const lmtp::Config& config);

// What a reload hands on: the IMAP server takes new connection limits and timeouts.
class serverConfigApplier {
 public:
  virtual ~serverConfigApplier() = default;
  virtual void ApplyServerConfig(const config::ServerConfig& server) = 0;
};

// The warning that names the settings a reload does not apply.
extern const char* const kRestartWarning;

// One SIGHUP: re-reads the file, decodes a fresh record, sets the log level and layout
// and hands the connection limits and timeouts to the applier.
void reloadConfig(serverConfigApplier& applier, config::Loader& loader, utils::Logger& logger);

}  // namespace tavro::servercmd
