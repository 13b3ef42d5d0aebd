#pragma once
// The app commands the pages call through the command bridge, and the
// sign-in window. Calls reach the dispatcher only once the command authority
// admitted them.
#include <optional>
#include <string>

namespace kestrove::desktop::framework {
class App;
struct Invocation;
}  // namespace kestrove::desktop::framework

namespace kestrove::desktop {

/// The dispatcher: runs the command named by the call, or returns false for
/// a name outside the 22 app commands (compared byte for byte). Main thread.
bool invoke_handler(framework::App& app, framework::Invocation& call);

/// "http://127.0.0.1:<port>" of the local host's port file, or "".
std::string cmd_local_relay();

/// KESTROVE_TARGET_URL (else the web origin) without trailing "/", then
/// "/chat?platform=linux".
std::string cmd_target_url();

/// ~/.kestrove/code-host.port as a port, when it holds one.
std::optional<int> read_code_host_port();

/// The navigation handler of the sign-in window: a target containing
/// "/mcp-oauth-callback" is sent to the pages as "mcp-oauth-redirect",
/// closes the window and is refused. Main thread.
bool on_oauth_navigation(framework::App& app, const std::string& url);

}  // namespace kestrove::desktop
