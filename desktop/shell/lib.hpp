#pragma once
// The desktop program's start and end: what is registered with the framework
// before the event loop runs, the set-up once it is ready, and what happens
// when the application is asked to exit.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove::desktop::framework {
class App;
struct RunEvent;
}  // namespace kestrove::desktop::framework

namespace kestrove::desktop {

/// Log target of this module.
inline constexpr std::string_view LOG_TARGET = "kestrove_desktop_lib";
/// Exit status when the start fails (the configuration, the application or
/// its set-up).
inline constexpr int START_FAILURE_EXIT = 101;
/// Stack of the thread that builds the configuration.
inline constexpr std::size_t CONFIG_THREAD_STACK = 8u << 20;

/// Switches of the test build only; the program itself always passes the
/// defaults.
struct StartOptions {
  /// Build the configuration from a version that does not parse.
  bool break_configuration = false;
  /// Hold every embedded page's answer back by this long.
  std::chrono::milliseconds page_hold{0};
};

/// Starts the program and never returns: the process ends with the event
/// loop's exit code, or with START_FAILURE_EXIT and one line on standard
/// error when the start fails. Main thread.
[[noreturn]] void run_app(const StartOptions& options = {});

/// Runs once the event loop is ready and window "main" exists. Returns an
/// error text to stop the start. Main thread.
std::optional<std::string> setup_app(framework::App& app);

/// The run-event hook: on the request to exit, stops the sidecars and ends
/// the runner's commands and terminals with all they started. Main thread.
void on_run_event(framework::App& app, const framework::RunEvent& event);

}  // namespace kestrove::desktop
