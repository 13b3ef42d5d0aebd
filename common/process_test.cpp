#include "common/process.hpp"

#include "common/descendants.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/process_util.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrove::testing::become_subreaper;
using kestrove::testing::live_group_members;
using kestrove::testing::wait_group_gone;

ProcessOptions shell(const std::string& command) {
  ProcessOptions o;
  o.shell_command = command;
  o.timeout = 20s;  // a broken test fails instead of hanging
  return o;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The group id the command printed as its first line ("echo $$").
pid_t first_line_pid(const std::string& out) {
  return static_cast<pid_t>(std::stol(out.substr(0, out.find('\n'))));
}

// Waits until the group has n live processes (the shell has started its
// children), so that a kill is not sent to a lone shell.
bool wait_members(pid_t pgid, std::size_t n) {
  auto start = Clock::now();
  while (live_group_members(pgid).size() < n) {
    if (seconds_since(start) > 5) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      s.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return s;
  }
}

// --- outcome of ordinary runs ----------------------------------------------

struct OutcomeCase {
  const char* name;
  ProcessOptions options;
  std::string out, err;
  int exit_code, term_signal;
};

TEST(RunProcess, ReportsOutputExitCodeAndSignal) {
  ProcessOptions argv_form;
  argv_form.argv = {"printf", "%s|", "a b", "c;d", "$HOME"};
  const OutcomeCase cases[] = {
      {"stdout", shell("echo hello"), "hello\n", "", 0, 0},
      {"stderr and exit code", shell("echo oops >&2; exit 3"), "", "oops\n", 3, 0},
      {"killed by a signal", shell("echo before; kill -TERM $$"), "before\n", "", -1, SIGTERM},
      // Arguments reach the program as they are, with no shell in between.
      {"argv", argv_form, "a b|c;d|$HOME|", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_process(c.options);
    EXPECT_FALSE(r.spawn_failed) << r.error;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.term_signal, c.term_signal);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.cancelled);
  }
}

TEST(RunProcess, StandardInputIsAtEndOfFile) {
  // Both would block forever on an inherited terminal or an open pipe.
  auto start = Clock::now();
  ProcessOptions cat;
  cat.argv = {"cat"};
  cat.timeout = 5s;
  auto r = run_process(cat);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);

  auto r2 = run_process(shell("read line; echo \"status $?\""));
  EXPECT_EQ(r2.out, "status 1\n");
  EXPECT_LT(seconds_since(start), 2.0);
}

TEST(RunProcess, StdinDataIsFedWhileOutputIsRead) {
  // Larger than any pipe buffer both ways: feeding without reading deadlocks.
  std::string big;
  for (int i = 0; big.size() < 3'000'000; ++i) big += "line " + std::to_string(i) + "\n";
  ProcessOptions o;
  o.argv = {"cat"};
  o.stdin_data = big;
  o.timeout = 20s;
  auto r = run_process(o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_TRUE(r.out == big);
}

TEST(RunProcess, ChildThatStopsReadingStdinDoesNotHurtUs) {
  // head exits after 10 bytes; the rest of our writes meet a closed pipe,
  // which must neither raise SIGPIPE here nor hang.
  ProcessOptions o;
  o.argv = {"head", "-c", "10"};
  o.stdin_data = std::string(5'000'000, 'x');
  o.timeout = 20s;
  auto r = run_process(o);
  EXPECT_EQ(r.out, std::string(10, 'x'));
  EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcess, MergeStderrKeepsOrderInOneBuffer) {
  auto o = shell("echo a; echo b >&2; echo c");
  o.merge_stderr = true;
  auto r = run_process(o);
  EXPECT_EQ(r.out, "a\nb\nc\n");
  EXPECT_EQ(r.err, "");
}

TEST(RunProcess, MaxOutputKeepsThePrefixAndDrainsTheRest) {
  // The child writes far more than any pipe holds; it must still run to its
  // end (exit 0), not block or die of SIGPIPE.
  auto o = shell("head -c 5000000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' e >&2; echo end >&2");
  o.max_output = 1000;
  auto r = run_process(o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(1000, 'a'));
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err, std::string(1000, 'e'));
  EXPECT_TRUE(r.err_truncated);

  auto small = shell("echo short");
  small.max_output = 1000;
  auto r2 = run_process(small);
  EXPECT_EQ(r2.out, "short\n");
  EXPECT_FALSE(r2.out_truncated);
}

