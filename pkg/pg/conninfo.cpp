#include "pkg/pg/conninfo.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tavro::pg {
namespace {

// The array's size must match the number of names. A size left too large would add empty entries
// at the end, and the empty key of a text such as "=x" would then be accepted.
constexpr std::array<std::string_view, 30> kLibpqKeys = {"host",
                                                         "hostaddr",
                                                         "port",
                                                         "dbname",
                                                         "user",
                                                         "password",
                                                         "passfile",
                                                         "connect_timeout",
                                                         "client_encoding",
                                                         "options",
                                                         "application_name",
                                                         "fallback_application_name",
                                                         "keepalives",
                                                         "keepalives_idle",
                                                         "keepalives_interval",
                                                         "keepalives_count",
                                                         "tcp_user_timeout",
                                                         "sslmode",
                                                         "sslcompression",
                                                         "sslcert",
                                                         "sslkey",
                                                         "sslpassword",
                                                         "sslrootcert",
                                                         "sslcrl",
                                                         "sslcrldir",
                                                         "sslsni",
                                                         "requirepeer",
                                                         "gssencmode",
                                                         "target_session_attrs",
                                                         "channel_binding"};

Error bad(std::string_view why) { return Errorf("pg: invalid connection string: {}", why); }

// Gives -1 for a character that is not a hex digit, which percentDecode takes as a bad escape.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX only; a plus sign stays a plus sign. For "%2F" the digits give 2 * 16 + 15 = 47, the
// slash.
Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 fails before s[2] could
    // be read.
    if (i + 2 >= s.size()) return Fail(bad("bad percent escape"));
    int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
    if (h < 0 || l < 0) return Fail(bad("bad percent escape"));
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return out;
}

// statement_timeout goes into a server option; only a plain number with an optional unit
// is let through, so the value cannot smuggle further options.
bool validTimeout(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
  // At least one digit is required, so an empty value is refused. "30s" stops at i = 2 and leaves
  // the unit "s"; "5 min" is refused because its unit would begin with a space.
  if (i == 0) return false;
  std::string_view unit = v.substr(i);
  return unit.empty() || unit == "ms" || unit == "s" || unit == "min" || unit == "h" ||
         unit == "d" || unit == "us";
}

// Stores one checked pair. The timeout goes to the caller's variable instead of cfg because libpq
// has no such keyword and would reject it. A repeated key replaces the earlier value in both
// cases.
Error apply(ConnConfig& cfg, std::string key, std::string value, std::string& timeout) {
  if (key == "statement_timeout") {
    if (!validTimeout(value))
      return bad("statement_timeout must be a number with an optional unit");
    timeout = value;
    return Error();
  }
  if (std::find(kLibpqKeys.begin(), kLibpqKeys.end(), key) == kLibpqKeys.end()) {
    return bad(fmt::format("unknown parameter {}", key));
  }
  cfg.Set(std::move(key), std::move(value));
  return Error();
}

// Reads pairs until only white space is left; an empty text is therefore valid and sets nothing.
// Spaces are allowed on both sides of the equals sign.
Error parseKeywordValue(std::string_view s, ConnConfig& cfg, std::string& timeout) {
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  };
  while (true) {
    skipSpace();
    if (i >= s.size()) return Error();
    size_t start = i;
    while (i < s.size() && s[i] != '=' && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::string key(s.substr(start, i - start));
    skipSpace();
    if (i >= s.size() || s[i] != '=') return bad(fmt::format("missing \"=\" after {}", key));
    ++i;
    // Skipping spaces here means an empty value has to be written as ''. In "host= port=5432" the
    // host becomes "port=5432".
    skipSpace();
    std::string value;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        // A backslash takes the next character literally, so \' does not close the value. One at
        // the very end of the text is kept as a character, and the value then fails as
        // unterminated.
        if (c == '\\' && i < s.size()) {
          value += s[i++];
        } else if (c == '\'') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return bad("unterminated quoted value");
    } else {
      while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
    }
    if (Error e = apply(cfg, std::move(key), std::move(value), timeout)) return e;
  }
}

