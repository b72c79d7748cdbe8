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

// Literal headers that no literal reader takes, sent at once with the bytes after them as a
// hostile client would, before and after login: a SASL response that is a literal (in the
// command line, or as the answer to the continuation request), a literal in place of IDLE's
// DONE, and braces that hold no literal's size, on several commands. The bytes announced
// are skipped with the command, or, where their end cannot be told, the connection ends
// after the answer. A synchronising header gets no "+", so the client sends nothing more.
TEST_F(RegressionReplay, LiteralsThatNoCommandReadsNeverRunAsCommands) {
  const std::string login = "l LOGIN alice secret\r\n";
  const std::string logged_in = "l OK Logged in";               // its capability list left out
  const std::string create = "pwn1 CREATE pwned1\r\n";          // 20 bytes
  const std::string pwn_login = "pwn1 LOGIN alice secret\r\n";  // 25 bytes
  const std::string logout = "zz LOGOUT\r\n";
  const std::vector<std::string> bye = {"* BYE Logging out", "zz OK LOGOUT completed"};
  const std::string malformed = "a1 BAD Malformed SASL response";
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;  // every line answered up to the end of the connection
  };
  const Case cases[] = {
      // AUTHENTICATE after login: the literal of its initial response is skipped.
      {"authenticate after login",
       login + "a1 AUTHENTICATE PLAIN {20+}\r\n" + create + "\r\n" + logout,
       with({logged_in, malformed}, bye)},
      {"authenticate after login, sync", login + "a1 AUTHENTICATE PLAIN {20}\r\n" + logout,
       with({logged_in, malformed}, bye)},
      // Before login: the initial response, then the answer to the continuation request.
      {"authenticate", "a1 AUTHENTICATE PLAIN {25+}\r\n" + pwn_login + "\r\n" + logout,
       with({malformed}, bye)},
      {"authenticate, sync", "a1 AUTHENTICATE PLAIN {25}\r\n" + logout, with({malformed}, bye)},
      {"authenticate response", "a1 AUTHENTICATE PLAIN\r\n{25+}\r\n" + pwn_login + "\r\n" + logout,
       with({"+ =", malformed}, bye)},
      {"authenticate response, sync", "a1 AUTHENTICATE PLAIN\r\n{25}\r\n" + logout,
       with({"+ =", malformed}, bye)},
      {"authenticate response, malformed",
       "a1 AUTHENTICATE PLAIN\r\n{-25+}\r\n" + pwn_login + logout,
       {"+ =", malformed}},
      // The rest of a response line too long for the buffer belongs to the command too.
      {"authenticate response too long",
       "a1 AUTHENTICATE PLAIN\r\n" + std::string(5000, 'A') + "{25+}\r\n" + pwn_login + "\r\n" +
           logout,
       with({"+ =", "a1 BAD SASL response too long"}, bye)},
      {"authenticate response of 100 KB",
       "a1 AUTHENTICATE PLAIN\r\n" + std::string(100000, 'A') + "\r\n" + logout,
       with({"+ =", "a1 BAD SASL response too long"}, bye)},
      // A literal in place of IDLE's DONE.
      {"idle", login + "i IDLE\r\n{20+}\r\n" + create + "\r\n" + logout,
       with({logged_in, "+ idling",
             "i BAD [CLIENTBUG] Syntax error: expected DONE to end IDLE command"},
            bye)},
      // Braces that hold no literal's size at the end of a line: the connection ends.
      {"append -1+",
       login + "a2 APPEND INBOX {-1+}\r\n" + create,
       {logged_in, "a2 BAD [CLIENTBUG] Syntax error: expected number64, got \"-\""}},
      {"append -5",
       login + "a2 APPEND INBOX {-5}\r\n" + create,
       {logged_in, "a2 BAD [CLIENTBUG] Syntax error: expected number64, got \"-\""}},
      {"append +5+",
       login + "a2 APPEND INBOX {+5+}\r\n" + create,
       {logged_in, "a2 BAD [CLIENTBUG] Syntax error: expected number64, got \"+\""}},
      {"append space",
       login + "a2 APPEND INBOX { 5+}\r\n" + create,
       {logged_in, "a2 BAD [CLIENTBUG] Syntax error: expected number64, got \" \""}},
      {"append hex",
       login + "a2 APPEND INBOX {0x5+}\r\n" + create,
       {logged_in, "a2 BAD [CLIENTBUG] Syntax error: expected '}', got \"x\""}},
      {"create",
       login + "a2 CREATE {-1+}\r\n" + create,
       {logged_in, "a2 BAD [CLIENTBUG] Syntax error: expected number64, got \"-\""}},
      {"login",
       "a2 LOGIN {-5}\r\n" + pwn_login,
       {"a2 BAD [CLIENTBUG] Syntax error: expected number64, got \"-\""}},
      {"unknown command",
       login + "a2 FROB {-1+}\r\n" + create,
       {logged_in, "a2 BAD Unknown command"}},
      // A whole header whose line end is broken by a CR: the client may send the literal all
      // the same, so the connection ends; nothing behind it runs.
      {"append CR CR LF",
       login + "a2 APPEND INBOX {25+}\r\r\n" + pwn_login + create,
       {logged_in, "a2 BAD [CLIENTBUG] Syntax error: expected CRLF, got \"\\r\""}},
      {"login CR CR LF",
       "a2 LOGIN {25+}\r\r\n" + pwn_login,
       {"a2 BAD [CLIENTBUG] Syntax error: expected CRLF, got \"\\r\""}},
      // The same where the command reads the braces as text.
      {"authenticate CR CR LF",
       "a2 AUTHENTICATE PLAIN {25+}\r\r\n" + pwn_login,
       {"a2 BAD Malformed SASL response"}},
      {"unknown command CR CR LF",
       login + "a2 FROB {20+}\r\r\n" + create,
       {logged_in, "a2 BAD Unknown command"}},
      // A line past the command's 51200 bytes is the client's fault: BAD [TOOBIG], and the
      // connection goes on; one that runs on past the skipping bound ends it.
      {"line too long",
       login + "a3 LIST \"\" " + std::string(60000, 'x') + " {20+}\r\n" + create + "\r\n" + logout,
       with({logged_in, "a3 BAD [TOOBIG] Command line is too long"}, bye)},
      // (Each sends no byte past where the server stops reading, so none is left unread
      // when it closes.)
      {"tag too long", std::string(51201, 'x'), {"* BYE [TOOBIG] Command line is too long"}},
      {"line too long to skip",
       login + "a3 LIST \"\" " + std::string(51200 + (1 << 20) + 1 - 11, 'x'),
       {logged_in, "* BYE [TOOBIG] Command line is too long"}},
      // Not at the end of a line: nothing was announced, and the connection goes on.
      {"not at the line end", login + "a2 APPEND INBOX {-1+} x\r\n" + logout,
       with({logged_in, "a2 BAD [CLIENTBUG] Syntax error: expected number64, got \"-\""}, bye)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = Replay(c.input);
    for (auto& l : lines) {
      if (l.starts_with("l OK [CAPABILITY ")) l = logged_in;
    }
    EXPECT_EQ(lines, c.want);
    std::lock_guard g(store_->mu);
    for (const auto& [name, folder] : store_->folders) EXPECT_FALSE(name.starts_with("pwned"));
  }
}

}  // namespace
}  // namespace tavro::imapserver
