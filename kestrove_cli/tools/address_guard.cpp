#include "kestrove_cli/tools/address_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

namespace kestrove::tools {
namespace {

// An address as 16 bytes; IPv4 in the first four.
struct Ip {
  bool v6 = false;
  std::array<std::uint8_t, 16> b{};
};

std::optional<Ip> parse_ip(std::string_view text) {
  std::string s(text);
  if (const auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) return ip;
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

std::string format_ip(const Ip& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.b.data(), buf, sizeof buf)) return "";
  return buf;
}

// A network written as bytes and a prefix length in bits.
struct Net {
  std::array<std::uint8_t, 16> b;
  int bits;
};

bool in_net(const std::array<std::uint8_t, 16>& a, const Net& n) {
  int bits = n.bits;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (n.b[i] & mask)) return false;
  }
  return true;
}

constexpr Net v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int bits) {
  return Net{{a, b, c, d}, bits};
}

// Groups of an IPv6 network, high byte first.
constexpr Net v6(std::uint16_t g0, std::uint16_t g1, std::uint16_t g2, int bits) {
  return Net{{static_cast<std::uint8_t>(g0 >> 8), static_cast<std::uint8_t>(g0 & 0xff),
              static_cast<std::uint8_t>(g1 >> 8), static_cast<std::uint8_t>(g1 & 0xff),
              static_cast<std::uint8_t>(g2 >> 8), static_cast<std::uint8_t>(g2 & 0xff)},
             bits};
}

// 100.64.0.0/10 (carrier-grade NAT) and 192.88.99.0/24 are left out on
// purpose: they route to the public internet.
constexpr std::array<Net, 14> REFUSED_V4{
    v4(0, 0, 0, 0, 8),       v4(10, 0, 0, 0, 8),      v4(127, 0, 0, 0, 8),
    v4(169, 254, 0, 0, 16),  v4(172, 16, 0, 0, 12),   v4(192, 0, 0, 0, 24),
    v4(192, 0, 0, 170, 31),  v4(192, 0, 2, 0, 24),    v4(192, 168, 0, 0, 16),
    v4(198, 18, 0, 0, 15),   v4(198, 51, 100, 0, 24), v4(203, 0, 113, 0, 24),
    v4(224, 0, 0, 0, 4),     v4(240, 0, 0, 0, 4)};
// Globally reachable service addresses inside 192.0.0.0/24.
constexpr std::array<Net, 2> ALLOWED_V4{v4(192, 0, 0, 9, 32), v4(192, 0, 0, 10, 32)};

constexpr Net MAPPED_V4{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};
constexpr Net GLOBAL_UNICAST = v6(0x2000, 0, 0, 3);
constexpr Net SITE_LOCAL = v6(0xfec0, 0, 0, 10);
constexpr std::array<Net, 4> REFUSED_V6{v6(0x2001, 0, 0, 23), v6(0x2001, 0x0db8, 0, 32),
                                        v6(0x2002, 0, 0, 16), v6(0x3fff, 0, 0, 20)};
