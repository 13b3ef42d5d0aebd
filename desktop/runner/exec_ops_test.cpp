// ctest-label: desktop.runner.exec
#include "desktop/runner/exec_ops.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/descendants.hpp"
#include "common/process.hpp"
#include "desktop/runner/approval.hpp"
#include "desktop/runner/task_test_support.hpp"
#include "desktop/runner/timing.hpp"

namespace kestrove::desktop::runner {
namespace {

namespace fs = std::filesystem;
using common::Json;
using Clock = std::chrono::steady_clock;
using kestrove::testing::read_text;

// True while the process exists and is not a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

class Exec : public ::testing::Test, public testing::RunnerFixture {
 protected:
  Json command(const std::string& cmd, Json extra = Json::object()) {
    Json p = {{"task_id", "c"}, {"command", cmd}};
    p.update(extra);
    run_command_task(ctx, p);
    return last_result();
  }
  Json code(const std::string& src, Json extra = Json::object()) {
    Json p = {{"task_id", "py"}, {"code", src}};
    p.update(extra);
    run_code_task(ctx, p);
    return last_result();
  }
  std::string progress_bytes(const std::string& stream, std::size_t* events = nullptr, std::size_t* largest = nullptr) {
    std::string joined;
    for (const auto& s : link->sent("runner.progress")) {
      if (s.data.value("kind", "") != "output" || s.data.value("stream", "") != stream) continue;
      const auto bytes = std::get<std::string>(b64_decode_strict(s.data["b64"].get<std::string>()));
      if (events) ++*events;
      if (largest) *largest = std::max(*largest, bytes.size());
      joined += bytes;
    }
    return joined;
  }
  void clear_root() { runner_set_root(*ctx.state, std::nullopt); }
  bool state_running_empty() { return ctx.state->running.with([](auto& m) { return m.empty(); }); }
  std::size_t audit_count(const std::string& what) {
    const auto log = audit();
    std::size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }
};

TEST(ExecLimits, TimeLimitOfPayload) {
  const std::pair<Json, std::int64_t> cases[] = {
      {Json::object(), 60},
      {{{"timeout_seconds", 0}}, 1},
      {{{"timeout_seconds", 5}}, 5},
      {{{"timeout_seconds", 1.5}}, 60},
      {{{"timeout_seconds", "10"}}, 60},
      {{{"timeout_seconds", -3}}, 60},
      {{{"timeout_seconds", 86399}}, 86399},
      {{{"timeout_seconds", 100000}}, 86400},
      {{{"timeout_seconds", 18446744073709551615ULL}}, 86400},
  };
  for (const auto& [payload, want] : cases) EXPECT_EQ(time_limit_of(payload), want) << payload.dump();
}

TEST_F(Exec, OutputStreamsInChunksAndTheResultHoldsItAll) {
  const auto r = command("head -c 20000 /dev/zero | tr '\\0' a; echo oops >&2");
  std::size_t events = 0, largest = 0;
  const std::string streamed = progress_bytes("stdout", &events, &largest);
  EXPECT_EQ(streamed, std::string(20000, 'a'));
  EXPECT_GE(events, 3u);
  EXPECT_LE(largest, 8192u);
  EXPECT_EQ(progress_bytes("stderr"), "oops\n");
  EXPECT_EQ(r["stdout"], std::string(20000, 'a'));
  EXPECT_EQ(r["stderr"], "oops\n");
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["files"], Json::array());
  EXPECT_NE(audit().find(R"x("detail":"exit=Some(0)","event":"run_command.done")x"), std::string::npos) << audit();
}

TEST_F(Exec, ExitCodeInvalidUtf8AndEmptyCommand) {
  auto r = command("printf 'a\\377b'; exit 3");
  EXPECT_EQ(r["exit_code"], 3);
  EXPECT_EQ(r["stdout"], "a\xEF\xBF\xBD" "b");
  EXPECT_NE(audit().find("exit=Some(3)"), std::string::npos);
  r = command(" \n\t \n");
  EXPECT_EQ(r["error"], "empty command");
  EXPECT_EQ(audit_count("run_command.start"), 1u) << "nothing was started";
  EXPECT_TRUE(state_running_empty());
}

TEST_F(Exec, TimeOutKillsTheWholeGroupAtTheDeadline) {
  // A grandchild in the group keeps the pipes open; so do two in sessions
  // of their own, which a kill of the group alone would miss.
  const auto pid_file = project / "pids";
  const auto start = Clock::now();
  const auto r = command("sleep 100 & echo $! > pids; setsid sleep 100 > /dev/null 2>&1 < /dev/null & "
                         "setsid sh -c 'echo $$ > pid2; exec sleep 100' & echo started; sleep 100",
                         {{"timeout_seconds", 1}});
  const auto took = Clock::now() - start;
  EXPECT_EQ(r["error"], "timed out");
  EXPECT_EQ(r["stdout"], "");
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::milliseconds(6000));
  EXPECT_NE(audit().find("run_command.timeout"), std::string::npos);
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  // SIGKILL has been sent to the group; its members die a moment later.
  for (int i = 0; i < 300 && alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive(grandchild));
  const pid_t own_session = read_pid(project / "pid2");
  ASSERT_GT(own_session, 0);
  EXPECT_FALSE(alive(own_session));
  EXPECT_TRUE(state_running_empty());
}

