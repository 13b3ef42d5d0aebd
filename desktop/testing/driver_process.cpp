#include "desktop/testing/driver_process.hpp"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "desktop/testing/x_session.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop::testing {

using namespace std::chrono_literals;

Driver::Driver(std::vector<std::string> args, std::map<std::string, std::string> extra_env, const std::string& program) {
  common::ProcessOptions o;
  o.argv = {(kestrove::testing::binary_dir() / "desktop" / program).string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_add = XSession::get().env();
  o.env_add["HOME"] = kestrove::testing::home().string();
  for (auto& [k, v] : extra_env) o.env_add[k] = v;
  common::Child::Pipes pipes;
  pipes.stdout_pipe = true;
  pipes.stderr_pipe = true;
  std::string error;
  child_ = common::Child::spawn(o, pipes, &error);
  if (!child_) throw std::runtime_error(error);
}

bool Driver::wait_line(const std::string& line, std::chrono::milliseconds limit, bool prefix) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::size_t i = 0;
  while (true) {
    for (; i < lines_.size(); ++i)
      if (prefix ? lines_[i].rfind(line, 0) == 0 : lines_[i] == line) return true;
    if (std::chrono::steady_clock::now() >= until || !read_some(until)) return false;
  }
}

int Driver::finish(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (read_some(until)) {
  }
  if (!eventually_exited(until)) {
    child_->kill_group(SIGKILL);
    child_->wait();
    return -999;
  }
  return *child_->exit_code();
}

std::string Driver::err() {
  std::string out;
  char buf[4096];
  pollfd p{child_->stderr_fd(), POLLIN, 0};
  while (::poll(&p, 1, 0) > 0) {
    const ssize_t n = ::read(child_->stderr_fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool Driver::eventually_exited(std::chrono::steady_clock::time_point until) {
  while (child_->running()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// False at end of output or time-out.
bool Driver::read_some(std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{child_->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        lines_.push_back(partial_);
        partial_.clear();
      } else {
        partial_ += buf[i];
      }
    }
    return true;
  }
  return false;
}

std::size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == line) return i;
  return SIZE_MAX;
}

}  // namespace kestrove::desktop::testing
