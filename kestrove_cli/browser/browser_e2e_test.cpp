// The whole road with Debian's chromium: the extension (with a fixed key)
// loaded into a headless browser, `kestrove chrome install` and `kestrove
// chrome test`, and a headless task that opens a loopback page and reads it.
// ctest-label: browser.e2e
#include <gtest/gtest.h>

#include <httplib.h>
#include <png.h>

#include <future>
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

}  // namespace
}  // namespace kestrove::browser
