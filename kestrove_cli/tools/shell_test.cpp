// ctest-label: tools.shell
#include "kestrove_cli/tools/shell.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "kestrove_cli/engine/cancel_scope.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tools {
namespace {

using common::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string run(const std::string& cwd, const std::string& command, Json extra = Json::object()) {
  Json args = {{"command", command}};
  for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
  return run_command(cwd, args);
}

std::string output_of(const std::string& cwd, const std::string& id) {
  return bash_output(cwd, Json{{"shell_id", id}});
}

std::string kill(const std::string& cwd, const std::string& id) {
  return kill_shell(cwd, Json{{"shell_id", id}});
}

// Starts a background shell and returns its id ("" on failure).
std::string start(const std::string& cwd, const std::string& command) {
  std::string answer = run(cwd, command, {{"background", true}});
  const std::string prefix = "Started in background as ";
  if (answer.rfind(prefix, 0) != 0) {
    ADD_FAILURE() << answer;
    return "";
  }
  return answer.substr(prefix.size(), 13);
}

// Reads a shell until it has exited; returns every line read, the last
// answer's state line first.
std::string read_until_exited(const std::string& cwd, const std::string& id,
                              std::chrono::seconds limit = 10s) {
  std::string lines;
  auto deadline = Clock::now() + limit;
  for (;;) {
    std::string answer = output_of(cwd, id);
    std::size_t nl = answer.find('\n');
    std::string state = answer.substr(0, nl);
    std::string body = nl == std::string::npos ? "" : answer.substr(nl + 1);
    if (body != "(no new output)") lines += "\n" + body;
    if (state.find("] exited") != std::string::npos) return state + lines;
    if (Clock::now() > deadline) return "still " + state + lines;
    std::this_thread::sleep_for(20ms);
  }
}

// Every answer of a shell read until one says it has exited, with the lines
// they carried and the dropped-line counts they reported.
struct Reads {
  std::vector<std::string> answers;
  std::vector<std::string> lines;
  std::size_t dropped = 0;
  bool exited = false;
};

Reads read_all_until_exited(const std::string& cwd, const std::string& id,
                            std::chrono::seconds limit) {
  const std::string notice = "\xE2\x80\xA6 [";
  Reads reads;
  auto deadline = Clock::now() + limit;
  for (;;) {
    std::string answer = output_of(cwd, id);
    reads.answers.push_back(answer);
    std::istringstream in(answer);
    std::string line;
    std::getline(in, line);
    reads.exited = line.find("] exited") != std::string::npos;
    bool first = true;
    while (std::getline(in, line)) {
      if (first && line.rfind(notice, 0) == 0) {
        reads.dropped += std::stoul(line.substr(notice.size()));
      } else if (!(first && line == "(no new output)")) {
        reads.lines.push_back(line);
      }
      first = false;
    }
    if (reads.exited || Clock::now() > deadline) return reads;
    std::this_thread::sleep_for(20ms);
  }
}

// A sleep argument no other test (or helper) will use, so the process table
// can be searched for it.
std::string unique_sleep_arg() {
  std::random_device rd;
  char buf[32];
  std::snprintf(buf, sizeof buf, "300.%06u", static_cast<unsigned>(rd() % 1000000));
  return buf;
}

// The text of a /proc file, or "" when its process is already gone (a
// process can exit between the folder listing and the read).
std::string proc_text(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Live (not zombie) processes running "sleep <arg>".
int live_sleeps(const std::string& arg) {
  const std::string want = std::string("sleep") + '\0' + arg + '\0';
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (proc_text(entry.path() / "cmdline") != want) continue;
    std::string text = proc_text(entry.path() / "stat");
    std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) continue;  // gone meanwhile
    if (paren + 2 < text.size() && text[paren + 2] == 'Z') continue;
    ++count;
  }
  return count;
}

// Ends the "sleep <arg>" processes a test left behind on purpose.
void kill_sleeps(const std::string& arg) {
  const std::string want = std::string("sleep") + '\0' + arg + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (proc_text(entry.path() / "cmdline") == want) ::kill(std::stoi(name), SIGKILL);
  }
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string digits(std::size_t n, std::size_t from = 0) {
  std::string s;
  for (std::size_t i = from; i < from + n; ++i) s.push_back(static_cast<char>('0' + i % 10));
  return s;
}

