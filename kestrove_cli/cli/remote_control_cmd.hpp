#pragma once
// `kestrove remote-control [task]` (alias `rc`): a console session that the
// web, desktop and mobile surfaces watch and steer through the relay.
#include <string>
#include <vector>

namespace kestrove::cli {

/// The words that do not begin with "-", joined by blanks. Pure.
std::string remote_first_task(const std::vector<std::string>& args);

/// Runs remote control until the user interrupts it. Returns 1 when nobody
/// is signed in (or signing in fails), the connection fails or the agent
/// cannot be built; 0 after an interrupt. A task that raises closes the
/// agent and the session and propagates. Main thread.
int remote_control_cmd(const std::vector<std::string>& args);

}  // namespace kestrove::cli
