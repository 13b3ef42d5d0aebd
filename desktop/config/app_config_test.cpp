// ctest-label: desktop.framework
#include "desktop/config/app_config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "desktop/pages/page_table.hpp"

namespace kestrove::desktop::config {
namespace {

TEST(AppConfig, ContextHoldsEverySetting) {
  const auto ctx = generate_context(built_in_constants(), pages::fixture_page_table());
  const auto& c = ctx.config;
  EXPECT_EQ(c.product_name, "Kestrove");
  EXPECT_EQ(c.version, "0.3.53");
  EXPECT_EQ(c.identifier, "com.kestrove.desktop");
  EXPECT_FALSE(c.main_binary_name);
  EXPECT_FALSE(c.csp);
  EXPECT_FALSE(c.asset_protocol);
  EXPECT_TRUE(c.capabilities.empty());
  EXPECT_TRUE(c.global_script_interface);
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.dev_url.scheme, "https");
  EXPECT_EQ(c.dev_url.path, "/chat");
  EXPECT_EQ(c.dev_url.query, "platform=macos");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  EXPECT_EQ(c.macos_minimum_system_version, "10.13");

  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Kestrove");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.inner, (framework::Size{1280, 800}));
  EXPECT_EQ(w.min_inner, (framework::Size{800, 600}));
  EXPECT_FALSE(w.max_inner);
  EXPECT_TRUE(w.center);
  EXPECT_EQ(w.background, (framework::Color{250, 249, 245, 255}));
  EXPECT_TRUE(w.create && w.visible && w.focus && w.resizable);

  ASSERT_EQ(c.plugins.size(), 2u);
  EXPECT_EQ(c.plugins[0].first, "deep-link");
  EXPECT_EQ(c.plugins[1].first, "updater");
  EXPECT_EQ(c.plugin_settings("deep-link")->dump(), R"({"desktop":{"schemes":["kestrove"]}})");
  const auto& u = *c.plugin_settings("updater");
  std::vector<std::string> keys;
  for (auto it = u.begin(); it != u.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "dialog", "endpoints", "pubkey"}));
  EXPECT_EQ(u["active"], true);
  EXPECT_EQ(u["dialog"], true);
  ASSERT_EQ(u["endpoints"].size(), 3u);
  const char* ends[] = {"/releases/macos/update.json", "/releases/linux/update.json",
                        "/releases/windows/update.json"};
  for (int i = 0; i < 3; ++i) {
    const std::string e = u["endpoints"][i];
    EXPECT_TRUE(e.starts_with("https://") && e.ends_with(ends[i])) << e;
  }
  const std::string key = u["pubkey"];
  EXPECT_EQ(key.size(), 152u);
  EXPECT_TRUE(common::base64_decode(key)->starts_with("untrusted comment: minisign public key "));
  EXPECT_EQ(c.plugin_settings("shell"), nullptr);

  EXPECT_EQ(ctx.package.name, "Kestrove");
  EXPECT_EQ(ctx.package.version, (framework::SemVer{0, 3, 53, "", ""}));
  EXPECT_EQ(ctx.package.authors, "Kestrove");
  EXPECT_EQ(ctx.package.description, "Kestrove macOS shell");
  EXPECT_EQ(ctx.package.crate_name, "kestrove-desktop");
  EXPECT_EQ(ctx.pattern, framework::PagePattern::plain);
  EXPECT_FALSE(ctx.app_icon);
  EXPECT_FALSE(ctx.tray_icon);
  EXPECT_EQ(ctx.default_window_icon.width, 32u);
  EXPECT_EQ(ctx.default_window_icon.height, 32u);
  EXPECT_EQ(ctx.default_window_icon.byte_size(), 4096u);

  // The command authority: the main window's local pages and the product's
  // origins, nothing else.
  ASSERT_TRUE(ctx.authority);
  EXPECT_FALSE(ctx.authority("cmd_target_url", "main", "main", "kestrove-app://localhost/index.html"));
  EXPECT_FALSE(ctx.authority("cmd_target_url", "main", "main", "https://kestrove.ai/chat"));
  EXPECT_FALSE(ctx.authority("cmd_target_url", "main", "main", "https://qa.kestrove.ai/chat"));
  EXPECT_EQ(ctx.authority("cmd_target_url", "main", "main", "https://x.kestrove.ai/chat"),
            "Command cmd_target_url not allowed by ACL");

  // The pages now belong to the context and answer by the table's rules.
  const auto page = ctx.pages->fetch("/chat");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime, "text/html");
  EXPECT_NE(page->bytes.find("data-page=\"chat\""), std::string::npos);
}

TEST(AppConfig, EachCallBuildsAFreshContext) {
  auto a = generate_context(built_in_constants(), pages::fixture_page_table());
  a.config.windows.clear();
  const auto b = generate_context(built_in_constants(), pages::fixture_page_table());
  EXPECT_EQ(b.config.windows.size(), 1u);
  EXPECT_NE(a.pages.get(), b.pages.get());
}

TEST(AppConfig, ConstantThatDoesNotParseFailsTheCreation) {
  struct Case {
    const char* name;
    void (*apply)(ConfigConstants&);
  };
  const Case cases[] = {
      {"version", [](ConfigConstants& k) { k.version = "0.3"; }},
      {"pre-release", [](ConfigConstants& k) { k.version = "0.3.53-"; }},
      {"development URL", [](ConfigConstants& k) { k.dev_url = "qa.kestrove.ai/chat"; }},
      {"plain http feed", [](ConfigConstants& k) { k.update_endpoints[1] = "http://x.example/releases/linux/update.json"; }},
      {"feed", [](ConfigConstants& k) { k.update_endpoints[2] = "not a url"; }},
      {"web origin over http", [](ConfigConstants& k) { k.web_origin = "http://kestrove.ai"; }},
      {"web origin with a path", [](ConfigConstants& k) { k.web_origin = "https://kestrove.ai/app"; }},
      {"key not Base64", [](ConfigConstants& k) { k.update_pubkey = "!!!"; }},
      {"key not minisign", [](ConfigConstants& k) { k.update_pubkey = common::base64_encode("hello\nworld\n"); }},
      {"key line short", [](ConfigConstants& k) {
         k.update_pubkey = common::base64_encode("untrusted comment: minisign public key 00\nRWQ=\n");
       }},
  };
  for (const auto& c : cases) {
    ConfigConstants k = built_in_constants();
    c.apply(k);
    EXPECT_THROW(generate_context(k, pages::fixture_page_table()), ContextError) << c.name;
  }
}

}  // namespace
}  // namespace kestrove::desktop::config