class Shell : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = kestrove::testing::make_dir("project").string(); }
  void TearDown() override { reap_all(dir_); }
  std::string dir_;
};

// ---------------------------------------------------------------------------
// Foreground

TEST_F(Shell, ForegroundAnswers) {
  struct Case {
    std::string command;
    std::string expected;
  } cases[] = {
      {"echo hi; exit 3", "$ echo hi; exit 3\n(exit code 3)\nstdout:\nhi"},
      {"true", "$ true\n(exit code 0)\n(no output)"},
      {"printf '  \\n\\t\\n' ; printf ' ' >&2", "$ printf '  \\n\\t\\n' ; printf ' ' >&2\n(exit code 0)\n(no output)"},
      {"echo out; echo err >&2; exit 1", "$ echo out; echo err >&2; exit 1\n(exit code 1)\nstdout:\nout\nstderr:\nerr"},
      {"echo only-err >&2", "$ echo only-err >&2\n(exit code 0)\nstderr:\nonly-err"},
      // CR LF and a lone CR read as LF; trailing white space goes, leading stays.
      {"printf '  a\\r\\nb\\rc \\n\\n'", "$ printf '  a\\r\\nb\\rc \\n\\n'\n(exit code 0)\nstdout:\n  a\nb\nc"},
      // Killed by a signal: the negative signal number.
      {"kill -9 $$", "$ kill -9 $$\n(exit code -9)\n(no output)"},
      // Bytes that are not UTF-8 still give an answer.
      {"printf 'a\\377b'", "$ printf 'a\\377b'\n(exit code 0)\nstdout:\na\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(dir_, c.command), c.expected) << c.command;
}

// The system call ends a text at a NUL; the rules judged the whole text.
// Without the NUL (the control) the command makes the file.
TEST_F(Shell, ACommandWithANulIsRefusedUnrun) {
  const std::string command = std::string("touch denied.txt") + '\0' + "x";
  EXPECT_NE(run(dir_, command).find("holds a NUL character"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_) / "denied.txt"));
  run(dir_, "touch denied.txt");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir_) / "denied.txt"));
}

TEST_F(Shell, ForegroundRunsInTheRunFolderWithTheProgramsEnvironment) {
  kestrove::testing::write_text(std::filesystem::path(dir_) / "marker.txt", "x");
  ::setenv("KESTROVE_SHELL_TEST_VAR", "visible", 1);
  EXPECT_EQ(run(dir_, "ls; echo $KESTROVE_SHELL_TEST_VAR"),
            "$ ls; echo $KESTROVE_SHELL_TEST_VAR\n(exit code 0)\nstdout:\nmarker.txt\nvisible");
  ::unsetenv("KESTROVE_SHELL_TEST_VAR");
}

TEST_F(Shell, StandardInputIsAtEndOfFile) {
  auto t0 = Clock::now();
  EXPECT_EQ(run(dir_, "read x; echo \"[$x]\"", {{"timeout", 10}}),
            "$ read x; echo \"[$x]\"\n(exit code 0)\nstdout:\n[]");
  EXPECT_LT(Clock::now() - t0, 8s);  // a read that waited would meet the 10 s time-out

  std::string id = start(dir_, "read x; echo \"[$x]\"");
  EXPECT_EQ(read_until_exited(dir_, id, 30s), "[" + id + "] exited (code 0)\n[]");
}

