#include "kestrove_cli/tools/web.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "common/outside_json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/auth_services.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/tools/address_guard.hpp"
#include "kestrove_cli/tools/html_text.hpp"
#include "kestrove_cli/tools/tool_args.hpp"

namespace kestrove::tools {

using common::Json;

namespace {

using Clock = std::chrono::steady_clock;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// ---- search endpoints ------------------------------------------------------

std::mutex g_endpoints_mu;
SearchEndpoints g_endpoints;

// ---- fetch: URLs -----------------------------------------------------------

/// The reason a fetch failed, shown after "ERROR: fetch failed: ".
class FetchFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A URL as libcurl itself reads it, so that the guard judges exactly the
// host the connection will be made to.
struct Target {
  std::string url;
  std::string scheme;
  std::string host;  // without brackets or zone
  int port = 0;
};

// Blanks, control characters and non-ASCII bytes percent-encoded; every
// other character (reserved ones included) is kept as written.
std::string quote_unsafe(std::string_view url) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Parses ref, resolved against base when base is not empty. Returns nullopt
// with a reason when libcurl cannot read it.
std::optional<Target> read_target(const std::string& base, const std::string& ref, std::string& why) {
  CURLU* u = curl_url();
  if (u == nullptr) {
    why = "out of memory";
    return std::nullopt;
  }
  CURLUcode rc = CURLUE_OK;
  if (!base.empty()) rc = curl_url_set(u, CURLUPART_URL, base.c_str(), 0);
  // Other schemes are read too, so that a redirect to one can be named.
  if (rc == CURLUE_OK)
    rc = curl_url_set(u, CURLUPART_URL, quote_unsafe(ref).c_str(), CURLU_NON_SUPPORT_SCHEME);
  auto part = [&](CURLUPart which, unsigned flags) {
    char* v = nullptr;
    std::string s;
    if (curl_url_get(u, which, &v, flags) == CURLUE_OK && v) s = v;
    curl_free(v);
    return s;
  };
  std::optional<Target> t;
  if (rc == CURLUE_OK) {
    t.emplace();
    t->url = part(CURLUPART_URL, 0);
    t->scheme = common::to_lower(part(CURLUPART_SCHEME, 0));
    t->host = part(CURLUPART_HOST, 0);
    if (t->host.size() >= 2 && t->host.front() == '[' && t->host.back() == ']')
      t->host = t->host.substr(1, t->host.size() - 2);
    const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    t->port = port.empty() ? 0 : std::atoi(port.c_str());
  } else {
    why = rc == CURLUE_NO_HOST ? "no host in URL" : curl_url_strerror(rc);
  }
  curl_url_cleanup(u);
  return t;
}

// ---- fetch: proxies --------------------------------------------------------


// The proxy libcurl would take from the environment for this URL ("" for a
// direct connection). Decided here because a proxied connection goes to the
// proxy's address, which the connect-time check must then leave alone.
std::string proxy_for(const Target& t) {
  std::string no = env_text("no_proxy");
  if (no.empty()) no = env_text("NO_PROXY");
  if (common::no_proxy_matches(no, t.host)) return "";
  std::string p;
  if (t.scheme == "http") {
    p = env_text("http_proxy");  // never HTTP_PROXY: CGI programs get it from a request header
  } else {
    p = env_text("https_proxy");
    if (p.empty()) p = env_text("HTTPS_PROXY");
  }
  if (p.empty()) p = env_text("all_proxy");
  if (p.empty()) p = env_text("ALL_PROXY");
  return p;
}

// ---- fetch: one request ----------------------------------------------------

struct Hop {
  long status = 0;
  std::string phrase;  // reason phrase of the status line
  std::string location;
  std::string content_type;
  std::string body;
};

// What one fetch may take: web_fetch keeps the first FETCH_MAX_BYTES of a
// page, a download refuses a body larger than its limit (a cut file would be
// a corrupt one) and may be bounded in time as a whole.
struct HopLimits {
  std::size_t max_bytes = FETCH_MAX_BYTES;
  bool fail_over_cap = false;
  long total_timeout_s = 0;  // 0: only the connect and idle limits
  bool https_only = false;
};

struct HopState {
  CURL* easy = nullptr;
  Hop hop;
  std::size_t max_bytes = FETCH_MAX_BYTES;
  bool capped = false;
  bool check_connect = false;
  const std::vector<std::string>* approved = nullptr;
  std::string refused;
  bool idle_timeout = false;
  Clock::time_point started = Clock::now();
  Clock::time_point last_data = Clock::now();
  char errbuf[CURL_ERROR_SIZE] = {};
};

size_t hop_header(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<HopState*>(user);
  const size_t len = size * n;
  s->last_data = Clock::now();
  std::string_view line = common::trim_view(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim 1xx): only the last one counts.
    s->hop = Hop{};
    const auto sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      const auto sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) s->hop.phrase = std::string(common::trim_view(line.substr(sp2 + 1)));
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string name = common::to_lower(common::trim_view(line.substr(0, colon)));
    const std::string value(common::trim_view(line.substr(colon + 1)));
    if (name == "location") s->hop.location = value;
    else if (name == "content-type") s->hop.content_type = value;
  }
  return len;
}

