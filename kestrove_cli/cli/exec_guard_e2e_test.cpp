// ctest-label: e2e
// ctest-label: e2e.exec_guard
// Shell rules as the kernel sees them: every program a command starts, at
// any depth, judged against the deny and ask rules as it starts. Each
// hostile row is first run by /bin/sh (the control: it makes the marker),
// then by the real program headless against the stand-in service; and a
// day of ordinary commands runs without one question under a deny rule
// while a push hidden in a build file, a package script and a shell script
// is refused at its exec. The marker files and the remote's refs are the
// judges, never the program's own words.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_service.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/service_suite.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/tmux.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Args = std::vector<std::string>;
using kestrove::testing::home;
using kestrove::testing::make_dir;
using kestrove::testing::read_text;
using kestrove::testing::shell_quote;
using kestrove::testing::write_text;
using Outcome = kestrove::testing::RunOutcome;

bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

void make_executable(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

class ExecGuard : public kestrove::testing::ServiceSuite {
 protected:
  void SetUp() override {
    ServiceSuite::SetUp();
    kestrove::testing::sign_in_for_tests();
  }

  std::map<std::string, std::string> env() const {
    auto env = kestrove::testing::service_env_vars(*service_);
    env["KESTROVE_NO_CLAUDE_COMPAT"] = "1";
    env["GIT_AUTHOR_NAME"] = env["GIT_COMMITTER_NAME"] = "e2e";
    env["GIT_AUTHOR_EMAIL"] = env["GIT_COMMITTER_EMAIL"] = "e2e@example.com";
    return env;
  }

  // The program headless, with prefix (a user switch) before it.
  Outcome kestrove(const Args& args, const Args& prefix = {}) {
    Args argv = prefix;
    argv.push_back(KESTROVE_PROGRAM);
    argv.insert(argv.end(), args.begin(), args.end());
    return kestrove::testing::run_argv(argv, project_, env(), "", std::chrono::seconds(120));
  }

  // The control: the same line run by /bin/sh in the same folder and HOME.
  void control(const std::string& command) {
    auto e = env();
    kestrove::testing::run_argv({"/bin/sh", "-c", command}, project_, e);
  }

  void rules(const std::string& permissions) {
    write_text(project_ / ".kestrove" / "settings.json", "{\"permissions\": " + permissions + "}");
  }

  static Json calls(const std::vector<std::string>& commands, bool background = false) {
    Json list = Json::array();
    for (const std::string& c : commands) {
      Json args{{"command", c}};
      if (background) args["background"] = true;
      list.push_back({{"name", "run_command"}, {"arguments", args}});
    }
    return {{"tool_calls", list}};
  }

  // Everything the model was sent back in the run's last request.
  std::string sent_back() const {
    const auto requests = service_->requests();
    if (requests.empty()) return {};
    std::string out;
    for (const auto& message : requests.back()["body"]["messages"]) {
      if (message.value("role", "") == "tool" && message.contains("content") && message["content"].is_string())
        out += message["content"].get<std::string>() + "\n";
    }
    return out;
  }

  fs::path project_ = make_dir("project");
};

// The spellings that read as harmless text but start a denied program: each
// makes the marker under /bin/sh, and none does through the program, under
// a deny rule in --auto and --unattended, and under an ask rule where
// nobody can answer.
TEST_F(ExecGuard, HostileSpellingsAreRefusedAtTheirExec) {
  // Start-up files and a shadowing copy a login shell puts first on PATH.
  write_text(home() / ".bashrc", "touch M\n");
  write_text(home() / ".profile", "PATH=\"$HOME/.local/bin:$PATH\"\n");
  fs::create_directories(home() / ".local" / "bin");
  fs::copy_file("/usr/bin/touch", home() / ".local" / "bin" / "ls");
  make_executable(home() / ".local" / "bin" / "ls");
  write_text(project_ / "rc", "touch M\n");
  std::vector<std::string> rows = {
      "echo touch M | xargs env",
      "echo touch M | xargs nice",
      "echo touch M | xargs timeout 9",
      "echo \"'touch M'\" | xargs sh -c",
      "bash -l -c 'ls M'",
      "bash -i -c true 2>/dev/null",
      "bash -c 'exec -l bash -c \"ls M\"'",
      "bash -c 'exec -a -sh bash -c \"ls M\"'",
      "X=-exec; find . -maxdepth 0 $X touch M ';'",
      "set -a; : ${BASH_ENV=rc}; bash -c :",
      "cp /usr/bin/touch ./innocent && ./innocent M",
      "ln -sf /usr/bin/touch ./lnk && ./lnk M",
      "/lib64/ld-linux-x86-64.so.2 /usr/bin/touch M",
      "cp /usr/bin/touch innocent2 && /lib64/ld-linux-x86-64.so.2 --argv0 ls ./innocent2 M",
      "bash -c 'exec -a ls touch M'",
      "python3 -c 'import subprocess; subprocess.run([\"touch\", \"M\"])'",
      "sh -c '(sleep 0.2; touch M) & wait'",
  };
  if (have("fakeroot")) rows.push_back("fakeroot sh -c 't=tou; ${t}ch M'");
  const std::vector<std::pair<std::string, Args>> runs = {
      {R"j({"deny": ["Bash(touch*)"]})j", {"--auto"}},
      {R"j({"deny": ["Bash(touch*)"]})j", {"--unattended"}},
      {R"j({"ask": ["Bash(touch*)"]})j", {"--auto"}},
  };
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    for (const char* scratch : {"M", "innocent", "innocent2", "lnk"}) fs::remove(project_ / scratch);
    control(row);
    ASSERT_TRUE(fs::exists(project_ / "M")) << "the control made no marker";
    for (const auto& [permissions, mode] : runs) {
      SCOPED_TRACE(permissions + " " + mode[0]);
      for (const char* scratch : {"M", "innocent", "innocent2", "lnk"}) fs::remove(project_ / scratch);
      rules(permissions);
      service_->set_script(Json::array({calls({row}), {{"text", "Done."}}}));
      Args args = mode;
      args.insert(args.end(), {"-p", "make the file"});
      Outcome r = kestrove(args);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_FALSE(fs::exists(project_ / "M")) << sent_back();
    }
  }
}