TEST_F(Shell, ClippingKeepsHeadAndTail) {
  const std::string marker = "\n\xE2\x80\xA6 [output truncated] \xE2\x80\xA6\n";
  struct Case {
    std::size_t length;
    bool clipped;
  } cases[] = {{30000, false}, {30001, true}, {40000, true}};
  for (const Case& c : cases) {
    std::string text = digits(c.length);
    std::string want = c.clipped ? digits(15000) + marker + digits(15000, c.length - 15000) : text;
    EXPECT_EQ(clip_output(text), want) << c.length;
  }
  // Characters are code points, not bytes.
  std::string wide;
  for (int i = 0; i < 30000; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(clip_output(wide), wide);
}

TEST_F(Shell, ForegroundClipsLongOutput) {
  const std::string marker = "\n\xE2\x80\xA6 [output truncated] \xE2\x80\xA6\n";
  std::string cmd = "awk 'BEGIN{for(i=0;i<40000;i++) printf \"%d\", i%10}'";
  EXPECT_EQ(run(dir_, cmd),
            "$ " + cmd + "\n(exit code 0)\nstdout:\n" + digits(15000) + marker + digits(15000, 25000));
}

TEST_F(Shell, ForegroundKeepsTheRealTailOfHugeOutput) {
  // 20 MB on each stream: the answer still ends with the real last line, and
  // the run does not hold the whole output.
  std::string cmd =
      "yes 0123456789 | head -n 2000000; echo LAST-OUT; "
      "yes abcdefghij | head -n 2000000 >&2; echo LAST-ERR >&2";
  std::string answer = run(dir_, cmd);
  std::size_t out_at = answer.find("\nstdout:\n0123456789\n");
  std::size_t err_at = answer.find("\nstderr:\nabcdefghij\n");
  ASSERT_NE(out_at, std::string::npos) << answer.substr(0, 200);
  ASSERT_NE(err_at, std::string::npos);
  std::string out = answer.substr(out_at + 9, err_at - out_at - 9);
  std::string err = answer.substr(err_at + 9);
  for (const std::string* s : {&out, &err}) {
    EXPECT_EQ(common::cp_count(*s), 30000 + 1 + 1 + common::cp_count("\xE2\x80\xA6 [output truncated] \xE2\x80\xA6"));
    EXPECT_NE(s->find("[output truncated]"), std::string::npos);
  }
  EXPECT_TRUE(out.ends_with("\n0123456789\nLAST-OUT")) << out.substr(out.size() - 40);
  EXPECT_TRUE(err.ends_with("\nabcdefghij\nLAST-ERR")) << err.substr(err.size() - 40);
}

TEST_F(Shell, ForegroundTimeOutEndsTheWholeGroup) {
  std::string arg = unique_sleep_arg();
  auto t0 = Clock::now();
  EXPECT_EQ(run(dir_, "sleep 60", {{"timeout", 1}}), "ERROR: command timed out after 1s: sleep 60");
  EXPECT_LT(Clock::now() - t0, 30s);

  // A child the shell started is ended with it.
  std::string cmd = "sleep " + arg + " & echo started; wait";
  EXPECT_EQ(run(dir_, cmd, {{"timeout", 1}}), "ERROR: command timed out after 1s: " + cmd);
  EXPECT_EQ(live_sleeps(arg), 0);

  // A shell that closed its outputs is still waited for, within the limit.
  std::string closed = "exec >&- 2>&-; sleep 5";
  EXPECT_EQ(run(dir_, closed, {{"timeout", 1}}), "ERROR: command timed out after 1s: " + closed);
  // A command that writes without pause is still stopped on time.
  t0 = Clock::now();
  EXPECT_EQ(run(dir_, "yes", {{"timeout", 1}}), "ERROR: command timed out after 1s: yes");
  EXPECT_LT(Clock::now() - t0, 30s);
  // A fraction of a second is taken as it is.
  EXPECT_EQ(run(dir_, "sleep 5", {{"timeout", 0.5}}), "ERROR: command timed out after 0.5s: sleep 5");
  EXPECT_EQ(run(dir_, "echo quick", {{"timeout", 2.0}}), "$ echo quick\n(exit code 0)\nstdout:\nquick");
}

TEST_F(Shell, ACancelEndsTheGroupAndKeepsWhatWasPrinted) {
  // The calling thread's cancel test turns true once the command is under
  // way; the rest of the command never runs.
  namespace fs = std::filesystem;
  const fs::path started = fs::path(dir_) / "started", after = fs::path(dir_) / "after";
  const std::string cmd = "echo before; echo oops >&2; touch started; sleep 30; touch after";
  std::string answer;
  {
    engine::ThreadCancelScope scope([&] { return fs::exists(started); });
    answer = run(dir_, cmd);
  }
  EXPECT_EQ(answer, "ERROR: command interrupted: " + cmd + "\nstdout:\nbefore\nstderr:\noops");
  EXPECT_FALSE(fs::exists(after));
  // Cancelled before any output: the plain line.
  {
    engine::ThreadCancelScope scope([] { return true; });
    EXPECT_EQ(run(dir_, "sleep 30"), "ERROR: command interrupted: sleep 30");
  }
}

TEST_F(Shell, ForegroundDoesNotWaitForWhatTheCommandLeftRunning) {
  // A process started with "&" keeps the output pipes open; the answer comes
  // once the shell has exited and the output has gone quiet, and the process
  // is left running as the command asked.
  std::string arg = unique_sleep_arg();
  std::string cmd = "sleep " + arg + " & echo started";
  auto t0 = Clock::now();
  EXPECT_EQ(run(dir_, cmd, {{"timeout", 60}}), "$ " + cmd + "\n(exit code 0)\nstdout:\nstarted");
  EXPECT_LT(Clock::now() - t0, 30s);
  EXPECT_TRUE(wait_for([&] { return live_sleeps(arg) == 1; }, 30s));
  kill_sleeps(arg);
}

TEST_F(Shell, BadArguments) {
  struct Case {
    std::string tool;
    Json args;
    std::string expected;
  } cases[] = {
      {"run_command", Json::object(), "ERROR: bad arguments for run_command: missing argument 'command'"},
      {"run_command", {{"command", 5}}, "ERROR: bad arguments for run_command: 'command' must be a string"},
      {"run_command", {{"command", "true"}, {"timeout", 0}},
       "ERROR: bad arguments for run_command: 'timeout' must be a positive number of seconds"},
      {"run_command", {{"command", "true"}, {"timeout", -3}},
       "ERROR: bad arguments for run_command: 'timeout' must be a positive number of seconds"},
      {"run_command", {{"command", "true"}, {"timeout", "10"}},
       "ERROR: bad arguments for run_command: 'timeout' must be a positive number of seconds"},
      {"run_command", {{"command", "true"}, {"background", "yes"}},
       "ERROR: bad arguments for run_command: 'background' must be true or false"},
      {"run_command", {{"command", "true"}, {"cwd", "/"}},
       "ERROR: bad arguments for run_command: unexpected argument 'cwd'"},
      {"run_command", Json::array(), "ERROR: bad arguments for run_command: arguments must be an object"},
      {"bash_output", Json::object(), "ERROR: bad arguments for bash_output: missing argument 'shell_id'"},
      {"kill_shell", {{"shell_id", "x"}, {"signal", 9}},
       "ERROR: bad arguments for kill_shell: unexpected argument 'signal'"},
  };
  for (const Case& c : cases) {
    std::string got = c.tool == "run_command"   ? run_command(dir_, c.args)
                      : c.tool == "bash_output" ? bash_output(dir_, c.args)
                                                : kill_shell(dir_, c.args);
    EXPECT_EQ(got, c.expected) << c.args.dump();
  }
  // Null reads as absent: the defaults apply.
  EXPECT_EQ(run_command(dir_, {{"command", "echo d"}, {"timeout", nullptr}, {"background", nullptr}}),
            "$ echo d\n(exit code 0)\nstdout:\nd");
}

TEST_F(Shell, StartFailures) {
  std::string missing = dir_ + "/no-such-folder";
  std::string fg = run(missing, "echo hi");
  EXPECT_EQ(fg.rfind("ERROR: failed to run command: ", 0), 0u) << fg;
  std::string bg = run(missing, "echo hi", {{"background", true}});
  EXPECT_EQ(bg.rfind("ERROR: failed to start background command: ", 0), 0u) << bg;
  // Nothing was registered: reaping that folder has nothing to do.
  reap_all(missing);
}

TEST_F(Shell, ForegroundRunsInParallel) {
  std::vector<std::thread> threads;
  std::vector<std::string> answers(4);
  auto t0 = Clock::now();
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { answers[i] = run(dir_, "sleep 3; echo " + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_LT(Clock::now() - t0, 9s);  // 12 s one after another
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(answers[i], "$ sleep 3; echo " + std::to_string(i) + "\n(exit code 0)\nstdout:\n" +
                              std::to_string(i));
  }
}

// ---------------------------------------------------------------------------
// Background

TEST_F(Shell, BackgroundStartReadAndExit) {
  std::string answer = run(dir_, "echo a; echo b >&2; printf 'c\\r\\nd\\re'; exit 7", {{"background", true}});
  ASSERT_EQ(answer.rfind("Started in background as bash_", 0), 0u) << answer;
  std::string id = answer.substr(25, 13);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
  EXPECT_EQ(answer, "Started in background as " + id + ". Use bash_output(shell_id=\"" + id +
                        "\") to read new output and kill_shell(shell_id=\"" + id + "\") to stop it.");
  // Standard error is merged; every line end form splits lines.
  EXPECT_EQ(read_until_exited(dir_, id), "[" + id + "] exited (code 7)\na\nb\nc\nd\ne");
  EXPECT_EQ(output_of(dir_, id), "[" + id + "] exited (code 7)\n(no new output)");
  // An exited shell stays until it is killed, and kills without error.
  EXPECT_EQ(kill(dir_, id), "[" + id + "] killed");
  EXPECT_EQ(output_of(dir_, id), "ERROR: no background shell '" + id + "'");
  EXPECT_EQ(kill(dir_, id), "ERROR: no background shell '" + id + "'");
}

TEST_F(Shell, BackgroundReadsOnlyNewOutput) {
  std::string arg = unique_sleep_arg();
  std::string id = start(dir_, "echo one; sleep " + arg);
  ASSERT_TRUE(wait_for([&] { return output_of(dir_, id) == "[" + id + "] running\none"; }, 30s));
  EXPECT_EQ(output_of(dir_, id), "[" + id + "] running\n(no new output)");
  EXPECT_EQ(output_of(dir_, id), "[" + id + "] running\n(no new output)");
  EXPECT_EQ(kill(dir_, id), "[" + id + "] killed");
  EXPECT_EQ(live_sleeps(arg), 0);
}

TEST_F(Shell, BackgroundExitStatusBySignal) {
  std::string id = start(dir_, "echo x; kill -TERM $$");
  EXPECT_EQ(read_until_exited(dir_, id), "[" + id + "] exited (code -15)\nx");
}

TEST_F(Shell, ExitedWhileALeftBehindChildHoldsThePipe) {
  std::string arg = unique_sleep_arg();
  // The sleep inherits the output pipe and outlives the shell.
  std::string id = start(dir_, "sleep " + arg + " & echo up; exit 4");
  auto t0 = Clock::now();
  EXPECT_EQ(read_until_exited(dir_, id, 30s), "[" + id + "] exited (code 4)\nup");
  EXPECT_LT(Clock::now() - t0, 30s);
  EXPECT_TRUE(wait_for([&] { return live_sleeps(arg) == 1; }, 30s));
  // Killing the exited shell still ends what it left behind.
  EXPECT_EQ(kill(dir_, id), "[" + id + "] killed");
  EXPECT_EQ(live_sleeps(arg), 0);
}

TEST_F(Shell, KillEndsTheWholeGroup) {
  std::string arg = unique_sleep_arg();
  std::string id = start(dir_, "sleep " + arg + " & echo up; wait");
  ASSERT_TRUE(wait_for([&] { return output_of(dir_, id) == "[" + id + "] running\nup"; }, 30s));
  EXPECT_TRUE(wait_for([&] { return live_sleeps(arg) == 1; }, 30s));
  auto t0 = Clock::now();
  EXPECT_EQ(kill(dir_, id), "[" + id + "] killed");
  EXPECT_LT(Clock::now() - t0, 4s);  // below the 5 s before SIGKILL
  EXPECT_EQ(live_sleeps(arg), 0);
  EXPECT_EQ(output_of(dir_, id), "ERROR: no background shell '" + id + "'");
}

TEST_F(Shell, KillEscalatesWhenTerminateIsIgnored) {
  std::string arg = unique_sleep_arg();
  std::string id = start(dir_, "trap '' TERM; sleep " + arg + " & echo up; while :; do sleep 0.2; done");
  ASSERT_TRUE(wait_for([&] { return output_of(dir_, id).find("\nup") != std::string::npos; }, 30s));
  ASSERT_TRUE(wait_for([&] { return live_sleeps(arg) == 1; }, 30s));
  auto t0 = Clock::now();
  EXPECT_EQ(kill(dir_, id), "[" + id + "] killed");
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 30s);
  EXPECT_EQ(live_sleeps(arg), 0);
}

TEST_F(Shell, ShellsAreSeenOnlyFromTheirOwnFolder) {
  std::string other = kestrove::testing::make_dir("other").string();
  std::string arg = unique_sleep_arg();
  std::string id = start(dir_, "sleep " + arg);
  for (const std::string& cwd : {other, dir_ + "/", std::string("")}) {
    EXPECT_EQ(output_of(cwd, id), "ERROR: no background shell '" + id + "'") << cwd;
    EXPECT_EQ(kill(cwd, id), "ERROR: no background shell '" + id + "'") << cwd;
    reap_all(cwd);
  }
  EXPECT_EQ(output_of(dir_, id), "[" + id + "] running\n(no new output)");
  EXPECT_TRUE(wait_for([&] { return live_sleeps(arg) == 1; }, 30s));
  EXPECT_EQ(output_of(dir_, "bash_00000000"), "ERROR: no background shell 'bash_00000000'");
}

TEST_F(Shell, ReapAllStopsOneFolderOnly) {
  std::string other = kestrove::testing::make_dir("other").string();
  std::string a1 = unique_sleep_arg(), a2 = unique_sleep_arg(), b = unique_sleep_arg();
  std::string id1 = start(dir_, "sleep " + a1 + " & sleep " + a1 + "; wait");
  std::string id2 = start(dir_, "sleep " + a2 + "; exit 0");
  std::string idb = start(other, "sleep " + b);
  ASSERT_TRUE(wait_for([&] { return live_sleeps(a1) == 2 && live_sleeps(a2) == 1 && live_sleeps(b) == 1; }, 30s));

  auto t0 = Clock::now();
  reap_all(dir_);
  EXPECT_LT(Clock::now() - t0, 4s);  // below the 5 s before SIGKILL
  EXPECT_EQ(live_sleeps(a1), 0);
  EXPECT_EQ(live_sleeps(a2), 0);
  EXPECT_EQ(output_of(dir_, id1), "ERROR: no background shell '" + id1 + "'");
  EXPECT_EQ(output_of(dir_, id2), "ERROR: no background shell '" + id2 + "'");

  EXPECT_EQ(live_sleeps(b), 1);
  EXPECT_EQ(output_of(other, idb), "[" + idb + "] running\n(no new output)");
  reap_all(other);
  EXPECT_EQ(live_sleeps(b), 0);
}

TEST_F(Shell, ChattyOutputIsBoundedAndNeverBlocks) {
  // 44 MB through the pipe while nobody calls bash_output: the command still
  // finishes, and what is kept is the newest output, about 1 MiB, with a
  // count of what was dropped. "done" appears once every byte is in the pipe,
  // so the pump has taken all but a pipe's worth before the first read.
  std::filesystem::path done = std::filesystem::path(dir_) / "done";
  std::string id = start(dir_, "yes 0123456789 | head -n 4000000; echo END; touch done");
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(done); }, 60s));
  Reads reads = read_all_until_exited(dir_, id, 60s);
  ASSERT_TRUE(reads.exited) << reads.answers.back().substr(0, 100);
  ASSERT_EQ(reads.answers.back().rfind("[" + id + "] exited (code 0)\n", 0), 0u);
  for (const std::string& answer : reads.answers) EXPECT_LT(answer.size(), (std::size_t{1} << 20) + 1000);
  const std::string& first = reads.answers.front();
  EXPECT_GT(first.size(), 200000u);
  std::size_t notice = first.find('\n') + 1;
  EXPECT_EQ(first.substr(notice, first.find('\n', notice) - notice).find("\xE2\x80\xA6 ["), 0u);
  EXPECT_NE(first.find(" earlier line(s) dropped: at most 1 MiB of unread output is kept] "),
            std::string::npos);
  // Nothing lost without a count, nothing changed.
  EXPECT_EQ(reads.lines.size() + reads.dropped, 4000001u);
  ASSERT_GE(reads.lines.size(), 2u);
  for (std::size_t i = 0; i + 1 < reads.lines.size(); ++i) ASSERT_EQ(reads.lines[i], "0123456789") << i;
  EXPECT_EQ(reads.lines.back(), "END");
  EXPECT_EQ(output_of(dir_, id), "[" + id + "] exited (code 0)\n(no new output)");
}