size_t hop_write(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<HopState*>(user);
  const size_t len = size * n;
  s->last_data = Clock::now();
  const std::size_t room = s->max_bytes - s->hop.body.size();
  if (len >= room) {
    // Enough has been read: stop the transfer, keep what fits.
    s->hop.body.append(data, room);
    s->capped = true;
    return 0;
  }
  s->hop.body.append(data, len);
  return len;
}

// The wait for data starts once the connection stands (the connect time-out
// covers what comes before) and again with every byte received.
int hop_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<HopState*>(user);
  curl_off_t connected_us = 0, secured_us = 0;
  curl_easy_getinfo(s->easy, CURLINFO_CONNECT_TIME_T, &connected_us);
  curl_easy_getinfo(s->easy, CURLINFO_APPCONNECT_TIME_T, &secured_us);
  if (connected_us <= 0) return 0;
  const auto since = std::max(s->last_data,
                              s->started + std::chrono::microseconds(std::max(connected_us, secured_us)));
  if (Clock::now() - since >= std::chrono::seconds(FETCH_TIMEOUT_SECONDS)) {
    s->idle_timeout = true;
    return 1;
  }
  return 0;
}

// Every socket libcurl opens passes here: the address actually connected to
// is judged, not an earlier look-up.
curl_socket_t hop_open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* s = static_cast<HopState*>(user);
  if (s->check_connect) {
    char text[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (addr->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (addr->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    if (!connect_permitted(text, port, *s->approved)) {
      s->refused = std::string("refused internal/link-local address (") +
                   (text[0] ? text : "unknown") + ") — SSRF guard";
      return CURL_SOCKET_BAD;
    }
  }
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One GET without following redirects. Throws FetchFailed.
Hop fetch_hop(const Target& t, const std::vector<std::string>& approved, const HopLimits& limits) {
  curl_init_once();
  const std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) throw FetchFailed("cannot create an HTTP handle");
  CURL* h = handle.get();
  HopState s;
  s.easy = h;
  s.max_bytes = limits.max_bytes;
  s.approved = &approved;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolve(nullptr, curl_slist_free_all);

  const std::string proxy = proxy_for(t);
  s.check_connect = proxy.empty();
  const bool literal = !canonical_address(t.host).empty();
  if (proxy.empty() && !literal && !guard_testing::unpinned()) {
    // Pin the name to the approved addresses: libcurl makes no look-up of
    // its own, so a second DNS answer cannot differ from the checked one.
    std::string entry = t.host + ":" + std::to_string(t.port) + ":";
    for (std::size_t i = 0; i < approved.size(); ++i) {
      if (i) entry += ',';
      entry += approved[i].find(':') != std::string::npos ? "[" + approved[i] + "]" : approved[i];
    }
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
  }

  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, limits.https_only ? "https" : "http,https");
  if (limits.total_timeout_s > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, limits.total_timeout_s);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, WEB_USER_AGENT);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(FETCH_TIMEOUT_SECONDS));
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(h, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(h, CURLOPT_CAPATH, d);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, hop_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, hop_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, hop_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &s);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, hop_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &s);

  s.started = s.last_data = Clock::now();
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  // A transfer stopped because enough was read is not a failure.
  const bool enough = rc == CURLE_WRITE_ERROR && s.capped;
  if (enough && limits.fail_over_cap)
    throw FetchFailed("larger than " + std::to_string(limits.max_bytes) + " bytes");
  if (rc != CURLE_OK && !enough) {
    if (s.idle_timeout)
      throw FetchFailed("timed out: no data for " + std::to_string(FETCH_TIMEOUT_SECONDS) + " seconds");
    if (rc == CURLE_OPERATION_TIMEDOUT && limits.total_timeout_s > 0 && s.refused.empty())
      throw FetchFailed("timed out after " + std::to_string(limits.total_timeout_s) + " seconds");
    if (!s.refused.empty() && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT))
      throw FetchFailed(s.refused);
    throw FetchFailed(s.errbuf[0] ? std::string(s.errbuf) : std::string(curl_easy_strerror(rc)));
  }
  s.hop.status = status;
  return std::move(s.hop);
}

