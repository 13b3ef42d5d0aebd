#include "kestrove_cli/cli/console_io.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace kestrove::cli {
namespace {

// Reads the terminal's output until `want` shows or the time runs out.
bool read_until(int master, std::string& seen, const std::string& want,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (seen.find(want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return seen.find(want) != std::string::npos;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// The password prompt on a real terminal, answered the moment it shows and
// with the next answer typed ahead in the same burst: the secret is never
// echoed, it is heard (not flushed away by a late change of mode), and the
// line typed ahead reaches the next question.
TEST(ConsoleIo, ASecretPromptIsQuietBeforeItShowsAndKeepsWhatIsTypedAhead) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const PromptAnswer secret = read_prompt("Password: ", true);
    const PromptAnswer next = read_prompt("Next: ", false);
    std::printf("[secret=%s|%d][next=%s|%d]\n", secret.text.c_str(), static_cast<int>(secret.end),
                next.text.c_str(), static_cast<int>(next.end));
    std::fflush(stdout);
    ::_exit(0);
  }
  std::string seen;
  ASSERT_TRUE(read_until(master, seen, "Password: ")) << seen;
  // The kernel's view of the terminal at the moment the prompt is visible.
  termios now{};
  ASSERT_EQ(::tcgetattr(master, &now), 0);
  EXPECT_EQ(now.c_lflag & ECHO, 0u) << "echo still on when the prompt showed";

  const std::string burst = "hunter2-secret\nahead\n";
  ASSERT_EQ(::write(master, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
  const bool finished = read_until(master, seen, "[next=");
  if (!finished) ::kill(pid, SIGKILL);
  read_until(master, seen, "]\n", std::chrono::seconds(2));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);

  ASSERT_TRUE(finished) << "the prompts waited on input that was typed: " << seen;
  EXPECT_NE(seen.find("[secret=hunter2-secret|0][next=ahead|0]"), std::string::npos) << seen;
  // Once in the child's own report, never as an echo.
  EXPECT_EQ(seen.find("hunter2-secret"), seen.find("[secret=hunter2-secret") + 8) << seen;
}

}  // namespace
}  // namespace kestrove::cli
