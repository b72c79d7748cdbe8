// The load driver's protocol clients: IMAP over TLS and LMTP over TCP, both blocking, one
// thread at a time, written for speed rather than generality (the driver must cost far less
// than the server it measures).
//
// ImapClient sends tagged commands and reads their responses with literals inlined. It keeps
// the count of messages in the selected mailbox from EXISTS and EXPUNGE responses, so the
// workload can choose valid sequence numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "base/tls.h"

namespace tavro::serverbench {

// The tagged reply of one command.
struct Reply {
  std::string status;         // "OK", "NO" or "BAD"
  std::string text;           // the rest of the tagged line
  int64_t fetches = 0;        // untagged FETCH responses
  int64_t literal_bytes = 0;  // bytes of literals in the response
  int64_t sorted = 0;         // numbers in untagged SORT responses
  bool ok() const { return status == "OK"; }
};

class ImapClient {
 public:
  // Connects to the TLS port and reads the greeting.
  static Result<std::unique_ptr<ImapClient>> Connect(
      const std::string& address, const std::shared_ptr<const net::TlsConfig>& tls,
      Duration timeout);

  // Sends "<tag> <command>" and reads up to the tagged reply.
  Result<Reply> Command(std::string_view command);
  // APPEND with a synchronising literal: "<tag> APPEND <mailbox> {n}", waits for "+".
  Result<Reply> Append(std::string_view mailbox, std::string_view message);
  // Sends IDLE and waits for the continuation request.
  Error IdleStart();
  // Sends DONE and reads the tagged reply of IDLE.
  Result<Reply> IdleDone();
  // Reads one response line (literals inlined); tracks EXISTS and EXPUNGE.
  Result<std::string_view> ReadLine();
  // Writes raw bytes.
  Error Write(std::string_view bytes) { return stream_->Write(bytes); }

  int64_t exists() const { return exists_; }
  // Bytes read from the stream but not yet consumed.
  bool HasBuffered() const { return pos_ < buf_.size(); }
  int fd() const { return conn_->fd(); }
  // Frees the read buffers (a connection about to sit idle for long).
  void Compact();
  void SetReadTimeout(Duration d);

 private:
  ImapClient(std::unique_ptr<net::TlsStream> stream, net::Conn* conn)
      : stream_(std::move(stream)), conn_(conn) {}
  Error fill();
  Result<Reply> readReply(std::string_view tag);
  std::string nextTag();

  std::unique_ptr<net::TlsStream> stream_;
  net::Conn* conn_;  // owned by stream_
  Duration timeout_{};
  std::string buf_;
  size_t pos_ = 0;
  std::string line_;
  int64_t literal_bytes_ = 0;
  int64_t exists_ = 0;
  uint64_t tag_ = 0;
};

// The reply codes of one LMTP transaction: one per recipient after DATA.
struct LmtpReply {
  int mail = 0;
  std::vector<int> rcpt;
  int data = 0;
  std::vector<int> delivered;  // final replies, one per accepted recipient
};

class LmtpClient {
 public:
  // Connects, reads the greeting and says LHLO.
  static Result<std::unique_ptr<LmtpClient>> Connect(const std::string& address, Duration timeout);
  // One pipelined transaction (MAIL, RCPT..., DATA in one write, then the message).
  Result<LmtpReply> Send(std::string_view from, const std::vector<std::string>& to,
                         std::string_view message);
  // The message with its final dot prepared once (dot-stuffed, CRLF at the end).
  static std::string Prepare(std::string_view message);
  // Like Send, with a message already prepared.
  Result<LmtpReply> SendPrepared(std::string_view from, const std::vector<std::string>& to,
                                 std::string_view prepared);
  Error Quit();

 private:
  explicit LmtpClient(std::unique_ptr<net::Conn> conn) : conn_(std::move(conn)) {}
  Result<int> readReply();
  Result<std::string_view> readLine();

  std::unique_ptr<net::Conn> conn_;
  Duration timeout_{};
  std::string buf_;
  size_t pos_ = 0;
  std::string line_;
};

}  // namespace tavro::serverbench
