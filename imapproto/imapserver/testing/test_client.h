// Test helpers over loopback: a line-oriented IMAP client, a server on a free port with a
// chosen session factory, and a log sink. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/tls.h"
#include "imapproto/imapserver/server.h"

namespace tavro::imapserver::testing {

class LogSink : public Logger {
 public:
  void Printf(std::string_view line) override {
    std::lock_guard g(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Lines come without their CRLF; a generous read deadline turns a hung server into a
// failure ("<error: ...>") instead of a hung test. "<EOF>" stands for the end of input.
class Client {
 public:
  explicit Client(std::unique_ptr<net::Stream> s) : s_(std::move(s)) {}

  void Send(std::string_view data) { ASSERT_FALSE(s_->Write(data)); }
  std::string Line() {
    for (;;) {
      auto nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return line;
      }
      char tmp[4096];
      s_->SetReadDeadline(Clock::now() + std::chrono::seconds(20));
      auto n = s_->Read(tmp, sizeof tmp);
      if (!n) return "<error: " + n.error().Message() + ">";
      if (*n == 0) return "<EOF>";
      buf_.append(tmp, *n);
    }
  }
  // Every line up to and including the one tagged `tag` (or the end of input).
  std::vector<std::string> Until(const std::string& tag) {
    std::vector<std::string> out;
    for (;;) {
      out.push_back(Line());
      if (out.back().starts_with(tag + " ") || out.back().starts_with("<")) return out;
    }
  }
  // Sends "<tag> <rest>" CRLF and gives the answer up to the tagged line.
  std::vector<std::string> Cmd(const std::string& tag, const std::string& rest) {
    Send(tag + " " + rest + "\r\n");
    return Until(tag);
  }
  // True when the server closed the connection (whatever was still buffered is skipped).
  bool Closed() {
    for (;;) {
      std::string l = Line();
      if (l == "<EOF>" || l.starts_with("<error")) return true;
    }
  }
  // Runs a TLS handshake over the connection (for a server with a certificate for
  // "localhost") and talks TLS from then on.
  void UpgradeTLS() {
    auto cfg = net::TlsConfig::Client();
    auto tls = net::TlsStream::Client(*cfg, std::move(s_), "localhost");
    ASSERT_TRUE(tls);
    s_ = std::move(*tls);
  }
  net::Stream& stream() { return *s_; }

 private:
  std::unique_ptr<net::Stream> s_;
  std::string buf_;
};

// One command line ("<tag> <rest>") and every line of its answer.
struct Step {
  std::string cmd;
  std::vector<std::string> want;
};
inline void RunSteps(Client& c, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    auto sp = s.cmd.find(' ');
    EXPECT_EQ(c.Cmd(s.cmd.substr(0, sp), s.cmd.substr(sp + 1)), s.want) << s.cmd;
  }
}

// Passes every operation to another stream; tests override what they change.
class ForwardStream : public net::Stream {
 public:
  explicit ForwardStream(net::Stream* s = nullptr) : s_(s) {}
  Result<size_t> Read(char* b, size_t n) override { return s_->Read(b, n); }
  Error Write(std::string_view d) override { return s_->Write(d); }
  void SetReadDeadline(net::Deadline d) override { s_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { s_->SetWriteDeadline(d); }
  void Shutdown() override { s_->Shutdown(); }
  void ShutdownRead() override { s_->ShutdownRead(); }
  Error Close() override { return s_->Close(); }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }

 protected:
  net::Stream* s_;
};

// A server-side stream on which the byte 0xFF in the client's input stands for a stall past
// the read deadline: the read that reaches it fails with net::TimeoutError, the byte itself
// is dropped and the reads after it go on with the bytes that follow. Reproduces a slow link
// without waiting for a real deadline.
class StallStream final : public ForwardStream {
 public:
  static constexpr char kStall = '\xff';
  explicit StallStream(std::unique_ptr<net::Stream> s)
      : ForwardStream(s.get()), own_(std::move(s)) {}

  Result<size_t> Read(char* buf, size_t len) override {
    if (pending_.empty()) {
      pending_.resize(4096);
      auto n = s_->Read(pending_.data(), pending_.size());
      if (!n || *n == 0) {
        pending_.clear();
        return n;
      }
      pending_.resize(*n);
    }
    if (pending_[0] == kStall) {
      pending_.erase(0, 1);
      return Fail(Error::Make<net::TimeoutError>());
    }
    size_t n = std::min({len, pending_.size(), pending_.find(kStall)});
    std::copy_n(pending_.data(), n, buf);
    pending_.erase(0, n);
    return n;
  }

 private:
  std::unique_ptr<net::Stream> own_;
  std::string pending_;
};

// Wraps every connection that another listener accepts.
using StreamWrap = std::function<std::unique_ptr<net::Stream>(std::unique_ptr<net::Stream>)>;
class WrappingListener final : public Listener {
 public:
  WrappingListener(std::unique_ptr<Listener> inner, StreamWrap wrap)
      : inner_(std::move(inner)), wrap_(std::move(wrap)) {}
  Result<std::unique_ptr<net::Stream>> Accept() override {
    auto c = inner_->Accept();
    if (!c) return c;
    return wrap_(std::move(*c));
  }
  Error Close() override { return inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  std::unique_ptr<Listener> inner_;
  StreamWrap wrap_;
};

// A server on 127.0.0.1 with plain-text login allowed; closed and joined on destruction.
// `wrap`, when set, wraps every accepted connection (a StallStream, for one).
class TestServer {
 public:
  TestServer(NewSessionFunc factory, imapproto::CapSet caps, StreamWrap wrap = nullptr) {
    Options o;
    o.NewSession = std::move(factory);
    o.Caps = std::move(caps);
    o.Logger = log_;
    o.InsecureAuth = true;
    server_ = std::make_unique<Server>(std::move(o));
    auto l = net::Listener::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    addr_ = (*l)->Addr();
    listener_ = NewNetListener(std::move(*l));
    if (wrap) listener_ = std::make_unique<WrappingListener>(std::move(listener_), std::move(wrap));
    serve_ = std::thread([this] { serve_err_ = server_->Serve(*listener_); });
  }
  ~TestServer() {
    (void)server_->Close();
    serve_.join();
    server_->Wait();
    EXPECT_FALSE(serve_err_) << serve_err_.Message();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // A connection whose greeting has been read.
  std::unique_ptr<Client> Connect() {
    auto c = net::Dial("tcp", addr_, std::chrono::seconds(5));
    EXPECT_TRUE(c);
    auto client = std::make_unique<Client>(std::move(*c));
    client->Line();
    return client;
  }
  LogSink& log() { return *log_; }

 private:
  std::shared_ptr<LogSink> log_ = std::make_shared<LogSink>();
  std::unique_ptr<Server> server_;
  std::unique_ptr<Listener> listener_;
  std::string addr_;
  std::thread serve_;
  Error serve_err_;
};

}  // namespace tavro::imapserver::testing
