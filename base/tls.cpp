/*
 * Carries TLS over a wrapped net::Stream: ciphertext read from it goes into rbio_, OpenSSL works
 * on it, and what OpenSSL produces is drained from wbio_ and written back. A TlsConfig is built
 * first, then Server() or Client() makes a session from it through make(), and the first Read or
 * Write runs the handshake. Handshake and Read share one loop shape: run the engine, flush its
 * output, and call fill() only when it asks for more input. Code that sends takes write_mu_ before
 * ssl_mu_ and lets go of ssl_mu_ before the I/O. GenerateSelfSigned stands apart and builds a
 * certificate and key as PEM text.
 */
#include "base/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>

namespace tavro::net {

namespace {

// The most that fill() reads in one go. Write() hands the engine up to four times this, 65536
// bytes, per turn.
constexpr size_t kChunk = 16384;

// The reasons OpenSSL queued on this thread, or `fallback` when it queued none.
std::string opensslReason(std::string_view fallback) {
  // ERR_get_error removes the oldest entry, so the loop leaves the thread's queue empty and the
  // reasons appear in the order they were queued. The numeric text in buf stands in for a code
  // that has no reason string.
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    const char* reason = ERR_reason_error_string(code);
    out += reason != nullptr ? reason : buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

// Empties the error queue into the message, so it has to run on the thread of the failed call and
// before another OpenSSL call adds to or clears the queue.
Error tlsErr(std::string_view what) {
  return Error::Make<TlsError>(fmt::format("{}: {}", what, opensslReason("unknown error")));
}

// For failures whose text is already complete; the error queue is left alone.
Error tlsPlain(std::string what) { return Error::Make<TlsError>(std::move(what)); }

// Takes all pending bytes out of a memory BIO.
std::string drain(BIO* bio) {
  // For a session's BIO the caller must hold ssl_mu_, since pending bytes are counted first and
  // read second. An empty result means there was nothing to send.
  std::string out;
  size_t pending = BIO_ctrl_pending(bio);
  if (pending == 0) return out;
  out.resize(pending);
  int n = BIO_read(bio, out.data(), static_cast<int>(pending));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Settings common to both roles. The caller owns the result, which is null when OpenSSL could not
// create it.
SSL_CTX* newCtx(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that drops the connection without close_notify reads as end of input; no
  // renegotiation, so a write never has to wait for the peer.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Lets SSL_write_ex succeed after taking only part of the data; TlsStream::Write relies on the
  // reported count to go on from there.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
  return ctx;
}

// This and the next three are deleters for unique_ptr, so that each early return below releases
// what was created so far.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

}  // namespace

// ---- TlsConfig ----

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

// The queue is cleared at the start so that an error left by earlier work on this thread does not
// end up in this call's message. The certificate goes in before the key, and the pair is checked
// at the end.
Result<std::shared_ptr<const TlsConfig>> TlsConfig::LoadServer(const std::string& cert_file,
                                                               const std::string& key_file) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(newCtx(true));
  if (!ctx) return Fail(tlsErr("failed to create context"));
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1) {
    return Fail(tlsErr(fmt::format("failed to load certificate {}", cert_file)));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail(tlsErr(fmt::format("failed to load key {}", key_file)));
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Fail(tlsErr("private key does not match certificate"));
  }
  // release() hands the context to the TlsConfig, whose destructor frees it. The constructor is
  // private, so make_shared could not be used here.
  return std::shared_ptr<const TlsConfig>(new TlsConfig(ctx.release(), true, false));
}

// Does the work of LoadServer on text in memory. The order of the PEM blocks matters: in a text
// with three certificates the first becomes the server's own and the other two its chain.
Result<std::shared_ptr<const TlsConfig>> TlsConfig::ServerFromPem(std::string_view cert_pem,
                                                                  std::string_view key_pem) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(newCtx(true));
  if (!ctx) return Fail(tlsErr("failed to create context"));
  std::unique_ptr<BIO, BioFree> cb(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  // The context takes its own reference to the certificate, so `leaf` still frees the local one.
  if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
    return Fail(tlsErr("failed to load certificate"));
  }
  // Further certificates in the text form the chain.
  while (X509* extra = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) {
    // The add0 form takes over `extra` on success, which is why it is freed here only on failure.
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
      X509_free(extra);
      return Fail(tlsErr("failed to load certificate chain"));
    }
  }
  ERR_clear_error();  // the end of the PEM text queues a "no start line"
  std::unique_ptr<BIO, BioFree> kb(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  // As with the certificate, the context keeps its own reference and `key` releases the local one.
  if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    return Fail(tlsErr("failed to load key"));
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Fail(tlsErr("private key does not match certificate"));
  }
  return std::shared_ptr<const TlsConfig>(new TlsConfig(ctx.release(), true, false));
}

