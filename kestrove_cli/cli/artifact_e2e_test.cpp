// The `artifact` tool end to end: the real program, run headless on a
// terminal in a temporary HOME, with the stand-in service as model and store.
// ctest-label: e2e
// ctest-label: account.artifacts
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove_cli/account/auth.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/pty_run.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::cli {
namespace {

namespace fs = std::filesystem;
using common::Json;
using kestrove::testing::home;
using kestrove::testing::make_dir;
using kestrove::testing::read_text;
using kestrove::testing::write_text;
using namespace std::chrono_literals;

TEST(ArtifactTool, HeadlessRunShowsTheArtifactWithItsLink) {
  testing::FakeService service;
  testing::ScopedEnv env;
  env.set("KESTROVE_TWI_ISSUER", service.base_url().c_str());
  account::reload_auth_settings();
  account::login_password("dev@example.com", "correct horse battery");

  const fs::path project = make_dir("project");
  const fs::path log = home() / "opened.log";
  const fs::path browser = home() / "record-browser";
  write_text(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
  fs::permissions(browser, fs::perms::owner_all);

  const Json call = {{"name", "artifact"},
                     {"arguments",
                      {{"action", "create"},
                       {"id", "plan"},
                       {"type", "html"},
                       {"title", "Launch plan"},
                       {"content", "<h1>Launch</h1>"}}}};
  service.set_script(Json::array({{{"tool_calls", Json::array({call})}}, {{"text", "Made the page."}}}));

  // On a terminal, so that the card's hyperlink is written out.
  const testing::PtyRun run = testing::run_on_terminal(KESTROVE_PROGRAM, {"-p", "make a launch page"},
                                                       {{"HOME", home().string()},
                                                        {"KESTROVE_API_BASE", service.base_url()},
                                                        {"KESTROVE_TWI_ISSUER", service.base_url()},
                                                        {"KESTROVE_BROWSER", "off"},
                                                        {"BROWSER", browser.string()},
                                                        {"TERM", "xterm-256color"},
                                                        {"NO_COLOR", ""}},
                                                       project);
  EXPECT_EQ(run.code, 0) << run.screen;

  // The store got the page; its private render link is the card's link.
  std::string link;
  for (const auto& r : service.requests())
    if (r["path"] == "/api/v1/artifacts") {
      EXPECT_EQ(r["body"]["content"], "<h1>Launch</h1>");
    }
  bool rendered = false;
  for (const auto& r : service.requests())
    rendered |= r["method"] == "POST" && r["path"].get<std::string>().ends_with("/render-token");
  ASSERT_TRUE(rendered) << run.screen;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       link.empty() && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
    const std::string text = read_text(log);
    if (auto nl = text.find('\n'); nl != std::string::npos) link = text.substr(0, nl);
  }
  ASSERT_TRUE(link.starts_with(service.base_url() + "/api/v1/artifacts/render/")) << link;
  EXPECT_NE(run.screen.find("\x1b]8;;" + link + "\x1b\\"), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("Launch plan"), std::string::npos);
  EXPECT_NE(run.screen.find(" · html v1 · ↗ click to open"), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("Made the page."), std::string::npos);

  // The model was told where it went.
  bool told = false;
  for (const auto& r : service.requests()) {
    if (r["path"] != "/api/v1/cli/chat/completions") continue;
    told |= r["body"].dump().find("Artifact created: 'Launch plan' (html, v1).") != std::string::npos;
  }
  EXPECT_TRUE(told);

  // And the local copy is in the project's store.
  bool local = false;
  for (const auto& e : fs::recursive_directory_iterator(home() / ".kestrove" / "artifacts"))
    local |= e.path().filename() == "plan.html" && read_text(e.path()) == "<h1>Launch</h1>";
  EXPECT_TRUE(local);
}

}  // namespace
}  // namespace kestrove::cli
