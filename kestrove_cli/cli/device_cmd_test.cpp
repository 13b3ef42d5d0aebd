// ctest-label: cli.commands
#include "kestrove_cli/cli/device_cmd.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "kestrove_cli/account/device.hpp"
#include "kestrove_cli/cli/cli_test_support.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::cli {
namespace {

namespace fs = std::filesystem;
using kestrove::cli::testing::FakeConsole;
using kestrove::cli::testing::ScopedEnv;
using kestrove::testing::make_dir;
using kestrove::testing::write_text;

TEST(DeviceCommand, HelpWords) {
  for (const char* word : {"help", "--help", "-h"}) {
    FakeConsole con;
    EXPECT_EQ(device_cmd(word, {}, con.console), 0);
    EXPECT_EQ(con.text(),
              "kestrove device — device / Code-surface control\n"
              "\n"
              "  kestrove status           device + git context + connected state\n"
              "  kestrove connect          show this machine in Code\n"
              "  kestrove disconnect       stop this machine appearing in Code\n"
              "  kestrove device name <name>   rename this device in the Code list\n");
  }
}

TEST(DeviceCommand, ConnectAndDisconnectWorkWithoutSignIn) {
  FakeConsole con;
  EXPECT_EQ(device_cmd("disconnect", {}, con.console), 0);
  EXPECT_FALSE(account::is_connected());
  EXPECT_EQ(device_cmd("connect", {}, con.console), 0);
  EXPECT_TRUE(account::is_connected());
  EXPECT_EQ(con.text(),
            "Disconnected. This machine will no longer appear in Code until you reconnect "
            "(`kestrove connect`).\n"
            "✓ Connected. Your kestrove sessions will appear in Code (sign in with `kestrove "
            "login` if you haven't).\n");
}

TEST(DeviceCommand, Rename) {
  ScopedEnv env("KESTROVE_DEVICE_NAME", nullptr);
  {
    FakeConsole con;
    EXPECT_EQ(device_cmd("name", {" my", "laptop "}, con.console), 0);
    EXPECT_EQ(con.text(),
              "✓ Device renamed to my laptop. It'll update in the Code list the next time this "
              "device connects.\n");
    EXPECT_EQ(account::load_or_create_device().name, "my laptop");
    EXPECT_TRUE(account::load_or_create_device().name_set);
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"/resume"}, std::vector<std::string>{}}) {
    // A flag or a slash command is no name; without terminals an empty name
    // is a usage error.
    FakeConsole con;
    EXPECT_EQ(device_cmd("name", args, con.console), 2);
    EXPECT_EQ(con.text(), "Usage: kestrove device name <name>\n");
    EXPECT_TRUE(con.prompts().empty());
  }
  {
    // On terminals the name is asked; an empty answer keeps the current one.
    FakeConsole con(true);
    con.answer("");
    EXPECT_EQ(device_cmd("name", {}, con.console), 0);
    EXPECT_EQ(con.prompts(), (std::vector<std::string>{"Name this device [my laptop]: "}));
    EXPECT_NE(con.text().find("renamed to my laptop."), std::string::npos);
  }
  {
    FakeConsole con(true);
    con.answer_eof();
    EXPECT_EQ(device_cmd("name", {}, con.console), 1);
    EXPECT_EQ(con.text(), "");
  }
}

// Runs git in dir; fails the test when it fails.
void git(const fs::path& dir, std::vector<std::string> args) {
  common::ProcessOptions opt;
  opt.argv = {"git", "-C", dir.string()};
  opt.argv.insert(opt.argv.end(), args.begin(), args.end());
  opt.env_add = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@example.com"},
                 {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@example.com"}};
  auto r = common::run_process(opt);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

class InFolder {
 public:
  explicit InFolder(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

TEST(DeviceCommand, StatusShowsTheDeviceAndTheFolder) {
  ScopedEnv env("KESTROVE_DEVICE_NAME", "bench");
  ScopedEnv path("PATH", "/usr/local/bin:/usr/bin:/bin");  // gh is not needed
  fs::path repo = make_dir("app");
  git(repo, {"init", "-q", "-b", "main"});
  write_text(repo / "a.txt", "one\ntwo\n");
  git(repo, {"add", "a.txt"});
  git(repo, {"commit", "-q", "-m", "first"});
  write_text(repo / "a.txt", "one\nthree\nfour\n");
  account::set_connected(false);

  InFolder in(repo);
  for (const char* word : {"status", "frobnicate"}) {
    FakeConsole con;
    EXPECT_EQ(device_cmd(word, {"of", "the", "build"}, con.console), 0);
    const account::DeviceRecord record = account::load_or_create_device();
    EXPECT_EQ(con.text(), "Device: bench (" + record.device_id.substr(0, 8) + "… · " +
                              record.platform +
                              ")\n"
                              "Connected: no — run `kestrove connect`\n"
                              "Repo: app · main\n"
                              "Diff: +2 -1 · GitHub not connected\n");
  }
}

TEST(DeviceCommand, StatusOutsideARepository) {
  ScopedEnv env("KESTROVE_DEVICE_NAME", "bench");
  fs::path plain = make_dir("plain");
  InFolder in(plain);
  FakeConsole con;
  EXPECT_EQ(device_cmd("status", {}, con.console), 0);
  EXPECT_NE(con.text().find("\nConnected: yes\nRepo: plain · (no branch)\nDiff: +0 -0 · "),
            std::string::npos)
      << con.text();
}

}  // namespace
}  // namespace kestrove::cli
