// ctest-label: desktop.bridge
#include "desktop/config/access.hpp"

#include <gtest/gtest.h>

namespace kestrove::desktop::config {
namespace {

const std::vector<std::string> ORIGINS = {"https://kestrove.ai", "https://qa.kestrove.ai"};

bool admitted(const AccessTable& t, const std::string& key, const std::string& window, const std::string& url) {
  return !t.admit(key, window, "", url).empty();
}

TEST(AccessTable, HasEveryKeyOnceWithOnePermissionPerAppCommand) {
  const auto t = build_access_table(ORIGINS);
  EXPECT_EQ(t.allowed.size(), 176u);
  std::size_t core = 0, plugin = 0;
  for (const auto& [key, entries] : t.allowed) {
    if (!key.starts_with("plugin:")) continue;
    (entries.size() == 4 ? core : plugin)++;
  }
  EXPECT_EQ(core, 92u);
  EXPECT_EQ(plugin, 62u);
  ASSERT_EQ(app_command_names().size(), 22u);
  for (const auto& name : app_command_names()) {
    EXPECT_TRUE(t.allowed.count(name)) << name;
    EXPECT_EQ(app_permission_id(name).find('_'), std::string::npos);
  }
  EXPECT_EQ(app_permission_id("runner_kill_task"), "allow-runner-kill-task");
  EXPECT_EQ(t.global_scopes.at("fs").allow, (std::vector<std::string>{"$DOWNLOAD", "$DOWNLOAD/**"}));
  EXPECT_EQ(t.global_scopes.at("opener").allow,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_EQ(refusal_text("runner_connect"), "Command runner_connect not allowed by ACL");
}

// Every key against the pages and windows that matter.
TEST(AccessTable, AdmitsByWindowAndPageForEveryKey) {
  const auto t = build_access_table(ORIGINS);
  const std::string local = "kestrove-app://localhost/chat?x=1#y";
  const std::string updater = "kestrove-app://localhost/updater.html?current=1&available=2";
  const std::string product = "https://kestrove.ai/some/path?q=1#f";
  const std::string qa = "https://qa.kestrove.ai/chat?platform=linux";
  const std::vector<std::string> refused_everywhere = {
      "http://kestrove.ai/",            // plain http
      "https://deep.qa.kestrove.ai/",   // not an origin the program uses
      "https://evil.example/",          // any other site
      "https://kestrove.ai.evil.example/",
      "https://kestrove.ai:8443/",
      "http://127.0.0.1:8080/index.html",  // the same page served over loopback
      "kestrove-app://elsewhere/index.html",
      "about:blank",
      "",
  };
  for (const auto& [key, entries] : t.allowed) {
    SCOPED_TRACE(key);
    const bool app = !key.starts_with("plugin:");
    const bool updater_cmd = key.starts_with("updater_");
    const bool core = !app && entries.size() == 4;
    EXPECT_EQ(admitted(t, key, "main", local), !updater_cmd);
    EXPECT_EQ(admitted(t, key, "main", product), !updater_cmd);
    EXPECT_EQ(admitted(t, key, "main", qa), !updater_cmd);
    EXPECT_EQ(admitted(t, key, "updater", updater), updater_cmd || core);
    EXPECT_FALSE(admitted(t, key, "updater", product));
    for (const auto& url : refused_everywhere) {
      EXPECT_FALSE(admitted(t, key, "main", url)) << url;
      EXPECT_FALSE(admitted(t, key, "updater", url)) << url;
    }
    for (const auto& url : {local, product, updater}) {
      EXPECT_FALSE(admitted(t, key, "mcp-oauth", url));
      EXPECT_FALSE(admitted(t, key, "Main", url));
      EXPECT_FALSE(admitted(t, key, "other", url));
    }
  }
}

TEST(AccessTable, KeysOutsideTheTableAreRefused) {
  const auto t = build_access_table(ORIGINS);
  for (const char* key : {"plugin:window|set_title", "plugin:window|close", "plugin:window|start_dragging",
                          "plugin:fs|size", "plugin:shell|execute", "plugin:shell|spawn", "plugin:log|log",
                          "Runner_connect", "runner_connect ", "runner_connec", ""})
    EXPECT_FALSE(admitted(t, key, "main", "kestrove-app://localhost/index.html")) << key;
}

TEST(StarMatch, Patterns) {
  EXPECT_TRUE(star_match("https://*", "https://x.example/a"));
  EXPECT_TRUE(star_match("mailto:*", "mailto:"));
  EXPECT_FALSE(star_match("https://*", "file:///etc/passwd"));
  EXPECT_FALSE(star_match("http://*", "https://x"));
  EXPECT_TRUE(star_match("a*b*c", "aXXbYYc"));
  EXPECT_FALSE(star_match("a*b*c", "aXXbYY"));
  EXPECT_TRUE(star_match("*", ""));
}

}  // namespace
}  // namespace kestrove::desktop::config
