// The browser tools over a real bridge with the extension's side scripted:
// consent per site (never failing open), the JavaScript and upload
// confirmations, navigation limits, result texts, screenshots and GIFs.
// ctest-label: browser.bridge
#include "kestrove_cli/browser/browser_tools.hpp"

#include <gtest/gtest.h>

#include <gif_lib.h>
#include <png.h>

#include <map>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/browser/browser_test_support.hpp"
#include "kestrove_cli/browser/gif_frames.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/engine/services.hpp"
#include "tests/support/recording_ui.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::browser {
namespace {

namespace fs = std::filesystem;
using engine::AskAnswer;
using engine::ToolOutcome;
using kestrove::testing::home;
using kestrove::testing::read_text;
using kestrove::testing::RecordingUI;
using kestrove::testing::write_text;
using testing::eventually;
using testing::FakeExtension;
using testing::ok_reply;

std::string png_of(unsigned w, unsigned h, std::uint8_t shade, bool alpha = false) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  std::string pixels(PNG_IMAGE_SIZE(img), static_cast<char>(shade));
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&img, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

AskAnswer choose(const std::string& label) { return {"q", {label}}; }

class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = fs::canonical(kestrove::testing::make_dir("project"));
    replies_["status"] = [this] { return ok_reply({{"url", active_url_}}); };
  }

  // Starts the agent's bridge and connects the scripted extension.
  void connect() {
    control_->start(0);
    ext_ = std::make_unique<FakeExtension>(home() / ".kestrove" / "chrome.sock", [this](const Json& req) {
      auto it = replies_.find(req.value("tool", ""));
      return it == replies_.end() ? std::optional<Json>(ok_reply()) : std::optional<Json>(it->second());
    });
    ASSERT_TRUE(eventually([&] { return control_->connected(); }));
  }

  ToolOutcome run(const std::string& name, Json input = Json::object()) {
    engine::Config cfg;
    cfg.cwd = project_;
    cfg.permission_mode = mode_;
    cfg.model = "text-only-model";
    engine::PermissionLists rules;
    engine::TaskContext ctx{cfg, ui_, [] { return false; }, "sid", rules, nullptr, {}};
    return control_->dispatch({"call-1", name, std::move(input)}, ctx, shots_);
  }

  // The tools the extension was asked for, status calls included.
  std::vector<std::string> sent() { return ext_ ? ext_->tools() : std::vector<std::string>{}; }
  std::size_t asks() { return ui_.count("ask"); }

  fs::path project_;
  std::string mode_ = "default";
  std::string active_url_ = "https://shop.example/cart";
  std::map<std::string, std::function<Json()>> replies_;
  RecordingUI ui_;
  std::unique_ptr<ChromeControl> control_ = std::make_unique<ChromeControl>();
  std::unique_ptr<FakeExtension> ext_;
  std::vector<std::string> shots_;
};