TEST(RunProcess, EnvironmentWholeOrAdded) {
  ProcessOptions whole;
  whole.argv = {"env"};
  whole.env = std::map<std::string, std::string>{{"FOO", "1"}};
  whole.env_add = {{"BAR", "two words"}};
  EXPECT_EQ(run_process(whole).out, "BAR=two words\nFOO=1\n");

  auto added = shell("echo \"$KESTROVE_T_X|$HOME\"");
  added.env_add = {{"KESTROVE_T_X", "x=y"}};
  EXPECT_EQ(run_process(added).out, "x=y|" + kestrove::testing::home().string() + "\n");

  // env_add overrides an inherited value.
  ::setenv("KESTROVE_T_Y", "parent", 1);
  auto over = shell("echo $KESTROVE_T_Y");
  over.env_add = {{"KESTROVE_T_Y", "child"}};
  EXPECT_EQ(run_process(over).out, "child\n");
  ::unsetenv("KESTROVE_T_Y");
}

TEST(RunProcess, WorkingFolder) {
  auto dir = kestrove::testing::make_dir("work dir");
  auto o = shell("pwd -P");
  o.cwd = dir.string();
  auto r = run_process(o);
  EXPECT_EQ(r.out, fs::canonical(dir).string() + "\n");
}

TEST(RunProcess, SpawnFailuresAreReportedNotThrown) {
  auto home = kestrove::testing::home();
  kestrove::testing::write_text(home / "not-exec.sh", "#!/bin/sh\necho hi\n");
  ::chmod((home / "not-exec.sh").c_str(), 0644);
  kestrove::testing::write_text(home / "plain-file", "x");

  struct Case {
    const char* name;
    ProcessOptions options;
    std::string error_part;
  };
  ProcessOptions missing, missing_path, not_exec, bad_cwd, cwd_is_file, nothing;
  missing.argv = {"kestrove-no-such-program"};
  missing_path.argv = {(home / "nope").string()};
  not_exec.argv = {(home / "not-exec.sh").string()};
  bad_cwd.argv = {"true"};
  bad_cwd.cwd = (home / "missing-folder").string();
  cwd_is_file.argv = {"true"};
  cwd_is_file.cwd = (home / "plain-file").string();
  const Case cases[] = {
      {"not on PATH", missing, "command not found: kestrove-no-such-program"},
      {"missing path", missing_path, "nope"},
      {"not executable", not_exec, "not-exec.sh"},
      {"missing cwd", bad_cwd, "missing-folder"},
      {"cwd is a file", cwd_is_file, "plain-file"},
      {"nothing to run", nothing, "nothing to run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r;
    EXPECT_NO_THROW(r = run_process(c.options));
    EXPECT_TRUE(r.spawn_failed);
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
    EXPECT_EQ(r.exit_code, -1);
  }
}

// --- time-outs, cancel and process groups -----------------------------------

TEST(RunProcess, TimeOutEndsTheWholeGroup) {
  become_subreaper();
  auto o = shell("echo $$; sleep 300 & sleep 300");
  o.timeout = 1s;
  auto start = Clock::now();
  auto r = run_process(o);
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.exit_code, -1);
  ASSERT_FALSE(r.out.empty());
  pid_t pgid = first_line_pid(r.out);
  EXPECT_TRUE(live_group_members(pgid).empty());
  EXPECT_TRUE(wait_group_gone(pgid, 1s)) << "the background sleep survived";
}

