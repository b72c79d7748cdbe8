#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/lmtp/lmtp_testing.h"

namespace tavro::lmtp::testing {
namespace {

namespace fs = std::filesystem;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavro-lmtp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/lmtp.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  Config unixConfig() {
    Config c;
    c.address = path_;
    return c;
  }
  Config tcpConfig(int max_connections) {
    Config c;
    c.network = "tcp";
    c.address = "127.0.0.1:0";
    c.max_connections = max_connections;
    return c;
  }
  // A connection to a full server once it has made room: its greeting has been read.
  std::unique_ptr<Client> admitted(const std::string& addr) {
    for (int i = 0; i < 1000; ++i) {
      auto c = Client::Connect("tcp", addr);
      if (!c) return c;
      if (c->Reply() == "220 localhost LMTP tavro-server ready") return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return nullptr;
  }
  // Leaves a socket file at path_ as a crashed run would.
  void staleSocket() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strncpy(sun.sun_path, path_.c_str(), sizeof sun.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    ::close(fd);
  }

  std::string dir_, path_;
  std::shared_ptr<RecordingDelivery> delivery_ = std::make_shared<RecordingDelivery>();
  LogCapture log_;
};

TEST_F(ServerTest, UnixSocketReplacesStaleFileWithMode0660AndGroup) {
  staleSocket();
  Config config = unixConfig();
  struct group* gr = ::getgrgid(::getegid());
  ASSERT_NE(gr, nullptr);
  config.socket_group = gr->gr_name;
  {
    RunningServer server(config, delivery_, log_.logger());
    ASSERT_EQ(server.addr(), path_);
    struct stat st{};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, ::getegid());

    auto client = Client::Connect("unix", path_);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Reply(), "220 localhost LMTP tavro-server ready");
    EXPECT_EQ(client->Cmd("QUIT"), "221 Bye");

    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    EXPECT_FALSE(server.server().Shutdown(ctx));
    cancel();
    EXPECT_FALSE(server.Join());
  }
  EXPECT_FALSE(fs::exists(path_));  // closing the listener removed its socket file
  EXPECT_TRUE(log_.Contains("msg=\"LMTP server listening\""));
  EXPECT_TRUE(log_.Contains("msg=\"LMTP server shutdown complete\""));
}

TEST_F(ServerTest, SetUpFailures) {
  {
    Config config = unixConfig();
    config.socket_group = "no-such-group-tavro";
    auto server = NewServer(config, delivery_, log_.logger());
    Error err = server->ListenAndServe();
    EXPECT_EQ(err.Message(),
              "failed to set LMTP socket permissions: resolve socket group "
              "\"no-such-group-tavro\": unknown group no-such-group-tavro");
    EXPECT_FALSE(fs::exists(path_));  // nothing is left listening
  }
  {
    std::ofstream(path_) << "not a socket";
    auto server = NewServer(unixConfig(), delivery_, log_.logger());
    Error err = server->ListenAndServe();
    EXPECT_TRUE(err.Message().starts_with("failed to listen on unix:" + path_ + ": "))
        << err.Message();
    EXPECT_TRUE(fs::is_regular_file(path_));  // a regular file is never removed
  }
}

