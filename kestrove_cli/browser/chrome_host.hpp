#pragma once
// The native-messaging host: the program as the browser starts it for the
// extension, relaying the browser's frames on standard input and output to
// the running agent's bridge socket and back.
#include <filesystem>
#include <string>
#include <vector>

#include "kestrove_cli/browser/chrome_bridge.hpp"

namespace kestrove::browser {

/// The 34 bytes the host writes when no bridge of this user listens.
std::string bridge_unavailable_frame();

/// Relays between in_fd/out_fd (the browser's frames) and the bridge socket
/// at socket_path until either side ends (the end of the agent's side ends
/// the relay at once, also while the browser is silent). A socket that is missing, is not
/// owned by this user, or whose listener runs as another user gets one
/// "bridge_unavailable" frame instead. Always 0. Blocks; uses one thread
/// of its own.
int relay_host(const std::filesystem::path& socket_path, int in_fd = 0, int out_fd = 1);

/// The host entry: ignores its arguments and relays for the default socket.
int host_main(const std::vector<std::string>& args);

}  // namespace kestrove::browser