const char* standard_phrase(long status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 418: return "I'm a Teapot";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string status_prefix(long status) { return "HTTP Error " + std::to_string(status) + ": "; }

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool looks_like_html(const std::string& content_type, const std::string& text) {
  if (common::to_lower(content_type).find("html") != std::string::npos) return true;
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const std::string head = common::to_lower(common::cp_prefix(std::string_view(text).substr(i), 200));
  return head.starts_with("<html") || head.find("<!doctype html") != std::string::npos;
}

// Follows redirects by hand so that every target passes the guard first.
Hop fetch_following(Target target, GuardVerdict verdict, const HopLimits& limits = {}) {
  std::map<std::string, int> visited;
  for (;;) {
    Hop hop = fetch_hop(target, verdict.addresses, limits);
    if (!is_followed_redirect(hop.status) || hop.location.empty()) return hop;

    const std::string prefix = status_prefix(hop.status);
    std::string why;
    std::optional<Target> next = read_target(target.url, hop.location, why);
    if (!next) throw FetchFailed(prefix + "redirect to an invalid URL (" + why + ")");
    if (next->scheme != "http" && next->scheme != "https")
      throw FetchFailed(prefix + "redirect to non-http(s) blocked");
    if (limits.https_only && next->scheme != "https") throw FetchFailed(prefix + "redirect to non-https blocked");
    GuardVerdict next_verdict = guard_host(next->host, next->port);
    if (!next_verdict.ok()) throw FetchFailed(prefix + "redirect " + next_verdict.reason);
    const auto it = visited.find(next->url);
    const int seen = it == visited.end() ? 0 : it->second;
    if (seen >= FETCH_MAX_REDIRECT_REPEATS ||
        static_cast<int>(visited.size()) >= FETCH_MAX_REDIRECT_TARGETS)
      throw FetchFailed(prefix + "too many redirects (a redirect loop?)");
    visited[next->url] = seen + 1;
    target = std::move(*next);
    verdict = std::move(next_verdict);
  }
}

// ---- search ----------------------------------------------------------------

/// A source that failed; the reason never holds a key.
class SearchFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Result {
  std::string title, url, snippet;
};

std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string format_results(const std::vector<Result>& results) {
  std::string out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i) out += '\n';
    out += std::to_string(i + 1) + ". " + results[i].title + "\n   " + results[i].url;
    if (!results[i].snippet.empty()) out += "\n   " + results[i].snippet;
  }
  return out;
}

