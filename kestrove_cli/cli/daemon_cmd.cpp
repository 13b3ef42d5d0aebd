#include "kestrove_cli/cli/daemon_cmd.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/process.hpp"
#include "common/style.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/cli/agent_setup.hpp"
#include "kestrove_cli/cli/console_io.hpp"
#include "kestrove_cli/cli/exit_status.hpp"
#include "kestrove_cli/console/ui.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "kestrove_cli/link/daemon.hpp"
#include "kestrove_cli/link/surface_mode.hpp"

namespace kestrove::cli {

namespace {

using console::printable;

void no_folders(common::StyledWriter& err) {
  err.line({{"No allowed directories.", "yellow", ""},
            {" The daemon only runs web-initiated sessions in", "", ""}});
  err.line({{"directories you explicitly allow. Pass --allow <dir> (repeatable), or add", "", ""}});
  err.line({{R"(  {"allow": ["/path/to/repo", "…"]})", "", ""}});
  err.line({{printable("to " + link::daemon_file().string() + "."), "", ""}});
}

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return printable(text);
}

}  // namespace

std::vector<std::string> daemon_allow_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--allow" && i + 1 < args.size()) out.push_back(args[++i]);
  return out;
}

int daemon_cmd(const std::vector<std::string>& args) {
  common::StyledWriter& err = *process_console().err;
  const std::vector<std::string> allowed = link::collect_allowed_dirs(daemon_allow_args(args));
  if (allowed.empty()) {
    no_folders(err);
    return code(ExitStatus::usage);
  }
  err.line({{"Kestrove daemon", "bold green", ""}, {" — allowed directories:", "dim", ""}});
  for (const auto& d : allowed) err.line({{"  ", "", ""}, {"•", "dim", ""}, {printable(" " + d), "", ""}});

  try {
    (void)account::get_access_token();
  } catch (const std::exception&) {
    err.line({{"Not signed in.", "red", ""}, {" Run ", "", ""}, {"kestrove login", "bold", ""}, {" first.", "", ""}});
    return code(ExitStatus::failure);
  }

  // Ctrl-C, SIGTERM and SIGHUP end the wait below instead of the process.
  InterruptScope scope(true);
  clear_interrupt();
  link::DaemonOptions options;
  options.allowed = allowed;
  options.build_agent = [](engine::SharedConfig& config, engine::AgentUI& ui) { return build_agent(config, ui); };
  options.err = &err;
  const char* mode_env = std::getenv("KESTROVE_MODE");
  const link::NamedMode named = link::named_mode(mode_env);
  options.user_mode = named.mode;
  if (named.unknown) err.line({{printable(link::unknown_mode_notice(mode_env)), "yellow", ""}});
  // Left alive on purpose when a run does not stop in time (see below).
  auto daemon = std::make_unique<link::Daemon>(std::move(options));
  try {
    daemon->connect();
  } catch (const engine::NotLoggedIn&) {
    err.line({{"Not signed in.", "red", ""}, {" Run ", "", ""}, {"kestrove login", "bold", ""}, {" first.", "", ""}});
    return code(ExitStatus::failure);
  } catch (const std::exception& e) {
    err.line({{"Couldn't connect:", "red", ""}, {" " + one_line(e.what()), "", ""}});
    return code(ExitStatus::failure);
  }

  while (!interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  err.line({});
  err.line({{"daemon stopped", "dim", ""}});
  daemon->shutdown(std::chrono::seconds(10));
  if (daemon->run_count() != 0) {
    // A run that ignores its cancel request would keep the process (and the
    // daemon it works for) alive: end its commands and leave at once.
    std::fflush(stdout);
    std::fflush(stderr);
    common::signal_child_groups(SIGKILL);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace kestrove::cli
