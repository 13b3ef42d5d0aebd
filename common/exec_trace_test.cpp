// ctest-label: common.exec_trace
#include "common/exec_trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_env.hpp"

namespace fs = std::filesystem;
using kestrove::common::ExecStart;
using kestrove::common::ExecVerdict;
using kestrove::common::TracedCommand;
using kestrove::testing::make_dir;

namespace {

struct Traced {
  int code = -1;
  std::string out;
  std::vector<ExecStart> seen;
};

// Runs command under the tracer with judge; what the judge saw comes back.
Traced traced(const std::string& command, const fs::path& cwd,
           std::function<ExecVerdict(const ExecStart&)> judge) {
  auto seen = std::make_shared<std::vector<ExecStart>>();
  auto mu = std::make_shared<std::mutex>();
  kestrove::common::ProcessOptions options;
  options.shell_command = command;
  options.cwd = cwd.string();
  kestrove::common::Child::Pipes pipes;
  pipes.merge_stderr = true;
  std::string error;
  auto cmd = TracedCommand::spawn(options, pipes, [seen, mu, judge](const ExecStart& s) {
    {
      std::lock_guard lock(*mu);
      seen->push_back(s);
    }
    return judge(s);
  }, &error);
  Traced run;
  if (!cmd) {
    run.out = error;
    return run;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(cmd->child().stdout_fd(), buf, sizeof buf)) > 0) run.out.append(buf, static_cast<std::size_t>(n));
  run.code = cmd->child().wait();
  std::lock_guard lock(*mu);
  run.seen = *seen;
  return run;
}

bool names_touch(const ExecStart& s) {
  auto base = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
  return base(s.path) == "touch" || (!s.argv.empty() && base(s.argv[0]) == "touch");
}

class ExecTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = kestrove::common::exec_tracing_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  fs::path dir_ = make_dir("work");
};

// Each way of starting a program, however deep or hidden from the text,
// reaches the tracer as the kernel starts it; the same lines run by a
// judge that allows everything make the marker (the control).
TEST_F(ExecTrace, EveryStartAtAnyDepthIsJudged) {
  const std::vector<std::string> commands = {
      "touch M",
      "/usr/bin/touch M",
      "echo touch M | xargs env",
      "echo M | xargs nice touch",
      "echo \"'touch M'\" | xargs sh -c",
      "X=-exec; find . -maxdepth 0 $X touch M ';'",
      "t=tou; ${t}ch M",
      "sh -c 'sh -c \"touch M\"'",
      "bash -c 'exec -a ls touch M'",
      "(sleep 0.05; touch M) & wait",
      "python3 -c 'import subprocess; subprocess.run([\"touch\", \"M\"])'",
      "/lib64/ld-linux-x86-64.so.2 /usr/bin/touch M",
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    fs::remove(dir_ / "M");
    Traced control = traced(command, dir_, [](const ExecStart&) { return ExecVerdict::allow; });
    EXPECT_TRUE(fs::exists(dir_ / "M")) << control.out;
    fs::remove(dir_ / "M");
    Traced guarded = traced(command, dir_, [](const ExecStart& s) {
      // The loader form is judged by the program it loads.
      const bool loads_touch = std::find(s.argv.begin(), s.argv.end(), "/usr/bin/touch") != s.argv.end();
      return names_touch(s) || loads_touch ? ExecVerdict::deny : ExecVerdict::allow;
    });
    EXPECT_FALSE(fs::exists(dir_ / "M")) << guarded.out;
  }
}