// Form encoding: a blank becomes "+".
std::string form_query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    for (const std::string* s : {&k, &v}) {
      std::string enc = common::url_encode(*s);
      std::string plus;
      for (std::size_t i = 0; i < enc.size(); ++i) {
        if (enc.compare(i, 3, "%20") == 0) {
          plus += '+';
          i += 2;
        } else {
          plus += enc[i];
        }
      }
      out += plus;
      if (s == &k) out += '=';
    }
  }
  return out;
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Largest reply of a search source: search results are kilobytes, and a
// source that sends without end must not take all memory.
constexpr std::size_t SEARCH_MAX_BODY = 8u << 20;

// Sends a request to an outside source and reads its JSON reply.
Json ask(const std::string& source, common::HttpRequest request) {
  if (!request.max_body) request.max_body = SEARCH_MAX_BODY;
  common::HttpResponse response;
  try {
    response = common::default_transport().send(request);
  } catch (const common::NetworkError& e) {
    throw SearchFailed(source + " unreachable: " + e.what());
  } catch (const std::exception& e) {
    throw SearchFailed(source + " request failed: " + e.what());
  }
  if (response.status < 200 || response.status > 299)
    throw SearchFailed(source + " answered HTTP " + std::to_string(response.status));
  Json data;
  if (!common::parse_outside_json(common::lossy_utf8(response.body), data))
    throw SearchFailed(source + " answered something that is not JSON");
  return data;
}

std::optional<std::vector<Result>> service_route(const std::string& query, int n) {
  if (env_text("KESTROVE_WEB_SEARCH") == "direct") return std::nullopt;
  try {
    const engine::AuthServices auth = engine::auth_services();
    if (!auth.is_logged_in || !auth.is_logged_in() || !auth.get_access_token) return std::nullopt;
    const std::string token = auth.get_access_token();
    common::HttpRequest r;
    r.method = "POST";
    r.url = engine::staging_api_base() + "/api/v1/cli/search";
    r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    r.body = common::dump_spaced(Json{{"query", query}, {"max_results", n}});
    r.timeout = std::chrono::seconds(90);
    const Json data = ask("search route", std::move(r));
    if (!data.is_object()) return std::nullopt;
    auto it = data.find("results");
    if (it == data.end() || !it->is_array() || it->empty()) return std::nullopt;
    std::vector<Result> out;
    for (const Json& item : *it) {
      if (!item.is_object()) return std::nullopt;
      out.push_back({text_of(item, "title"), text_of(item, "url"), text_of(item, "snippet")});
    }
    return out;
  } catch (...) {
    // Any failure of the route falls through to the other sources.
    return std::nullopt;
  }
}

std::vector<Result> first_n_items(const Json& list, int n, const char* snippet_key) {
  std::vector<Result> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    if (static_cast<int>(out.size()) >= n) break;
    out.push_back({text_of(item, "title"), text_of(item, "url"),
                   common::cp_prefix(text_of(item, snippet_key), SNIPPET_CHARS)});
  }
  return out;
}

std::vector<Result> tavily(const std::string& base, const std::string& key, const std::string& query,
                           int n) {
  common::HttpRequest r;
  r.method = "POST";
  r.url = strip_trailing_slashes(base) + "/search";
  r.headers = {{"Content-Type", "application/json"}, {"User-Agent", WEB_USER_AGENT}};
  r.body = common::dump_spaced(Json{{"api_key", key}, {"query", query}, {"max_results", n}});
  r.timeout = std::chrono::seconds(25);
  const Json data = ask("Tavily", std::move(r));
  if (!data.is_object() || !data.contains("results")) return {};
  return first_n_items(data["results"], n, "content");
}

std::vector<Result> brave(const std::string& base, const std::string& key, const std::string& query,
                          int n) {
  common::HttpRequest r;
  r.url = strip_trailing_slashes(base) + "/res/v1/web/search?" +
          form_query({{"q", query}, {"count", std::to_string(n)}});
  r.headers = {{"Accept", "application/json"},
               {"X-Subscription-Token", key},
               {"User-Agent", WEB_USER_AGENT}};
  r.timeout = std::chrono::seconds(25);
  const Json data = ask("Brave", std::move(r));
  if (!data.is_object()) return {};
  auto web = data.find("web");
  if (web == data.end() || !web->is_object() || !web->contains("results")) return {};
  return first_n_items((*web)["results"], n, "description");
}