TEST_F(Shell, LongLineWithoutLineEndIsBounded) {
  // 5 MB without a line end is cut into pieces of 256 KiB, of which only the
  // newest 1 MiB is kept. Reading starts once everything is in the pipe;
  // however the reads fall, each answer stays bounded and the pieces read
  // plus the pieces dropped make the whole line.
  std::filesystem::path done = std::filesystem::path(dir_) / "done";
  std::string id = start(dir_, "head -c 5000000 /dev/zero | tr '\\0' x; echo; echo END; touch done");
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(done); }, 60s));
  Reads reads = read_all_until_exited(dir_, id, 60s);
  ASSERT_TRUE(reads.exited) << reads.answers.back().substr(0, 100);
  for (const std::string& answer : reads.answers) EXPECT_LT(answer.size(), (std::size_t{1} << 20) + 1000);
  EXPECT_GT(reads.dropped, 0u);
  ASSERT_GE(reads.lines.size(), 2u);
  EXPECT_EQ(reads.lines.back(), "END");
  constexpr std::size_t piece = std::size_t{1} << 18;
  std::size_t kept = 0;
  for (std::size_t i = 0; i + 1 < reads.lines.size(); ++i) {
    const std::string& line = reads.lines[i];
    EXPECT_LE(line.size(), piece);
    EXPECT_EQ(line.find_first_not_of('x'), std::string::npos);
    kept += line.size();
  }
  EXPECT_EQ(kept + reads.dropped * piece, 5000000u);
}

