// Stored state and permission safety, end to end: the real program in a
// temporary HOME, talking to the stand-in service.
// ctest-label: e2e
// ctest-label: e2e.state
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/service_suite.hpp"
#include "tests/support/process_util.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::cli {
namespace {

namespace fs = std::filesystem;
using common::Json;
using kestrove::testing::FakeService;
using kestrove::testing::dead_pid;
using kestrove::testing::home;
using kestrove::testing::make_dir;
using kestrove::testing::read_text;
using kestrove::testing::write_text;
using Args = std::vector<std::string>;

using Outcome = kestrove::testing::RunOutcome;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class State : public kestrove::testing::ServiceSuite {
 protected:
  Outcome kestrove(const Args& args, const std::string& input = "") {
    auto env = kestrove::testing::service_env_vars(*service_);
    env["KESTROVE_NO_CLAUDE_COMPAT"] = "1";
    return kestrove::testing::run_program(KESTROVE_PROGRAM, args, project_, env, input);
  }

  void sign_in() {
    Outcome login = kestrove({"login", "--password"}, "dev@example.com\ncorrect horse battery\n");
    ASSERT_EQ(login.code, 0) << login.err;
  }

  static Json touch_turn() {
    return {{"tool_calls",
             Json::array({{{"name", "run_command"}, {"arguments", {{"command", "touch made.txt"}}}}})}};
  }

  fs::path project_ = make_dir("project");
};

// A settings file with a syntax error is named at start, and while it is
// broken no mode runs a side effect on its own (nobody can be asked in a
// headless run, so the command is refused); the rules of the readable file
// still apply.
TEST_F(State, BrokenSettingsWarnAndRefuseWhatWouldRunUnasked) {
  sign_in();
  const fs::path user_settings = home() / ".kestrove" / "settings.json";
  write_text(user_settings, "{\"permissions\": {\"deny\": [\"Bash(touch*)\"]},\n");
  const std::string warning = "Warning: Settings file " + user_settings.string() +
                              " is ignored: the file is not valid JSON. Until it is fixed, "
                              "actions that would run without asking need approval.\n";
  for (const Args& mode : {Args{}, Args{"--unattended"}, Args{"--accept-edits"}}) {
    service_->set_script(Json::array({touch_turn(), {{"text", "Done."}}}));
    Args args = mode;
    args.insert(args.end(), {"-p", "make the file"});
    Outcome r = kestrove(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Warning:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("skipped (no TTY to confirm)"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(project_ / "made.txt")) << (mode.empty() ? "auto" : mode[0]);
  }

  // The project's readable deny rule refuses outright.
  write_text(project_ / ".kestrove" / "settings.json",
             R"j({"permissions": {"deny": ["Bash(touch*)"]}})j");
  service_->set_script(Json::array({touch_turn(), {{"text", "Done."}}}));
  Outcome denied = kestrove({"-p", "make the file"});
  EXPECT_NE(denied.out.find("blocked: run_command"), std::string::npos) << denied.out;
  EXPECT_FALSE(fs::exists(project_ / "made.txt"));

  // Fixed, the run is back to its mode: auto runs the command.
  write_text(user_settings, "{}");
  fs::remove(project_ / ".kestrove" / "settings.json");
  service_->set_script(Json::array({touch_turn(), {{"text", "Done."}}}));
  Outcome fixed = kestrove({"-p", "make the file"});
  EXPECT_EQ(fixed.err.find("Warning:"), std::string::npos) << fixed.err;
  EXPECT_TRUE(fs::exists(project_ / "made.txt"));
}

// Everything the program keeps under its folder is the user's alone, also
// when the folders existed with looser bits.
TEST_F(State, EveryFileUnderTheStateFolderIsPrivate) {
  fs::create_directories(home() / ".kestrove" / "sessions");
  ::chmod((home() / ".kestrove").c_str(), 0755);
  ::chmod((home() / ".kestrove" / "sessions").c_str(), 0755);
  sign_in();
  service_->set_script(Json::array({{{"text", "token sk-live-123 printed"}}}));
  Outcome r = kestrove({"-p", "print the token"});
  EXPECT_EQ(r.code, 0) << r.err;
  Outcome named = kestrove({"device", "name", "desk"});
  EXPECT_EQ(named.code, 0) << named.err;

  int files = 0;
  EXPECT_EQ(mode_of(home() / ".kestrove"), 0700u);
  for (const auto& entry : fs::recursive_directory_iterator(home() / ".kestrove")) {
    if (entry.is_directory()) {
      EXPECT_EQ(mode_of(entry.path()), 0700u) << entry.path();
    } else {
      EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
      ++files;
    }
  }
  // The token file, the session and the device record at least.
  EXPECT_GE(files, 3);
  bool session_saved = false;
  for (const auto& entry : fs::directory_iterator(home() / ".kestrove" / "sessions"))
    session_saved |= read_text(entry.path()).find("sk-live-123") != std::string::npos;
  EXPECT_TRUE(session_saved);
}

// Copies of the token file that a writer killed mid-write left behind hold
// whole token records: the next write of the token file and logout remove
// them.
TEST_F(State, StaleTokenCopiesGoAtTheNextWriteAndAtLogout) {
  sign_in();
  const fs::path state = home() / ".kestrove";
  const std::string record = read_text(state / "auth.json");
  auto leave_copies = [&] {
    std::vector<fs::path> copies;
    for (int i = 0; i < 3; ++i) {
      copies.push_back(state / (".auth.json." + std::to_string(dead_pid()) + "." +
                                std::to_string(i) + ".0badc0de.tmp"));
      write_text(copies.back(), record);
    }
    return copies;
  };
  auto token_files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(state)) {
      const std::string name = entry.path().filename().string();
      if (name.find("auth.json") != std::string::npos && name != "auth.json.lock")
        names.push_back(name);
    }
    return names;
  };

  // The next write: an expired access token is refreshed and stored.
  leave_copies();
  Json stored = Json::parse(record);
  stored["expires_at"] = 0;
  write_text(state / "auth.json", stored.dump());
  Outcome who = kestrove({"whoami"});
  EXPECT_EQ(who.code, 0) << who.err;
  EXPECT_EQ(token_files(), std::vector<std::string>{"auth.json"});

  // Logout.
  leave_copies();
  Outcome out = kestrove({"logout"});
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_TRUE(token_files().empty());

  // Logout when the token file itself is already gone.
  leave_copies();
  kestrove({"logout"});
  EXPECT_TRUE(token_files().empty());
}

}  // namespace
}  // namespace kestrove::cli
