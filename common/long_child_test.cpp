#include "common/long_child.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <thread>

#include "tests/support/process_util.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::common {
namespace {

using namespace std::chrono_literals;

pid_t wait_pid_file(const std::filesystem::path& file) {
  for (int i = 0; i < 250; ++i) {
    const std::string text = kestrove::testing::read_trimmed(file);
    if (!text.empty()) return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  pid_t ppid = -1;
  stat >> pid_text >> name >> state >> ppid;
  return ppid;
}

TEST(LongChild, OutlivesTheThreadThatAskedForItAndLeadsItsGroup) {
  LongChildStart started;
  // The parent-death signal would fire when the forking thread ends.
  std::thread([&] { started = start_long_child({{"/bin/sleep", "30"}}); }).join();
  ASSERT_GT(started.pid, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(::waitpid(started.pid, nullptr, WNOHANG), 0) << "the child died with the thread";
  EXPECT_EQ(::getpgid(started.pid), started.pid);
  ::kill(-started.pid, SIGKILL);
  EXPECT_EQ(::waitpid(started.pid, nullptr, 0), started.pid);
}

TEST(LongChild, FailedExecIsReportedWithTheSystemsError) {
  const auto dir = kestrove::testing::make_dir("not-a-program");
  const std::pair<std::string, int> cases[] = {{"/nonexistent/prog", ENOENT}, {dir.string(), EACCES}};
  for (const auto& [path, error] : cases) {
    for (bool orphan : {false, true}) {
      LongChildOptions o;
      o.argv = {path};
      o.orphan = orphan;
      const auto started = start_long_child(o);
      EXPECT_EQ(started.pid, -1) << path;
      EXPECT_EQ(started.error, error) << path;
    }
  }
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(LongChild, AnOrphanIsNobodysChild) {
  const auto pid_file = kestrove::testing::home() / "pid";
  LongChildOptions o;
  o.argv = {"/bin/sh", "-c", "echo $$ > \"$0\"; exec sleep 30", pid_file.string()};
  o.orphan = true;
  const auto started = start_long_child(o);
  EXPECT_EQ(started.pid, 0);
  EXPECT_EQ(started.error, 0);
  const pid_t pid = wait_pid_file(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_NE(parent_of(pid), ::getpid());
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // not ours to reap
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace kestrove::common
