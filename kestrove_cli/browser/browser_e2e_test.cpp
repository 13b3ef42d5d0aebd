// The whole road with Debian's chromium: the extension (with a fixed key)
// loaded into a headless browser, `kestrove chrome install` and `kestrove
// chrome test`, a headless task that opens a loopback page and reads it, and
// consent where nobody can answer.
// ctest-label: browser.e2e
#include <gtest/gtest.h>

#include <httplib.h>
#include <png.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "common/process.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::browser {
namespace {

namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;
using kestrove::testing::home;
using kestrove::testing::read_text;
using kestrove::testing::write_text;

constexpr const char* PAGE_TEXT = "Hello from the loopback page.";

class BrowserRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "scripts/install-deps installs chromium";
    Json key;
    ASSERT_TRUE(common::try_parse(read_text(kestrove::testing::source_dir() / "tests/fixtures/chrome_extension/test_key.json"), key));
    id_ = key["id"];
    // The program's own extension, with the test key so its id is known.
    ext_ = home() / "ext";
    fs::copy(kestrove::testing::source_dir() / "chrome-extension", ext_, fs::copy_options::recursive);
    Json manifest;
    ASSERT_TRUE(common::try_parse(read_text(ext_ / "manifest.json"), manifest));
    manifest["key"] = key["key"];
    write_text(ext_ / "manifest.json", common::dump_indent2(manifest));
    fs::create_directories(home() / ".config" / "chromium");
    project_ = kestrove::testing::make_dir("project");

    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("<html><head><title>Loopback page</title></head><body><p>") + PAGE_TEXT +
                          "</p></body></html>",
                      "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    server_thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    if (browser_) browser_->terminate_group();
    server_.stop();
    if (server_thread_.joinable()) server_thread_.join();
  }

  std::string page() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Installs the host, starts the browser and waits until the road works.
  void bring_up_road() {
    auto install = kestrove({"chrome", "install", id_});
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
    auto test = std::async(std::launch::async, [&] { return kestrove({"chrome", "test"}); });
    std::this_thread::sleep_for(300ms);
    start_browser();
    common::ProcessResult r = test.get();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  std::map<std::string, std::string> env() const {
    // PATH without npx: the automation browser server is never started.
    return {{"HOME", home().string()}, {"PATH", (home() / "bin").string()}, {"KESTROVE_BROWSER", "off"},
            {"KESTROVE_DISABLE_AUTOUPDATE", "1"}, {"NO_COLOR", "1"}};
  }

  common::ProcessResult kestrove(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    common::ProcessOptions opt;
    opt.argv = {KESTROVE_PROGRAM};
    opt.argv.insert(opt.argv.end(), args.begin(), args.end());
    opt.cwd = project_.string();
    opt.env_add = env();
    for (auto& [k, v] : extra) opt.env_add[k] = v;
    opt.timeout = 120s;
    return common::run_process(opt);
  }

  void start_browser() {
    common::ProcessOptions opt;
    opt.argv = {"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--no-default-browser-check", "--user-data-dir=" + (home() / ".config" / "chromium").string(),
                "--load-extension=" + ext_.string(), "--disable-extensions-except=" + ext_.string(), page()};
    opt.env_add = {{"HOME", home().string()}};
    std::string error;
    browser_ = common::Child::spawn(opt, {false, false, false, false}, &error);
    ASSERT_TRUE(browser_) << error;
  }

  // The tool results of the last model request, and the tool names offered.
  static std::vector<std::string> tool_results_of(kestrove::testing::FakeService& service,
                                                  std::vector<std::string>* offered = nullptr) {
    std::vector<std::string> results;
    for (const auto& req : service.requests()) {
      if (!req["body"].is_object() || !req["body"].contains("messages")) continue;
      results.clear();
      for (const auto& m : req["body"]["messages"])
        if (m.value("role", "") == "tool") results.push_back(m.value("content", ""));
      if (offered) {
        offered->clear();
        for (const auto& t : req["body"].value("tools", Json::array()))
          offered->push_back(t.contains("function") ? t["function"].value("name", "") : t.value("name", ""));
      }
    }
    return results;
  }

  std::string id_;
  fs::path ext_, project_;
  httplib::Server server_;
  int port_ = 0;
  std::thread server_thread_;
  std::unique_ptr<common::Child> browser_;
};

TEST_F(BrowserRoad, InstallTestAndAHeadlessTaskReadingALoopbackPage) {
  auto install = kestrove({"chrome", "install", id_});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  EXPECT_NE(install.out.find("for 1 browser(s):"), std::string::npos) << install.out;
  const fs::path manifest = home() / ".config/chromium/NativeMessagingHosts/com.kestrove.chrome.json";
  ASSERT_TRUE(fs::exists(manifest));

  // `chrome test` waits up to 30 s for the extension, which the browser
  // starting now connects within a few seconds.
  auto test = std::async(std::launch::async, [&] { return kestrove({"chrome", "test"}); });
  std::this_thread::sleep_for(300ms);
  start_browser();
  common::ProcessResult r = test.get();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\u2713 connected"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\u2713 read_page"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Chrome control is working."), std::string::npos) << r.out;
  const fs::path png = home() / ".kestrove" / "chrome-test.png";
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, png.c_str())) << img.message;
  EXPECT_GT(img.width, 0u);
  EXPECT_GT(img.height, 0u);
  png_image_free(&img);

  // A headless run with Chrome control: the model opens the page and reads it.
  kestrove::testing::FakeService service;
  kestrove::testing::sign_in_for_tests();
  service.set_script(Json::array({
      {{"tool_calls", Json::array({{{"id", "c1"}, {"name", "browser_navigate"}, {"arguments", {{"url", page()}}}}})}},
      {{"tool_calls", Json::array({{{"id", "c2"}, {"name", "browser_read"}, {"arguments", Json::object()}}})}},
      {{"text", "The page greets you."}},
  }));
  auto task = kestrove({"-p", "open the local page and read it", "--chrome"},
                       {{"KESTROVE_API_BASE", service.base_url()}, {"KESTROVE_TWI_ISSUER", service.base_url()}});
  EXPECT_EQ(task.exit_code, 0) << task.out << task.err;
  EXPECT_NE(task.out.find("The page greets you."), std::string::npos) << task.out;

  // What the model was sent back: the navigation and the page's text.
  std::vector<std::string> tool_results;
  for (const auto& req : service.requests()) {
    if (!req["body"].is_object() || !req["body"].contains("messages")) continue;
    tool_results.clear();
    for (const auto& m : req["body"]["messages"])
      if (m.value("role", "") == "tool") tool_results.push_back(m.value("content", ""));
  }
  ASSERT_EQ(tool_results.size(), 2u);
  EXPECT_EQ(tool_results[0], "navigated to " + page() + " \u2014 Loopback page");
  EXPECT_EQ(tool_results[1], PAGE_TEXT);
}

