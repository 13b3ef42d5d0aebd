#include "tests/support/pty_run.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace kestrove::testing {

PtyRun run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
                       const std::vector<std::pair<std::string, std::string>>& talk,
                       std::chrono::seconds limit) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto& [k, v] : env) {
      if (v.empty()) ::unsetenv(k.c_str());
      else ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
  PtyRun run;
  if (pid < 0) return run;
  std::size_t step = 0;
  std::size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (step < talk.size()) {
      std::size_t at = run.screen.find(talk[step].first, seen);
      if (at != std::string::npos) {
        seen = at + talk[step].first.size();
        std::string line = talk[step].second + "\n";
        if (::write(master, line.data(), line.size()) < 0) break;
        ++step;
        continue;
      }
    }
    struct pollfd p {master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) break;
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has ended
    run.screen.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::kill(pid, SIGKILL);  // no-op when it has ended
  ::waitpid(pid, &status, 0);
  ::close(master);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace kestrove::testing
