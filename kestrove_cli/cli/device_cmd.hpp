#pragma once
// The device sub-commands: `status`, `connect`, `disconnect` and
// `device [status|name <name>|help]`, over the device record and the
// repository facts of the current folder.
#include <string>
#include <vector>

#include "kestrove_cli/cli/console_io.hpp"

namespace kestrove::cli {

/// Runs one device command (word is "status", "connect", "disconnect",
/// "name", a help word, or anything else for the status lines) with the
/// arguments after it; messages on the console's standard error. Returns 0,
/// 1 (no answer to the name question) or 2 (usage). Works without sign-in;
/// a record that cannot be written is ignored.
int device_cmd(const std::string& word, const std::vector<std::string>& args, Console& console);

}  // namespace kestrove::cli
