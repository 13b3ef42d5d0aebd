#include "desktop/config/app_config.hpp"

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/desktop_origin.hpp"
#include "desktop/config/access.hpp"
#include "desktop/pages/page_table.hpp"

#ifndef KESTROVE_DESKTOP_QA_ORIGIN
#define KESTROVE_DESKTOP_QA_ORIGIN "https://qa.kestrove.ai"
#endif
#ifndef KESTROVE_DESKTOP_WEB_ORIGIN
#define KESTROVE_DESKTOP_WEB_ORIGIN "https://kestrove.ai"
#endif
#ifndef KESTROVE_DESKTOP_RELEASES_BASE
#define KESTROVE_DESKTOP_RELEASES_BASE "https://storage.googleapis.com/kestrove-desktop"
#endif
#ifndef KESTROVE_DESKTOP_UPDATE_PUBKEY
#define KESTROVE_DESKTOP_UPDATE_PUBKEY                                                        \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMERFMzNCQzdEQUVERTgxNApSV1FVNk8zYXh6dmpE" \
  "ZGRCZXhZd1M5aUJkUUZ0WEdOYVNmRFl3VURiTWRHYzBDYldUME12aG9HZwo="
#endif

namespace kestrove::desktop::config {

using framework::AppContext;
using framework::Color;
using framework::WindowConfig;

const ConfigConstants& built_in_constants() {
  static const ConfigConstants c{
      "Kestrove",
      "0.3.53",
      "com.kestrove.desktop",
      std::string(KESTROVE_DESKTOP_QA_ORIGIN) + "/chat?platform=macos",
      KESTROVE_DESKTOP_WEB_ORIGIN,
      {std::string(KESTROVE_DESKTOP_RELEASES_BASE) + "/releases/macos/update.json",
       std::string(KESTROVE_DESKTOP_RELEASES_BASE) + "/releases/linux/update.json",
       std::string(KESTROVE_DESKTOP_RELEASES_BASE) + "/releases/windows/update.json"},
      KESTROVE_DESKTOP_UPDATE_PUBKEY,
  };
  return c;
}

std::optional<framework::Page> TablePageSource::fetch(std::string_view path) const {
  auto served = table_.serve(path);
  if (!served) return std::nullopt;
  return framework::Page{std::move(served->mime), std::move(served->bytes)};
}

namespace {

common::Url parse_url(const std::string& text, const char* what) {
  auto url = common::Url::parse(text);
  if (!url || url->host.empty()) throw ContextError(std::string("invalid ") + what + " \"" + text + "\"");
  return *url;
}

// A minisign public-key file: a comment line and a key line whose Base64
// holds "Ed", the 8-byte key id and the 32-byte key.
void check_pubkey(const std::string& b64) {
  const auto file = common::base64_decode(b64);
  if (!file) throw ContextError("the update key is not Base64");
  const auto nl = file->find('\n');
  if (nl == std::string::npos || !file->starts_with("untrusted comment:"))
    throw ContextError("the update key is not a minisign public-key file");
  std::string line = file->substr(nl + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const auto key = common::base64_decode(line);
  if (!key || key->size() != 42 || !key->starts_with("Ed"))
    throw ContextError("the update key is not an Ed25519 minisign key");
}

}  // namespace

AppContext generate_context(const ConfigConstants& k, const pages::PageTable& table) {
  AppContext ctx;
  auto& cfg = ctx.config;
  // Identity.
  cfg.product_name = k.product_name;
  cfg.version = k.version;
  cfg.identifier = k.identifier;
  // The main window, the only one created at start.
  WindowConfig main;
  main.label = "main";
  main.title = "Kestrove";
  main.url = "index.html";
  main.inner = {1280, 800};
  main.min_inner = framework::Size{800, 600};
  main.center = true;
  main.background = Color{250, 249, 245, 255};
  cfg.windows.push_back(main);
  cfg.csp = std::nullopt;
  cfg.asset_protocol = false;
  cfg.global_script_interface = true;
  // Build and bundle.
  cfg.dev_url = parse_url(k.dev_url, "development URL");
  cfg.frontend_dist = "../dist";
  cfg.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
  cfg.macos_minimum_system_version = "10.13";
  // Plugin settings, deep links before updates.
  cfg.plugins.emplace_back("deep-link", std::make_shared<const common::Json>(common::Json{
                                            {"desktop", {{"schemes", {"kestrove"}}}}}));
  common::Json endpoints = common::Json::array();
  for (const auto& e : k.update_endpoints) {
    const auto url = parse_url(e, "update endpoint");
    if (url.scheme != "https") throw ContextError("update endpoint \"" + e + "\" is not https");
    endpoints.push_back(e);
  }
  check_pubkey(k.update_pubkey);
  cfg.plugins.emplace_back("updater", std::make_shared<const common::Json>(common::Json{
                                          {"active", true},
                                          {"dialog", true},
                                          {"endpoints", endpoints},
                                          {"pubkey", k.update_pubkey}}));
  // The pages, now owned by the context.
  ctx.pages = std::make_shared<TablePageSource>(table);
  // Package information.
  const auto version = framework::SemVer::parse(k.version);
  if (!version) throw ContextError("invalid version \"" + k.version + "\"");
  ctx.package = {"Kestrove", *version, "Kestrove", "Kestrove macOS shell", "kestrove-desktop"};
  ctx.pattern = framework::PagePattern::plain;
  ctx.default_window_icon = default_window_icon();
  // Remote pages may call commands only from the exact origins the program
  // itself uses: the product's web origin and the QA origin.
  const auto web = parse_url(k.web_origin, "web origin");
  if (web.scheme != "https" || web.origin() != k.web_origin)
    throw ContextError("the web origin \"" + k.web_origin + "\" is not an https origin");
  auto access = std::make_shared<const AccessTable>(build_access_table({web.origin(), cfg.dev_url.origin()}));
  // The main window shows the program's own pages and those of the same
  // origins, nothing else: an outside address or a dropped file never
  // becomes its page.
  cfg.windows.front().page_origins =
      std::vector<std::string>{std::string(common::DESKTOP_PAGE_ORIGIN), web.origin(), cfg.dev_url.origin()};
  ctx.authority = [access](std::string_view key, std::string_view window, std::string_view webview,
                          std::string_view url) -> std::optional<std::string> {
    if (access->admit(key, window, webview, url).empty()) return refusal_text(key);
    return std::nullopt;
  };
  return ctx;
}

AppContext build_app_configuration() {
  return generate_context(built_in_constants(), pages::embedded_page_table());
}

}  // namespace kestrove::desktop::config