// What a command started in the background, in a session of its own or
// double-forked, ends with it on runner.kill.
TEST_F(Exec, KillEndsEveryDescendant) {
  ASSERT_TRUE(common::become_child_subreaper());  // as the program is
  std::thread task([&] {
    run_command_task(ctx, {{"task_id", "d"},
                           {"command", "setsid sleep 301 & echo $! > p1; (sleep 302 & echo $! > p2); "
                                       "sh -c 'setsid sleep 303 & echo $! > p3; sleep 304' & echo started; sleep 305"}});
  });
  for (int i = 0; i < 500 && progress_bytes("stdout").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<pid_t> pids;
  for (const char* f : {"p1", "p2", "p3"}) {
    for (int i = 0; i < 500 && read_pid(project / f) <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pids.push_back(read_pid(project / f));
    ASSERT_GT(pids.back(), 0) << f;
    EXPECT_TRUE(alive(pids.back())) << f;
  }
  kill_task(*ctx.state, "d");
  task.join();
  for (const pid_t p : pids) EXPECT_FALSE(alive(p)) << p;
  EXPECT_EQ(last_result()["exit_code"], nullptr);
}

// Gone from /proc: ended and reaped (no zombie).
bool wait_reaped(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A process that is orphaned in a session of its own is out of reach of a
// walk down the task's tree; each way of stopping still ends it.
TEST_F(Exec, WhatLeavesTheSessionEndsOnKillTimeOutAndExit) {
  const char* escapes[] = {
      "( setsid nohup sh -c 'echo $$ > esc; exec sleep 3003' >/dev/null 2>&1 & )",
      "setsid -f sh -c 'echo $$ > esc; exec sleep 3004'",
      "bash -c 'set -m; sh -c \"echo \\$\\$ > esc; exec sleep 3005\" & disown'",
      "( setsid sh -c 'echo $$ > esc; exec </dev/null >/dev/null 2>&1; sleep 3006' & )",
  };
  enum class Stop { kill, timeout, exit_after_finish };
  int row = 0;
  for (const char* escape : escapes) {
    for (Stop how : {Stop::kill, Stop::timeout, Stop::exit_after_finish}) {
      SCOPED_TRACE(std::string(escape) + (how == Stop::kill ? " / kill" : how == Stop::timeout ? " / time-out" : " / exit"));
      fs::remove(project / "esc");
      const std::string mark = "started" + std::to_string(++row) + ".";
      const std::string cmd = std::string(escape) + "; echo " + mark + (how == Stop::exit_after_finish ? "" : "; sleep 300");
      std::thread task([&] {
        Json p = {{"task_id", "e"}, {"command", cmd}};
        if (how == Stop::timeout) p["timeout_seconds"] = 1;
        run_command_task(ctx, p);
      });
      const pid_t escaped = read_pid(project / "esc");
      ASSERT_GT(escaped, 0);
      if (how == Stop::kill) {
        for (int i = 0; i < 500 && progress_bytes("stdout").find(mark) == std::string::npos; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kill_task(*ctx.state, "e");
      }
      task.join();
      if (how == Stop::exit_after_finish) {
        EXPECT_TRUE(alive(escaped));  // a finished task's leftovers run on until the program ends
        kill_all_tasks(*ctx.state);
      }
      EXPECT_TRUE(wait_reaped(escaped)) << escaped << (alive(escaped) ? " running" : " a zombie");
      if (alive(escaped)) ::kill(escaped, SIGKILL);
    }
  }
}

TEST_F(Exec, KillEndsTheGroupAndTheTaskAnswersWithNoExitCode) {
  std::thread task([&] { run_command_task(ctx, {{"task_id", "k"}, {"command", "echo before; sleep 100 & sleep 100"}}); });
  for (int i = 0; i < 500 && progress_bytes("stdout").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto pid = ctx.state->running.with([](auto& m) { return m.count("k") ? m["k"] : 0u; });
  ASSERT_GT(pid, 0u);
  kill_task(*ctx.state, "nobody");
  kill_task(*ctx.state, "k");
  task.join();
  const auto r = last_result();
  EXPECT_EQ(r["exit_code"], nullptr);
  EXPECT_EQ(r["stdout"], "before\n");
  EXPECT_NE(audit().find(R"({"detail":")" + std::to_string(pid) + R"(","event":"kill","task_id":"k"})"),
            std::string::npos)
      << audit();
  EXPECT_NE(audit().find("exit=None"), std::string::npos);
  EXPECT_TRUE(state_running_empty());
}

TEST_F(Exec, WithoutAProjectFolderCommandsRunInATemporaryFolder) {
  clear_root();
  const auto r = command("pwd; touch made.txt");
  const fs::path dir = r["stdout"].get<std::string>().substr(0, r["stdout"].get<std::string>().size() - 1);
  EXPECT_EQ(dir.filename().string().substr(0, 4), ".tmp");
  EXPECT_EQ(dir.filename().string().size(), 10u);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(r["files"], Json::array());
}

TEST_F(Exec, CodeWithoutAProjectReturnsItsFiles) {
  if (common::which("python3").empty()) GTEST_SKIP() << "no python3";
  clear_root();
  const auto r = code(
      "import os\n"
      "print(sorted(os.listdir('inputs')), open('w.txt').read())\n"
      "open('out.csv', 'w').write('a,b\\n')\n"
      "os.mkdir('sub')\n",
      {{"input_files", {{{"name", "in.txt"}, {"b64", "aGk="}}}}, {"workspace_files", {{{"name", "w.txt"}, {"b64", "aGk="}}}}});
  EXPECT_EQ(r["stdout"], "['in.txt'] hi\n") << r.dump();
  std::map<std::string, Json> files;
  for (const auto& f : r["files"]) files[f["name"]] = f;
  EXPECT_EQ(files.size(), 3u) << r["files"].dump();  // script, out.csv, w.txt; not inputs or sub
  EXPECT_TRUE(files.count("__kestrove_main__.py"));
  EXPECT_TRUE(files.count("w.txt"));
  ASSERT_TRUE(files.count("out.csv"));
  EXPECT_EQ(files["out.csv"]["b64"], "YSxiCg==");
  EXPECT_EQ(files["out.csv"]["size"], 4);
  EXPECT_FALSE(files.count("inputs") || files.count("sub"));
  EXPECT_NE(audit().find("run_code.start"), std::string::npos);
}

TEST_F(Exec, CodeWithAProjectRunsThereAndReturnsNoFiles) {
  if (common::which("python3").empty()) GTEST_SKIP() << "no python3";
  const auto r = code(
      "import os, sys\n"
      "here = os.path.dirname(sys.argv[0])\n"
      "print(os.getcwd() == os.path.realpath('.'), open(os.path.join(here, 'inputs', 'in.txt')).read())\n"
      "print(os.path.exists('w.txt'))\n"
      "open('out.csv', 'w').write('x')\n",
      {{"input_files", {{{"name", "in.txt"}, {"b64", "aGk="}}}}, {"workspace_files", {{{"name", "w.txt"}, {"b64", "aGk="}}}}});
  EXPECT_EQ(r["stdout"], "True hi\nFalse\n") << r.dump();
  EXPECT_EQ(r["files"], Json::array());
  EXPECT_TRUE(fs::exists(project / "out.csv"));
  // An empty input list makes no "inputs" folder.
  const auto r2 = code("import os, sys\nprint(os.path.exists(os.path.join(os.path.dirname(sys.argv[0]), 'inputs')))\n",
                       {{"input_files", Json::array()}});
  EXPECT_EQ(r2["stdout"], "False\n");
  EXPECT_EQ(code("import sys; sys.exit(4)")["exit_code"], 4);
  EXPECT_NE(audit().find("exit=Some(4)"), std::string::npos);
}

TEST_F(Exec, RefusedGateAnswersWithoutRunning) {
  runner_set_mode(*ctx.state, "approve");
  set_time_scale_for_tests(0.002);
  link->on_emit = [this](const testing::Sent& s) {
    if (s.event == "runner.approval_request") answer_approval(*ctx.state, s.data["task_id"], false);
  };
  EXPECT_EQ(command("touch nope")["error"], "The command was not approved.");
  EXPECT_EQ(code("open('nope','w')")["error"], "The task was not approved.");
  EXPECT_FALSE(fs::exists(project / "nope"));
  EXPECT_NE(audit().find("run_command.denied"), std::string::npos);
  EXPECT_NE(audit().find("run_code.denied"), std::string::npos);
  set_time_scale_for_tests(1.0);
}

TEST_F(Exec, HeartbeatsWhileTheChildRuns) {
  set_time_scale_for_tests(0.01);  // a beat every 50 ms
  const auto r = command("sleep 0.4", {{"network", true}});
  set_time_scale_for_tests(1.0);
  EXPECT_EQ(r["exit_code"], 0);
  std::size_t beats = 0;
  for (const auto& s : link->sent("runner.progress"))
    if (s.data == Json{{"kind", "heartbeat"}, {"task_id", "c"}}) ++beats;
  EXPECT_GE(beats, 3u);
  const auto n = link->sent().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(link->sent().size(), n) << "no beat after the result";
  EXPECT_NE(audit().find(R"("detail":"sleep 0.4","event":"run_command.network")"), std::string::npos);
}

}  // namespace
}  // namespace kestrove::desktop::runner
