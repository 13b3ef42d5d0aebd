#pragma once
// The app commands the pages call through the command bridge, and the
// sign-in window. Calls reach the dispatcher only once the command authority
// admitted them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrove::desktop::framework {
class App;
class Window;
class WindowBuilder;
struct Invocation;
}  // namespace kestrove::desktop::framework

namespace kestrove::desktop {

/// Where a command's body runs: at once on the main thread, which delivers
/// the calls (sync), or on the framework's runtime, answering when it ends
/// (task).
enum class Runs { sync, task };

/// A command's body: reads its arguments from the call and answers through
/// its responder (exactly once). sync bodies run on the main thread, task
/// bodies on a runtime worker with a copy of the call.
using CommandBody = std::function<void(framework::App& app, framework::Invocation& call)>;

struct AppCommand {
  std::string name;
  Runs runs = Runs::sync;
  CommandBody body;
};

/// The 22 app commands, ascending by name.
const std::vector<AppCommand>& app_commands();

/// Runs the command of table named by the call (compared byte for byte):
/// a sync body before returning, a task body started on the runtime. False
/// for a name outside the table. Main thread.
bool dispatch(const std::vector<AppCommand>& table, framework::App& app, framework::Invocation& call);

/// The dispatcher the program registers: plugin keys go to the plugin
/// commands, the rest to dispatch() over app_commands(). Main thread.
bool invoke_handler(framework::App& app, framework::Invocation& call);

/// "http://127.0.0.1:<port>" of the local host's port file, or "".
std::string cmd_local_relay();

/// KESTROVE_TARGET_URL (else the web origin) without trailing "/", then
/// "/chat?platform=linux".
std::string cmd_target_url();

/// The window with this label, or nullptr (every window of the framework
/// holds its one web view). Main thread.
std::shared_ptr<framework::Window> window_by_label(framework::App& app, const std::string& label);

/// A window builder with the framework's defaults for window and web view;
/// url is a page of the embedded pages or an outside address. Main thread.
framework::WindowBuilder window_builder(framework::App& app, const std::string& label, const std::string& url);

/// The navigation handler of the sign-in window: a target containing
/// "/mcp-oauth-callback" is sent to the pages as "mcp-oauth-redirect",
/// closes the window and is refused. Main thread.
bool on_oauth_navigation(framework::App& app, const std::string& url);

/// Closes the sign-in window when it is open. Any thread: the close is
/// carried out on the main thread.
void close_oauth_window(framework::App& app);

}  // namespace kestrove::desktop