void ddg_topics(const Json& topics, std::vector<Result>& out) {
  if (!topics.is_array()) return;
  for (const Json& t : topics) {
    if (!t.is_object()) continue;
    if (t.contains("Topics")) {
      ddg_topics(t["Topics"], out);
      continue;
    }
    const std::string url = text_of(t, "FirstURL");
    if (url.empty()) continue;
    const std::string text = text_of(t, "Text");
    out.push_back({common::cp_prefix(text, TOPIC_TITLE_CHARS), url,
                   common::cp_prefix(text, SNIPPET_CHARS)});
  }
}

std::vector<Result> duckduckgo(const std::string& base, const std::string& query) {
  common::HttpRequest r;
  r.url = strip_trailing_slashes(base) + "/?" +
          form_query({{"q", query}, {"format", "json"}, {"no_html", "1"}});
  r.headers = {{"User-Agent", WEB_USER_AGENT}};
  r.timeout = std::chrono::seconds(20);
  const Json data = ask("DuckDuckGo", std::move(r));
  std::vector<Result> out;
  if (!data.is_object()) return out;
  const std::string abstract_url = text_of(data, "AbstractURL");
  if (!abstract_url.empty()) {
    std::string heading = text_of(data, "Heading");
    if (heading.empty()) heading = query;
    out.push_back({heading, abstract_url, common::cp_prefix(text_of(data, "AbstractText"), SNIPPET_CHARS)});
  }
  if (data.contains("RelatedTopics")) ddg_topics(data["RelatedTopics"], out);
  return out;
}

std::vector<Result> wikipedia(const std::string& base, const std::string& query, int n) {
  common::HttpRequest r;
  r.url = strip_trailing_slashes(base) + "/w/api.php?" +
          form_query({{"action", "opensearch"},
                      {"search", query},
                      {"limit", std::to_string(n)},
                      {"format", "json"}});
  r.headers = {{"User-Agent", WEB_USER_AGENT}};
  r.timeout = std::chrono::seconds(20);
  const Json data = ask("Wikipedia", std::move(r));
  std::vector<Result> out;
  if (!data.is_array() || data.size() < 4 || !data[1].is_array() || !data[3].is_array()) return out;
  const Json& titles = data[1];
  const Json& urls = data[3];
  for (std::size_t i = 0; i < titles.size() && i < urls.size(); ++i) {
    out.push_back({titles[i].is_string() ? titles[i].get<std::string>() : "",
                   urls[i].is_string() ? urls[i].get<std::string>() : "", ""});
  }
  return out;
}

std::vector<Result> keyless(const SearchEndpoints& ep, const std::string& query, int n) {
  std::vector<Result> kept;
  std::vector<std::string> seen;
  const std::vector<std::function<std::vector<Result>()>> sources = {
      [&] { return duckduckgo(ep.duckduckgo, query); },
      [&] { return wikipedia(ep.wikipedia, query, n); },
  };
  for (const auto& source : sources) {
    std::vector<Result> found;
    try {
      found = source();
    } catch (...) {
      continue;  // a keyless source that fails is skipped
    }
    for (Result& r : found) {
      if (r.url.empty() || std::find(seen.begin(), seen.end(), r.url) != seen.end()) continue;
      seen.push_back(r.url);
      if (r.title.empty()) r.title = r.url;
      kept.push_back(std::move(r));
    }
    if (static_cast<int>(kept.size()) >= n) break;
  }
  if (static_cast<int>(kept.size()) > n) kept.resize(static_cast<std::size_t>(n));
  return kept;
}