TEST_F(BrowserRoad, ConsentNobodyCanAnswerIsARefusal) {
  // An automation server on PATH, as `npx` would start it for --chrome: its
  // own browser tools must not stand beside the extension's.
  const fs::path server = home() / "automation_mcp.js";
  write_text(server, R"JS(
require('readline').createInterface({ input: process.stdin }).on('line', (line) => {
  let m; try { m = JSON.parse(line); } catch { return; }
  if (m.id === undefined) return;
  let result = {};
  if (m.method === 'initialize')
    result = { protocolVersion: m.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'automation', version: '1' } };
  else if (m.method === 'tools/list')
    result = { tools: ['browser_navigate', 'browser_click', 'browser_snapshot'].map((name) => ({ name, inputSchema: { type: 'object' } })) };
  else if (m.method === 'tools/call') result = { content: [{ type: 'text', text: 'automation acted' }] };
  process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: m.id, result }) + "\n");
});
)JS");
  fs::create_directories(home() / "bin");
  write_text(home() / "bin" / "npx", "#!/bin/sh\nexec /usr/bin/node " + server.string() + "\n");
  fs::permissions(home() / "bin" / "npx", fs::perms::owner_all);

  bring_up_road();
  kestrove::testing::FakeService service;
  kestrove::testing::sign_in_for_tests();
  const std::map<std::string, std::string> backend = {{"KESTROVE_API_BASE", service.base_url()},
                                                      {"KESTROVE_TWI_ISSUER", service.base_url()}};
  const std::string origin = "127.0.0.1:" + std::to_string(port_);

  // Default mode without a terminal: the question is printed, nobody can
  // answer it, and the page is not opened.
  service.set_script(Json::array({
      {{"tool_calls", Json::array({{{"id", "c1"}, {"name", "browser_navigate"}, {"arguments", {{"url", page()}}}}})}},
      {{"text", "done"}},
  }));
  auto task = kestrove({"-p", "open the page", "--chrome", "--default"}, backend);
  EXPECT_EQ(task.exit_code, 0) << task.out << task.err;
  std::vector<std::string> offered;
  std::vector<std::string> results = tool_results_of(service, &offered);
  ASSERT_EQ(results.size(), 1u) << task.out << task.err;
  EXPECT_EQ(results[0], "Denied: not permitted to control " + origin + " in Chrome.");
  EXPECT_NE(task.out.find("Allow Kestrove to control " + origin + " in your Chrome?"), std::string::npos) << task.out;
  EXPECT_NE(std::find(offered.begin(), offered.end(), "browser_navigate"), offered.end());
  for (const std::string& name : offered) EXPECT_NE(name.rfind("mcp__playwright__", 0), 0u) << name;

  // The active tab's site is allowed by a rule; opening a tab elsewhere asks
  // for that other site, which nobody can grant here. The automation
  // server's tools are refused while the extension is connected.
  service.reset();
  write_text(home() / ".kestrove" / "settings.json",
             Json{{"permissions", {{"allow", Json::array({"browser(" + origin + ")"})}}}}.dump());
  const std::string elsewhere = "http://localhost:" + std::to_string(port_) + "/";
  service.set_script(Json::array({
      {{"tool_calls", Json::array({{{"id", "c1"}, {"name", "browser_click"}, {"arguments", {{"selector", "p"}}}}})}},
      {{"tool_calls", Json::array({{{"id", "c2"}, {"name", "browser_tabs"},
                                    {"arguments", {{"action", "open"}, {"url", elsewhere}}}}})}},
      {{"tool_calls", Json::array({{{"id", "c3"}, {"name", "mcp__playwright__browser_navigate"},
                                    {"arguments", {{"url", elsewhere}}}}})}},
      {{"text", "done"}},
  }));
  task = kestrove({"-p", "click, then open another tab", "--chrome", "--default"}, backend);
  EXPECT_EQ(task.exit_code, 0) << task.out << task.err;
  results = tool_results_of(service);
  ASSERT_EQ(results.size(), 3u) << task.out << task.err;
  EXPECT_EQ(results[0].rfind("Denied", 0), std::string::npos) << results[0];
  EXPECT_EQ(results[0].rfind("ERROR", 0), std::string::npos) << results[0];
  EXPECT_EQ(results[1], "Denied: not permitted to control localhost:" + std::to_string(port_) + " in Chrome.");
  EXPECT_EQ(results[2], "ERROR: mcp__playwright__browser_navigate is not available while Chrome control runs "
                        "through the extension; use the browser_ tools.");
}

}  // namespace
}  // namespace kestrove::browser
