// The debug log of IMAP exchanges: what is shown of each line, and what never is.
#include "internal/imap/wire_log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tavro::imap {
namespace {

// One call into the sink with the bytes of one read or write; they need not end where a line ends,
// and one feed may hold several lines.
struct Feed {
  bool from_client;
  std::string bytes;
};

// "C: line" / "S: line" for each entry the sink logged.
std::vector<std::string> logged(const std::vector<Feed>& feeds) {
  std::vector<std::string> out;
  // The level must be kDebug because the sink logs at that level, and the format kJson because the
  // callback below parses each entry to reach dir and line.
  auto logger = std::make_shared<utils::Logger>(
      utils::Format::kJson, utils::TimeLayout::kRFC3339Seconds, stderr, utils::Level::kDebug);
  logger->SetSink([&out](std::string_view line) {
    auto j = nlohmann::json::parse(line);
    out.push_back(j["dir"].get<std::string>() + ": " + j["line"].get<std::string>());
  });
  {
    auto sink = NewWireLog(logger, "127.0.0.1:1");
    // The order of the feeds matters, since masking depends on what came before: the AUTHENTICATE
    // case shows NOOP only because the server's tagged OK precedes it.
    for (const Feed& f : feeds) f.from_client ? sink->FromClient(f.bytes) : sink->ToClient(f.bytes);
  }
  return out;
}

TEST(WireLog, SecretsAndLiteralsAreMasked) {
  struct Case {
    const char* name;
    std::vector<Feed> feeds;
    std::vector<std::string> want;
  };
  // In "LOGIN with literals", {6} covers s3cr3t, and the empty rest of that line still belongs to
  // the LOGIN, so it gives one more "***". In the APPEND case {5+} covers Hello and the empty rest
  // gives no entry, while the FETCH has ")" left after its 4 bytes, logged as an entry of its own.
  const std::vector<Case> cases = {
      {"plain command, split across reads",
       {{true, "a1 SEL"}, {true, "ECT INBOX\r\n"}, {false, "a1 OK SELECT completed\r\n"}},
       {"C: a1 SELECT INBOX", "S: a1 OK SELECT completed"}},
      {"LOGIN with atoms and quoted password",
       {{true, "a LOGIN bob \"p w\"\r\nb NOOP\r\n"}},
       {"C: a LOGIN bob ***", "C: b NOOP"}},
      {"LOGIN with literals",
       {{true, "a login {3}\r\n"},
        {false, "+ Ready\r\n"},
        {true, "bob {6}\r\n"},
        {false, "+ Ready\r\n"},
        {true, "s3cr3t\r\n"},
        {true, "b NOOP\r\n"}},
       {"C: a LOGIN *** {3 bytes}", "S: + Ready", "C: *** {6 bytes}", "S: + Ready", "C: ***",
        "C: b NOOP"}},
      {"AUTHENTICATE until its completion",
       {{true, "a AUTHENTICATE PLAIN\r\n"},
        {false, "+ \r\n"},
        {true, "AGJvYgBzM2NyM3Q=\r\n"},
        {false, "a OK authenticated\r\n"},
        {true, "b NOOP\r\n"}},
       {"C: a AUTHENTICATE PLAIN", "S: + ", "C: ***", "S: a OK authenticated", "C: b NOOP"}},
      {"AUTHENTICATE with an initial response",
       {{true, "a AUTHENTICATE PLAIN AGJvYgBzM2NyM3Q=\r\n"}},
       {"C: a AUTHENTICATE PLAIN ***"}},
      {"literal contents in both directions",
       {{true, "a APPEND INBOX {5+}\r\nHello\r\n"}, {false, "* 1 FETCH (BODY[] {4}\r\nBody)\r\n"}},
       {"C: a APPEND INBOX {5 bytes}", "S: * 1 FETCH (BODY[] {4 bytes}", "S: )"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logged(c.feeds), c.want);
  }
}

}  // namespace
}  // namespace tavro::imap