// Exceptions inside 2001::/23 that are globally reachable.
constexpr std::array<Net, 6> ALLOWED_V6{
    Net{{0x20, 0x01, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 128},
    Net{{0x20, 0x01, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 128},
    v6(0x2001, 0x0003, 0, 32),
    v6(0x2001, 0x0004, 0x0112, 48),
    v6(0x2001, 0x0020, 0, 28),
    v6(0x2001, 0x0030, 0, 28)};

bool any_in(const std::array<std::uint8_t, 16>& a, const auto& nets) {
  return std::any_of(nets.begin(), nets.end(), [&](const Net& n) { return in_net(a, n); });
}

bool refused_v4(const std::array<std::uint8_t, 16>& a) {
  if (any_in(a, ALLOWED_V4)) return false;
  return any_in(a, REFUSED_V4);
}

bool refused(const Ip& ip) {
  if (!ip.v6) return refused_v4(ip.b);
  if (in_net(ip.b, MAPPED_V4)) {
    std::array<std::uint8_t, 16> inner{};
    std::copy(ip.b.begin() + 12, ip.b.end(), inner.begin());
    return refused_v4(inner);
  }
  if (!in_net(ip.b, GLOBAL_UNICAST)) return !in_net(ip.b, SITE_LOCAL);
  if (any_in(ip.b, ALLOWED_V6)) return false;
  return any_in(ip.b, REFUSED_V6);
}

struct Hooks {
  std::mutex mu;
  Resolver resolver;
  std::set<int> loopback_ports;
  bool unpinned = false;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

Resolver current_resolver() {
  std::lock_guard lock(hooks().mu);
  return hooks().resolver;
}

bool exempt(const Ip& ip, int port) {
  if (ip.v6 || format_ip(ip) != "127.0.0.1") return false;
  std::lock_guard lock(hooks().mu);
  return hooks().loopback_ports.count(port) > 0;
}

}  // namespace

bool is_refused_address(std::string_view address) {
  const auto ip = parse_ip(address);
  return !ip || refused(*ip);
}

std::string canonical_address(std::string_view address) {
  const auto ip = parse_ip(address);
  return ip ? format_ip(*ip) : "";
}

Resolution system_resolve(const std::string& host) {
  Resolution out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    out.error = gai_strerror(rc);
    return out;
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char buf[NI_MAXHOST] = {};
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    std::string a = buf;
    if (std::find(out.addresses.begin(), out.addresses.end(), a) == out.addresses.end())
      out.addresses.push_back(std::move(a));
  }
  freeaddrinfo(list);
  return out;
}

GuardVerdict guard_host(const std::string& host, int port) {
  GuardVerdict v;
  if (host.empty()) {
    v.reason = "no host in URL";
    return v;
  }
  std::vector<std::string> found;
  if (parse_ip(host)) {
    found.push_back(host);
  } else {
    const Resolver r = current_resolver();
    Resolution res = r ? r(host) : system_resolve(host);
    if (!res.error.empty()) {
      v.reason = "cannot resolve host: " + res.error;
      return v;
    }
    if (res.addresses.empty()) {
      v.reason = "cannot resolve host: no addresses";
      return v;
    }
    found = std::move(res.addresses);
  }
  for (const std::string& a : found) {
    const auto ip = parse_ip(a);
    if (!ip || (refused(*ip) && !exempt(*ip, port))) {
      v.reason = "refused internal/link-local address (" + a + ") — SSRF guard";
      v.addresses.clear();
      return v;
    }
    std::string c = format_ip(*ip);
    if (std::find(v.addresses.begin(), v.addresses.end(), c) == v.addresses.end())
      v.addresses.push_back(std::move(c));
  }
  return v;
}

bool connect_permitted(std::string_view address, int port, const std::vector<std::string>& approved) {
  const auto ip = parse_ip(address);
  if (!ip) return false;
  const std::string c = format_ip(*ip);
  if (std::find(approved.begin(), approved.end(), c) == approved.end()) return false;
  return !refused(*ip) || exempt(*ip, port);
}

namespace guard_testing {

void set_resolver(Resolver resolver) {
  std::lock_guard lock(hooks().mu);
  hooks().resolver = std::move(resolver);
}

void allow_loopback_port(int port) {
  std::lock_guard lock(hooks().mu);
  hooks().loopback_ports.insert(port);
}

void set_unpinned(bool value) {
  std::lock_guard lock(hooks().mu);
  hooks().unpinned = value;
}

bool unpinned() {
  std::lock_guard lock(hooks().mu);
  return hooks().unpinned;
}

void reset() {
  std::lock_guard lock(hooks().mu);
  hooks().resolver = nullptr;
  hooks().loopback_ports.clear();
  hooks().unpinned = false;
}

}  // namespace guard_testing

}  // namespace kestrove::tools
