/*
 * Builds the database connection settings, decides whether an LMTP listener may start, and carries
 * out a configuration reload. The text from buildDSN is what serverConnConfig parses and extends.
 * validateLMTPSecurity relies on isLoopbackAddr to exempt local listeners. reloadConfig changes
 * nothing until the new configuration has decoded, then updates the logger and lastly the applier.
 */
#include "cmd/server/startup.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "base/net.h"
#include "base/quote.h"
#include "internal/config/init.h"
#include "pkg/pg/conninfo.h"

namespace tavro::servercmd {

std::string buildDSN(std::string_view host, int64_t port, std::string_view user,
                     std::string_view password, std::string_view dbname, std::string_view sslmode,
                     int64_t statement_timeout_ms) {
  // The port is a number and needs no quoting; each text value goes through QuoteConnValue, so a
  // password like "x dbname=other" cannot add a keyword of its own.
  std::string dsn = fmt::format("host={} port={} user={} password={} dbname={} sslmode={}",
                                pg::QuoteConnValue(host), port, pg::QuoteConnValue(user),
                                pg::QuoteConnValue(password), pg::QuoteConnValue(dbname),
                                pg::QuoteConnValue(sslmode));
  if (statement_timeout_ms > 0) dsn += fmt::format(" statement_timeout={}", statement_timeout_ms);
  return dsn;
}

Result<pg::ConnConfig> serverConnConfig(std::string_view dsn) {
  auto cfg = pg::ParseConnString(dsn);
  if (!cfg) return Fail(cfg.error());
  const std::string* opts = cfg->Get("options");
  // Options already in the string are kept and the JIT switch goes last, because PostgreSQL lets
  // the later of two -c switches win: "-c jit=on" becomes "-c jit=on -c jit=off".
  cfg->Set("options", (opts != nullptr ? *opts + " " : std::string()) + "-c jit=off");
  return cfg;
}

bool isLoopbackAddr(std::string_view address) {
  std::string host(address);
  // When the split fails the whole text stays the host, which is how a bare "::1" gets through.
  if (auto hp = net::SplitHostPort(address)) host = hp->first;
  // Wildcard hosts, and the empty host of ":24", listen on every interface, so they count as
  // exposed.
  if (host.empty() || host == "::" || host == "0.0.0.0") return false;
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address keeps its IPv4 octets in bytes 12 to 15, so byte 12 is 10 for
    // ::ffff:10.0.0.1.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

Error validateLMTPSecurity(const lmtp::Config& config) {
  if (config.network == "unix" || isLoopbackAddr(config.address)) return Error();
  // Gaps are gathered rather than returned one by one, so a single refusal names them all.
  std::vector<std::string> missing;
  if (!config.tls_config) missing.push_back("TLS (--lmtp-tls-cert/--lmtp-tls-key)");
  if (!config.authenticator || !config.auth_required) {
    missing.push_back("auth (--lmtp-auth-required)");
  }
  if (!config.require_tls) missing.push_back("STARTTLS-before-auth (--lmtp-require-tls)");
  if (missing.empty()) return Error();
  return Errorf(
      "refusing to start: LMTP on non-loopback {} requires {}; bind 127.0.0.1, use a unix "
      "socket, or supply these",
      Quote(config.address), fmt::join(missing, ", "));
}

const char* const kRestartWarning =
    "The following settings require a server restart to take effect and were NOT applied: "
    "bind, tls-bind, tls-cert, tls-key; "
    "db-host, db-port, db-name, db-user, db-password, db-sslmode, db-statement-timeout "
    "(statement_timeout is baked into the database connection string at start-up); "
    "redis-addr, redis-password, redis-db; "
    "storage-type, storage-path; "
    "lmtp-enabled, lmtp-network, lmtp-address, lmtp-tls-cert, lmtp-tls-key, "
    "lmtp-require-tls, lmtp-auth-required, lmtp-socket-group";

void reloadConfig(serverConfigApplier& applier, config::Loader& loader, utils::Logger& logger) {
  logger.Info("SIGHUP received \xe2\x80\x94 reloading configuration");
  if (Error err = loader.ReadConfigFile()) {
    logger.Warn("Failed to re-read config file; keeping current configuration", {utils::Err(err)});
  }
  auto cfg = loader.Load();
  // Returning here leaves level, format and limits untouched, whereas a bad log level further down
  // skips only the level.
  if (!cfg) {
    logger.Warn("Failed to unmarshal reloaded config; keeping current configuration",
                {utils::Err(cfg.error())});
    return;
  }
  auto level = utils::ParseLevel(cfg->Logging.Level);
  if (!level) {
    logger.Warn("Invalid log-level in config; keeping current level", {utils::Err(level.error())});
  } else {
    logger.SetLevel(*level);
    logger.Info("Log level updated", {utils::F("level", utils::LevelName(*level))});
  }
  config::ApplyLogFormat(logger, cfg->Logging.Format);

  // Only the copied fields reach the applier; the rest keep their defaults, so an edited address
  // is not passed on.
  config::ServerConfig server;
  server.MaxConnections = cfg->Server.MaxConnections;
  server.MaxConnectionsPerIP = cfg->Server.MaxConnectionsPerIP;
  server.MaxSessionsPerUser = cfg->Server.MaxSessionsPerUser;
  server.ReadTimeout = cfg->Server.ReadTimeout;
  server.WriteTimeout = cfg->Server.WriteTimeout;
  server.IdleTimeout = cfg->Server.IdleTimeout;
  server.LoginTimeout = cfg->Server.LoginTimeout;
  applier.ApplyServerConfig(server);
  logger.Info("IMAP connection limits and timeouts reloaded");
  logger.Warn(kRestartWarning);
}

}  // namespace tavro::servercmd