// The choice made here is stored as verify(), because TlsStream::Client needs it later to decide
// whether the host name must match as well.
Result<std::shared_ptr<const TlsConfig>> TlsConfig::Client(const std::string& ca_file) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(newCtx(false));
  if (!ctx) return Fail(tlsErr("failed to create context"));
  bool verify = !ca_file.empty();
  if (verify) {
    if (SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) {
      return Fail(tlsErr(fmt::format("failed to load CA file {}", ca_file)));
    }
    // With this mode a server chain that does not lead to the CA file makes the handshake itself
    // fail. It covers the chain only; the name is bound per session.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  return std::shared_ptr<const TlsConfig>(new TlsConfig(ctx.release(), false, verify));
}

// ---- TlsStream ----

TlsStream::TlsStream(SSL* ssl, BIO* rbio, BIO* wbio, std::unique_ptr<Stream> under)
    : under_(std::move(under)), ssl_(ssl), rbio_(rbio), wbio_(wbio) {}

// Frees both BIOs too, as SSL_set_bio gave them to the session; freeing rbio_ or wbio_ separately
// would be a double free.
TlsStream::~TlsStream() { SSL_free(ssl_); }

// Builds the part common to both roles. The session has no role yet, so the caller must set the
// accept or connect state before a handshake can run.
Result<std::unique_ptr<TlsStream>> TlsStream::make(const std::shared_ptr<const TlsConfig>& config,
                                                   std::unique_ptr<Stream> under) {
  if (!config) return Fail(tlsPlain("no TLS configuration"));
  if (!under) return Fail(tlsPlain("no underlying stream"));
  ERR_clear_error();
  SSL* ssl = SSL_new(config->ctx());
  if (ssl == nullptr) return Fail(tlsErr("failed to create session"));
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  // The session does not own the BIOs yet, so each is freed by hand; BIO_free accepts the null
  // one.
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    SSL_free(ssl);
    return Fail(tlsErr("failed to create buffers"));
  }
  // An empty read BIO means "wait for more", never end of input.
  BIO_set_mem_eof_return(rbio, -1);
  // From here the session owns both BIOs, and the stream's pointers to them are only borrowed.
  SSL_set_bio(ssl, rbio, wbio);
  auto s = std::unique_ptr<TlsStream>(new TlsStream(ssl, rbio, wbio, std::move(under)));
  s->config_ = config;
  return s;
}

Result<std::unique_ptr<TlsStream>> TlsStream::Server(const std::shared_ptr<const TlsConfig>& config,
                                                     std::unique_ptr<Stream> under,
                                                     std::string_view buffered) {
  // A null config passes this test on purpose of order: make() reports it with its own message.
  if (config && !config->server()) return Fail(tlsPlain("client configuration used on a server"));
  auto s = make(config, std::move(under));
  if (!s) return s;
  SSL_set_accept_state((*s)->ssl_);
  if (!buffered.empty()) {
    // Placed straight into the read BIO, so the first handshake step finds these bytes before it
    // asks fill() for more. No lock is taken because no other thread can know the stream yet.
    BIO_write((*s)->rbio_, buffered.data(), static_cast<int>(buffered.size()));
  }
  return s;
}

