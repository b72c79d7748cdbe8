// Test helpers of the LMTP server: a recording delivery service, an authenticator and a
// rate limiter with fixed answers, a log collector, a running server and a line client.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/net.h"
#include "base/tls.h"
#include "internal/lmtp/line_reader.h"
#include "internal/lmtp/server.h"

namespace tavro::lmtp::testing {

using namespace std::chrono_literals;

// A delivery as the recording service saw it, with its own copy of the bytes.
struct Delivered {
  std::string from, to, data, client_name, remote_addr;
};

// Knows the users in `users`; "dberror@..." fails like an unreachable database. Deliver
// answers with `failures[to]` when set, else success.
class RecordingDelivery : public DeliveryService {
 public:
  std::set<std::string> users = {"alice@example.com", "bob@example.com"};
  std::map<std::string, DeliveryResult> failures;

  Error ValidateRecipient(const Context& ctx, std::string_view address) override {
    if (ctx.Done()) return ctx.Err();
    if (address.starts_with("dberror@")) {
      return Error::MakeWrapping<DatabaseError>(Error::New("connection refused"));
    }
    if (!users.contains(std::string(address))) return Errorf("recipient not found: {}", address);
    return Error();
  }

  DeliveryResult Deliver(const Context&, const DeliveryRequest& req) override {
    std::lock_guard g(mu_);
    delivered_.push_back(
        {req.from, req.to, std::string(req.data), req.client_name, req.remote_addr});
    if (auto it = failures.find(req.to); it != failures.end()) return it->second;
    return {"00000000-0000-4000-8000-00000000000" + std::to_string(delivered_.size()), 250,
            "2.0.0 OK", Error()};
  }

  std::vector<Delivered> delivered() {
    std::lock_guard g(mu_);
    return delivered_;
  }

 private:
  std::mutex mu_;
  std::vector<Delivered> delivered_;
};

// Accepts exactly user "alice" (also as "alice@example.com") with password "s3cret-pass";
// counts its calls. Both names are the account "acct:alice".
class FixedAuthenticator : public Authenticator {
 public:
  std::string AccountKey(const Context&, std::string_view user) override {
    return user == "alice" || user == "alice@example.com" ? "acct:alice" : std::string(user);
  }
  Error Authenticate(const Context&, std::string_view user, std::string_view pass) override {
    ++calls;
    if ((user == "alice" || user == "alice@example.com") && pass == "s3cret-pass") return Error();
    return Error::New("invalid credentials");
  }
  std::atomic<int> calls{0};
};

// Refuses every address in `blocked`; records what it was told.
class RecordingLimiter : public LoginRateLimiter {
 public:
  Error CheckLoginRate(std::string_view remote, std::string_view) override {
    std::lock_guard g(mu);
    if (blocked.contains(std::string(remote)))
      return Error::New("rate limit exceeded, try again in 16s");
    return Error();
  }
  std::chrono::nanoseconds RecordLoginFailure(std::string_view remote,
                                              std::string_view user) override {
    std::lock_guard g(mu);
    events.push_back("failure " + std::string(remote) + " " + std::string(user));
    return std::chrono::nanoseconds::zero();
  }
  void ResetLoginRate(std::string_view remote, std::string_view user) override {
    std::lock_guard g(mu);
    events.push_back("reset " + std::string(remote) + " " + std::string(user));
  }
  // Session places: at most session_limit per account.
  Error AcquireUserSession(std::string_view account) override {
    std::lock_guard g(mu);
    int& held = sessions[std::string(account)];
    if (held >= session_limit) return Error::New("too many sessions for this user (limit 1)");
    ++held;
    return Error();
  }
  void ReleaseUserSession(std::string_view account) override {
    std::lock_guard g(mu);
    --sessions[std::string(account)];
  }
  int held(const std::string& account) {
    std::lock_guard g(mu);
    return sessions[account];
  }
  std::mutex mu;
  std::set<std::string> blocked;
  std::vector<std::string> events;
  int session_limit = 1;
  std::map<std::string, int> sessions;
};

// Collects every log line at debug level and above.
class LogCapture {
 public:
  LogCapture()
      : logger_(std::make_shared<utils::Logger>(utils::Format::kText, utils::TimeLayout::kDateTime,
                                                stderr, utils::Level::kDebug)) {
    logger_->SetSink([this](std::string_view line) {
      std::lock_guard g(mu_);
      lines_.emplace_back(line);
    });
  }
  std::shared_ptr<utils::Logger> logger() const { return logger_; }
  std::vector<std::string> lines() {
    std::lock_guard g(mu_);
    return lines_;
  }
  bool Contains(std::string_view text) {
    auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  std::shared_ptr<utils::Logger> logger_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A server running ListenAndServe on a thread of its own.
class RunningServer {
 public:
  RunningServer(Config config, std::shared_ptr<DeliveryService> delivery,
                std::shared_ptr<utils::Logger> logger)
      : server_(NewServer(std::move(config), std::move(delivery), std::move(logger))) {
    thread_ = std::thread([this] {
      result_ = server_->ListenAndServe();
      finished_ = true;
    });
    while (server_->ListenAddr().empty() && !done()) std::this_thread::sleep_for(1ms);
  }
  ~RunningServer() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::zero());
    (void)server_->Shutdown(ctx);
    cancel();
    if (thread_.joinable()) thread_.join();
  }
  Server& server() { return *server_; }
  std::string addr() const { return server_->ListenAddr(); }
  // Waits for ListenAndServe to return and gives its result.
  Error Join() {
    thread_.join();
    return result_;
  }

