// TLS streams: OpenSSL 3 over memory BIOs on top of any net::Stream.
//
// A TlsStream owns the stream it wraps. The TLS engine never touches the socket itself: the
// stream moves ciphertext between memory BIOs and the wrapped stream, so a blocked Read
// holds no lock that a concurrent Write needs. As with net::Conn, one thread may read while
// another writes (IDLE), and Shutdown() wakes both from any thread.
//
// The handshake runs on the first Read or Write (or an explicit Handshake()) under the
// wrapped stream's read and write deadlines. Every protocol version below TLS 1.2 is refused.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net.h"

// Opaque OpenSSL types, so that users of this header need no OpenSSL headers.
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace tavro::net {

// A failure of the TLS layer: "tls: <what>", with OpenSSL's reason when it gave one.
class TlsError : public ErrorNode {
 public:
  explicit TlsError(std::string what) : what_(std::move(what)) {}
  std::string Text() const override { return "tls: " + what_; }

 private:
  std::string what_;
};

// Shared, immutable TLS settings (an SSL_CTX). Safe to use from many connections at once.
class TlsConfig {
 public:
  // Server settings from a PEM certificate chain file and a PEM private key file.
  static Result<std::shared_ptr<const TlsConfig>> LoadServer(const std::string& cert_file,
                                                             const std::string& key_file);
  // Server settings from PEM text held in memory.
  static Result<std::shared_ptr<const TlsConfig>> ServerFromPem(std::string_view cert_pem,
                                                                std::string_view key_pem);
  // Client settings. With a CA file the peer's chain and host name are verified; with an
  // empty one nothing is verified (loopback tests against a self-signed certificate).
  static Result<std::shared_ptr<const TlsConfig>> Client(const std::string& ca_file = "");

  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  bool server() const { return server_; }
  bool verify() const { return verify_; }
  SSL_CTX* ctx() const { return ctx_; }

 private:
  TlsConfig(SSL_CTX* ctx, bool server, bool verify) : ctx_(ctx), server_(server), verify_(verify) {}
  SSL_CTX* ctx_;
  bool server_;
  bool verify_;
};

class TlsStream : public Stream {
 public:
  // Server side over an accepted stream. `buffered` holds bytes already read from `under`
  // (the start of the client's handshake sent right after STARTTLS); they are consumed
  // before anything is read from `under`.
  static Result<std::unique_ptr<TlsStream>> Server(const std::shared_ptr<const TlsConfig>& config,
                                                   std::unique_ptr<Stream> under,
                                                   std::string_view buffered = {});
  // Client side; `server_name` is sent as SNI and, when the config verifies, checked
  // against the peer's certificate.
  static Result<std::unique_ptr<TlsStream>> Client(const std::shared_ptr<const TlsConfig>& config,
                                                   std::unique_ptr<Stream> under,
                                                   const std::string& server_name);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Runs the handshake once; later calls return its outcome. Read and Write call it first.
  Error Handshake();

  // Reads decrypted bytes; 0 on the peer's close_notify or end of the wrapped stream.
  Result<size_t> Read(char* buf, size_t len) override;
  Error Write(std::string_view data) override;
  void SetReadDeadline(Deadline d) override { under_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { under_->SetWriteDeadline(d); }
  void Shutdown() override { under_->Shutdown(); }
  void ShutdownRead() override { under_->ShutdownRead(); }
  // Sends close_notify (best effort, under the write deadline) and closes the wrapped stream.
  Error Close() override;
  std::string RemoteAddr() const override { return under_->RemoteAddr(); }
  std::string LocalAddr() const override { return under_->LocalAddr(); }

  // The negotiated protocol version ("TLSv1.3") after the handshake, else "".
  std::string Version() const;
  Stream* under() const { return under_.get(); }

 private:
  TlsStream(SSL* ssl, BIO* rbio, BIO* wbio, std::unique_ptr<Stream> under);
  static Result<std::unique_ptr<TlsStream>> make(const std::shared_ptr<const TlsConfig>& config,
                                                 std::unique_ptr<Stream> under);
  // Moves pending ciphertext of the TLS engine to the wrapped stream, in order.
  Error flushPending();
  // Reads ciphertext from the wrapped stream into the engine; false at end of input.
  Result<bool> fill();

  std::shared_ptr<const TlsConfig> config_;
  std::unique_ptr<Stream> under_;
  // Lock order: write_mu_, then ssl_mu_. ssl_mu_ is never held across I/O on under_.
  std::mutex write_mu_;        // serialises writes of ciphertext to under_
  mutable std::mutex ssl_mu_;  // guards ssl_ and its BIOs
  SSL* ssl_;
  BIO* rbio_;  // ciphertext from the peer, owned by ssl_
  BIO* wbio_;  // ciphertext to the peer, owned by ssl_
  std::mutex hs_mu_;
  std::atomic<bool> hs_done_{false};
  Error hs_err_;  // written once before hs_done_ is set
  std::atomic<bool> closed_{false};
};

// A freshly generated self-signed certificate (EC P-256, valid for one day) for `host`,
// as PEM text. Tests and local set-ups use it; production loads real files.
struct SelfSignedPem {
  std::string cert_pem;
  std::string key_pem;
};
Result<SelfSignedPem> GenerateSelfSigned(const std::string& host);

}  // namespace tavro::net
