#pragma once
// URL parsing and encoding.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::common {

struct Url {
  std::string scheme;  // lower case, e.g. "https"
  std::string user, password;
  std::string host;    // lower case; IPv6 without brackets
  int port = 0;        // 0 when not given
  std::string path;    // "" or starting with "/"
  std::string query;   // without "?"
  std::string fragment;

  /// Parses an absolute URL ("scheme://host..."); nullopt when malformed.
  static std::optional<Url> parse(std::string_view text);
  /// The port in force: the given one, else 80/443 for http(s)/ws(s).
  int effective_port() const;
  /// scheme://host[:port]
  std::string origin() const;
  /// The URL written back out.
  std::string str() const;
};

/// Percent-encodes everything except unreserved characters (RFC 3986).
std::string url_encode(std::string_view text);
/// Decodes %XX (and "+" as a blank when plus_as_space).
std::string url_decode(std::string_view text, bool plus_as_space = false);
/// key=value&... with both sides encoded, in the given order.
std::string build_query(const std::vector<std::pair<std::string, std::string>>& params);
/// Parses a query string into pairs in order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
/// Resolves a reference (absolute, "//host", "/path", relative) against base.
std::string url_join(const std::string& base, const std::string& ref);

/// Whether host is named by a no_proxy list: "*", host names and domain
/// suffixes (".example.com" and "example.com" both cover its subdomains),
/// bracketed IPv6 addresses; case-insensitive, separated by commas or blanks.
bool no_proxy_matches(const std::string& list, const std::string& host);

}  // namespace kestrove::common
