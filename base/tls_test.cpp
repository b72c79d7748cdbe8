/*
 * Exercises the TLS streams over local socket pairs, mostly with a TlsStream at each end. The
 * suite makes one certificate for "localhost", which the server presents and the client loads as
 * its CA file, so verification runs without outside files. Handshakes need both ends to move, so
 * tests put one end on its own thread and join it before leaving. An Error converts to true when
 * it holds a failure, so EXPECT_FALSE around a call that returns one expects success.
 */
#include "base/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace tavro::net {
namespace {

using namespace std::chrono_literals;

// Two connected stream sockets, each owned by its Conn. The last name given to a Conn is its
// remote address, so the server's end reports "client".
std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {std::make_unique<Conn>(fds[0], "server", "client"),
          std::make_unique<Conn>(fds[1], "client", "server")};
}

// `n` is the total length wanted in `out`, not a number of further bytes. Each read is capped at
// what is missing, so `out` never grows past it, and an end of input before that counts as an
// error.
Error readFull(Stream& s, std::string& out, size_t n) {
  char buf[8192];
  while (out.size() < n) {
    auto r = s.Read(buf, std::min(sizeof buf, n - out.size()));
    if (!r) return r.error();
    if (*r == 0) return Error::New("unexpected EOF");
    out.append(buf, *r);
  }
  return Error();
}

// A certificate for "localhost" written to files, shared by the suite.
class TlsTest : public ::testing::Test {
 protected:
  // Runs once before the tests. dir_ has to be set before certFile() and keyFile() are used, as
  // both build on it.
  static void SetUpTestSuite() {
    auto pem = GenerateSelfSigned("localhost");
    ASSERT_TRUE(pem) << pem.error().Message();
    pem_ = new SelfSignedPem(*pem);
    // An array and not a literal pointer, because mkdtemp writes the final name over the X
    // characters.
    char tmpl[] = "/tmp/tavro-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test opens it.
    std::ofstream(certFile()) << pem_->cert_pem;
    std::ofstream(keyFile()) << pem_->key_pem;
  }
  static void TearDownTestSuite() {
    // Must come before dir_ is deleted, since it still reads the path.
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete pem_;
  }
  static std::string certFile() { return *dir_ + "/cert.pem"; }
  static std::string keyFile() { return *dir_ + "/key.pem"; }

  // Loads a new config from the files on each call. On failure it gives null, which
  // TlsStream::Server turns into an error.
  std::shared_ptr<const TlsConfig> serverConfig() {
    auto c = TlsConfig::LoadServer(certFile(), keyFile());
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }

  // A connected pair: server and client TLS streams, not yet handshaken.
  std::pair<std::unique_ptr<TlsStream>, std::unique_ptr<TlsStream>> tlsPair() {
    auto [s, c] = socketPair();
    auto server = TlsStream::Server(serverConfig(), std::move(s));
    // The self-signed certificate serves as its own CA, so both the chain and the name "localhost"
    // are really checked.
    auto client = TlsStream::Client(*TlsConfig::Client(certFile()), std::move(c), "localhost");
    EXPECT_TRUE(server && client);
    return {std::move(*server), std::move(*client)};
  }

  static SelfSignedPem* pem_;
  static std::string* dir_;
};
SelfSignedPem* TlsTest::pem_ = nullptr;
std::string* TlsTest::dir_ = nullptr;

TEST_F(TlsTest, HandshakeVerifiesAndEchoes) {
  auto [server, client] = tlsPair();
  // The server needs its own thread: the client's Write first runs the handshake, which waits for
  // the server's answer.
  std::jthread t([&] {
    char buf[64];
    auto n = server->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_FALSE(server->Write(std::string_view(buf, *n)));
  });
  ASSERT_FALSE(client->Write("a1 NOOP\r\n"));
  std::string got;
  // Nine is the full length of "a1 NOOP\r\n", line ending included.
  EXPECT_FALSE(readFull(*client, got, 9));
  EXPECT_EQ(got, "a1 NOOP\r\n");
  // After the join the server's handshake is known to be finished, so Version() has a value to
  // report.
  t.join();
  EXPECT_TRUE(server->Version() == "TLSv1.3" || server->Version() == "TLSv1.2");
  EXPECT_EQ(server->RemoteAddr(), "client");
}

// The chain is valid here, as the client trusts this very certificate; only the name differs. That
// isolates the host name check as the cause of the failure.
TEST_F(TlsTest, ClientRefusesWrongHostName) {
  auto [s, c] = socketPair();
  auto server = TlsStream::Server(serverConfig(), std::move(s));
  auto client = TlsStream::Client(*TlsConfig::Client(certFile()), std::move(c), "mail.example");
  ASSERT_TRUE(server && client);
  std::jthread t([&] { (void)(*server)->Handshake(); });
  Error e = (*client)->Handshake();
  (*client)->Shutdown();
  // The client was shut down first so that a server still waiting for handshake bytes wakes up;
  // without that the join could hang.
  t.join();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is<TlsError>()) << e.Message();
}