TEST_F(ServerTest, ConnectionLimit) {
  RunningServer server(tcpConfig(2), delivery_, log_.logger());
  auto a = Client::Connect("tcp", server.addr());
  auto b = Client::Connect("tcp", server.addr());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Reply(), "220 localhost LMTP tavro-server ready");
  EXPECT_EQ(b->Reply(), "220 localhost LMTP tavro-server ready");
  // Sessions in a transaction keep their places.
  EXPECT_TRUE(a->Cmd("LHLO a").starts_with("250-"));
  EXPECT_TRUE(b->Cmd("LHLO b").starts_with("250-"));
  EXPECT_EQ(a->Cmd("MAIL FROM:<a@b>"), "250 2.1.0 OK");
  EXPECT_EQ(b->Cmd("MAIL FROM:<a@b>"), "250 2.1.0 OK");
  auto refused = Client::Connect("tcp", server.addr());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Reply(), "<EOF>");  // closed before any greeting
  EXPECT_TRUE(log_.Contains("msg=\"Max connections reached, rejecting\""));

  EXPECT_EQ(a->Cmd("QUIT"), "221 Bye");
  // Once a session has ended, a new connection is admitted.
  std::string greeting;
  for (int i = 0; i < 1000 && greeting.empty(); ++i) {
    auto c = Client::Connect("tcp", server.addr());
    ASSERT_TRUE(c);
    if (std::string r = c->Reply(); r != "<EOF>") {
      greeting = r;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  EXPECT_EQ(greeting, "220 localhost LMTP tavro-server ready");
}

// A server full of sessions that never sent LHLO still admits a transfer agent: the
// oldest of them is told why and closed to make room; one in a transaction never is.
TEST_F(ServerTest, FullServerEndsTheOldestSessionWithoutLhlo) {
  RunningServer server(tcpConfig(3), delivery_, log_.logger());
  const std::string greeting = "220 localhost LMTP tavro-server ready";
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 2; ++i) {
    silent.push_back(Client::Connect("tcp", server.addr()));
    ASSERT_TRUE(silent.back());
    EXPECT_EQ(silent.back()->Reply(), greeting);
  }
  auto greeted = Client::Connect("tcp", server.addr());
  ASSERT_TRUE(greeted);
  EXPECT_EQ(greeted->Reply(), greeting);
  EXPECT_TRUE(greeted->Cmd("LHLO mta").starts_with("250-"));
  EXPECT_EQ(greeted->Cmd("MAIL FROM:<a@b>"), "250 2.1.0 OK");
  // Admitted once the silent sessions wait for their first command.
  auto fresh = admitted(server.addr());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(silent[0]->Reply(), "421 4.4.5 Too many connections, try again later");
  EXPECT_EQ(silent[0]->Reply(), "<EOF>");
  EXPECT_TRUE(log_.Contains("Session without LHLO closed to admit a new connection"));
  auto second = admitted(server.addr());
  ASSERT_TRUE(second);
  EXPECT_EQ(silent[1]->Reply(), "421 4.4.5 Too many connections, try again later");
  // Every session is now in a transaction: full, nothing to end.
  EXPECT_TRUE(fresh->Cmd("LHLO fresh").starts_with("250-"));
  EXPECT_TRUE(second->Cmd("LHLO second").starts_with("250-"));
  EXPECT_EQ(fresh->Cmd("MAIL FROM:<a@b>"), "250 2.1.0 OK");
  EXPECT_EQ(second->Cmd("MAIL FROM:<a@b>"), "250 2.1.0 OK");
  auto refused = Client::Connect("tcp", server.addr());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Reply(), "<EOF>");
  // The greeted session was never touched: it delivers.
  RunDialogue(*greeted,
              {{"RCPT TO:<alice@example.com>", "250 2.1.5 OK"},
               {"DATA", "354 Start mail input; end with <CRLF>.<CRLF>"},
               {"Subject: hi\r\n\r\nbody\r\n.", "250 2.0.0 OK: delivered to alice@example.com"}});
  EXPECT_EQ(delivery_->delivered().size(), 1u);
}

// A server full of sessions that sent LHLO: the one between transactions gives its place
// to a new connection, told why; those in a transaction keep theirs and deliver.
TEST_F(ServerTest, FullServerEndsASessionIdleBetweenTransactions) {
  RunningServer server(tcpConfig(3), delivery_, log_.logger());
  const std::string greeting = "220 localhost LMTP tavro-server ready";
  std::vector<std::unique_ptr<Client>> s;
  for (int i = 0; i < 3; ++i) {
    s.push_back(Client::Connect("tcp", server.addr()));
    ASSERT_TRUE(s.back());
    EXPECT_EQ(s.back()->Reply(), greeting);
    EXPECT_TRUE(s.back()->Cmd("LHLO mta").starts_with("250-"));
  }
  EXPECT_EQ(s[0]->Cmd("MAIL FROM:<a@b>"), "250 2.1.0 OK");
  EXPECT_EQ(s[2]->Cmd("MAIL FROM:<a@b>"), "250 2.1.0 OK");
  EXPECT_EQ(s[1]->Cmd("NOOP"), "250 OK");
  auto fresh = admitted(server.addr());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(s[1]->Reply(), "421 4.4.5 Too many connections, try again later");
  EXPECT_EQ(s[1]->Reply(), "<EOF>");
  EXPECT_TRUE(log_.Contains("Idle session closed to admit a new connection"));
  EXPECT_TRUE(fresh->Cmd("LHLO fresh").starts_with("250-"));
  EXPECT_EQ(fresh->Cmd("MAIL FROM:<a@b>"), "250 2.1.0 OK");
  for (Client* c : {fresh.get(), s[0].get(), s[2].get()}) {
    RunDialogue(*c,
                {{"RCPT TO:<alice@example.com>", "250 2.1.5 OK"},
                 {"DATA", "354 Start mail input; end with <CRLF>.<CRLF>"},
                 {"Subject: hi\r\n\r\nbody\r\n.", "250 2.0.0 OK: delivered to alice@example.com"}});
  }
  EXPECT_EQ(delivery_->delivered().size(), 3u);
}

