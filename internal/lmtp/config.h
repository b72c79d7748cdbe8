// Settings of the LMTP server and of its sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/tls.h"
#include "internal/lmtp/auth.h"

namespace tavro::lmtp {

struct Config {
  // "unix" for a Unix-domain socket; any other value is handed to the listener unchanged.
  std::string network = "unix";
  // "host:port" for TCP, the socket file's path for "unix".
  std::string address = "/var/run/tavro/lmtp.sock";
  // Group given to the socket file; empty leaves the group alone.
  std::string socket_group;
  // Host name in the greeting and the LHLO reply.
  std::string hostname = "localhost";
  // Largest message body in bytes; 0 or less means no limit.
  int64_t max_message_size = 52428800;
  // Largest number of recipients per transaction; 0 or less means no limit.
  int max_recipients = 1000;
  // Read deadline per command line; 0 or less means none.
  Duration read_timeout = std::chrono::seconds(300);
  // Write deadline per reply; 0 or less means none.
  Duration write_timeout = std::chrono::seconds(300);
  // Largest number of sessions at once; 0 or less means no limit. When it is reached, the
  // oldest session that has not sent LHLO, else the one idle longest between transactions,
  // is ended to admit the new connection.
  int max_connections = 100;
  // Time from the greeting within which a session must send LHLO; 0 or less means none.
  Duration lhlo_timeout{0};
  // Deadline of each delivery-service and authenticator call; 0 or less means none.
  Duration op_timeout{0};
  // Server TLS settings; null means no STARTTLS.
  std::shared_ptr<const net::TlsConfig> tls_config;
  // AUTH only after STARTTLS.
  bool require_tls = false;
  // MAIL only after AUTH.
  bool auth_required = false;
  // Credential check for AUTH; null means no AUTH.
  std::shared_ptr<Authenticator> authenticator;
  // Throttling of failed AUTH; null means none.
  std::shared_ptr<LoginRateLimiter> login_rate_limiter;
};

// The settings used when a caller passes none.
Config DefaultConfig();

}  // namespace tavro::lmtp