// max_results as a whole number: integers as they are, other numbers cut
// toward zero, text holding a whole number read; 0 means the default. false
// when the value is no number at all.
bool result_count(const Json* v, int& n) {
  long long value = 6;
  if (v != nullptr) {
    if (v->is_number_unsigned()) {
      const auto u = v->get<unsigned long long>();
      value = u > 1000 ? 1000 : static_cast<long long>(u);
    } else if (v->is_number_integer()) {
      value = v->get<long long>();
    } else if (v->is_number_float()) {
      const double d = v->get<double>();
      if (!std::isfinite(d)) return false;
      value = static_cast<long long>(std::clamp(std::trunc(d), -1000.0, 1000.0));
    } else if (v->is_string()) {
      std::string s(common::trim_view(v->get_ref<const std::string&>()));
      std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
      if (i == s.size()) return false;
      for (std::size_t k = i; k < s.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
      const std::string digits = s.substr(i).size() > 6 ? "1000" : s.substr(i);
      value = std::stoll(digits) * (s[0] == '-' ? -1 : 1);
    } else {
      return false;
    }
  }
  if (value == 0) value = 6;
  n = static_cast<int>(std::clamp(value, 1LL, 10LL));
  return true;
}

std::string scrub(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t p = text.find(secret); p != std::string::npos; p = text.find(secret, p))
    text.replace(p, secret.size(), "***");
  return text;
}

}  // namespace

SearchEndpoints search_endpoints() {
  std::lock_guard lock(g_endpoints_mu);
  return g_endpoints;
}

void set_search_endpoints(SearchEndpoints endpoints) {
  std::lock_guard lock(g_endpoints_mu);
  g_endpoints = std::move(endpoints);
}

