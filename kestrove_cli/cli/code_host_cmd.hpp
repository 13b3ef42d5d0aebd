#pragma once
// `kestrove code-host`: the agent without a terminal interface, driven by
// the Code surfaces. Online it links a Code session to the relay; with
// --local-serve it serves the desktop page itself on 127.0.0.1. One task at
// a time, until interrupted.
#include <optional>
#include <string>
#include <vector>

#include "kestrove_cli/cli/console_io.hpp"

namespace kestrove::cli {

/// The command's options; anything else on the command line is ignored.
struct CodeHostOptions {
  bool local_serve = false;
  std::string cwd = ".";
  std::optional<std::string> model;  ///< none: the mode's default model
  int port = 0;                      ///< 0: choose one
};

/// Reads the words after `code-host`. A value-taking option that is the
/// last word keeps its default; a port that is not a whole number in
/// 1..65535 counts as 0. Pure.
CodeHostOptions parse_code_host_args(const std::vector<std::string>& args);

/// Runs the host until SIGINT, SIGTERM or SIGHUP. Returns 0 after such a
/// stop, 1 when online and nobody is signed in or when the session cannot
/// connect or start, 2 for a folder that does not exist. Throws what
/// building the agent throws. Main thread.
int code_host_cmd(const std::vector<std::string>& args, Console& console);

}  // namespace kestrove::cli