// Expects "://" to be present, which ParseConnString ensures by its prefix test. The text is cut
// from the outside in: query, path, user part, then host and port. A slash or question mark in a
// password must therefore be percent-encoded.
Error parseURL(std::string_view s, ConnConfig& cfg, std::string& timeout) {
  size_t scheme = s.find("://");
  s.remove_prefix(scheme + 3);
  std::string_view query;
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  std::string_view path;
  if (size_t slash = s.find('/'); slash != std::string_view::npos) {
    path = s.substr(slash + 1);
    s = s.substr(0, slash);
  }
  // The last @ separates the user part and the first colon in it ends the user name, so
  // "u:a@b:c@db" gives user "u", password "a@b:c" and host "db".
  if (size_t at = s.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = s.substr(0, at);
    s = s.substr(at + 1);
    std::string_view user = userinfo, pass;
    bool has_pass = false;
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      pass = userinfo.substr(colon + 1);
      has_pass = true;
    }
    // Decoding comes after splitting, so an encoded delimiter stays part of its value.
    auto u = percentDecode(user);
    if (!u) return u.error();
    if (!u->empty()) cfg.Set("user", *u);
    // "u:@db" sets an empty password, whereas "u@db" leaves the password unset.
    if (has_pass) {
      auto p = percentDecode(pass);
      if (!p) return p.error();
      cfg.Set("password", *p);
    }
  }
  // host[:port], with [v6] literals.
  std::string_view host = s, port;
  // Brackets keep the colons of the address apart from the one before the port: "[::1]:5432" gives
  // host "::1" and port "5432".
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return bad("unterminated IPv6 literal");
    host = s.substr(1, close - 1);
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("junk after IPv6 literal");
      port = rest.substr(1);
    }
  } else if (size_t colon = s.rfind(':'); colon != std::string_view::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  if (!host.empty()) {
    // A socket directory can be given as a host by encoding its slashes, as in "%2Ftmp" for
    // "/tmp".
    auto h = percentDecode(host);
    if (!h) return h.error();
    cfg.Set("host", *h);
  }
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return bad("port must be a number");
    }
    cfg.Set("port", std::string(port));
  }
  if (!path.empty()) {
    auto d = percentDecode(path);
    if (!d) return d.error();
    cfg.Set("dbname", *d);
  }
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first equals sign splits the pair, so a value such as "-c geqo=off" keeps its own.
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return bad(fmt::format("missing \"=\" in {}", pair));
    auto k = percentDecode(pair.substr(0, eq));
    auto v = percentDecode(pair.substr(eq + 1));
    if (!k) return k.error();
    if (!v) return v.error();
    if (Error e = apply(cfg, std::move(*k), std::move(*v), timeout)) return e;
  }
  return Error();
}

}  // namespace

// Returns a pointer into params, or null when the key is absent; the caller does not own it.
const std::string* ConnConfig::Get(std::string_view key) const {
  for (const auto& [k, v] : params) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Keeps at most one entry per key: an existing one is overwritten in its place, a new one goes to
// the end.
void ConnConfig::Set(std::string key, std::string value) {
  for (auto& [k, v] : params) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  params.emplace_back(std::move(key), std::move(value));
}

std::string ConnConfig::Redacted() const {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += ' ';
    out += k;
    out += '=';
    out += k == "password" ? "xxxxx" : v;
  }
  return out;
}

Result<ConnConfig> ParseConnString(std::string_view text) {
  ConnConfig cfg;
  std::string timeout;
  Error err = (text.starts_with("postgres://") || text.starts_with("postgresql://"))
                  ? parseURL(text, cfg, timeout)
                  : parseKeywordValue(text, cfg, timeout);
  if (err) return Fail(err);
  // Merging waits until here so that the order of the two parameters in the text does not matter.
  // Options "-c geqo=off" with timeout "5s" become "-c geqo=off -c statement_timeout=5s".
  if (!timeout.empty()) {
    const std::string* opts = cfg.Get("options");
    std::string merged = opts ? *opts + " " : std::string();
    cfg.Set("options", merged + "-c statement_timeout=" + timeout);
  }
  return cfg;
}

// Writes a value so that parseKeywordValue reads the same one back: "it's" becomes 'it\'s'. An
// empty value is quoted too, since otherwise the next pair would be read as its value.
std::string QuoteConnValue(std::string_view value) {
  bool plain = !value.empty();
  for (char c : value) {
    if (c == '\'' || c == '\\' || std::isspace(static_cast<unsigned char>(c))) plain = false;
  }
  if (plain) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace tavro::pg
