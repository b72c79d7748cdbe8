// Replays the command reader's regression inputs (tests/fuzz/corpus/imap_command) against the
// in-memory store over loopback. Each file is a client's whole input after the greeting; the
// byte 0xFF in it is a stall past the read deadline (StallStream). Commands tagged "pwn..."
// are bytes the client sent as data or after a broken command: they must never run, so no
// answer carries their tag and no mailbox named "pwned..." appears.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "imapproto/imapserver/testing/mail_fixture.h"

namespace tavro::imapserver {
namespace {

using testing::StallStream;

std::vector<std::filesystem::path> corpus(const std::string& target) {
  std::vector<std::filesystem::path> files;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(TAVRO_CORPUS_DIR) / target)) {
    if (e.path().filename().string().starts_with("regress-")) files.push_back(e.path());
  }
  std::ranges::sort(files);
  return files;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RegressionReplay : public testing::MailServerTest {
 protected:
  void Fill(testing::MailStore& store) override { store.Add("INBOX", {}, "Subject: a\r\n\r\nb"); }

  // Sends the input and gives every line of the answer, up to the end of the connection.
  std::vector<std::string> Replay(const std::string& input) {
    Start({"IMAP4rev1", "LITERAL+"}, [](std::unique_ptr<net::Stream> s) {
      return std::unique_ptr<net::Stream>(new StallStream(std::move(s)));
    });
    auto c = server_->Connect();
    (void)c->stream().Write(input);  // the server may end the connection before the end
    std::vector<std::string> lines;
    for (std::string l = c->Line(); !l.starts_with("<"); l = c->Line()) lines.push_back(l);
    return lines;
  }
};

TEST_F(RegressionReplay, NoInputRunsItsDataAsCommands) {
  auto files = corpus("imap_command");
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    auto lines = Replay(readFile(file));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("l OK")) << lines.front();
    for (const auto& l : lines) EXPECT_FALSE(l.starts_with("pwn")) << l;
    std::lock_guard g(store_->mu);
    for (const auto& [name, folder] : store_->folders) EXPECT_FALSE(name.starts_with("pwned"));
  }
}

}  // namespace
}  // namespace tavro::imapserver
