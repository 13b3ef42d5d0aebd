#pragma once
// The files through which the command-line program's local code host tells
// the desktop program where it listens and which token it admits. Both
// programs need the names; both live in the state folder (~/.kestrove).
#include <string_view>

namespace kestrove::common {

/// The host's port in decimal, without a line end.
inline constexpr std::string_view CODE_HOST_PORT_FILE = "code-host.port";
/// The secret a client must present to the local host (mode 0600).
inline constexpr std::string_view CODE_HOST_TOKEN_FILE = "code-host.token";

}  // namespace kestrove::common