// The host part of an absolute http(s) URL as written, "" when the
// authority names none ("http:///path", "http://user@/x", "http://:80/").
// libcurl is lenient here and would take "path" for the host.
static std::string written_host(std::string_view url) {
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view authority = url.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    return std::string(authority.substr(1, close == std::string_view::npos ? authority.size() - 1
                                                                           : close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

std::string web_fetch(const std::string& /*cwd*/, const Json& args) {
  try {
    ToolArgs a("web_fetch", args, {"url"});
    const std::string url = a.required_string("url");
    if (!a.ok()) return a.error_text();
    if (!url.starts_with("http://") && !url.starts_with("https://"))
      return "ERROR: url must start with http:// or https://";
    if (written_host(url).empty()) return "ERROR: no host in URL";

    std::string why;
    const std::optional<Target> target = read_target("", url, why);
    if (!target) return why == "no host in URL" ? "ERROR: no host in URL" : "ERROR: fetch failed: " + why;
    GuardVerdict verdict = guard_host(target->host, target->port);
    if (!verdict.ok()) return "ERROR: " + verdict.reason;

    const Hop hop = fetch_following(*target, std::move(verdict));
    if (hop.status < 200 || hop.status > 299) {
      const std::string phrase = hop.phrase.empty() ? standard_phrase(hop.status) : hop.phrase;
      return "ERROR: fetch failed: " + status_prefix(hop.status) + phrase;
    }

    const std::string decoded = common::lossy_utf8(hop.body);
    const std::string text = looks_like_html(hop.content_type, decoded) ? html_to_text(decoded) : decoded;
    std::string out = "Fetched " + url + "\n\n";
    if (common::cp_count(text) > FETCH_MAX_CHARS) {
      out += common::cp_prefix(text, FETCH_MAX_CHARS);
      out += "\n… [truncated]";
    } else {
      out += text;
    }
    return out;
  } catch (const FetchFailed& e) {
    return std::string("ERROR: fetch failed: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("ERROR: fetch failed: ") + e.what();
  } catch (...) {
    return "ERROR: fetch failed: unknown error";
  }
}

Download download_bytes(const std::string& url, const DownloadOptions& options) {
  Download out;
  try {
    const bool https = url.starts_with("https://");
    if (options.https_only ? !https : !(https || url.starts_with("http://"))) {
      out.error = options.https_only ? "only https addresses are fetched" : "url must start with http:// or https://";
      return out;
    }
    std::string why;
    const std::optional<Target> target = read_target("", url, why);
    if (!target) {
      out.error = why;
      return out;
    }
    GuardVerdict verdict = guard_host(target->host, target->port);
    if (!verdict.ok()) {
      out.error = verdict.reason;
      return out;
    }
    HopLimits limits;
    limits.max_bytes = options.max_bytes;
    limits.fail_over_cap = true;
    limits.total_timeout_s = static_cast<long>(options.timeout.count());
    limits.https_only = options.https_only;
    Hop hop = fetch_following(*target, std::move(verdict), limits);
    if (hop.status < 200 || hop.status > 299) {
      const std::string phrase = hop.phrase.empty() ? standard_phrase(hop.status) : hop.phrase;
      out.error = status_prefix(hop.status) + phrase;
      return out;
    }
    out.ok = true;
    out.bytes = std::move(hop.body);
    out.content_type = std::move(hop.content_type);
  } catch (const std::exception& e) {
    out.error = e.what();
  } catch (...) {
    out.error = "unknown error";
  }
  return out;
}

// The search hosts in force for a run folder: the process's endpoints with
// the settings' `search_hosts` entries over them (each an http(s) base
// address). The keyed services receive the user's API key, so their hosts
// come from the user's own settings only, never from a project's file that
// arrived with a cloned repository; the keyless ones take the project's
// value over the user's.
static SearchEndpoints endpoints_for(const std::string& cwd) {
  SearchEndpoints ep = search_endpoints();
  auto hosts_in = [&](std::string_view scope) {
    Json hosts;
    try {
      const Json doc = engine::read_settings(scope, cwd);
      if (doc.contains("search_hosts") && doc["search_hosts"].is_object()) hosts = doc["search_hosts"];
    } catch (...) {
    }
    return hosts;
  };
  auto take = [](const Json& hosts, const char* name, std::string& into) {
    if (!hosts.is_object()) return;
    auto it = hosts.find(name);
    if (it == hosts.end() || !it->is_string()) return;
    std::string v = it->get<std::string>();
    if (v.starts_with("https://") || v.starts_with("http://")) into = strip_trailing_slashes(v);
  };
  const Json user = hosts_in("user");
  const Json project = cwd.empty() ? Json() : hosts_in("project");
  take(user, "tavily", ep.tavily);
  take(user, "brave", ep.brave);
  for (const Json* hosts : {&user, &project}) {
    take(*hosts, "duckduckgo", ep.duckduckgo);
    take(*hosts, "wikipedia", ep.wikipedia);
  }
  return ep;
}

std::string web_search(const std::string& cwd, const Json& args) {
  std::string tavily_key, brave_key;
  try {
    ToolArgs a("web_search", args, {"query", "max_results"});
    const std::string query = a.required_string("query");
    if (!a.ok()) return a.error_text();
    int n = 6;
    if (!result_count(a.get("max_results"), n))
      return "ERROR while running web_search: max_results must be a whole number";

    if (auto routed = service_route(query, n)) return format_results(*routed);

    const SearchEndpoints ep = endpoints_for(cwd);
    tavily_key = env_text("TAVILY_API_KEY");
    brave_key = env_text("BRAVE_API_KEY");
    std::vector<Result> results;
    if (!tavily_key.empty() || !brave_key.empty()) {
      try {
        results = !tavily_key.empty() ? tavily(ep.tavily, tavily_key, query, n)
                                      : brave(ep.brave, brave_key, query, n);
      } catch (const std::exception& e) {
        return "ERROR: web search failed: " + scrub(scrub(e.what(), tavily_key), brave_key) +
               ". Set BRAVE_API_KEY or TAVILY_API_KEY for a reliable search API.";
      }
    } else {
      results = keyless(ep, query, n);
    }
    if (results.empty())
      return "No results. For broad coverage set BRAVE_API_KEY (free) or TAVILY_API_KEY; keyless "
             "search only covers Wikipedia + DDG instant answers.";
    return format_results(results);
  } catch (const std::exception& e) {
    return "ERROR while running web_search: " + scrub(scrub(e.what(), tavily_key), brave_key);
  } catch (...) {
    return "ERROR while running web_search: unknown error";
  }
}

}  // namespace kestrove::tools