// Zombie children of this process: what was ended but never reaped.
int zombie_children() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = proc_text(entry.path() / "stat");
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' && ppid == ::getpid())
      ++count;
  }
  return count;
}

// A command that moves a sleep out of its group and session, stopped each
// way the tool stops commands: nothing of it is left running or unreaped.
TEST_F(Shell, WhatLeavesTheSessionEndsWithTheCommand) {
  namespace fs = std::filesystem;
  const char* escapes[] = {
      "setsid sleep {} & echo up; wait",
      "setsid -f sleep {}; echo up; sleep 300",
      "( setsid nohup sleep {} >/dev/null 2>&1 & ); echo up; sleep 300",
      "bash -c 'set -m; sleep {} & disown'; echo up; sleep 300",
      "( setsid sh -c 'exec </dev/null >/dev/null 2>&1; sleep {}' & ); echo up; sleep 300",
  };
  enum class Stop { timeout, cancel, kill_shell };
  for (const char* form : escapes) {
    for (Stop how : {Stop::timeout, Stop::cancel, Stop::kill_shell}) {
      const std::string arg = unique_sleep_arg();
      std::string cmd = form;
      cmd.replace(cmd.find("{}"), 2, arg);
      SCOPED_TRACE(cmd + (how == Stop::timeout ? " / time-out" : how == Stop::cancel ? " / cancel" : " / kill"));
      const auto escaped = [&] { return live_sleeps(arg) == 1; };
      if (how == Stop::timeout) {
        EXPECT_EQ(run(dir_, cmd, {{"timeout", 1}}), "ERROR: command timed out after 1s: " + cmd);
      } else if (how == Stop::cancel) {
        engine::ThreadCancelScope scope([&] { return escaped(); });
        EXPECT_EQ(run(dir_, cmd).rfind("ERROR: command interrupted: " + cmd, 0), 0u);
      } else {
        const std::string id = start(dir_, cmd);
        ASSERT_TRUE(wait_for(escaped, 30s));
        EXPECT_EQ(kill(dir_, id), "[" + id + "] killed");
      }
      EXPECT_EQ(live_sleeps(arg), 0);
      EXPECT_TRUE(wait_for([] { return zombie_children() == 0; }, 5s)) << zombie_children() << " zombies";
      kill_sleeps(arg);
    }
  }
}

}  // namespace
}  // namespace kestrove::tools
