// ctest-label: desktop.bridge
#include "desktop/shell/plugin_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "desktop/framework/app.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Recorder : framework::Responder {
  std::optional<std::string> ok, err;
  void resolve(std::string j) override { ok = std::move(j); }
  void reject(std::string t) override { err = std::move(t); }
};

struct Harness {
  fs::path downloads = kestrove::testing::make_dir("Downloads");
  std::vector<std::string> opened;
  bool service_up = true;
  std::vector<framework::Notification> shown;
  PluginEnv env{[this](const std::string& what) -> std::optional<std::string> {
                  opened.push_back(what);
                  return std::nullopt;
                },
                downloads, [this] { return service_up; },
                [this](const framework::Notification& n) -> std::optional<std::string> {
                  if (!service_up) return std::string("no service");
                  shown.push_back(n);
                  return std::nullopt;
                }};
  // Runs key with args; "ok:<json>" or "err:<text>".
  std::string call(const std::string& key, const json& args) {
    framework::Invocation inv;
    inv.command = key;
    inv.args_json = args.dump();
    auto r = std::make_shared<Recorder>();
    inv.responder = r;
    EXPECT_TRUE(plugin_command(nullptr, inv, env));
    return r->ok ? "ok:" + *r->ok : "err:" + r->err.value_or("(no answer)");
  }
};

TEST(PluginCommands, FilesOnlyInTheDownloadFolder) {
  Harness h;
  const std::string data = common::base64_encode("report");
  EXPECT_EQ(h.call("plugin:fs|write_file", {{"path", "r.txt"}, {"baseDir", "download"}, {"data", data}}), "ok:null");
  EXPECT_EQ(kestrove::testing::read_text(h.downloads / "r.txt"), "report");
  EXPECT_EQ(h.call("plugin:fs|exists", {{"path", "r.txt"}, {"baseDir", "download"}}), "ok:true");
  EXPECT_EQ(h.call("plugin:fs|exists", {{"path", (h.downloads / "nope").string()}}), "ok:false");
  EXPECT_EQ(h.call("plugin:fs|read_file", {{"path", "r.txt"}, {"baseDir", "download"}}),
            "ok:" + json(data).dump());
  const std::string listing = h.call("plugin:fs|read_dir", {{"path", h.downloads.string()}});
  ASSERT_EQ(listing.rfind("ok:", 0), 0u) << listing;
  const auto entries = json::parse(listing.substr(3));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["name"], "r.txt");
  EXPECT_EQ(entries[0]["isFile"], true);

  kestrove::testing::write_text(kestrove::testing::home() / "secret.txt", "s");
  fs::create_symlink(kestrove::testing::home(), h.downloads / "up");
  const json outside[] = {
      {{"path", (kestrove::testing::home() / "secret.txt").string()}},
      {{"path", "../secret.txt"}, {"baseDir", "download"}},
      {{"path", "up/secret.txt"}, {"baseDir", "download"}},  // a link out of the folder
      {{"path", h.downloads.string() + "-other/x"}},
      {{"path", "r.txt"}},  // relative without a base
  };
  for (const auto& args : outside) {
    EXPECT_EQ(h.call("plugin:fs|read_file", args).rfind("err:", 0), 0u) << args.dump();
    json with_data = args;
    with_data["data"] = data;
    EXPECT_EQ(h.call("plugin:fs|write_file", with_data).rfind("err:", 0), 0u) << args.dump();
  }
  EXPECT_EQ(kestrove::testing::read_text(kestrove::testing::home() / "secret.txt"), "s");
  EXPECT_EQ(h.call("plugin:fs|remove", {{"path", "r.txt"}, {"baseDir", "download"}}),
            "err:plugin:fs|remove is not supported on this platform");
}

