// Stored state and permission safety, end to end: the real program in a
// temporary HOME, talking to the stand-in service.
// ctest-label: e2e
// ctest-label: e2e.state
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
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

  static Json touch_turn(const std::string& command = "touch made.txt") {
    return {{"tool_calls",
             Json::array({{{"name", "run_command"}, {"arguments", {{"command", command}}}}})}};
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

// Valid JSON of the wrong shape is as unusable as broken JSON: the file is
// named, and the refusal says why the approving mode asked instead of
// telling the user to pass the mode they already gave.
TEST_F(State, WrongShapedSettingsWarnAndRefuseWithTheReason) {
  sign_in();
  const fs::path user_settings = home() / ".kestrove" / "settings.json";
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {R"({"permissions": {"deny": "run_command"}})", "\"permissions.deny\" is not a list of texts"},
      {R"({"permissions": {"deny": [{"rule": "run_command"}]}})",
       "\"permissions.deny\" is not a list of texts"},
      {R"({"permissions": ["deny", "run_command"]})", "\"permissions\" is not a JSON object"},
      {R"({"hooks": {"PreToolUse": {"command": "exit 1"}}})",
       "\"hooks.PreToolUse\" is not a list of hook objects"},
  };
  for (const auto& [text, reason] : shapes) {
    write_text(user_settings, text);
    for (const Args& mode : {Args{"--auto"}, Args{"--unattended"}}) {
      SCOPED_TRACE(text + " " + mode[0]);
      service_->set_script(Json::array({touch_turn(), {{"text", "Done."}}}));
      Args args = mode;
      args.insert(args.end(), {"-p", "make the file"});
      Outcome r = kestrove(args);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.err.find("Warning: Settings file " + user_settings.string() + " is ignored: " +
                           reason + "."),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.out.find(" — settings file " + user_settings.string() + " is ignored: " + reason),
                std::string::npos)
          << r.out;
      EXPECT_EQ(r.out.find("re-run with --auto"), std::string::npos) << r.out;
      EXPECT_FALSE(fs::exists(project_ / "made.txt"));
    }
  }
}

