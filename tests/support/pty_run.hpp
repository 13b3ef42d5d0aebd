#pragma once
// Runs a program on a pseudo-terminal of its own, as a person at a terminal
// would: its output is read as the screen's raw bytes, and expected prompts
// are answered by typing a line.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kestrove::testing {

struct PtyRun {
  int code = -1;       ///< exit status, -1 when killed by a signal or at the limit
  std::string screen;  ///< every byte the program wrote to the terminal
};

/// Starts program with args in cwd on a new pseudo-terminal, env applied on
/// top of this process's environment (an empty value unsets the variable).
/// Each talk pair (expected text, line to type) is answered once its text
/// appears after the previous answer. Ends when the program closes the
/// terminal or at limit, when it is killed.
PtyRun run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
                       const std::vector<std::pair<std::string, std::string>>& talk = {},
                       std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace kestrove::testing
