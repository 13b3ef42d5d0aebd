// The TLS module: client connections with OpenSSL over memory buffers.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <new>

#include "common/socketio/tls_module.hpp"

namespace kestrove::socketio::tls_module {
namespace {

void fill(Error& error, const char* what) {
  char why[256] = "";
  unsigned long e = ERR_get_error();
  if (e) ERR_error_string_n(e, why, sizeof why);
  std::snprintf(error.text, sizeof error.text, "%s%s%s", what, *why ? ": " : "", why);
  ERR_clear_error();
}

bool is_ip_literal(const char* host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host, buf) == 1 || ::inet_pton(AF_INET6, host, buf) == 1;
}

class OpenSslSession final : public Session {
 public:
  OpenSslSession(SSL* ssl, BIO* in, BIO* out) : ssl_(ssl), in_(in), out_(out) {}
  ~OpenSslSession() { SSL_free(ssl_); }  // frees both memory buffers too

  Want handshake() noexcept override {
    return step([this] { return SSL_do_handshake(ssl_); });
  }
  Want read(void* data, std::size_t size, std::size_t& got) noexcept override {
    got = 0;
    if (size == 0) return Want::done;
    return step([&] { return SSL_read_ex(ssl_, data, size, &got); });
  }
  Want write(const void* data, std::size_t size, std::size_t& put) noexcept override {
    put = 0;
    if (size == 0) return Want::done;
    return step([&] { return SSL_write_ex(ssl_, data, size, &put); });
  }
  Want shutdown() noexcept override {
    ERR_clear_error();
    const int r = SSL_shutdown(ssl_);
    if (r >= 0) return Want::done;  // our alert is queued; the peer's is not awaited
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Want::done;
    failure_ = Failure::protocol;
    ERR_clear_error();
    return Want::failed;
  }
  std::size_t pending_output() noexcept override { return BIO_ctrl_pending(out_); }
  std::size_t take_output(void* out, std::size_t cap) noexcept override {
    std::size_t n = 0;
    if (cap == 0 || BIO_read_ex(out_, out, cap, &n) != 1) return 0;
    return n;
  }
  void put_input(const void* data, std::size_t size) noexcept override {
    std::size_t n = 0;
    if (size) BIO_write_ex(in_, data, size, &n);
  }
  Failure failure() noexcept override { return failure_; }
  void destroy() noexcept override { delete this; }

 private:
  template <class Op>
  Want step(Op op) {
    ERR_clear_error();
    const std::size_t before = BIO_ctrl_pending(out_);
    const int r = op();
    const int e = SSL_get_error(ssl_, r);
    switch (e) {
      case SSL_ERROR_NONE:
        return Want::done;
      case SSL_ERROR_WANT_WRITE:
        return Want::output;
      case SSL_ERROR_WANT_READ:
        // A step may have produced output (a handshake message) before it
        // needs the peer's answer: that goes out first.
        return BIO_ctrl_pending(out_) > before ? Want::output : Want::input;
      case SSL_ERROR_ZERO_RETURN:
        return Want::eof;
      default:
        failure_ = SSL_get_verify_result(ssl_) != X509_V_OK ? Failure::certificate : Failure::protocol;
        ERR_clear_error();
        return Want::failed;
    }
  }

  SSL* ssl_;
  BIO* in_;
  BIO* out_;
  Failure failure_ = Failure::none;
};

class OpenSslContext final : public Context {
 public:
  explicit OpenSslContext(SSL_CTX* ctx) : ctx_(ctx) {}
  ~OpenSslContext() { SSL_CTX_free(ctx_); }

  Session* open(const char* host, Error& error) noexcept override {
    SSL* ssl = SSL_new(ctx_);
    if (!ssl) {
      fill(error, "TLS set-up failed");
      return nullptr;
    }
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!in || !out) {
      BIO_free(in);
      BIO_free(out);
      SSL_free(ssl);
      fill(error, "TLS set-up failed");
      return nullptr;
    }
    // An empty input buffer means "not yet", never end of stream.
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    bool ok;
    if (is_ip_literal(host)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    } else {
      ok = SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
    }
    if (!ok) {
      SSL_free(ssl);
      fill(error, "TLS set-up failed");
      return nullptr;
    }
    return new OpenSslSession(ssl, in, out);
  }
  void destroy() noexcept override { delete this; }

 private:
  SSL_CTX* ctx_;
};

class OpenSslLibrary final : public Library {
 public:
  Context* client_context(Error& error) noexcept override {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
      fill(error, "TLS set-up failed");
      return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Honours SSL_CERT_FILE / SSL_CERT_DIR.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      SSL_CTX_free(ctx);
      fill(error, "TLS set-up failed");
      return nullptr;
    }
    return new (std::nothrow) OpenSslContext(ctx);
  }
};

}  // namespace
}  // namespace kestrove::socketio::tls_module

extern "C" kestrove::socketio::tls_module::Library* kestrove_tls_library(int version) {
  static kestrove::socketio::tls_module::OpenSslLibrary library;
  return version == kestrove::socketio::tls_module::VERSION ? &library : nullptr;
}