Result<std::unique_ptr<TlsStream>> TlsStream::Client(const std::shared_ptr<const TlsConfig>& config,
                                                     std::unique_ptr<Stream> under,
                                                     const std::string& server_name) {
  if (config && config->server()) return Fail(tlsPlain("server configuration used on a client"));
  auto s = make(config, std::move(under));
  if (!s) return s;
  SSL* ssl = (*s)->ssl_;
  SSL_set_connect_state(ssl);
  if (!server_name.empty()) {
    SSL_set_tlsext_host_name(ssl, server_name.c_str());
    // The name is sent in either mode but compared with the certificate only when the config
    // verifies. `config` cannot be null here, since make() has refused that.
    if (config->verify() && SSL_set1_host(ssl, server_name.c_str()) != 1) {
      return Fail(tlsErr("failed to set host name"));
    }
  }
  return s;
}

// write_mu_ is held from the drain to the end of the write. Otherwise two threads could drain in
// one order and send in the other, and the peer would get its records out of sequence. The caller
// must hold neither mutex; Write() and Close(), which already hold write_mu_, drain for
// themselves.
Error TlsStream::flushPending() {
  std::lock_guard w(write_mu_);
  std::string out;
  {
    std::lock_guard g(ssl_mu_);
    out = drain(wbio_);
  }
  if (out.empty()) return Error();
  return under_->Write(out);
}

// Blocks in the wrapped stream's Read with no lock of this class's I/O state held, and takes
// ssl_mu_ just to store the bytes.
Result<bool> TlsStream::fill() {
  char buf[kChunk];
  auto n = under_->Read(buf, sizeof buf);
  if (!n) return Fail(n.error());
  if (*n == 0) return false;
  std::lock_guard g(ssl_mu_);
  BIO_write(rbio_, buf, static_cast<int>(*n));
  return true;
}

// The first check is the fast path for streams already set up. The second is for a thread that
// waited on hs_mu_ while another ran the handshake: it must take that outcome rather than start
// again.
Error TlsStream::Handshake() {
  if (hs_done_.load(std::memory_order_acquire)) return hs_err_;
  std::lock_guard h(hs_mu_);
  if (hs_done_.load(std::memory_order_acquire)) return hs_err_;
  Error err;
  for (;;) {
    int rc, code;
    std::string reason;
    {
      std::lock_guard g(ssl_mu_);
      ERR_clear_error();
      rc = SSL_do_handshake(ssl_);
      code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      // WANT_READ is the normal case of waiting for the peer. For other codes the reason is
      // collected at once, before the flush below can run more code on this thread.
      if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ) {
        reason = opensslReason(code == SSL_ERROR_SYSCALL ? "unexpected end of input" : "failed");
      }
    }
    // Alerts and our flight go out even when the handshake failed. Once it is complete,
    // a failure to send what follows (session tickets to a peer that has already sent its
    // data and closed) does not hide the data: the next Write reports it.
    if (Error e = flushPending(); e && rc != 1) {
      err = Wrap(e, "tls: handshake");
      break;
    }
    if (rc == 1) break;
    if (code != SSL_ERROR_WANT_READ) {
      err = tlsPlain("handshake: " + reason);
      break;
    }
    auto more = fill();
    if (!more) {
      err = Wrap(more.error(), "tls: handshake");
      break;
    }
    if (!*more) {
      err = tlsPlain("handshake: unexpected end of input");
      break;
    }
  }
  // The outcome is stored before the flag is released, so a thread that sees hs_done_ as true can
  // read hs_err_ without a lock. Failures are kept as well: after a timeout the handshake is not
  // tried again.
  hs_err_ = err;
  hs_done_.store(true, std::memory_order_release);
  return err;
}

// Repeats until the engine yields plaintext, the input ends or something fails. A zero `len` also
// returns 0, so callers cannot take that case as end of input.
Result<size_t> TlsStream::Read(char* buf, size_t len) {
  if (Error e = Handshake()) return Fail(e);
  if (len == 0) return size_t{0};
  len = std::min<size_t>(len, INT_MAX);
  for (;;) {
    size_t got = 0;
    int code;
    bool pending;
    std::string reason;
    {
      std::lock_guard g(ssl_mu_);
      ERR_clear_error();
      int rc = SSL_read_ex(ssl_, buf, len, &got);
      code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ && code != SSL_ERROR_ZERO_RETURN) {
        reason = opensslReason("read failed");
      }
      // Reading may produce records for the peer (a key update answer, an alert).
      pending = BIO_ctrl_pending(wbio_) > 0;
    }
    // A failure to send them shows in the next Write; the read goes on.
    if (pending) (void)flushPending();
    if (code == SSL_ERROR_NONE) return got;
    if (code == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (code != SSL_ERROR_WANT_READ) return Fail(tlsPlain(reason));
    // Only WANT_READ gets here: the engine holds no complete record to decrypt. If half a record
    // has arrived, it stays in the engine while fill() fetches more, and the loop tries again.
    auto more = fill();
    if (!more) return Fail(more.error());
    if (!*more) return size_t{0};
  }
}

