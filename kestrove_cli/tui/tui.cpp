#include "kestrove_cli/tui/tui.hpp"

#include <cstdio>

#include "kestrove_cli/termkit/kitty_keys.hpp"
#include "kestrove_cli/termkit/terminal.hpp"
#include "kestrove_cli/tui/voice_dictation.hpp"

namespace kestrove::tui {

int run_tui(const engine::Config& config, TuiServices services, const std::string& device) {
  // Key releases for hold-to-talk, where the terminal reports them.
  if (termkit::should_try()) (void)termkit::install();
  KestroveApp app(config, std::move(services));
  app.set_dictation(make_voice_dictation(app, termkit::active()));
  termkit::TerminalOptions options;
  options.device = device;
  options.mouse = config.mouse;
  options.kitty_keyboard = true;
  options.graceful_signals = true;
  std::string error;
  const int code = app.run_terminal(options, &error);
  if (!error.empty()) {
    std::fprintf(stderr, "kestrove: the full-screen UI needs a terminal (%s). Run a task headless with "
                         "kestrove -p \"<task>\".\n",
                 error.c_str());
    return 1;
  }
  return code;
}

}  // namespace kestrove::tui
