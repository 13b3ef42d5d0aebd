#include "kestrove_cli/cli/headless.hpp"

#include "kestrove_cli/browser/chrome_install.hpp"
#include "kestrove_cli/cli/agent_setup.hpp"
#include "kestrove_cli/cli/console_io.hpp"

namespace kestrove::cli {

void HeadlessUI::finish(bool ok, const std::optional<std::string>& note) {
  finished_ = true;
  ok_ = ok;
  ConsoleUI::finish(ok, note);
}

void HeadlessUI::warning(const std::string& msg) {
  process_console().err->line({{console::printable("Warning: " + msg), "yellow", ""}});
}

TaskOutcome run_headless_task(const engine::Config& config) {
  engine::SharedConfig shared(config);
  HeadlessUI ui;
  std::unique_ptr<engine::Agent> agent = build_agent(shared, ui);
  // Cleared before the agent goes away: the handler runs on this thread,
  // so it can never see a dangling pointer.
  struct Target {
    explicit Target(engine::Agent* a) { set_interrupt_target(a); }
    ~Target() { set_interrupt_target(nullptr); }
  };
  TaskOutcome outcome;
  try {
    Target target(agent.get());
    // Chrome control in a run without a front end: with the extension's host
    // installed, the run drives the user's browser through it, as the
    // full-screen /chrome on does.
    if (config.chrome && !interrupted() && browser::extension_installed()) agent->start_chrome_bridge();
    // An interrupt while the agent was being built still stops the run.
    if (!interrupted()) agent->run();
  } catch (...) {
    agent->close();
    throw;
  }
  agent->close();
  // A script relies on the run being resumable: a conversation that could
  // not be saved fails the run even when its task succeeded.
  outcome.finished_ok = ui.finished_ok() && !agent->session_unsaved();
  return outcome;
}

}  // namespace kestrove::cli