TEST(PluginCommands, OpenerAndShellScopes) {
  Harness h;
  const std::pair<const char*, bool> urls[] = {
      {"https://kestrove.ai/help", true}, {"http://x.example", true}, {"mailto:a@b.c", true},
      {"tel:+4912345", true}, {"file:///etc/passwd", false}, {"kestrove://auth-callback?code=1", false},
      {"javascript:alert(1)", false}, {"HTTPS://x", false}};
  for (const auto& [url, ok] : urls)
    EXPECT_EQ(h.call("plugin:opener|open_url", {{"url", url}}) == "ok:null", ok) << url;
  EXPECT_EQ(h.opened.size(), 4u);

  kestrove::testing::write_text(h.downloads / "f.pdf", "x");
  EXPECT_EQ(h.call("plugin:opener|open_path", {{"path", (h.downloads / "f.pdf").string()}}),
            "err:Not allowed to open path " + (h.downloads / "f.pdf").string());
  EXPECT_EQ(h.call("plugin:opener|reveal_item_in_dir", {{"path", (h.downloads / "f.pdf").string()}}), "ok:null");
  EXPECT_EQ(h.opened.back(), "file://" + h.downloads.string());
  EXPECT_EQ(h.call("plugin:opener|reveal_item_in_dir", {{"path", "/etc/passwd"}}).rfind("err:", 0), 0u);

  const std::pair<const char*, bool> targets[] = {
      {"https://kestrove.ai", true}, {"mailto:someone@x.example", true}, {"tel:12", true},
      {"/home/user/file.txt", false}, {"file:///etc/passwd", false}, {"https://", false}, {"https://a", false},
      {"https://-x.example", false}, {"ftp://x.example", false}};
  for (const auto& [t, ok] : targets) {
    EXPECT_EQ(shell_open_allowed(t), ok) << t;
    EXPECT_EQ(h.call("plugin:shell|open", {{"path", t}}) == "ok:null", ok) << t;
  }
}

TEST(PluginCommands, SmallQueriesAndUnsupportedKeys) {
  Harness h;
  EXPECT_EQ(h.call("plugin:os|platform", json::object()), "ok:\"linux\"");
  EXPECT_EQ(h.call("plugin:os|family", json::object()), "ok:\"unix\"");
  EXPECT_EQ(h.call("plugin:deep-link|get_current", json::object()), "ok:null");
  EXPECT_EQ(h.call("plugin:path|resolve_directory", {{"directory", 4}}), "ok:" + json(h.downloads.string()).dump());
  EXPECT_EQ(h.call("plugin:path|join", {{"paths", {h.downloads.string(), "a", "../b.txt"}}}),
            "ok:" + json((h.downloads / "b.txt").string()).dump());
  EXPECT_EQ(h.call("plugin:tray|new", json::object()), "err:plugin:tray|new is not supported on this platform");
  // No application here: what needs one is refused.
  for (const char* key : {"plugin:process|exit", "plugin:process|restart", "plugin:dialog|open"})
    EXPECT_EQ(h.call(key, json::object()), std::string("err:") + key + " is not supported on this platform");
}

TEST(PluginCommands, NotificationsGoToTheServiceAndPermissionFollowsIt) {
  Harness h;
  EXPECT_EQ(h.call("plugin:notification|is_permission_granted", json::object()), "ok:true");
  EXPECT_EQ(h.call("plugin:notification|request_permission", json::object()), "ok:\"granted\"");
  EXPECT_EQ(h.call("plugin:notification|notify",
                   {{"options", {{"title", "Done"}, {"body", "The task finished"}, {"icon", 3}}}}),
            "ok:null");
  ASSERT_EQ(h.shown.size(), 1u);
  EXPECT_EQ(h.shown[0].title, "Done");
  EXPECT_EQ(h.shown[0].body, "The task finished");
  EXPECT_EQ(h.shown[0].icon, "");  // not text: left out
  EXPECT_EQ(h.call("plugin:notification|notify", {{"title", "x"}}).rfind("err:invalid args `options`", 0), 0u);

  h.service_up = false;
  EXPECT_EQ(h.call("plugin:notification|is_permission_granted", json::object()), "ok:false");
  EXPECT_EQ(h.call("plugin:notification|request_permission", json::object()), "ok:\"denied\"");
  EXPECT_EQ(h.call("plugin:notification|notify", {{"options", {{"title", "x"}}}}),
            "err:failed to show the notification: no service");
  EXPECT_EQ(h.call("plugin:notification|cancel", json::object()),
            "err:plugin:notification|cancel is not supported on this platform");
}

}  // namespace
}  // namespace kestrove::desktop