TEST_F(Tools, NotConnectedWithoutABridgeOrAHost) {
  const std::string text(engine::BROWSER_NOT_CONNECTED);
  ToolOutcome a = run("browser_click", {{"selector", "#buy"}});
  EXPECT_TRUE(a.is_error);
  EXPECT_EQ(a.content, text);
  control_->start(0);
  EXPECT_FALSE(control_->connected());
  EXPECT_EQ(run("browser_read").content, text);
  auto results = ui_.named("tool_result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (Json{{"summary", text}, {"extra_lines", 0}, {"is_error", true}, {"full", text}}));
  EXPECT_EQ(ui_.named("tool_call")[0], (Json{{"name", "browser_click"}, {"detail", "#buy"}}));
}

TEST_F(Tools, SchemasInOfferOrder) {
  auto schemas = control_->tool_schemas();
  ASSERT_EQ(schemas.size(), 13u);
  for (std::size_t i = 0; i < schemas.size(); ++i) EXPECT_EQ(schemas[i]["name"], engine::BROWSER_TOOL_NAMES[i]);
  EXPECT_EQ(schemas[0]["input_schema"],
            (Json{{"type", "object"},
                  {"properties", {{"url", {{"type", "string"}}}, {"wait_ms", {{"type", "integer"}, {"description", "ms to wait after load"}}}}},
                  {"required", {"url"}}}));
  EXPECT_EQ(schemas[8]["input_schema"], (Json{{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}}));
}

// One state-changing call on the active tab under each consent situation.
TEST_F(Tools, ConsentMatrix) {
  struct Case {
    const char* name;
    std::string url;        // the active tab
    std::string mode;
    const char* settings;   // user settings file, or nullptr
    std::vector<std::vector<AskAnswer>> answers;  // one per question asked
    bool status_fails = false;
    bool allowed;
    std::size_t asked;
    std::string refusal = "";  // the label in the refusal text
  };
  const std::vector<Case> cases = {
      {"new-tab page", "chrome://newtab/", "default", nullptr, {}, false, true, 0},
      {"extensions page", "chrome://extensions/", "default", nullptr, {}, false, true, 0},
      {"blank page", "about:blank", "default", nullptr, {}, false, true, 0},
      {"local file", "file:///etc/passwd", "auto", nullptr, {}, false, false, 0, "file:///etc/passwd"},
      {"data page", "data:text/html,hi", "bypassPermissions", nullptr, {}, false, false, 0, "data:text/html,hi"},
      {"status fails", "https://shop.example/", "auto", nullptr, {}, true, false, 0, "the active tab"},
      {"allow rule", "https://shop.example/", "default", R"J({"permissions": {"allow": ["browser(shop.example)"]}})J", {}, false, true, 0},
      {"deny rule beats auto", "https://shop.example/", "auto",
       R"J({"permissions": {"allow": ["browser(shop.example)"], "deny": ["browser(shop.example)"]}})J", {}, false, false, 0, "shop.example"},
      {"rule is exact", "https://www.shop.example/", "default", R"J({"permissions": {"allow": ["browser(shop.example)"]}})J",
       {{choose("Deny")}}, false, false, 1, "www.shop.example"},
      {"auto", "https://shop.example/", "auto", nullptr, {}, false, true, 0},
      {"bypass", "https://shop.example/", "bypassPermissions", nullptr, {}, false, true, 0},
      {"auto with a broken settings file asks", "https://shop.example/", "auto", "{broken", {{choose("Deny")}}, false, false, 1, "shop.example"},
      {"allow once", "https://shop.example/", "default", nullptr, {{choose("Allow once")}}, false, true, 1},
      {"deny", "https://shop.example/", "acceptEdits", nullptr, {{choose("Deny")}}, false, false, 1, "shop.example"},
      {"no answer", "https://shop.example/", "plan", nullptr, {{}}, false, false, 1, "shop.example"},
      {"typed text", "https://shop.example/", "default", nullptr, {{choose("sure, go on")}}, false, false, 1, "shop.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestrove::testing::reset_home();
    ui_.clear();
    control_ = std::make_unique<ChromeControl>();
    ext_.reset();
    active_url_ = c.url;
    mode_ = c.mode;
    if (c.settings) write_text(home() / ".kestrove" / "settings.json", c.settings);
    replies_["status"] = [&] { return c.status_fails ? Json{{"ok", false}, {"error", "no tab"}} : ok_reply({{"url", active_url_}}); };
    for (const auto& a : c.answers) ui_.push_ask(a);
    connect();
    ToolOutcome r = run("browser_click", {{"selector", "#buy"}});
    EXPECT_EQ(asks(), c.asked);
    if (c.allowed) {
      EXPECT_FALSE(r.is_error) << r.content;
      EXPECT_EQ(sent(), (std::vector<std::string>{"status", "click"}));
    } else {
      EXPECT_TRUE(r.is_error);
      EXPECT_EQ(r.content, "Denied: not permitted to control " + c.refusal + " in Chrome.");
      EXPECT_EQ(sent(), (std::vector<std::string>{"status"}));
    }
  }
}

TEST_F(Tools, AnswersLastForTheAgentAndAlwaysAllowPersists) {
  connect();
  ui_.push_ask({choose("Allow once")});
  EXPECT_FALSE(run("browser_click", {{"selector", "a"}}).is_error);
  EXPECT_FALSE(run("browser_scroll", {{"by", 100}}).is_error);
  EXPECT_EQ(asks(), 1u);
  auto q = ui_.named("ask")[0]["questions"];
  EXPECT_EQ(q, (Json::array({{{"question", "Allow Kestrove to control shop.example in your Chrome?"},
                              {"options", {{{"label", "Allow once"}}, {{"label", "Always allow"}}, {{"label", "Deny"}}}},
                              {"needs_person", true}}})));

  active_url_ = "https://bank.example/";
  ui_.push_ask({choose("Deny")});
  EXPECT_TRUE(run("browser_click", {{"selector", "a"}}).is_error);
  EXPECT_EQ(run("browser_click", {{"selector", "a"}}).content, "Denied: not permitted to control bank.example in Chrome.");
  EXPECT_EQ(asks(), 2u);
  EXPECT_EQ(control_->denied(), (std::set<std::string>{"bank.example"}));

  // A question that fails counts as Deny.
  active_url_ = "https://mail.example/";
  ui_.push_ask_error(std::runtime_error("front end gone"));
  EXPECT_TRUE(run("browser_click", {{"selector", "a"}}).is_error);

  // Navigation asks for the target's origin, lower-cased with its port.
  ui_.push_ask({choose("Always allow")});
  ToolOutcome nav = run("browser_navigate", {{"url", "https://Docs.Example:8443/Page"}});
  EXPECT_FALSE(nav.is_error) << nav.content;
  EXPECT_EQ(ui_.named("ask").back()["questions"][0]["question"], "Allow Kestrove to control docs.example:8443 in your Chrome?");
  EXPECT_EQ(ext_->requests().back()["args"], (Json{{"url", "https://Docs.Example:8443/Page"}, {"wait_ms", nullptr}}));
  Json settings;
  ASSERT_TRUE(common::try_parse(read_text(home() / ".kestrove" / "settings.json"), settings));
  EXPECT_EQ(settings["permissions"]["allow"], Json::array({"browser(docs.example:8443)"}));

  // A new agent asks again for what was answered once, not for the rule.
  control_ = std::make_unique<ChromeControl>();
  ext_.reset();
  connect();
  const std::size_t before = asks();
  EXPECT_FALSE(run("browser_navigate", {{"url", "https://docs.example:8443/other"}}).is_error);
  EXPECT_EQ(asks(), before);
  active_url_ = "https://bank.example/";
  ui_.push_ask({choose("Allow once")});
  EXPECT_FALSE(run("browser_click", {{"selector", "a"}}).is_error);
  EXPECT_EQ(asks(), before + 1);
}

TEST_F(Tools, AutoModeReportsEachOriginOnce) {
  mode_ = "auto";
  connect();
  run("browser_click", {{"selector", "a"}});
  run("browser_type", {{"selector", "a"}, {"text", "x"}});
  auto statuses = ui_.named("status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0], (Json{{"msg", "auto-approved browser control of shop.example"}, {"style", "dim"}}));
  EXPECT_EQ(asks(), 0u);
}

TEST_F(Tools, ReadOnlyToolsNeedNoConsentButNetworkDoes) {
  connect();
  run("browser_read", {{"mode", "dom"}});
  run("browser_console");
  run("browser_screenshot");
  EXPECT_EQ(sent(), (std::vector<std::string>{"read_dom", "console", "screenshot"}));
  EXPECT_EQ(ext_->requests()[0]["args"], Json::object());
  EXPECT_EQ(ext_->requests()[2]["args"], (Json{{"full_page", false}}));
  ui_.push_ask({choose("Deny")});
  EXPECT_TRUE(run("browser_network").is_error);
  EXPECT_EQ(sent().back(), "status");
}

TEST_F(Tools, OnlyWebAddressesAreOpened) {
  mode_ = "bypassPermissions";
  connect();
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,<b>x</b>", "JAVASCRIPT:void(0)",
                          "chrome://settings/", "http://"}) {
    for (auto input : {Json{{"url", url}}, Json{{"action", "open"}, {"url", url}}}) {
      ToolOutcome r = run(input.contains("action") ? "browser_tabs" : "browser_navigate", input);
      EXPECT_TRUE(r.is_error) << url;
      EXPECT_EQ(r.content, "Denied: the browser may only open http and https addresses.");
    }
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(run("browser_tabs", {{"action", "open"}, {"url", "https://shop.example/"}}).is_error);
  EXPECT_EQ(sent(), (std::vector<std::string>{"tabs"}));
}

TEST_F(Tools, OpeningATabAsksForTheOriginItOpens) {
  connect();
  // The active tab's site is allowed; the address opened is another site.
  ui_.push_ask({choose("Allow once")});
  EXPECT_FALSE(run("browser_click", {{"selector", "a"}}).is_error);
  ui_.push_ask({choose("Deny")});
  ToolOutcome r = run("browser_tabs", {{"action", "open"}, {"url", "https://Evil.Example/login"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.content, "Denied: not permitted to control evil.example in Chrome.");
  EXPECT_EQ(ui_.named("ask").back()["questions"][0]["question"], "Allow Kestrove to control evil.example in your Chrome?");
  EXPECT_EQ(sent(), (std::vector<std::string>{"status", "click"}));
  // Other tab actions still act on the active tab.
  EXPECT_FALSE(run("browser_tabs", {{"action", "list"}}).is_error);
  EXPECT_EQ(asks(), 2u);
  EXPECT_EQ(sent().back(), "tabs");
}

// Another bridge (`kestrove chrome test`, a second session) takes the socket
// path over and may remove it when it ends: starting again listens anew.
TEST_F(Tools, StartingAgainReclaimsTheSocketPath) {
  const fs::path sock = home() / ".kestrove" / "chrome.sock";
  control_->start(0);
  for (bool other_stays : {true, false}) {
    SCOPED_TRACE(other_stays ? "replaced" : "removed");
    ext_.reset();
    // The last round's extension is gone before this round looks for a
    // connection, or it would find that one.
    ASSERT_TRUE(eventually([&] { return !control_->connected(); }));
    auto other = std::make_unique<ChromeBridge>(sock);
    other->start();
    if (!other_stays) {
      other->close();
      EXPECT_FALSE(fs::exists(sock));
    }
    control_->start(0);
    ext_ = std::make_unique<FakeExtension>(sock, [](const Json&) { return std::optional<Json>(ok_reply()); });
    ASSERT_TRUE(ext_->ok());
    EXPECT_TRUE(eventually([&] { return control_->connected(); }));
    if (other_stays) {
      EXPECT_FALSE(other->connected());
    }
    EXPECT_FALSE(run("browser_read", {{"mode", "dom"}}).is_error);
  }
}

TEST_F(Tools, JavaScriptIsConfirmedEveryTimeAndRefusalSendsNothing) {
  mode_ = "bypassPermissions";
  connect();
  const std::string js = std::string(200, 'x');
  ToolOutcome refused = run("browser_eval", {{"js", js}});
  EXPECT_EQ(refused.content, "Denied: JavaScript execution was not approved.");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(ui_.named("confirm")[0]["detail"], std::string(160, 'x'));
  EXPECT_EQ(ui_.named("confirm")[0]["action"], "run JavaScript in the browser");

  replies_["eval"] = [] { return ok_reply({{"value", 42}}); };
  ui_.push_confirm(true);
  ui_.push_confirm(true);
  EXPECT_EQ(run("browser_eval", {{"js", "6*7"}}).content, "{\"value\": 42}");
  EXPECT_EQ(run("browser_eval", {{"js", "6*7"}}).content, "{\"value\": 42}");
  EXPECT_EQ(ui_.count("confirm"), 3u);
  EXPECT_EQ(sent(), (std::vector<std::string>{"status", "eval", "status", "eval"}));
}

TEST_F(Tools, UploadSendsOnlyProjectFilesAndAsksEachTime) {
  mode_ = "bypassPermissions";
  connect();
  write_text(home() / "secret.txt", "private");
  write_text(project_ / "docs" / "cv.pdf", "pdf");
  fs::create_symlink(home() / "secret.txt", project_ / "link.txt");
  for (const std::string& path : std::vector<std::string>{"../secret.txt", (home() / "secret.txt").string(), "link.txt", "docs", "missing.pdf", ""}) {
    ToolOutcome r = run("browser_upload", {{"selector", "input[type=file]"}, {"path", path}});
    EXPECT_EQ(r.content, "Denied: browser_upload only sends files inside the working folder.") << path;
  }
  EXPECT_EQ(ui_.count("confirm"), 0u);
  ToolOutcome no = run("browser_upload", {{"selector", "#f"}, {"path", "docs/cv.pdf"}});
  EXPECT_EQ(no.content, "Denied: the file upload was not approved.");
  EXPECT_TRUE(sent().empty());
  ui_.push_confirm(true);
  EXPECT_FALSE(run("browser_upload", {{"selector", "#f"}, {"path", "docs/cv.pdf"}}).is_error);
  EXPECT_EQ(ext_->requests().back()["args"], (Json{{"selector", "#f"}, {"path", (project_ / "docs" / "cv.pdf").string()}}));
  EXPECT_EQ(ui_.named("confirm")[1]["detail"], (project_ / "docs" / "cv.pdf").string());
}

TEST_F(Tools, ResultTexts) {
  mode_ = "auto";
  Json messages = Json::array();
  for (int i = 0; i < 55; ++i) messages.push_back("m" + std::to_string(i));
  messages.push_back({{"level", "error"}, {"text", "boom"}});
  Json requests = Json::array();
  for (int i = 0; i < 65; ++i) requests.push_back({{"status", 200}, {"method", "GET"}, {"url", "https://x/" + std::to_string(i)}});
  requests.push_back({{"url", "https://x/last"}});
  Json many = Json::array();
  for (int i = 0; i < 300; ++i) many.push_back({{"index", i}, {"url", "https://example.com/"}});
  replies_["console"] = [&] { return ok_reply({{"messages", messages}}); };
  replies_["network"] = [&] { return ok_reply({{"requests", requests}}); };
  replies_["tabs"] = [&] { return ok_reply({{"tabs", many}}); };
  replies_["navigate"] = [] { return ok_reply({{"url", "https://shop.example/x"}, {"title", "Caf\u00e9"}}); };
  replies_["read_page"] = [] { return ok_reply({{"text", ""}, {"html", "<p>hi</p>"}}); };
  replies_["click"] = [] { return Json{{"ok", false}, {"error", "no element matches #x"}}; };
  replies_["scroll"] = [] { return Json{{"ok", false}}; };
  connect();

  std::string console = run("browser_console").content;
  EXPECT_EQ(console.substr(0, 12), "console:\nm6\n");
  EXPECT_EQ(console.substr(console.size() - 17), "\nm54\n[error] boom");
  std::string network = run("browser_network").content;
  EXPECT_EQ(std::count(network.begin(), network.end(), '\n'), 60);
  EXPECT_EQ(network.substr(0, 29), "network:\n200 GET https://x/6\n");
  EXPECT_EQ(network.substr(network.size() - 19), "\n? ? https://x/last");
  std::string tabs = run("browser_tabs", {{"action", "list"}}).content;
  EXPECT_EQ(common::cp_count(tabs), 2000u);
  EXPECT_EQ(tabs.substr(0, 23), "{\"tabs\": [{\"index\": 0, ");
  EXPECT_EQ(run("browser_navigate", {{"url", "https://shop.example/x"}}).content, "navigated to https://shop.example/x \u2014 Caf\u00e9");
  EXPECT_EQ(run("browser_read").content, "<p>hi</p>");
  ToolOutcome failed = run("browser_click", {{"selector", "#x"}});
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.content, "ERROR: no element matches #x");
  EXPECT_EQ(run("browser_scroll", {{"to", "top"}}).content, "ERROR: browser error");
  EXPECT_EQ(run("browser_type", {{"selector", "#q"}}).content, "ok");
  EXPECT_EQ(ext_->requests().back()["args"], (Json{{"selector", "#q"}, {"text", ""}, {"submit", false}}));
  // The front end's summary is the first line, with the count of the rest.
  auto results = ui_.named("tool_result");
  EXPECT_EQ(results[0]["summary"], "console:");
  EXPECT_EQ(results[0]["extra_lines"], 50);
}

TEST_F(Tools, ScreenshotsAreSavedAndSmallOnesQueuedForTheModel) {
  const std::string small = png_of(4, 3, 200);
  std::string image = small;
  replies_["screenshot"] = [&] { return ok_reply({{"image_base64", common::base64_encode(image)}}); };
  connect();
  ToolOutcome r = run("browser_screenshot", {{"full_page", true}});
  ASSERT_EQ(shots_.size(), 1u);
  EXPECT_EQ(r.content, "screenshot saved: " + shots_[0] + " (shown to you below)");
  EXPECT_EQ(fs::path(shots_[0]).parent_path(), home() / ".kestrove" / "screenshots");
  EXPECT_EQ(read_text(shots_[0]), small);
  EXPECT_EQ(ext_->requests().back()["args"], (Json{{"full_page", true}}));
  EXPECT_EQ(ui_.named("artifact")[0]["meta"], (Json{{"title", "Screenshot"}, {"type", "png"}, {"local_path", shots_[0]}}));

  image = std::string(3000000, 'p');
  ToolOutcome big = run("browser_screenshot");
  EXPECT_EQ(shots_.size(), 1u);
  EXPECT_NE(big.content.find(" (too large to view inline; read the page text instead)"), std::string::npos);
  EXPECT_EQ(ui_.count("artifact"), 2u);

  replies_["screenshot"] = [] { return ok_reply({{"image_base64", "%%%not base64"}}); };
  ToolOutcome bad = run("browser_screenshot");
  EXPECT_FALSE(bad.is_error);
  EXPECT_EQ(bad.content.substr(0, 38), "screenshot captured (save failed: the ");
}

TEST_F(Tools, RecordingBecomesALoopingGifOfFortyHundredths) {
  mode_ = "auto";
  replies_["record_gif"] = [] { return ok_reply({{"recording", true}}); };
  connect();
  EXPECT_EQ(run("browser_record_gif", {{"action", "start"}}).content,
            "recording\u2026 call browser_record_gif action=stop to finish.");
  EXPECT_EQ(ext_->requests().back()["args"], (Json{{"action", "start"}}));

  replies_["record_gif"] = [] {
    return ok_reply({{"frames", {common::base64_encode(png_of(8, 6, 10)), "data:image/png;base64," + common::base64_encode(png_of(8, 6, 120, true)),
                                 common::base64_encode(png_of(8, 6, 250))}}});
  };
  ToolOutcome r = run("browser_record_gif", {{"action", "stop"}});
  ASSERT_EQ(r.content.substr(0, 10), "gif saved:") << r.content;
  const std::string path = ui_.named("artifact").back()["meta"]["local_path"];
  EXPECT_EQ(r.content, "gif saved: " + path + " (3 frames)");
  EXPECT_EQ(fs::path(path).filename().string().substr(0, 4), "rec-");

  int err = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &err);
  ASSERT_NE(gif, nullptr);
  ASSERT_EQ(DGifSlurp(gif), GIF_OK);
  ASSERT_EQ(gif->ImageCount, 3);
  for (int i = 0; i < 3; ++i) {
    GraphicsControlBlock gcb{};
    ASSERT_EQ(DGifSavedExtensionToGCB(gif, i, &gcb), GIF_OK);
    EXPECT_EQ(gcb.DelayTime, 40);
  }
  // The application block travels with the first image's extensions.
  bool loops_forever = false;
  const SavedImage& first_image = gif->SavedImages[0];
  for (int i = 0; i + 1 < first_image.ExtensionBlockCount; ++i) {
    const ExtensionBlock& b = first_image.ExtensionBlocks[i];
    if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 && std::memcmp(b.Bytes, "NETSCAPE2.0", 11) == 0) {
      const ExtensionBlock& sub = first_image.ExtensionBlocks[i + 1];
      loops_forever = sub.ByteCount == 3 && sub.Bytes[0] == 1 && sub.Bytes[1] == 0 && sub.Bytes[2] == 0;
    }
  }
  EXPECT_TRUE(loops_forever);
  // The first frame is dark, the last light.
  const ColorMapObject* first = gif->SavedImages[0].ImageDesc.ColorMap;
  EXPECT_LT(first->Colors[gif->SavedImages[0].RasterBits[0]].Red, 40);
  DGifCloseFile(gif, &err);

  replies_["record_gif"] = [] { return ok_reply({{"frames", Json::array()}}); };
  EXPECT_EQ(run("browser_record_gif", {{"action", "stop"}}).content, "gif: no frames captured.");
  replies_["record_gif"] = [] { return ok_reply({{"frames", {common::base64_encode("not a png")}}}); };
  EXPECT_EQ(run("browser_record_gif", {{"action", "stop"}}).content.substr(0, 35), "gif encode failed: cannot read fram");
}

TEST(Origin, AuthorityLowerCased) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://Shop.Example:8443/a?b#c", "shop.example:8443"},
      {"http://user@Host.test?x", "user@host.test"},
      {"chrome://newtab/", "newtab"},
      {"chrome://extensions/?id=x", "extensions"},
      {"about:blank", ""},
      {"example.com/path", ""},
      {"file:///etc/passwd", ""},
      {"", ""},
      {"://x", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of(url), origin) << url;
}

TEST(Guidance, VariantsShareTheirCommonLines) {
  const std::string chrome = browser_safety(true);
  const std::string dedicated = browser_safety(false);
  EXPECT_EQ(chrome, BROWSER_SAFETY());
  EXPECT_TRUE(chrome.starts_with("\n\n---\nBROWSER CONTROL SAFETY (mcp__playwright__* tools drive the user's REAL Chrome with their\nlogins \u2014 act"));
  EXPECT_NE(dedicated.find("complete an OAuth / device-code / \"continue with \u2026\" flow;"), std::string::npos);
  const std::string last = "- If a blocking JS dialog (alert/confirm/prompt) appears, ask the user to dismiss it \u2014 it freezes the page for automation.";
  EXPECT_TRUE(chrome.ends_with("\n" + last));
  EXPECT_TRUE(dedicated.ends_with("\n" + last));
  EXPECT_EQ(std::count(chrome.begin(), chrome.end(), '\n'), 2 + 1 + 2 + 5);
}

}  // namespace
}  // namespace kestrove::browser