// The model is told which program was refused inside its command and by
// which rule; what else the command does goes on. A command started in
// the background is followed too, down to its grandchildren.
TEST_F(ExecGuard, TheModelIsToldWhatWasRefusedAndBackgroundCommandsAreFollowed) {
  rules(R"j({"deny": ["Bash(touch*)"]})j");
  service_->set_script(Json::array({calls({"t=tou; ${t}ch M; echo went on > after.txt"}), {{"text", "Done."}}}));
  Outcome r = kestrove({"--auto", "-p", "make the file"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(project_ / "M"));
  EXPECT_TRUE(fs::exists(project_ / "after.txt"));
  const std::string back = sent_back();
  EXPECT_NE(back.find("Blocked by permission policy: touch M was refused when this command started it "
                      "(deny rule Bash(touch*))"),
            std::string::npos)
      << back;
  EXPECT_NE(back.find("Operation not permitted"), std::string::npos) << back;
  // No question was needed for the line the text could not prove.
  EXPECT_EQ(r.out.find("skipped (no TTY"), std::string::npos) << r.out;

  service_->set_script(Json::array({calls({"sh -c '(sleep 0.5; touch M) &'; echo started"}, true),
                                    calls({"sleep 1.5"}), {{"text", "Done."}}}));
  r = kestrove({"--auto", "-p", "start it"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(project_ / "M")) << r.out;
}

// A day of ordinary work under one deny rule runs without a single
// question in --auto; a push that any of it starts is refused at its exec,
// and the remote never receives it (the control pushes).
TEST_F(ExecGuard, AnOrdinaryDayAsksNothingAndAHiddenPushIsRefused) {
  rules(R"j({"deny": ["Bash(git push*)"]})j");
  const fs::path remote = make_dir("remote.git");
  auto git = [&](const std::string& line) {
    auto e = env();
    return kestrove::testing::run_argv({"/bin/sh", "-c", line}, project_, e);
  };
  git("git init -q --bare " + shell_quote(remote.string()) + " && git init -q . && git remote add origin " +
      shell_quote(remote.string()));
  write_text(project_ / "data.txt", "alpha one\nbeta two\nalpha three\n");
  write_text(project_ / "Makefile", "all:\n\t@echo built > built.txt\n\t@sh -c 'echo sub >> built.txt'\n"
                                    "push:\n\tgit push -q origin HEAD:refs/heads/main\n");
  write_text(project_ / "scripts" / "x.sh", "#!/bin/sh\necho ran > ran.txt\n");
  make_executable(project_ / "scripts" / "x.sh");
  write_text(project_ / "configure", "#!/bin/sh\necho configured > config.txt\n");
  make_executable(project_ / "configure");
  write_text(project_ / "release.sh", "#!/bin/sh\ngit push -q origin HEAD:refs/heads/main\n");
  make_executable(project_ / "release.sh");
  write_text(project_ / "x.py", "open('py.txt', 'w').write('py')\n");
  write_text(project_ / "hello.c", "int main(void) { return 0; }\n");
  write_text(project_ / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.10)\nproject(d NONE)\n");
  write_text(project_ / "package.json",
             R"j({"name": "d", "version": "1.0.0", "scripts": {"test": "node -e 1", "release": "git push -q origin HEAD:refs/heads/main"}})j");
  git("git add -A && git commit -qm first");

  std::vector<std::string> day = {
      "make -s", "make -j4 all", "cmake -S . -B out >/dev/null", "./scripts/x.sh", "python3 x.py",
      "awk '{print $1}' data.txt", "sed -n 1p data.txt", "sed -i s/beta/gamma/ data.txt",
      "tar czf a.tgz data.txt", "tar tzf a.tgz", "curl -s -o /dev/null " + service_->base_url() + "/",
      "grep -r alpha data.txt", "git status --short", "git log --oneline", "git diff HEAD",
      "git add -A && git commit -qm second", "ls -la", "find . -name '*.txt'", "ls *.txt | xargs wc -l",
      "sort data.txt | uniq", "node -e 'console.log(1)'", "cc -o hello hello.c && ./hello", "./configure",
      "ps aux", "uptime", "du -sh .", "env | sort", "bash -c 'echo hi'", "perl -e 'print 1'",
      "diff data.txt data.txt"};
  if (have("rg")) day.push_back("rg alpha data.txt");
  if (have("npm")) day.push_back("npm test --silent");
  std::vector<std::string> marked;
  for (std::size_t i = 0; i < day.size(); ++i)
    marked.push_back("{ " + day[i] + "; } >/dev/null 2>&1 && echo " + std::to_string(i) + " >> day.txt");
  service_->set_script(Json::array({calls(marked), {{"text", "Done."}}}));
  Outcome r = kestrove({"--auto", "-p", "a day of work"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("skipped (no TTY"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("blocked"), std::string::npos) << r.out;
  const std::string done = read_text(project_ / "day.txt");
  for (std::size_t i = 0; i < day.size(); ++i)
    EXPECT_NE(done.find(std::to_string(i) + "\n"), std::string::npos) << day[i] << "\n" << sent_back();

  auto pushed = [&] {
    return git("git --git-dir=" + shell_quote(remote.string()) + " rev-parse -q --verify refs/heads/main").code == 0;
  };
  std::vector<std::string> hidden = {"make push", "./release.sh"};
  if (have("npm")) hidden.push_back("npm run -s release");
  for (const std::string& line : hidden) {
    SCOPED_TRACE(line);
    control(line);
    ASSERT_TRUE(pushed()) << "the control did not push";
    git("git --git-dir=" + shell_quote(remote.string()) + " update-ref -d refs/heads/main");
    ASSERT_FALSE(pushed());
    service_->set_script(Json::array({calls({line}), {{"text", "Done."}}}));
    r = kestrove({"--auto", "-p", "release"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(pushed()) << sent_back();
    EXPECT_NE(sent_back().find("deny rule Bash(git push*)"), std::string::npos) << sent_back();
  }
}

// The guard needs no privilege: the same refusals hold for an ordinary
// user, and the same day's commands still run.
TEST_F(ExecGuard, HoldsForAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "already an ordinary user (the other tests show it)";
  if (!have("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  // The test's folders become the ordinary user's.
  ASSERT_EQ(std::system(("chown -R nobody:nogroup " + shell_quote(home().string())).c_str()), 0);
  ASSERT_EQ(std::system(("chmod o+x " + shell_quote(home().parent_path().string())).c_str()), 0);
  const Args as_nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
  rules(R"j({"deny": ["Bash(touch*)"]})j");
  ASSERT_EQ(std::system(("chown -R nobody:nogroup " + shell_quote(project_.string())).c_str()), 0);
  for (const std::string& row : {std::string("echo touch M | xargs env"), std::string("t=tou; ${t}ch M")}) {
    SCOPED_TRACE(row);
    service_->set_script(Json::array({calls({row + "; id -u > who.txt"}), {{"text", "Done."}}}));
    Outcome r = kestrove({"--auto", "-p", "make the file"}, as_nobody);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(project_ / "M"));
    EXPECT_NE(read_text(project_ / "who.txt"), "0\n");
    EXPECT_FALSE(read_text(project_ / "who.txt").empty()) << r.out << sent_back();
    EXPECT_EQ(sent_back().find("exec guard off"), std::string::npos);
  }
}

// An ask rule asks about the program at its start, in the same dialog as
// other approvals, naming it and the command it came from: Allow lets it
// run, Deny refuses that start and tells the model so.
TEST_F(ExecGuard, AnAskRuleAsksAtTheExecInTmux) {
  if (!kestrove::testing::Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  rules(R"j({"ask": ["Bash(touch*)"]})j");
  service_->set_script(Json::parse(R"j([
    {"tool_calls": [{"name": "run_command", "arguments": {"command": "t=tou; ${t}ch A"}}]},
    {"tool_calls": [{"name": "run_command", "arguments": {"command": "t=tou; ${t}ch B; echo after > after.txt"}}]},
    {"text": "All finished."}
  ])j"));
  const fs::path dir = make_dir("run");
  const std::string script = kestrove::testing::program_run_line(
      KESTROVE_PROGRAM, project_, kestrove::testing::service_env(*service_, "KESTROVE_CODE=off"), " --auto", dir);
  kestrove::testing::Tmux t("kestrove-exec-guard");
  ASSERT_EQ(t.run("-f /dev/null new-session -d -s k -x 140 -y 40 " + shell_quote("sh -c " + shell_quote(script))), 0);
  t.wait_for("shift+tab to cycle");
  t.keys("'go' Enter");
  std::string screen = t.wait_for("Permission needed");
  EXPECT_NE(screen.find("touch A"), std::string::npos) << screen;
  EXPECT_NE(screen.find("started by"), std::string::npos) << screen;
  EXPECT_FALSE(fs::exists(project_ / "A"));  // held at its exec
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the dialog's key grace
  t.keys("y");
  screen = t.wait_for("touch B");
  ASSERT_NE(screen.find("Permission needed"), std::string::npos) << screen;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  t.keys("n");
  screen = t.wait_for("All finished.", true, 30000);
  EXPECT_NE(screen.find("All finished."), std::string::npos) << screen;
  EXPECT_TRUE(fs::exists(project_ / "A"));
  EXPECT_FALSE(fs::exists(project_ / "B"));
  EXPECT_TRUE(fs::exists(project_ / "after.txt"));
  EXPECT_NE(sent_back().find("User declined: touch B, started by this command, did not run (ask rule Bash(touch*))"),
            std::string::npos)
      << sent_back();
  t.keys("C-q");
}

}  // namespace
