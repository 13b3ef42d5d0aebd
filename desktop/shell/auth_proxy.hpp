#pragma once
// The local API proxy: a loopback HTTP server that carries the pages'
// requests under /api/ and /auth/ to the service's web origin with one HTTP
// client that keeps the service's cookies, and answers the pages with CORS
// headers. Requests are forwarded strictly one after the other by one
// thread; the connections are read and written by threads of their own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::desktop {

/// Log target of the proxy's lines.
inline constexpr std::string_view AUTH_PROXY_LOG_TARGET = "kestrove_desktop_lib::auth_proxy";
/// The header that carries the proxy's per-run secret; the injected fetch
/// adds it, and a request without it is not forwarded.
inline constexpr std::string_view PROXY_KEY_HEADER = "x-kestrove-proxy-key";

struct ProxyOptions {
  /// Request targets are appended to it as they are.
  std::string upstream_origin;
  /// Page origins that may use the proxy: exact origins, or
  /// "https://*.<domain>" for every subdomain of domain.
  std::vector<std::string> allowed_origins;
  /// The value PROXY_KEY_HEADER must carry.
  std::string secret;
  /// Up to the upstream answer's headers, then again for its body.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
};

/// A running proxy on 127.0.0.1. Destroying it stops it (the program's own
/// proxy is never destroyed).
class AuthProxy {
 public:
  /// Why a start failed: binding, reading the bound port, or building the
  /// upstream client (the port is known then).
  struct Failure {
    enum class Stage { bind, port, client } stage = Stage::bind;
    std::string text;
    std::uint16_t port = 0;
  };
  /// Binds 127.0.0.1 on a port of the system's choice and starts serving;
  /// nullptr (and *failure) when a step fails.
  static std::unique_ptr<AuthProxy> start(ProxyOptions options, Failure* failure = nullptr);
  ~AuthProxy();
  std::uint16_t port() const;

  struct Impl;

 private:
  explicit AuthProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Whether origin is in allowed (exact, or a subdomain of a "*." entry).
bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed);

/// The pages that may use the proxy: the embedded pages' origin and the
/// product's exact https origins.
std::vector<std::string> default_allowed_origins();

/// KESTROVE_API_ORIGIN when set (and valid UTF-8), else the service's web
/// origin; used exactly as given.
std::string upstream_origin();

/// Starts the program's proxy once per process (later calls do nothing):
/// binds, notes the port, logs, and serves on a thread of its own. Failures
/// are logged; the program then runs without a proxy. Main thread, first
/// thing at start.
void start_auth_proxy();

/// The program's proxy port once it is bound. Any thread.
std::optional<std::uint16_t> auth_proxy_port();

/// The program's per-run proxy secret ("" before start_auth_proxy). Any thread.
std::string auth_proxy_secret();

}  // namespace kestrove::desktop