TEST_F(ServerTest, NoConnectionLimit) {
  RunningServer server(tcpConfig(0), delivery_, log_.logger());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(Client::Connect("tcp", server.addr()));
    ASSERT_TRUE(clients.back());
    EXPECT_EQ(clients.back()->Reply(), "220 localhost LMTP tavro-server ready");
  }
}

TEST_F(ServerTest, ShutdownAnswersIdleSessionsAndWaitsForBusyOnesUntilContextEnds) {
  RunningServer server(tcpConfig(0), delivery_, log_.logger());
  auto idle = Client::Connect("tcp", server.addr());
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->Reply(), "220 localhost LMTP tavro-server ready");
  // A session in the middle of a message is not waiting for a command.
  auto busy = Client::Connect("tcp", server.addr());
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->Reply(), "220 localhost LMTP tavro-server ready");
  RunDialogue(*busy, {{"LHLO c",
                       "250-localhost Hello c\n250-PIPELINING\n250-ENHANCEDSTATUSCODES\n"
                       "250-8BITMIME\n250 SIZE 52428800"},
                      {"MAIL FROM:<a@b>", "250 2.1.0 OK"},
                      {"RCPT TO:<alice@example.com>", "250 2.1.5 OK"},
                      {"DATA", "354 Start mail input; end with <CRLF>.<CRLF>"}});
  busy->Send("Subject: half a message\r\n");

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  Error err = server.server().Shutdown(ctx);
  cancel();
  // The idle session is told at once and closed.
  EXPECT_EQ(idle->Reply(), "421 4.3.2 Service shutting down");
  EXPECT_EQ(idle->Reply(), "<EOF>");
  // The busy one is waited for until the deadline, then its connection is shut down.
  EXPECT_TRUE(err.Is<DeadlineExceededError>()) << err.Message();
  EXPECT_TRUE(log_.Contains("msg=\"LMTP server shutdown timeout\""));
  EXPECT_EQ(busy->Reply(), "<EOF>");
  EXPECT_FALSE(server.Join());  // ListenAndServe returned without error
}

TEST_F(ServerTest, ShutdownAnswersASessionThatIsBetweenCommands) {
  RunningServer server(tcpConfig(0), delivery_, log_.logger());
  auto c = Client::Connect("tcp", server.addr());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Reply(), "220 localhost LMTP tavro-server ready");
  EXPECT_EQ(c->Cmd("NOOP"), "250 OK");
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  EXPECT_TRUE(server.server().Shutdown(ctx).ok());
  cancel();
  EXPECT_EQ(c->Reply(), "421 4.3.2 Service shutting down");
  EXPECT_EQ(c->Reply(), "<EOF>");
  EXPECT_FALSE(log_.Contains("Session error"));
}

// A quiet session ends at its read deadline; before LHLO, at the LHLO deadline counted from
// the greeting, however the time is spent (other commands, half a line).
TEST_F(ServerTest, DeadlinesEndQuietAndSlowSessions) {
  struct Case {
    const char* name;
    Duration read_timeout, lhlo_timeout;
    bool noop_first;
    std::string partial;
  };
  const Case cases[] = {
      {"read deadline", std::chrono::milliseconds(50), Duration::zero(), false, ""},
      {"lhlo deadline", std::chrono::seconds(300), std::chrono::milliseconds(300), true, "LH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = tcpConfig(0);
    config.read_timeout = c.read_timeout;
    config.lhlo_timeout = c.lhlo_timeout;
    RunningServer server(config, delivery_, log_.logger());
    auto idle = Client::Connect("tcp", server.addr());
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->Reply(), "220 localhost LMTP tavro-server ready");
    if (c.noop_first) {
      EXPECT_EQ(idle->Cmd("NOOP"), "250 OK");
    }
    if (!c.partial.empty()) idle->Send(c.partial);
    EXPECT_EQ(idle->Reply(), "<EOF>");
    // The connection task logs before it closes the connection.
    EXPECT_TRUE(log_.Contains("msg=\"Session error\" error=\"i/o timeout\""));
  }
}

}  // namespace
}  // namespace tavro::lmtp::testing
