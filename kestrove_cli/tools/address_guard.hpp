#pragma once
// The address guard of the web tools. A fetched URL, and every redirect it
// leads to, must not reach loopback, private, link-local or other internal
// addresses: a model reading untrusted pages could otherwise be steered into
// the user's network or a cloud metadata service. A host passes only when
// every address it resolves to is public, and the connection is then held
// to those very addresses (see connect_permitted) so that a second, different
// DNS answer cannot slip in between the check and the connect.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::tools {

/// Whether the guard refuses this address: IPv4 dotted-quad or IPv6 text
/// (an optional "%zone" suffix is ignored). An IPv4-mapped IPv6 address is
/// judged by its IPv4 address. Text that is not an address is refused.
/// Thread-safe.
bool is_refused_address(std::string_view address);

/// The canonical text of an address (inet_ntop form, "::ffff:a.b.c.d" for a
/// mapped IPv4 address), "" when the text is not an address. Thread-safe.
std::string canonical_address(std::string_view address);

/// The outcome of one host-name look-up.
struct Resolution {
  std::vector<std::string> addresses;  ///< every family, in resolver order
  std::string error;                   ///< non-empty when the look-up failed
};

/// Looks a host name up. Must be thread-safe.
using Resolver = std::function<Resolution(const std::string& host)>;

/// The system resolver (getaddrinfo, all families, duplicates removed).
/// Thread-safe; blocks for as long as the look-up takes.
Resolution system_resolve(const std::string& host);

/// A host judged by the guard.
struct GuardVerdict {
  /// "" when the host passes, else "no host in URL", "cannot resolve host:
  /// <reason>" or "refused internal/link-local address (<address>) — SSRF guard".
  std::string reason;
  /// When the host passes: the canonical addresses it resolved to (an
  /// address written as the host is its own single address).
  std::vector<std::string> addresses;
  bool ok() const { return reason.empty(); }
};

/// Judges a URL's host (a name, or an address without brackets) for a
/// connection to port: resolves it to all its addresses and refuses the
/// first refused one. Thread-safe.
GuardVerdict guard_host(const std::string& host, int port);

/// The check made at connect time: the address a connection is about to be
/// opened to must be one of approved (the verdict's addresses) and must not
/// be refused. Thread-safe.
bool connect_permitted(std::string_view address, int port, const std::vector<std::string>& approved);

/// The resolver and the exemptions that tests use. Tests may reach nothing
/// but 127.0.0.1, which the guard refuses; these hooks are a C++ interface
/// only (no environment variable or setting reaches them), so neither a
/// user's configuration nor a model can switch the guard off.
namespace guard_testing {
/// Replaces the resolver for host names (nullptr restores the system one).
void set_resolver(Resolver resolver);
/// Lets connections to 127.0.0.1 on this port pass as if it were public.
void allow_loopback_port(int port);
/// Turns the pinning of connections to the checked addresses off (true) or
/// on again, so that a test can show the connect-time check on its own.
void set_unpinned(bool unpinned);
/// Whether set_unpinned(true) is in force.
bool unpinned();
/// Restores the system resolver, forgets the allowed ports, pins again.
void reset();
}  // namespace guard_testing

}  // namespace kestrove::tools