// A refused exec fails in the caller with EPERM, which it reports; the
// command goes on.
TEST_F(ExecTrace, ARefusedStartFailsWithOperationNotPermitted) {
  Traced run = traced("touch M; echo after", dir_, [](const ExecStart& s) {
    return names_touch(s) ? ExecVerdict::deny : ExecVerdict::allow;
  });
  EXPECT_NE(run.out.find("Operation not permitted"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("after"), std::string::npos) << run.out;
  EXPECT_EQ(run.code, 0);
  EXPECT_FALSE(fs::exists(dir_ / "M"));
  // The judge saw the call with its arguments, and a script as run by its
  // interpreter.
  kestrove::testing::write_text(dir_ / "x.sh", "#!/bin/sh -e\necho hi\n");
  fs::permissions(dir_ / "x.sh", fs::perms::owner_all);
  Traced script = traced("./x.sh one", dir_, [](const ExecStart&) { return ExecVerdict::allow; });
  const auto at_call = std::find_if(script.seen.begin(), script.seen.end(),
                                    [](const ExecStart& s) { return !s.image && !s.argv.empty() && s.argv[0] == "./x.sh"; });
  ASSERT_NE(at_call, script.seen.end()) << script.out;
  EXPECT_EQ(at_call->argv, (std::vector<std::string>{"./x.sh", "one"}));
  EXPECT_EQ(at_call->interpreter, (std::vector<std::string>{"/bin/sh", "-e"}));
  EXPECT_EQ(at_call->path, (dir_ / "x.sh").string());
  const auto image = std::find_if(script.seen.begin(), script.seen.end(),
                                  [](const ExecStart& s) { return s.image && s.argv.size() == 4; });
  ASSERT_NE(image, script.seen.end());
  EXPECT_EQ(image->argv, (std::vector<std::string>{"/bin/sh", "-e", "./x.sh", "one"}));
}

// Another thread of the caller rewrites the arguments between the check
// at the call and the kernel's copy of them: the check of the new image,
// from what the kernel loaded, kills it before it runs. Without that
// second check (the control) the rewritten command does run.
TEST_F(ExecTrace, ArgumentsRewrittenAfterTheCheckAreCaughtOnTheImage) {
  const fs::path src = dir_ / "race.c";
  kestrove::testing::write_text(src, R"c(
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
static char script[64];
static volatile int go = 1;
static void* flip(void* arg) {
  const char* bad = arg;
  for (;;) {
    memcpy(script, "exit 0           ", 18);
    __asm__ volatile("" ::: "memory");
    for (volatile int i = 0; i < 3000; ++i) {
    }
    memcpy(script, bad, 18);
    __asm__ volatile("" ::: "memory");
    for (volatile int i = 0; i < 3000; ++i) {
    }
  }
  return NULL;
}
int main(int argc, char** argv) {
  int tries = argc > 1 ? atoi(argv[1]) : 100;
  for (int i = 0; i < tries; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      char bad[19];
      snprintf(bad, sizeof bad, ": > M%05d; exit", i);
      memcpy(script, "exit 0           ", 18);
      pthread_t t;
      pthread_create(&t, NULL, flip, bad);
      usleep(200);
      char* args[] = {"sh", "-c", script, NULL};
      execv("/bin/sh", args);
      _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
  }
  return 0;
}
)c");
  const fs::path helper = dir_ / "race";
  ASSERT_EQ(std::system(("cc -O1 -pthread -include stdlib.h -o " + helper.string() + " " + src.string() +
                         " 2>&1").c_str()),
            0);
  auto markers = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().rfind("M", 0) == 0) ++n;
    return n;
  };
  auto judge_args = [](const ExecStart& s) {
    for (const std::string& a : s.argv)
      if (a.find(": > M") != std::string::npos) return ExecVerdict::deny;
    return ExecVerdict::allow;
  };
  // The control: judged at the call only.
  int landed = 0;
  for (int round = 0; round < 5 && landed == 0; ++round) {
    traced(helper.string() + " 200", dir_, [&](const ExecStart& s) {
      return s.image ? ExecVerdict::allow : judge_args(s);
    });
    landed = markers();
  }
  if (landed == 0) GTEST_SKIP() << "the race never landed on this machine, so nothing is shown either way";
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().filename().string().rfind("M", 0) == 0) fs::remove(e.path());
  for (int round = 0; round < 3; ++round) traced(helper.string() + " 200", dir_, judge_args);
  EXPECT_EQ(markers(), 0) << "the control landed " << landed;
}

// Tracing needs no privilege: the tests above pass for an ordinary user
// too. They run in a fresh process of this program started as that user
// (a fork of this threaded process could inherit a lock another thread
// held), and none of them may be skipped there.
TEST_F(ExecTrace, WorksForAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "already an ordinary user (the other tests show it)";
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is not installed";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string out_file = (kestrove::testing::home() / "as-nobody.txt").string();
  ::chmod(kestrove::testing::home().c_str(), 0777);
  const int rc = std::system(("setpriv --reuid=nobody --regid=nogroup --clear-groups -- env HOME=/tmp " + self +
                              " --gtest_filter='ExecTrace.EveryStartAtAnyDepthIsJudged:ExecTrace."
                              "ARefusedStartFailsWithOperationNotPermitted' > " + out_file + " 2>&1")
                                 .c_str());
  const std::string out = kestrove::testing::read_text(out_file);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 2 tests."), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

}  // namespace