TEST(RunProcess, GroupIgnoringSigtermGetsSigkill) {
  become_subreaper();
  auto o = shell("trap '' TERM; echo $$; sleep 300 & sleep 300");
  o.timeout = 500ms;
  o.kill_grace = 300ms;
  auto start = Clock::now();
  auto r = run_process(o);
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  pid_t pgid = first_line_pid(r.out);
  EXPECT_TRUE(wait_group_gone(pgid, 1s));
}

TEST(RunProcess, CancelEndsTheWholeGroup) {
  become_subreaper();
  auto o = shell("echo $$; sleep 300 & sleep 300");
  auto start = Clock::now();
  std::atomic<int> polls{0};
  o.should_cancel = [&] { return ++polls > 1 && seconds_since(start) > 0.3; };
  auto r = run_process(o);
  EXPECT_LT(seconds_since(start), 1.5);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  pid_t pgid = first_line_pid(r.out);
  EXPECT_TRUE(wait_group_gone(pgid, 1s));
}

TEST(RunProcess, BackgroundProcessHoldingThePipeDoesNotBlockTheResult) {
  // The direct child is done; its background process still holds stdout.
  auto start = Clock::now();
  auto r = run_process(shell("sleep 30 & echo $!"));
  EXPECT_LT(seconds_since(start), 1.5);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_FALSE(r.out.empty());
  pid_t bg = first_line_pid(r.out);
  // Only a time-out or cancel ends the group; a normal exit leaves it be.
  EXPECT_EQ(::kill(bg, 0), 0);
  ::kill(bg, SIGKILL);
}

TEST(RunProcess, ChildrenInheritNoDescriptors) {
  // As a library that forgot O_CLOEXEC would leave it.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 57), 57);
  ::close(fd);
  auto r = run_process(shell("[ -e /proc/self/fd/57 ] && echo leaked || echo clean"));
  ::close(57);
  EXPECT_EQ(r.out, "clean\n");
}

TEST(RunProcess, ConcurrentRunsStayApartAndLeakNothing) {
  const int fds_before = kestrove::testing::open_fd_count();
  std::vector<std::thread> threads;
  std::vector<ProcessResult> results(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i, &results] {
      for (int k = 0; k < 5; ++k) {
        auto o = shell("cat; echo " + std::to_string(i));
        o.stdin_data = "in" + std::to_string(i) + "\n";
        results[i] = run_process(o);
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(results[i].out, "in" + std::to_string(i) + "\n" + std::to_string(i) + "\n");
  EXPECT_EQ(kestrove::testing::open_fd_count(), fds_before);
}

TEST(Which, FindsProgramsOnPath) {
  auto home = kestrove::testing::home();
  kestrove::testing::write_text(home / "bin" / "mytool", "#!/bin/sh\n");
  ::chmod((home / "bin" / "mytool").c_str(), 0755);
  fs::create_directories(home / "bin2" / "mytool");  // a folder is no program
  std::string old_path = ::getenv("PATH");
  ::setenv("PATH", ((home / "bin2").string() + ":" + (home / "bin").string() + ":" + old_path).c_str(), 1);

  EXPECT_EQ(which("mytool"), (home / "bin" / "mytool").string());
  EXPECT_EQ(which("kestrove-no-such-program"), "");
  EXPECT_EQ(which("/bin/sh"), "/bin/sh");
  EXPECT_EQ(which((home / "bin2" / "mytool").string()), "");
  EXPECT_EQ(which(""), "");
  EXPECT_FALSE(which("sh").empty());
  ::setenv("PATH", old_path.c_str(), 1);
}

// --- Child -------------------------------------------------------------------

TEST(Child, StdinPipeRoundTrip) {
  ProcessOptions o;
  o.argv = {"cat"};
  Child::Pipes p;
  p.stdin_pipe = true;
  std::string error;
  auto child = Child::spawn(o, p, &error);
  ASSERT_TRUE(child) << error;
  EXPECT_GT(child->pid(), 0);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());  // a group of its own
  ASSERT_EQ(::write(child->stdin_fd(), "hello\n", 6), 6);
  child->close_stdin();
  EXPECT_EQ(child->stdin_fd(), -1);
  EXPECT_EQ(read_all(child->stdout_fd()), "hello\n");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->exit_code(), 0);
  EXPECT_FALSE(child->running());
}

