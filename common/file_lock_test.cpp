// ctest-label: common.files
// ctest-label: engine.config
#include "common/file_lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A lock held elsewhere: the waiter gives up at its deadline with an error
// that names the lock file, and leaves its mutex free.
TEST(FileLock, ALockHeldElsewhereFailsAtTheDeadline) {
  const fs::path path = testing::home() / "state.lock";
  std::mutex mu;
  { FileLock first(mu, path, 1s); }  // creates the file
  const int holder = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  try {
    FileLock lock(mu, path, 200ms);
    ADD_FAILURE() << "took a lock that another holder has";
  } catch (const LockUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
  }
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
  // Released, the lock is had at once, also by a waiter already queued.
  std::thread release([&] { ::close(holder); });
  FileLock lock(mu, path, 30s);
  release.join();
}

// Eight processes adding 300 times each under the lock, with a read and a
// rewrite of the count in between: every addition lands.
TEST(FileLock, ContendingProcessesLoseNothing) {
  const fs::path lock_path = testing::home() / "count.lock";
  const fs::path count = testing::home() / "count";
  testing::write_text(count, "0");
  constexpr int kWriters = 8;
  constexpr int kAdds = 300;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      std::mutex mu;
      for (int i = 0; i < kAdds; ++i) {
        try {
          FileLock lock(mu, lock_path, 60s);
          std::string text;
          if (!read_file(count, text)) ++failed;
          const fs::path temp = count.string() + "." + std::to_string(::getpid());
          const std::string next = std::to_string(std::stoi(text) + 1);
          const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (fd < 0 || ::write(fd, next.data(), next.size()) != static_cast<ssize_t>(next.size()))
            ++failed;
          ::close(fd);
          ::rename(temp.c_str(), count.c_str());
        } catch (...) {
          ++failed;
        }
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(testing::read_text(count), std::to_string(kWriters * kAdds));
}

}  // namespace
}  // namespace kestrove::common
