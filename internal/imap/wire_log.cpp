/*
 * Turns the raw bytes of an IMAP connection into debug log lines, one per protocol line in either
 * direction. Each direction keeps its own buffer, so input may arrive cut at any byte. Literal
 * contents are skipped and only their size is shown, while LOGIN arguments after the user name and
 * the client's SASL answers are replaced with asterisks. The two directions meet in the SASL
 * state: a client's AUTHENTICATE sets it, and the server's tagged reply clears it, so bytes must
 * be fed in the order they crossed the wire.
 */
#include "internal/imap/wire_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

namespace tavro::imap {
namespace {

constexpr size_t kMaxLoggedLine = 4096;

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char above 127 can be.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The size of the literal a line announces at its end ("{12}", "{12+}", "~{12}"), or -1.
int64_t literalAtEnd(std::string_view line) {
  // -1 has to mean "none", since {0} is a valid literal after which the command still goes on.
  if (!line.ends_with('}')) return -1;
  size_t open = line.rfind('{');
  if (open == std::string_view::npos) return -1;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (digits.ends_with('+') || digits.ends_with('-')) digits.remove_suffix(1);
  int64_t n = -1;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text between the braces must be a number: "{12x}" stops the parse early and is taken
  // as ordinary text.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return -1;
  return n;
}

// The next blank-separated word of `s` from `pos`, moving `pos` past it.
std::string_view word(std::string_view s, size_t& pos) {
  while (pos < s.size() && s[pos] == ' ') ++pos;
  size_t start = pos;
  while (pos < s.size() && s[pos] != ' ') ++pos;
  // Empty once the words run out; callers read that as a missing argument.
  return s.substr(start, pos - start);
}

class WireLog final : public imapserver::WireSink {
 public:
  WireLog(std::shared_ptr<utils::Logger> logger, std::string remote)
      : logger_(std::move(logger)), remote_(std::move(remote)) {}
  ~WireLog() override {
    flush(client_, "C");
    flush(server_, "S");
  }

  void FromClient(std::string_view data) override { feed(client_, data, true); }
  void ToClient(std::string_view data) override { feed(server_, data, false); }

 private:
  struct Direction {
    std::string line;
    int64_t literal_left = 0;  // bytes of a literal still to come
    bool masked_rest = false;  // the rest of the command is secret (LOGIN's literals)
  };

  void feed(Direction& d, std::string_view data, bool from_client) {
    while (!data.empty()) {
      // Literal bytes are counted off before any search for a newline, so line breaks inside a
      // message are not taken for protocol lines.
      if (d.literal_left > 0) {
        size_t n = std::min<size_t>(data.size(), static_cast<size_t>(d.literal_left));
        d.literal_left -= static_cast<int64_t>(n);
        data.remove_prefix(n);
        continue;
      }
      size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl == std::string_view::npos ? data.size() : nl);
      if (d.line.size() < kMaxLoggedLine) {
        d.line.append(piece.substr(0, kMaxLoggedLine - d.line.size()));
      }
      // No newline yet: the piece stays in the buffer and the next call continues it.
      if (nl == std::string_view::npos) return;
      data.remove_prefix(nl + 1);
      // Checked on the buffer, not the piece, because the CR may have come in an earlier call than
      // its LF.
      if (d.line.ends_with('\r')) d.line.pop_back();
      int64_t literal = literalAtEnd(d.line);
      std::string shown = from_client ? clientLine(d, literal >= 0) : serverLine(d.line);
      if (literal >= 0) {
        shown += fmt::format(" {{{} bytes}}", literal);
        d.literal_left = literal;
      } else {
        d.masked_rest = false;  // the command (or response) ends with this line
      }
      if (!shown.empty()) log(from_client ? "C" : "S", shown);
      d.line.clear();
    }
  }

  // The client line as logged; `continued` when a literal follows it.
  std::string clientLine(Direction& d, bool continued) {
    const std::string& line = d.line;
    if (sasl_) return "***";
    if (d.masked_rest) return "***";
    size_t pos = 0;
    std::string_view tag = word(line, pos);
    std::string cmd = upper(word(line, pos));
    if (cmd == "UID") cmd += " " + upper(word(line, pos));
    if (cmd == "LOGIN") {
      size_t arg = pos;
      std::string_view user = word(line, arg);
      // With "a LOGIN {5}" the log shows "a LOGIN *** {5 bytes}"; the following " {6}" shows "***
      // {6 bytes}", and the line that ends the command is still masked, as feed clears the flag
      // only after this method has run.
      if (continued) d.masked_rest = true;
      // Here the word is a literal's marker, or nothing, rather than a user name.
      if (user.empty() || user.starts_with('{') || user.starts_with('~')) {
        return fmt::format("{} LOGIN ***", tag);
      }
      return fmt::format("{} LOGIN {} ***", tag, user);
    }
    if (cmd == "AUTHENTICATE") {
      std::string_view mech = word(line, pos);
      bool initial = !word(line, pos).empty();
      sasl_ = true;
      sasl_tag_ = std::string(tag);
      return fmt::format("{} AUTHENTICATE {}{}", tag, mech, initial ? " ***" : "");
    }
    return continued ? beforeLiteral(line) : line;
  }

  std::string serverLine(const std::string& line) {
    // The blank after the tag matters: with tag "a1", a line starting "a10 " must not end the
    // exchange. Continuation lines starting with "+" leave it running too.
    if (sasl_ && line.size() > sasl_tag_.size() && line.starts_with(sasl_tag_) &&
        line[sasl_tag_.size()] == ' ') {
      sasl_ = false;
    }
    return literalAtEnd(line) >= 0 ? beforeLiteral(line) : line;
  }

  // The line without the literal marker at its end: the caller shows the literal's size.
  static std::string beforeLiteral(const std::string& line) {
    // For "a APPEND Box {310+}" this gives "a APPEND Box", to which feed adds " {310 bytes}".
    std::string out = line.substr(0, line.rfind('{'));
    if (out.ends_with('~')) out.pop_back();
    while (out.ends_with(' ')) out.pop_back();
    return out;
  }

  void flush(Direction& d, const char* dir) {
    if (d.line.empty()) return;
    log(dir, sasl_ || d.masked_rest ? "***" : d.line);
  }

  void log(const char* dir, const std::string& line) {
    logger_->Debug("IMAP",
                   {utils::F("remote", remote_), utils::F("dir", dir), utils::F("line", line)});
  }

  std::shared_ptr<utils::Logger> logger_;
  std::string remote_;
  Direction client_, server_;
  bool sasl_ = false;  // an AUTHENTICATE exchange is running
  std::string sasl_tag_;
};

}  // namespace

std::unique_ptr<imapserver::WireSink> NewWireLog(std::shared_ptr<utils::Logger> logger,
                                                 std::string remote) {
  return std::make_unique<WireLog>(std::move(logger), std::move(remote));
}

}  // namespace tavro::imap
