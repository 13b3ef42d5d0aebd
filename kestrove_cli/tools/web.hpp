#pragma once
// The web tools: web_fetch (one page or file as text, behind the address
// guard) and web_search (the top results of a web search through the
// service's search route, a keyed search API or two keyless sources).
// Neither keeps state; both block the calling thread for at most their
// time-outs and never throw.
#include <chrono>
#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/json_forms.hpp"

namespace kestrove::tools {

/// User agent of web_fetch and of the requests to the outside search APIs.
inline constexpr const char* WEB_USER_AGENT = "Mozilla/5.0 (compatible; Kestrove-CLI/0.1)";
/// Seconds allowed for connecting, and for each wait for data, of a fetch.
inline constexpr int FETCH_TIMEOUT_SECONDS = 20;
/// Body bytes a fetch reads at most; the rest is not read.
inline constexpr std::size_t FETCH_MAX_BYTES = 3000000;
/// Characters (code points) of text a fetch answers at most.
inline constexpr std::size_t FETCH_MAX_CHARS = 20000;
/// Redirect limits of a fetch: distinct targets, and visits of one target.
inline constexpr int FETCH_MAX_REDIRECT_TARGETS = 10;
inline constexpr int FETCH_MAX_REDIRECT_REPEATS = 4;
/// Characters of a search snippet, and of a DuckDuckGo topic's title.
inline constexpr std::size_t SNIPPET_CHARS = 300;
inline constexpr std::size_t TOPIC_TITLE_CHARS = 80;

/// The base addresses (scheme, host, optional port and path prefix) of the
/// outside search APIs; each request's path is appended to its base.
struct SearchEndpoints {
  std::string tavily = "https://api.tavily.com";
  std::string brave = "https://api.search.brave.com";
  std::string duckduckgo = "https://api.duckduckgo.com";
  std::string wikipedia = "https://en.wikipedia.org";
};

/// The endpoints in force (the defaults above until replaced). Thread-safe.
SearchEndpoints search_endpoints();
/// Replaces the endpoints for the whole process (tests point them at a local
/// stand-in). Thread-safe.
void set_search_endpoints(SearchEndpoints endpoints);

/// Arguments: `url` (string, required). Answers "Fetched <url>", a blank line
/// and the page's text (HTML turned into text), at most FETCH_MAX_CHARS
/// followed by "\n… [truncated]"; or an "ERROR: ..." text. The host of the
/// URL and of every redirect must pass the address guard, and each
/// connection is pinned to the addresses the guard approved. Proxy variables
/// of the environment (http_proxy, https_proxy, all_proxy, no_proxy) are
/// honoured. The run folder is not used. Thread-safe; never throws.
std::string web_fetch(const std::string& cwd, const common::Json& args);

/// Limits of download_bytes.
struct DownloadOptions {
  /// Refuse an http:// address, and a redirect to one.
  bool https_only = true;
  /// Limit of the whole transfer, redirects included hop by hop.
  std::chrono::seconds timeout{60};
  /// A larger body is a failure (never cut short).
  std::size_t max_bytes = 64 * 1024 * 1024;
};

/// The outcome of download_bytes.
struct Download {
  bool ok = false;
  std::string bytes;
  std::string content_type;
  /// Why it failed ("" on success): the guard's reason, a status, a transport error.
  std::string error;
};

/// Downloads a file with one GET behind the same address guard as
/// web_fetch: the host of the address and of every redirect must pass the
/// guard, connections are pinned to the approved addresses, and only 2xx
/// answers succeed. Thread-safe; never throws.
Download download_bytes(const std::string& url, const DownloadOptions& options = {});

/// Arguments: `query` (string, required), `max_results` (whole number,
/// default 6; 0 counts as 6; clamped to 1..10). Tries the service's search
/// route when signed in (unless KESTROVE_WEB_SEARCH is "direct"), then
/// Tavily (TAVILY_API_KEY) or Brave (BRAVE_API_KEY), else DuckDuckGo and
/// Wikipedia merged by URL; answers numbered results, "No results. ..." or
/// an "ERROR: ..." text. Keys are read from the environment and never appear
/// in an answer. The outside hosts are search_endpoints(), each replaced by
/// an http(s) address under `search_hosts` in the settings (keys "tavily",
/// "brave", "duckduckgo", "wikipedia"; the keyed two from the user's
/// settings only, the others project over user). The run folder locates the
/// project's settings. Thread-safe; never throws.
std::string web_search(const std::string& cwd, const common::Json& args);

}  // namespace kestrove::tools
