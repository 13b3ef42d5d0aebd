#pragma once
// `kestrove daemon [--allow DIR]...`: the web-session daemon on the console.
#include <string>
#include <vector>

namespace kestrove::cli {

/// The values of every `--allow` followed by a value, in order; other
/// arguments, and a final `--allow` without a value, are skipped. Pure.
std::vector<std::string> daemon_allow_args(const std::vector<std::string>& args);

/// Runs the daemon until the user interrupts it. Returns 2 when no allowed
/// folder remains, 1 when nobody is signed in or the first connection
/// fails, 0 after an interrupt. Messages on standard error. Main thread.
int daemon_cmd(const std::vector<std::string>& args);

}  // namespace kestrove::cli