TEST_F(TlsTest, ConfigErrors) {
  auto other = GenerateSelfSigned("other");
  ASSERT_TRUE(other);
  std::string other_key = *dir_ + "/other-key.pem";
  std::ofstream(other_key) << other->key_pem;
  // In order: no certificate file, no key file, a valid key from another pair, and a file that
  // holds a key where a certificate belongs.
  struct Case {
    std::string cert, key;
  } cases[] = {
      {*dir_ + "/missing.pem", keyFile()},
      {certFile(), *dir_ + "/missing.pem"},
      {certFile(), other_key},
      {keyFile(), keyFile()},
  };
  for (const auto& c : cases) {
    auto cfg = TlsConfig::LoadServer(c.cert, c.key);
    ASSERT_FALSE(cfg) << c.cert << " " << c.key;
    EXPECT_TRUE(cfg.error().Is<TlsError>());
    EXPECT_TRUE(cfg.error().Message().starts_with("tls: ")) << cfg.error().Message();
  }
  // The mismatched pair must be refused from memory too, while the matching one in the next line
  // shows that this path works at all.
  EXPECT_FALSE(TlsConfig::ServerFromPem(pem_->cert_pem, other->key_pem));
  EXPECT_TRUE(TlsConfig::ServerFromPem(pem_->cert_pem, pem_->key_pem));
}

// Passes the first write through with a prefix, so that a plain command line and the
// ClientHello leave in one packet, as a client that pipelines STARTTLS sends them.
class PrefixFirstWrite : public Stream {
 public:
  // `sent` is borrowed and must stay alive until the first write has finished.
  PrefixFirstWrite(std::unique_ptr<Stream> s, std::string prefix, std::promise<void>* sent)
      : s_(std::move(s)), prefix_(std::move(prefix)), sent_(sent) {}
  Result<size_t> Read(char* b, size_t n) override { return s_->Read(b, n); }
  Error Write(std::string_view d) override {
    // A null sent_ marks the first write as done, so later writes pass unchanged. It also keeps
    // set_value from being called twice, which would throw.
    if (sent_ == nullptr) return s_->Write(d);
    // Both parts are joined into one write so that the other end can receive them in a single
    // read.
    Error e = s_->Write(prefix_ + std::string(d));
    sent_->set_value();
    sent_ = nullptr;
    return e;
  }
  void SetReadDeadline(Deadline d) override { s_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { s_->SetWriteDeadline(d); }
  void Shutdown() override { s_->Shutdown(); }
  Error Close() override { return s_->Close(); }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }

 private:
  std::unique_ptr<Stream> s_;
  std::string prefix_;
  std::promise<void>* sent_;
};

TEST_F(TlsTest, UpgradeTakesAlreadyBufferedHandshakeBytes) {
  auto [s, c] = socketPair();
  std::promise<void> sent;
  auto client_under = std::make_unique<PrefixFirstWrite>(std::move(c), "a STARTTLS\r\n", &sent);
  auto client =
      TlsStream::Client(*TlsConfig::Client(certFile()), std::move(client_under), "localhost");
  ASSERT_TRUE(client);
  // This Write begins with the handshake, whose first output is the ClientHello; that is the write
  // which gets the prefix. "after" follows only once the server has answered.
  std::jthread ct([&] { EXPECT_FALSE((*client)->Write("after")); });
  // Everything the client sent is in the socket: one read takes the line and the
  // ClientHello, as a buffered reader would.
  sent.get_future().wait();
  char buf[4096];
  auto n = s->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  std::string_view got(buf, *n);
  ASSERT_TRUE(got.starts_with("a STARTTLS\r\n"));
  // "a STARTTLS\r\n" is 12 bytes long, so the rest starts at the ClientHello.
  std::string_view rest = got.substr(12);
  ASSERT_FALSE(rest.empty());
  // `rest` points into `buf`, not into the moved connection, so it stays valid. Without these
  // bytes the server would wait for a ClientHello that has already been taken from the socket.
  auto server = TlsStream::Server(serverConfig(), std::move(s), rest);
  ASSERT_TRUE(server);
  std::string plain;
  EXPECT_FALSE(readFull(**server, plain, 5));
  EXPECT_EQ(plain, "after");
  ct.join();
}

TEST_F(TlsTest, ConcurrentReadAndWriteInBothDirections) {
  auto [server, client] = tlsPair();
  // 1048576 bytes each way, enough to need many turns of the loop in TlsStream::Write.
  const std::string big(1 << 20, 'x');
  // Writes and reads on the same stream at once. Neither side has handshaken yet, so the writer
  // and the reader may both start the handshake, and hs_mu_ must let just one run it. If a pending
  // write kept the reader out, both ends could stall with full socket buffers.
  auto pump = [&](TlsStream& s) {
    std::jthread writer([&] { EXPECT_FALSE(s.Write(big)); });
    std::string got;
    EXPECT_FALSE(readFull(s, got, big.size()));
    EXPECT_EQ(got, big);
    writer.join();
  };
  std::jthread st([&] { pump(*server); });
  pump(*client);
  st.join();
}