// A deny rule holds against the program's path and its wrappers; a program
// known only when the line runs runs under the exec guard, which refuses it
// as it starts, with no question asked. A rule written "Bash(rm:*)" is
// named at start.
TEST_F(State, DenyRulesHoldThroughWrappersAndUnknownProgramsAreRefusedAsTheyStart) {
  sign_in();
  write_text(project_ / ".kestrove" / "settings.json",
             R"j({"permissions": {"deny": ["Bash(touch*)", "Bash(rm:*)"]}})j");
  for (const std::string command : {"nohup /usr/bin/touch made.txt", "echo made.txt | xargs touch",
                                    "find . -maxdepth 0 -exec touch made.txt \\;"}) {
    service_->set_script(Json::array({touch_turn(command), {{"text", "Done."}}}));
    Outcome r = kestrove({"--unattended", "-p", "make the file"});
    EXPECT_NE(r.out.find("blocked: run_command"), std::string::npos) << command << "\n" << r.out;
    EXPECT_NE(r.err.find("Warning: Permission rule Bash(rm:*) matches only commands that begin "
                         "with \"rm:\""),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(project_ / "made.txt")) << command;
  }
  for (const std::string command : {"t=touch; $t made.txt", "echo 'touch made.txt' | sh"}) {
    service_->set_script(Json::array({touch_turn(command), {{"text", "Done."}}}));
    Outcome r = kestrove({"--auto", "-p", "make the file"});
    EXPECT_EQ(r.out.find("skipped (no TTY to confirm)"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(project_ / "made.txt")) << command;
    const auto requests = service_->requests();
    ASSERT_FALSE(requests.empty());
    const std::string sent = requests.back()["body"]["messages"].back().dump();
    EXPECT_NE(sent.find("Blocked by permission policy: touch made.txt was refused when this command started "
                        "it (deny rule Bash(touch*))"),
              std::string::npos)
        << sent;
  }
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

// Files that earlier releases stored with looser modes are made private by
// the first start.
TEST_F(State, TheFirstStartTightensFilesOfEarlierReleases) {
  const fs::path state = home() / ".kestrove";
  write_text(state / "sessions" / "old.json", "{}");
  write_text(state / "history", "ls\n");
  ::chmod((state / "sessions" / "old.json").c_str(), 0644);
  ::chmod((state / "history").c_str(), 0664);
  ::chmod((state / "sessions").c_str(), 0755);
  Outcome r = kestrove({"--version"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(mode_of(state / "sessions" / "old.json"), 0600u);
  EXPECT_EQ(mode_of(state / "history"), 0600u);
  EXPECT_EQ(mode_of(state / "sessions"), 0700u);
}

// Every file the program reads under its state folder and from a project's
// settings is small by nature, and anything else in its place is refused at
// once: a FIFO (which would block its reader for ever), a folder, and a
// file grown huge (here sparse, 1 TiB: reading it whole, or line by line,
// takes minutes, far past the run's time limit). The file is named where it
// matters.
TEST_F(State, EveryStateAndSettingsFileRefusesAFifoAFolderAndAHugeFile) {
  sign_in();
  const fs::path state = home() / ".kestrove";
  // The session copies' store exists, so that the copies' version record is
  // looked at.
  fs::create_directories(home() / ".claude" / "projects" / "elsewhere");
  enum class Kind { fifo, folder, huge };
  struct Case {
    fs::path path;
    Args args;
    std::string not_regular;  // expected in the output for a FIFO or folder, "" for no check
    std::string too_large;    // expected in the output for a huge file, "" for no check
    bool copies = false;      // run with the session copies on
  };
  const std::string user_settings = (state / "settings.json").string();
  const std::string project_settings = (project_ / ".kestrove" / "settings.json").string();
  const std::vector<Case> cases = {
      {state / "settings.json", {"-p", "hi"}, user_settings + " is ignored: it is not a regular file",
       user_settings + " is ignored: it is larger than 4 MiB"},
      {project_ / ".kestrove" / "settings.json", {"-p", "hi"},
       project_settings + " is ignored: it is not a regular file",
       project_settings + " is ignored: it is larger than 4 MiB"},
      {state / "mcp.json", {"-p", "hi"}, "", ""},
      {project_ / ".kestrove" / "mcp.json", {"-p", "hi"}, "", ""},
      {state / "device.json", {"device"},
       "Could not use " + (state / "device.json").string() + " (it is not a regular file); kept it as ",
       "Could not use " + (state / "device.json").string() + " (it is larger than 1 MiB); kept it as "},
      {state / "schedule.json", {"-p", "hi"}, "", ""},
      {state / "auth.json", {"whoami"}, (state / "auth.json").string() + " is not a regular file",
       (state / "auth.json").string() + " is larger than"},
      {state / "interop-version.json", {"-p", "hi"}, "", "", true},
      // Not ours, but read at every run that keeps copies: the other
      // assistant's newest session file.
      {home() / ".claude" / "projects" / "elsewhere" / "newest.jsonl", {"-p", "hi"}, "", "", true},
  };
  for (const Case& c : cases) {
    const std::string saved = fs::exists(c.path) ? read_text(c.path) : "";
    for (const Kind kind : {Kind::fifo, Kind::folder, Kind::huge}) {
      SCOPED_TRACE(c.path.string() + (kind == Kind::fifo ? " fifo" : kind == Kind::folder ? " folder" : " huge"));
      fs::create_directories(c.path.parent_path());
      fs::remove_all(c.path);
      // Each stand-in is what it claims to be (the control: a plain
      // reader of it would block, or would read a terabyte).
      switch (kind) {
        case Kind::fifo:
          ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
          ASSERT_TRUE(fs::is_fifo(c.path));
          break;
        case Kind::folder:
          fs::create_directories(c.path / "inside");
          break;
        case Kind::huge:
          write_text(c.path, "{}");
          fs::resize_file(c.path, std::uintmax_t{1} << 40);
          ASSERT_EQ(fs::file_size(c.path), std::uintmax_t{1} << 40);
          break;
      }
      service_->set_script(Json::array({{{"text", "Hello."}}}));
      auto env = kestrove::testing::service_env_vars(*service_);
      if (!c.copies) env["KESTROVE_NO_CLAUDE_COMPAT"] = "1";
      // A reader that waits on the FIFO or works through the huge file
      // runs into the time limit (exit code -1).
      Outcome r = kestrove::testing::run_program(KESTROVE_PROGRAM, c.args, project_, env, "",
                                                 std::chrono::seconds(45));
      EXPECT_NE(r.code, -1) << r.out << r.err;
      const std::string& named = kind == Kind::huge ? c.too_large : c.not_regular;
      if (!named.empty()) {
        EXPECT_NE((r.out + r.err).find(named), std::string::npos) << r.out << r.err;
      }
    }
    fs::remove_all(c.path);
    if (!saved.empty()) write_text(c.path, saved);
  }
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
