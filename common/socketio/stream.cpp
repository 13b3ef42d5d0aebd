#include "common/socketio/stream.hpp"

#include <random>

#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "common/url.hpp"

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

void open_stream(std::shared_ptr<void> self, AnyStream& s, tcp::resolver& resolver,
                 const Endpoint& ep, ms timeout,
                 std::function<void(const std::string& error)> done) {
  resolver.async_resolve(
      ep.host, ep.port,
      [self, &s, &ep, timeout, done = std::move(done)](beast::error_code ec,
                                                       tcp::resolver::results_type results) {
        if (ec) return done(describe("resolve", ec));
        s.tcp().expires_after(timeout);
        s.tcp().async_connect(results, [self, &s, &ep, timeout, done](beast::error_code ec,
                                                                      const tcp::endpoint&) {
          if (ec) return done(describe("connect", ec));
          auto* t = s.tls();
          if (!t) return done("");
          s.tcp().expires_after(timeout);
          t->async_handshake(ep.host, [self, done](beast::error_code ec) {
            done(ec ? describe("TLS handshake", ec) : "");
          });
        });
      });
}

}  // namespace kestrove::socketio::detail