TEST_F(TlsTest, WriteWhileAnotherThreadIsBlockedInRead) {
  auto [server, client] = tlsPair();
  // Both handshakes are finished first, so that the rest of the test is about application data
  // only.
  std::jthread hs([&] { EXPECT_FALSE(server->Handshake()); });
  ASSERT_FALSE(client->Handshake());
  hs.join();
  std::promise<std::string> read_result;
  // Delivers either the text or the error message, so a failed read shows its cause in the
  // comparison below.
  std::jthread reader([&] {
    std::string got;
    Error e = readFull(*server, got, 4);
    read_result.set_value(e ? e.Message() : got);
  });
  // The reader is (or soon will be) blocked waiting for the client; updates still go out.
  for (int i = 0; i < 20; i++) ASSERT_FALSE(server->Write("* 1 EXISTS\r\n"));
  std::string updates;
  // Each update is 12 bytes, 240 in all. They are counted in bytes because reads need not match
  // the writes.
  ASSERT_FALSE(readFull(*client, updates, 20 * 12));
  // Sent only after all updates have arrived, which proves that the server's writes did not wait
  // for its blocked reader.
  ASSERT_FALSE(client->Write("DONE"));
  EXPECT_EQ(read_result.get_future().get(), "DONE");
  reader.join();
}

TEST_F(TlsTest, EndOfInputAndShutdown) {
  {
    auto [server, client] = tlsPair();
    std::jthread t([&] {
      EXPECT_FALSE(client->Write("x"));
      EXPECT_FALSE(client->Close());  // close_notify
    });
    std::string got;
    EXPECT_FALSE(readFull(*server, got, 1));
    char buf[8];
    auto n = server->Read(buf, sizeof buf);
    // An orderly close must be a successful read of 0 bytes, not an error.
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 0u);
    t.join();
  }
  {
    // The peer drops the socket without close_notify: also end of input.
    auto [server, client] = tlsPair();
    // Closing the wrapped stream directly goes round TlsStream::Close, so no close_notify is sent.
    std::jthread t([&] {
      EXPECT_FALSE(client->Write("x"));
      (void)client->under()->Close();
    });
    std::string got;
    EXPECT_FALSE(readFull(*server, got, 1));
    char buf[8];
    auto n = server->Read(buf, sizeof buf);
    // Either outcome passes, an error or 0 bytes; what matters is that the read returns and yields
    // no data.
    EXPECT_TRUE(!n || *n == 0);
    t.join();
  }
  {
    // Shutdown from another thread wakes a blocked read.
    auto [server, client] = tlsPair();
    // Sending one byte first completes the handshake on both ends, so the read below blocks for
    // data and not inside the handshake.
    std::jthread t([&] { EXPECT_FALSE(client->Write("x")); });
    std::string got;
    EXPECT_FALSE(readFull(*server, got, 1));
    t.join();
    // The pause gives the main thread time to block in Read. Should the shutdown come earlier, the
    // read still has to return, so the result does not depend on the timing.
    std::jthread closer([&] {
      std::this_thread::sleep_for(20ms);
      server->Shutdown();
    });
    char buf[8];
    auto n = server->Read(buf, sizeof buf);
    EXPECT_TRUE(!n || *n == 0);
    closer.join();
  }
}

// The client's end stays open but silent, so the server gets neither data nor end of input and
// only the deadline can end the wait.
TEST_F(TlsTest, HandshakeRunsUnderTheReadDeadline) {
  auto [s, c] = socketPair();
  auto server = TlsStream::Server(serverConfig(), std::move(s));
  ASSERT_TRUE(server);
  (*server)->SetReadDeadline(Clock::now() + 30ms);
  Error e = (*server)->Handshake();
  ASSERT_TRUE(e);
  // The handshake wraps the error with its own text, and the timeout must still be recognisable by
  // type.
  EXPECT_TRUE(e.Is<TimeoutError>()) << e.Message();
  // The failure sticks: later reads report it without blocking.
  char buf[4];
  auto n = (*server)->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is<TimeoutError>());
}

TEST_F(TlsTest, RefusesVersionsBelowTls12) {
  auto [s, c] = socketPair();
  auto server = TlsStream::Server(serverConfig(), std::move(s));
  ASSERT_TRUE(server);
  // Only the descriptor is borrowed: `c` keeps ownership and outlives the thread, and SSL_set_fd
  // does not make SSL_free close it.
  std::jthread client([fd = c->fd()] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // At higher security levels OpenSSL 3 would not offer these old versions at all, and the test
    // would then fail to reach the server's own refusal. The cipher list below lowers the level
    // for the same reason.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    EXPECT_NE(SSL_connect(ssl), 1);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  });
  Error e = (*server)->Handshake();
  client.join();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is<TlsError>()) << e.Message();
}

}  // namespace
}  // namespace tavro::net
