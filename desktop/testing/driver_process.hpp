#pragma once
// The framework's test driver (desktop/testing/framework_driver.cpp), or
// another test program, run as a child process in the test X session, with
// its output lines at hand.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace kestrove::desktop::testing {

class Driver {
 public:
  /// Starts the driver (or another program of build/desktop) with args,
  /// HOME set to the test's HOME and the X session's environment. Throws
  /// std::runtime_error when it cannot start.
  explicit Driver(std::vector<std::string> args, std::map<std::string, std::string> extra_env = {},
                  const std::string& program = "kestrove-desktop-framework-driver");
  /// Waits until a line equal to `line` arrives (or starting with it when
  /// prefix). Lines seen on the way are kept.
  bool wait_line(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30),
                 bool prefix = false);
  /// Reads to the end and returns the exit code (-999 after a time-out, when
  /// the driver is killed).
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(30));
  /// What the driver wrote on standard error so far.
  std::string err();
  const std::vector<std::string>& lines() const { return lines_; }
  bool running() { return child_->running(); }

 private:
  bool eventually_exited(std::chrono::steady_clock::time_point until);
  bool read_some(std::chrono::steady_clock::time_point until);
  std::unique_ptr<common::Child> child_;
  std::vector<std::string> lines_;
  std::string partial_;
};

/// The first line equal to line, or SIZE_MAX.
std::size_t index_of(const std::vector<std::string>& lines, const std::string& line);

}  // namespace kestrove::desktop::testing