 private:
  bool done() { return finished_.load(); }
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  Error result_;
};

// A line-oriented LMTP client over TCP or a Unix-domain socket, optionally TLS.
class Client {
 public:
  static std::unique_ptr<Client> Connect(const std::string& network, const std::string& addr) {
    auto c = net::Dial(network, addr, 5s);
    if (!c) {
      ADD_FAILURE() << "dial " << addr << ": " << c.error().Message();
      return nullptr;
    }
    return std::unique_ptr<Client>(new Client(std::move(*c)));
  }

  void Send(std::string_view data) {
    if (Error e = stream_->Write(data)) ADD_FAILURE() << "write: " << e.Message();
  }
  // One reply; the lines of a multi-line reply joined by "\n". "<EOF>" or "<error: ...>"
  // when the connection ends instead.
  std::string Reply() {
    std::string out;
    for (;;) {
      auto line = reader_->ReadLine(1 << 20);
      if (!line)
        return out +
               (line.error().Is<EOFError>() ? "<EOF>" : "<error: " + line.error().Message() + ">");
      std::string l = *line;
      if (l.ends_with("\r\n")) l.resize(l.size() - 2);
      if (!out.empty()) out += "\n";
      out += l;
      if (l.size() < 4 || l[3] != '-') return out;
    }
  }
  std::string Cmd(std::string_view line) {
    Send(std::string(line) + "\r\n");
    return Reply();
  }
  // Turns the connection into a TLS client session.
  Error StartTls() {
    auto cfg = net::TlsConfig::Client();
    if (!cfg) return cfg.error();
    auto tls = net::TlsStream::Client(*cfg, std::move(stream_), "localhost");
    if (!tls) return tls.error();
    if (Error e = (*tls)->Handshake()) return e;
    stream_ = std::move(*tls);
    reader_ = std::make_unique<LineReader>(stream_.get());
    return Error();
  }
  void Close() { (void)stream_->Close(); }
  // Ends the sending side only (the server reads end of input), keeping replies readable.
  void CloseWrite() {
    if (auto* conn = dynamic_cast<net::Conn*>(stream_.get())) conn->CloseWrite();
  }
  net::Stream& stream() { return *stream_; }

 private:
  explicit Client(std::unique_ptr<net::Stream> s)
      : stream_(std::move(s)), reader_(std::make_unique<LineReader>(stream_.get())) {}
  std::unique_ptr<net::Stream> stream_;
  std::unique_ptr<LineReader> reader_;
};

// One command and the reply it must get.
struct Step {
  std::string send;
  std::string expect;
};

inline void RunDialogue(Client& c, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(c.Cmd(steps[i].send), steps[i].expect) << "step " << i << ": " << steps[i].send;
  }
}

// A server on a loopback TCP port with the host name "mx.test", a recording delivery
// service and a log collector.
class LmtpTest : public ::testing::Test {
 protected:
  static constexpr char kGreeting[] = "220 mx.test LMTP tavro-server ready";

  void Start(Config config) {
    config.network = "tcp";
    config.address = "127.0.0.1:0";
    config.hostname = "mx.test";
    server_ = std::make_unique<RunningServer>(std::move(config), delivery_, log_.logger());
    ASSERT_FALSE(server_->addr().empty());
  }
  // A connected client that has read the greeting.
  std::unique_ptr<Client> Connect() {
    auto c = Client::Connect("tcp", server_->addr());
    if (c) {
      EXPECT_EQ(c->Reply(), kGreeting);
    }
    return c;
  }
  // Connect() followed by "LHLO c".
  std::unique_ptr<Client> ConnectReady() {
    auto c = Connect();
    if (c) c->Cmd("LHLO c");
    return c;
  }
  // MAIL, RCPT and DATA for one recipient, up to the 354 reply.
  void OpenData(Client& c, const std::string& rcpt = "alice@example.com") {
    RunDialogue(c, {{"MAIL FROM:<a@b>", "250 2.1.0 OK"},
                    {"RCPT TO:<" + rcpt + ">", "250 2.1.5 OK"},
                    {"DATA", "354 Start mail input; end with <CRLF>.<CRLF>"}});
  }

  std::shared_ptr<RecordingDelivery> delivery_ = std::make_shared<RecordingDelivery>();
  LogCapture log_;
  std::unique_ptr<RunningServer> server_;
};

inline std::string Base64(std::string_view in) { return Base64Encode(in); }

}  // namespace tavro::lmtp::testing
