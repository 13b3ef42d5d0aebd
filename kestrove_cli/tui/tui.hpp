#pragma once
// The entry of the full-screen application.
#include <string>

#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"

namespace kestrove::tui {

/// Runs the full-screen application for config on the terminal device
/// (/dev/tty: keys come from the terminal even when standard input is a
/// pipe) until it exits, with mouse capture as config.mouse says. Answers
/// the exit status: 0, 128 + the signal after SIGTERM or SIGHUP (the
/// application left through its normal path first), or 1 with a line on
/// standard error when no terminal can be opened. The terminal is restored
/// on every way out. Main thread.
int run_tui(const engine::Config& config, TuiServices services = {},
            const std::string& device = "/dev/tty");

}  // namespace kestrove::tui
