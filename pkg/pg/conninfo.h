// Connection strings of the PostgreSQL client.
//
// Two forms are accepted: the keyword/value form ("host=127.0.0.1 port=5432 dbname=mail")
// with single-quoted values and backslash escapes, and the URL form
// ("postgres://user:secret@host:5432/mail?sslmode=disable"). The parsed configuration
// holds the libpq keywords in order. Keys that libpq does not know are handled here:
// statement_timeout=N becomes "-c statement_timeout=N" inside libpq's options keyword.
// Any other unknown key is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavro::pg {

struct ConnConfig {
  // libpq keyword/value pairs, in the order given (later duplicates replace earlier ones).
  std::vector<std::pair<std::string, std::string>> params;
  // How many prepared statements each connection keeps (0: every statement is planned
  // anew each time it runs).
  size_t statement_cache = 256;
  // The value of a keyword, or nullptr.
  const std::string* Get(std::string_view key) const;
  void Set(std::string key, std::string value);
  // The keyword/value text with the password replaced by "xxxxx", safe for logs.
  std::string Redacted() const;
};

// Parses either form. Errors read "pg: invalid connection string: <why>".
Result<ConnConfig> ParseConnString(std::string_view text);

// One value of a keyword/value connection string: unchanged when non-empty and free of
// blanks, single quotes and backslashes, otherwise single-quoted with ' and \ escaped.
std::string QuoteConnValue(std::string_view value);

}  // namespace tavro::pg