TEST(Child, PipesOffMeansDevNull) {
  ProcessOptions o;
  o.shell_command = "echo out; echo err >&2; cat";
  Child::Pipes p;
  p.merge_stderr = true;
  auto child = Child::spawn(o, p);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->stdin_fd(), -1);
  EXPECT_EQ(child->stderr_fd(), -1);
  EXPECT_EQ(read_all(child->stdout_fd()), "out\nerr\n");
  EXPECT_EQ(child->wait(), 0);
}

TEST(Child, OurStdinPipeDoesNotLeakIntoLaterChildren) {
  // If the second child kept a copy of the first one's stdin write end, cat
  // would never see end of file.
  ProcessOptions cat;
  cat.argv = {"cat"};
  Child::Pipes with_stdin;
  with_stdin.stdin_pipe = true;
  auto first = Child::spawn(cat, with_stdin);
  ASSERT_TRUE(first);
  ProcessOptions sleeper;
  sleeper.argv = {"sleep", "30"};
  auto second = Child::spawn(sleeper, Child::Pipes{});
  ASSERT_TRUE(second);
  first->close_stdin();
  auto start = Clock::now();
  while (first->running() && seconds_since(start) < 3) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(first->running());
  EXPECT_EQ(first->exit_code(), 0);
}

TEST(Child, KillGroupEndsGrandchildren) {
  become_subreaper();
  ProcessOptions o;
  o.shell_command = "echo $$; sleep 300 & sleep 300";
  auto child = Child::spawn(o, Child::Pipes{});
  ASSERT_TRUE(child);
  std::string line;
  char c;
  while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  EXPECT_EQ(std::stoi(line), child->pid());
  ASSERT_TRUE(wait_members(child->pid(), 3));
  child->kill_group(SIGKILL);
  EXPECT_EQ(child->wait(), -1);
  EXPECT_EQ(child->term_signal(), SIGKILL);
  EXPECT_TRUE(wait_group_gone(child->pid(), 2s));
}

TEST(Child, TerminateGroupEscalatesToSigkill) {
  become_subreaper();
  ProcessOptions o;
  o.shell_command = "trap '' TERM; sleep 300 & sleep 300";
  auto child = Child::spawn(o, Child::Pipes{});
  ASSERT_TRUE(child);
  ASSERT_TRUE(wait_members(child->pid(), 3));
  auto start = Clock::now();
  child->terminate_group(300ms);
  EXPECT_LT(seconds_since(start), 1.5);
  EXPECT_GE(seconds_since(start), 0.25);
  EXPECT_EQ(child->wait(), -1);
  EXPECT_EQ(child->term_signal(), SIGKILL);
  EXPECT_TRUE(wait_group_gone(child->pid(), 1s));
}

TEST(Child, DestructorEndsARunningGroup) {
  become_subreaper();
  ProcessOptions o;
  o.shell_command = "sleep 300 & sleep 300";
  pid_t pgid = -1;
  auto start = Clock::now();
  {
    auto child = Child::spawn(o, Child::Pipes{});
    ASSERT_TRUE(child);
    pgid = child->pid();
    ASSERT_TRUE(wait_members(pgid, 3));
  }
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_TRUE(wait_group_gone(pgid, 1s));
}