// write_mu_ is held for the whole call, so data of two writers is not mixed and a flush from the
// reading side waits its turn. Empty data still runs the handshake but sends nothing more.
Error TlsStream::Write(std::string_view data) {
  if (Error e = Handshake()) return e;
  std::lock_guard w(write_mu_);
  while (!data.empty()) {
    std::string out;
    size_t written = 0;
    {
      std::lock_guard g(ssl_mu_);
      ERR_clear_error();
      // Bounds the time ssl_mu_ is held and the ciphertext kept in memory. A write of 1048576
      // bytes takes at least 16 turns, and a reader can get the lock between them.
      size_t chunk = std::min(data.size(), 4 * kChunk);
      if (SSL_write_ex(ssl_, data.data(), chunk, &written) != 1) {
        return tlsErr("write failed");
      }
      // Also picks up anything the engine had queued earlier, ahead of the new records, which
      // keeps the order intact.
      out = drain(wbio_);
    }
    if (Error e = under_->Write(out)) return e;
    // Advances by what the engine took, which may be less than `chunk`.
    data.remove_prefix(written);
  }
  return Error();
}

Error TlsStream::Close() {
  // The exchange lets one caller through; later or concurrent calls return success without
  // touching the stream.
  if (closed_.exchange(true)) return Error();
  // close_notify is attempted only on a session whose handshake succeeded. Taking write_mu_ puts
  // it after a Write already in progress.
  if (hs_done_.load(std::memory_order_acquire) && hs_err_.ok()) {
    std::lock_guard w(write_mu_);
    std::string out;
    {
      std::lock_guard g(ssl_mu_);
      ERR_clear_error();
      // Called once, so it queues our close_notify without waiting for the peer's.
      SSL_shutdown(ssl_);
      out = drain(wbio_);
    }
    if (!out.empty()) (void)under_->Write(out);
  }
  return under_->Close();
}

std::string TlsStream::Version() const {
  // hs_err_ may be read only after the flag is seen as set, so the order of the two tests matters.
  if (!hs_done_.load(std::memory_order_acquire) || !hs_err_.ok()) return "";
  std::lock_guard g(ssl_mu_);
  return SSL_get_version(ssl_);
}

// ---- self-signed certificates ----

Result<SelfSignedPem> GenerateSelfSigned(const std::string& host) {
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return Fail(tlsErr("failed to generate key"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return Fail(tlsErr("failed to create certificate"));
  X509* x = cert.get();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting an hour in the past lets a peer whose clock runs slightly behind accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  // Using the subject as issuer, together with signing by its own key, makes the certificate
  // self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  std::string san = (host.find_first_not_of("0123456789.") == std::string::npos ||
                     host.find(':') != std::string::npos)
                        ? "IP:" + host
                        : "DNS:" + host;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
  if (ext == nullptr) return Fail(tlsErr("failed to add subject alternative name"));
  // The certificate stores a copy, so the extension is freed here.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it.
  if (X509_sign(x, key.get(), EVP_sha256()) == 0) return Fail(tlsErr("failed to sign certificate"));

  // Runs one PEM writer against a fresh memory BIO and returns its text.
  auto toPem = [](auto write) -> Result<std::string> {
    std::unique_ptr<BIO, BioFree> b(BIO_new(BIO_s_mem()));
    if (!b || write(b.get()) != 1) return Fail(tlsErr("failed to write PEM"));
    return drain(b.get());
  };
  auto cert_pem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, x); });
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_pem = toPem([&](BIO* b) {
    // No cipher is passed, so the private key comes out unencrypted.
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!key_pem) return Fail(key_pem.error());
  return SelfSignedPem{std::move(*cert_pem), std::move(*key_pem)};
}

}  // namespace tavro::net
