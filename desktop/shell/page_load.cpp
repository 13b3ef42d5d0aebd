#include "desktop/shell/page_load.hpp"

#include <nlohmann/json.hpp>

#include "common/code_host_files.hpp"
#include "common/paths.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/shell/auth_proxy.hpp"

namespace kestrove::desktop {

namespace {

using nlohmann::json;

// Unicode's White_Space code points.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  // From the front, code point by code point.
  while (!s.empty()) {
    std::size_t pos = 0;
    const char32_t c = common::decode_cp(s, pos);
    if (!is_space(c)) break;
    s.remove_prefix(pos);
  }
  // From the back: step to the start of the last code point.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t c = common::decode_cp(s, pos);
    if (!is_space(c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::optional<std::filesystem::path> state_file(std::string_view name) {
  if (common::home_dir().empty()) return std::nullopt;
  return common::state_dir() / std::string(name);
}

}  // namespace

std::optional<std::filesystem::path> code_host_port_path() { return state_file(common::CODE_HOST_PORT_FILE); }
std::optional<std::filesystem::path> code_host_token_path() { return state_file(common::CODE_HOST_TOKEN_FILE); }

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (!common::is_valid_utf8(text)) return std::nullopt;
  text = trim_unicode_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> read_code_host_port() {
  const auto path = code_host_port_path();
  std::string text;
  if (!path || !common::read_state_file(*path, text)) return std::nullopt;
  return parse_port_text(text);
}

std::optional<std::string> read_code_host_token() {
  const auto path = code_host_token_path();
  std::string text;
  if (!path || !common::read_state_file(*path, text, nullptr, 4096)) return std::nullopt;
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  if (text.empty() || text.size() > 256) return std::nullopt;
  for (char c : text)
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  return text;
}

std::string api_base_script(std::uint16_t port, const std::string& secret) {
  const std::string base = json("http://127.0.0.1:" + std::to_string(port)).dump();
  return "(() => {\n"
         "  window.__KS_API_BASE__ = " + base + ";\n"
         "  if (window.__ksFetchPatched) return;\n"
         "  window.__ksFetchPatched = true;\n"
         "  const base = " + base + ";\n"
         "  const key = " + json(secret).dump() + ";\n"
         "  const header = " + json(std::string(PROXY_KEY_HEADER)).dump() + ";\n"
         R"JS(  const original = window.fetch.bind(window);
  const routed = (path) => typeof path === 'string' && (path.startsWith('/api/') || path.startsWith('/auth/'));
  const keyed = (init, fallback) => {
    const headers = new Headers(init && init.headers !== undefined ? init.headers : fallback);
    headers.set(header, key);
    return Object.assign({}, init, {headers});
  };
  window.fetch = function (input, init) {
    try {
      if (typeof input === 'string') {
        if (routed(input)) {
          init = keyed(init);
          input = base + input;
        }
      } else if (input && typeof input.url === 'string') {
        let path = routed(input.url) ? input.url : null;
        // A Request holds its address resolved: same-origin /api/ and /auth/ go too.
        if (path === null && typeof Request !== 'undefined' && input instanceof Request) {
          const u = new URL(input.url);
          if (u.origin === location.origin && routed(u.pathname)) path = u.pathname + u.search;
        }
        if (path !== null) {
          const source = input;
          const headers = keyed(init, source.headers).headers;
          if (source.method === 'GET' || source.method === 'HEAD') {
            input = new Request(base + path, source);
            init = Object.assign({}, init, {headers});
          } else {
            // The web view cannot send a body as a stream: read it first.
            return source.arrayBuffer().then((body) => original(base + path, Object.assign(
              {method: source.method, body, credentials: source.credentials, cache: source.cache,
               redirect: source.redirect, referrerPolicy: source.referrerPolicy, integrity: source.integrity,
               signal: source.signal}, init, {headers})));
          }
        }
      }
    } catch (e) {}
    return original(input, init);
  };
})();)JS";
}

bool page_gets_injection(std::string_view window_label, std::string_view url) {
  if (window_label != "main" && window_label != "updater") return false;
  const auto u = common::Url::parse(url);
  return u && origin_allowed(u->origin(), default_allowed_origins());
}

void on_page_load(framework::Window& window, const std::string& url, framework::PageLoadEvent event) {
  if (event != framework::PageLoadEvent::started) return;
  // Outside pages (a sign-in provider, a site the window was sent to) learn
  // neither the addresses nor the secrets.
  if (!page_gets_injection(window.label(), url)) return;
  if (const auto port = auth_proxy_port()) window.eval(api_base_script(*port, auth_proxy_secret()));
  if (const auto port = read_code_host_port()) {
    std::string script = "window.__KS_LOCAL_RELAY__ = " + json("http://127.0.0.1:" + std::to_string(*port)).dump() + ";";
    if (const auto token = read_code_host_token())
      script += "window.__KS_LOCAL_RELAY_TOKEN__ = " + json(*token).dump() + ";";
    window.eval(script);
  }
}

}  // namespace kestrove::desktop