TEST(Child, WaitAndRunningFromTwoThreads) {
  ProcessOptions o;
  o.argv = {"sleep", "0.3"};
  auto child = Child::spawn(o, Child::Pipes{});
  ASSERT_TRUE(child);
  std::atomic<bool> done{false};
  std::thread poller([&] {
    while (!done) {
      child->running();
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(child->wait(), 0);
  done = true;
  poller.join();
  EXPECT_EQ(child->exit_code(), 0);
}

TEST(Child, SpawnFailureGivesNullAndError) {
  ProcessOptions o;
  o.argv = {"kestrove-no-such-program"};
  std::string error;
  EXPECT_EQ(Child::spawn(o, Child::Pipes{}, &error), nullptr);
  EXPECT_EQ(error, "command not found: kestrove-no-such-program");
}

}  // namespace
}  // namespace kestrove::common

// ---------------------------------------------------------------------------
// Enclosures: what a command starts ends with it, whichever session or
// parent it moves to. The judge is /proc: the escaped process's id.

namespace kestrove::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrove::testing::become_subreaper;

// Ways a command puts a process out of its group and session. Each escaped
// process writes its own id to the file $F, then sleeps.
struct Escape {
  const char* name;
  const char* command;
  bool leaves_group;     // false: a kill of the group alone reaches it
  bool cookie_finds_it;  // false: only a cgroup holds it
};

const Escape ESCAPES[] = {
    {"setsid", "setsid sh -c 'echo $$ > \"$F\"; exec sleep 300' & sleep 300", true, true},
    {"setsid -f", "setsid -f sh -c 'echo $$ > \"$F\"; exec sleep 300'; sleep 300", true, true},
    {"double fork", "( sh -c 'echo $$ > \"$F\"; exec sleep 300' & ); sleep 300", false, true},
    {"nohup", "( setsid nohup sh -c 'echo $$ > \"$F\"; exec sleep 300' >/dev/null 2>&1 & ); sleep 300", true, true},
    // Job control gives the job a group of its own.
    {"disown", "bash -c 'set -m; sh -c \"echo \\$\\$ > \\\"\\$F\\\"; exec sleep 300\" & disown'; sleep 300", true,
     true},
    {"daemon", "( setsid sh -c 'echo $$ > \"$F\"; exec </dev/null >/dev/null 2>&1; cd /; exec sleep 300' & ); sleep 300",
     true, true},
    // A process that drops its environment and is then orphaned leaves no
    // trace a scan could follow: the cgroup is the wall.
    {"empty environment", "( env -i F=\"$F\" setsid sh -c 'echo $$ > \"$F\"; exec sleep 300' & ); sleep 300", true,
     false},
};

enum class Stop { kill_group, terminate_group, destructor, cancel, timeout, program_exit };

const char* stop_name(Stop s) {
  switch (s) {
    case Stop::kill_group: return "kill_group";
    case Stop::terminate_group: return "terminate_group";
    case Stop::destructor: return "destructor";
    case Stop::cancel: return "cancel";
    case Stop::timeout: return "timeout";
    case Stop::program_exit: return "program exit";
  }
  return "?";
}

bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Gone from /proc altogether: ended and reaped (no zombie left).
bool wait_reaped(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t wait_pid_file(const fs::path& file) {
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    std::ifstream in(file);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

ProcessOptions escaping(const Escape& e, const fs::path& file, bool contain) {
  ProcessOptions o;
  o.shell_command = e.command;
  o.env_add["F"] = file.string();
  o.contain = contain;
  return o;
}

// Runs the escape and stops it the given way; returns the escaped id.
pid_t run_and_stop(const Escape& e, Stop how, const fs::path& file, bool contain) {
  ProcessOptions o = escaping(e, file, contain);
  if (how == Stop::cancel) {
    o.should_cancel = [&] { return fs::exists(file) && fs::file_size(file) > 0; };
    o.timeout = 20s;
    EXPECT_TRUE(run_process(o).cancelled) << e.name;
    return wait_pid_file(file);
  }
  if (how == Stop::timeout) {
    // A loaded machine may not reach the escape before a short limit: the
    // limit grows until it does.
    for (auto limit = 400ms; limit < 20s; limit *= 4) {
      o.timeout = limit;
      EXPECT_TRUE(run_process(o).timed_out) << e.name;
      std::ifstream in(file);
      long pid = 0;
      if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    }
    return -1;
  }
  auto child = Child::spawn(o, Child::Pipes{false, false, false, false});
  if (!child) return -1;
  const pid_t escaped = wait_pid_file(file);
  switch (how) {
    case Stop::kill_group: child->kill_group(SIGKILL); break;
    case Stop::terminate_group: child->terminate_group(200ms); break;
    case Stop::program_exit: end_all_enclosures(); break;
    default: break;
  }
  child.reset();
  return escaped;
}

class Enclosures : public ::testing::TestWithParam<EnclosureMode> {
 protected:
  void SetUp() override { set_enclosure_mode(GetParam()); }
  void TearDown() override { set_enclosure_mode(EnclosureMode::automatic); }
  struct Dir {
    fs::path path() const { return kestrove::testing::home(); }
  } dir_;
};

TEST_P(Enclosures, EveryEscapeEndsWithEveryWayOfStopping) {
  const bool cgroup = Enclosure::create()->uses_cgroup();
  if (GetParam() == EnclosureMode::automatic && !cgroup)
    std::cerr << "note: no writable cgroup v2 here; the automatic mode used the cookie\n";
  int n = 0;
  for (const Escape& e : ESCAPES) {
    if (!cgroup && !e.cookie_finds_it) continue;
    for (Stop how : {Stop::kill_group, Stop::terminate_group, Stop::destructor, Stop::cancel, Stop::timeout,
                     Stop::program_exit}) {
      const fs::path file = dir_.path() / ("pid" + std::to_string(++n));
      const pid_t escaped = run_and_stop(e, how, file, true);
      ASSERT_GT(escaped, 0) << e.name << " / " << stop_name(how);
      EXPECT_TRUE(wait_reaped(escaped, 3s)) << e.name << " / " << stop_name(how) << ": pid " << escaped
                                            << (alive(escaped) ? " still running" : " left a zombie");
      if (alive(escaped)) ::kill(escaped, SIGKILL);
    }
  }
}

// The control: without an enclosure each escape outlives the group's end.
TEST(EnclosureControl, WithoutAnEnclosureTheEscapesSurvive) {
  become_subreaper();
  struct {
    fs::path path() const { return kestrove::testing::home(); }
  } dir_;
  int n = 0;
  for (const Escape& e : ESCAPES) {
    if (!e.leaves_group) continue;
    const fs::path file = dir_.path() / ("control" + std::to_string(++n));
    const pid_t escaped = run_and_stop(e, Stop::kill_group, file, false);
    ASSERT_GT(escaped, 0) << e.name;
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(alive(escaped)) << e.name;
    ::kill(escaped, SIGKILL);
    int status;
    ::waitpid(escaped, &status, 0);  // adopted here, so reaped here
  }
}

// Orphans that end by themselves while the program runs are reaped, not
// left zombies; the contained command's own status still reaches its
// caller. Several are handed over at once, some of them still inside exec
// (where their environment reads empty for a moment) when they are first
// looked at.
TEST_P(Enclosures, OrphansThatEndByThemselvesAreReaped) {
  constexpr int kOrphans = 12;
  ProcessOptions o;
  o.shell_command = "for i in $(seq " + std::to_string(kOrphans) +
                    "); do setsid sh -c 'echo $$ > \"$F.$1\"; sleep 0.2' sh $i & done; exit 7";
  o.env_add["F"] = (dir_.path() / "pid").string();
  o.contain = true;
  o.timeout = 20s;
  const ProcessResult r = run_process(o);
  EXPECT_EQ(r.exit_code, 7);
  for (int i = 1; i <= kOrphans; ++i) {
    const pid_t orphan = wait_pid_file(dir_.path() / ("pid." + std::to_string(i)));
    ASSERT_GT(orphan, 0) << i;
    EXPECT_TRUE(wait_reaped(orphan, 5s)) << i << ": " << (alive(orphan) ? "still running" : "a zombie");
  }
}

TEST_P(Enclosures, ContainedChildKeepsItsStartFailuresAndEnvironment) {
  ProcessOptions o;
  o.argv = {"/nonexistent/program"};
  o.contain = true;
  std::string error;
  EXPECT_FALSE(Child::spawn(o, Child::Pipes{}, &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  o.argv = {"/bin/sh", "-c", "printf '%s' \"$" + std::string(Enclosure::COOKIE_VARIABLE) + "\"; pwd; exit 3"};
  o.cwd = dir_.path().string();
  o.timeout = 20s;
  const ProcessResult r = run_process(o);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.out.find(dir_.path().string()), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(std::to_string(::getpid()) + "-"), 0u) << r.out;
}

// A child started with a parent-death signal does not outlive the thread
// that started it (the program's death included); the control without it
// runs on.
TEST(ParentDeath, TheChildEndsWithTheThreadThatStartedIt) {
  for (const int sig : {SIGKILL, 0}) {
    pid_t pid = -1;
    std::unique_ptr<Child> child;
    std::thread([&] {
      ProcessOptions o;
      o.argv = {"sleep", "300"};
      o.parent_death_signal = sig;
      child = Child::spawn(o, Child::Pipes{false, false, false, false});
      if (child) pid = child->pid();
    }).join();
    ASSERT_GT(pid, 0);
    const auto until = Clock::now() + (sig != 0 ? 5000ms : 200ms);
    while (child->running() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    if (sig != 0) {
      EXPECT_FALSE(child->running());
      EXPECT_EQ(child->term_signal(), SIGKILL);
    } else {
      EXPECT_TRUE(child->running());
      child->kill_group(SIGKILL);
    }
  }
}

// A command that shares the terminal stays in this program's process group
// (the terminal's Ctrl+C reaches it) with this program's streams; once a
// Ctrl+C has ended it, a kill ends what it started in a session of its own,
// and this program's group is left alone.
TEST_P(Enclosures, ASharedTerminalCommandStaysInOurGroup) {
  const fs::path file = kestrove::testing::home() / "pid";
  ProcessOptions o;
  o.shell_command = "setsid sh -c 'echo $$ > \"$F\"; exec sleep 300' & echo $$ > \"$F.own\"; exec sleep 300";
  o.env_add["F"] = file.string();
  o.inherit_stdio = true;
  o.own_group = false;
  o.contain = true;
  auto child = Child::spawn(o, Child::Pipes{});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->stdout_fd(), -1);
  const pid_t escaped = wait_pid_file(file);
  ASSERT_GT(escaped, 0);
  ASSERT_GT(wait_pid_file(file.string() + ".own"), 0);
  EXPECT_EQ(::getpgid(child->pid()), ::getpgrp());
  ::kill(child->pid(), SIGINT);  // what the terminal sends the foreground group
  child->wait();
  EXPECT_EQ(child->term_signal(), SIGINT);
  EXPECT_TRUE(alive(escaped));
  child->kill_group(SIGKILL);
  EXPECT_TRUE(wait_reaped(escaped, 3s)) << (alive(escaped) ? "still running" : "a zombie");
}

INSTANTIATE_TEST_SUITE_P(Modes, Enclosures, ::testing::Values(EnclosureMode::automatic, EnclosureMode::cookie_only),
                         [](const auto& info) {
                           return std::string(info.param == EnclosureMode::automatic ? "Automatic" : "CookieOnly");
                         });

}  // namespace
}  // namespace kestrove::common
