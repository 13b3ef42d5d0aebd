#include "common/socketio/stream.hpp"

#include <cstdlib>
#include <random>

#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace kestrove::socketio::detail {

namespace http = beast::http;
namespace websocket = beast::websocket;

bool parse_endpoint(const std::string& url, Endpoint& ep, std::string& error) {
  auto u = common::Url::parse(url);
  if (!u || u->host.empty()) {
    error = "invalid address: " + url;
    return false;
  }
  if (u->scheme == "ws" || u->scheme == "http") {
    ep.tls = false;
  } else if (u->scheme == "wss" || u->scheme == "https") {
    ep.tls = true;
  } else {
    error = "unsupported address scheme: " + u->scheme;
    return false;
  }
  ep.host = u->host;
  int port = u->effective_port();
  ep.port = std::to_string(port);
  std::string h = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  ep.host_header = (u->port == 0) ? h : h + ":" + ep.port;
  std::string path = u->path;
  if (path.empty() || path == "/") path = "/socket.io/";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  ep.path = path + "/";
  ep.query = u->query;
  return true;
}

std::string random_token() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  auto v = rng();
  for (int i = 0; i < 8; ++i, v /= 36) s += digits[v % 36];
  return s;
}

std::string describe(const char* stage, const beast::error_code& ec) {
  if (ec == beast::error::timeout) return std::string(stage) + ": timed out";
  if (ec == http::error::body_limit || ec == websocket::error::message_too_big)
    return std::string(stage) + ": payload too large";
  return std::string(stage) + ": " + ec.message();
}


void AnyStream::read_some(net::mutable_buffer b, IoHandler h) {
  if (tls_)
    tls_->async_read_some(b, std::move(h));
  else
    tcp_->async_read_some(b, std::move(h));
}

void AnyStream::write_some(IoHandler h) {
  if (tls_)
    tls_->async_write_some(net::buffer(write_copy_), std::move(h));
  else
    tcp_->async_write_some(net::buffer(write_copy_), std::move(h));
}

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}


// The CONNECT request that opens a tunnel to ep through a proxy.
std::string connect_request(const Endpoint& ep, const Proxy& proxy) {
  const std::string target = (ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host) + ":" + ep.port;
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.authorization.empty()) req += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  return req + "\r\n";
}

// After the TCP connection (to the server, or through the tunnel): TLS when
// the address asks for it.
void finish_stream(std::shared_ptr<void> self, AnyStream& s, const Endpoint& ep, ms timeout,
                   std::function<void(const std::string& error)> done) {
  auto* t = s.tls();
  if (!t) return done("");
  s.tcp().expires_after(timeout);
  t->async_handshake(ep.host, [self, done](beast::error_code ec) { done(ec ? describe("TLS handshake", ec) : ""); });
}

}  // namespace

std::optional<Proxy> proxy_for(const Endpoint& ep, std::string& error) {
  error.clear();
  std::string no = env_text("no_proxy");
  if (no.empty()) no = env_text("NO_PROXY");
  if (common::no_proxy_matches(no, ep.host)) return std::nullopt;
  std::string text;
  if (ep.tls) {
    text = env_text("https_proxy");
    if (text.empty()) text = env_text("HTTPS_PROXY");
  } else {
    text = env_text("http_proxy");  // never HTTP_PROXY: CGI programs get it from a request header
  }
  if (text.empty()) text = env_text("all_proxy");
  if (text.empty()) text = env_text("ALL_PROXY");
  text = common::trim(text);
  if (text.empty()) return std::nullopt;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const auto u = common::Url::parse(text);
  if (!u || u->host.empty()) {
    error = "invalid proxy address";
    return std::nullopt;
  }
  if (u->scheme != "http") {
    error = "unsupported proxy scheme: " + u->scheme + " (an http:// proxy is needed)";
    return std::nullopt;
  }
  Proxy p;
  p.host = u->host;
  p.port = std::to_string(u->port != 0 ? u->port : 80);
  if (!u->user.empty())
    p.authorization = "Basic " + common::base64_encode(common::url_decode(u->user) + ":" + common::url_decode(u->password));
  return p;
}

void open_stream(std::shared_ptr<void> self, AnyStream& s, tcp::resolver& resolver,
                 const Endpoint& ep, ms timeout,
                 std::function<void(const std::string& error)> done) {
  // Behind a proxy (https_proxy and the others, as for every other request)
  // the connection is a tunnel the proxy opens on CONNECT.
  std::string proxy_error;
  const std::optional<Proxy> proxy = proxy_for(ep, proxy_error);
  if (!proxy_error.empty()) return done("proxy: " + proxy_error);
  const std::string host = proxy ? proxy->host : ep.host;
  const std::string port = proxy ? proxy->port : ep.port;
  resolver.async_resolve(
      host, port,
      [self, &s, &ep, timeout, proxy, done = std::move(done)](beast::error_code ec,
                                                              tcp::resolver::results_type results) {
        if (ec) return done(describe(proxy ? "resolve proxy" : "resolve", ec));
        s.tcp().expires_after(timeout);
        s.tcp().async_connect(results, [self, &s, &ep, timeout, proxy, done](beast::error_code ec,
                                                                             const tcp::endpoint&) {
          if (ec) return done(describe(proxy ? "connect to proxy" : "connect", ec));
          if (!proxy) return finish_stream(self, s, ep, timeout, done);
          auto request = std::make_shared<std::string>(connect_request(ep, *proxy));
          s.tcp().expires_after(timeout);
          net::async_write(s.tcp(), net::buffer(*request), [self, &s, &ep, timeout, request, done](
                                                               beast::error_code ec, std::size_t) {
            if (ec) return done(describe("proxy", ec));
            auto answer = std::make_shared<std::string>();
            // Only the answer's head is read: nothing comes after it before
            // this side speaks through the tunnel.
            net::async_read_until(
                s.tcp(), net::dynamic_buffer(*answer, 16384), "\r\n\r\n",
                [self, &s, &ep, timeout, answer, done](beast::error_code ec, std::size_t n) {
                  if (ec) return done(describe("proxy", ec));
                  const std::string line = answer->substr(0, answer->find("\r\n"));
                  const bool ok = line.size() >= 12 && line.starts_with("HTTP/1.") && line.compare(8, 4, " 200") == 0;
                  if (!ok) return done("proxy: the tunnel was refused (" + line.substr(0, 120) + ")");
                  if (n != answer->size()) return done("proxy: data before the tunnel was used");
                  finish_stream(self, s, ep, timeout, done);
                });
          });
        });
      });
}

}  // namespace kestrove::socketio::detail
