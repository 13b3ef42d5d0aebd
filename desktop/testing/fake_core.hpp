#pragma once
// The stand-in `kestrove` of the desktop tests (desktop/testing/fake-kestrove)
// and the runs it records in $HOME/fake-kestrove.log.
#include <sys/types.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_env.hpp"

namespace kestrove::desktop::testing {

struct FakeRun {
  pid_t pid = -1;
  /// Whether ~/.kestrove/code-host.port existed when the run started.
  bool had_port_file = false;
  /// The arguments joined by spaces.
  std::string args;
};

/// Every run recorded so far, in start order.
inline std::vector<FakeRun> fake_runs() {
  std::vector<FakeRun> out;
  std::istringstream in(kestrove::testing::read_text(kestrove::testing::home() / "fake-kestrove.log"));
  std::string line;
  while (std::getline(in, line)) {
    FakeRun r;
    std::istringstream words(line);
    std::string flag;
    words >> r.pid >> flag;
    r.had_port_file = flag == "port-file=yes";
    std::getline(words >> std::ws, r.args);
    out.push_back(r);
  }
  return out;
}

/// Places the stand-in as `kestrove` in folder (created); returns its path.
inline std::filesystem::path place_fake_core(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto target = folder / "kestrove";
  std::filesystem::copy_file(kestrove::testing::source_dir() / "desktop/testing/fake-kestrove", target);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  return target;
}

}  // namespace kestrove::desktop::testing
