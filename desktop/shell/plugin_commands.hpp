#pragma once
// The framework plugins' commands that the pages call ("plugin:<name>|<command>"),
// checked against the plugins' scopes after the access table admitted them.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "desktop/framework/notification.hpp"

namespace kestrove::desktop::framework {
class App;
struct Invocation;
}  // namespace kestrove::desktop::framework

namespace kestrove::desktop {

/// What the plugin commands reach outside: the system opener, the download
/// folder and the notification service (seams for the tests).
struct PluginEnv {
  /// Opens an address or path with the system; nullopt on success, else the error.
  std::function<std::optional<std::string>(const std::string&)> open;
  std::filesystem::path download_dir;
  /// Whether a notification service answers.
  std::function<bool()> notifications_available;
  /// Shows a notification; nullopt on success, else the error.
  std::function<std::optional<std::string>(const framework::Notification&)> notify;
};

/// The user's download folder: XDG_DOWNLOAD_DIR, else ~/Downloads.
std::filesystem::path download_dir();

/// The real outside: the system opener, download_dir() and the session's
/// notification service under the application's product name.
PluginEnv default_plugin_env(const framework::App& app);

/// Runs an admitted plugin command; false when call.command is no plugin
/// key. Keys the pages do not use answer "<key> is not supported on this
/// platform". Notification calls, which wait on the session bus, run on the
/// application's runtime. app may be null (tests: everything runs at once,
/// and the commands that need the application are refused). Main thread.
bool plugin_command(framework::App* app, framework::Invocation& call, const PluginEnv& env);

/// The file scope: the path, resolved (symbolic links included), is the
/// download folder or below it.
bool in_download_scope(const std::filesystem::path& path, const std::filesystem::path& downloads);

/// The opener's scope: mailto:, tel:, http:// and https:// addresses.
bool opener_url_allowed(const std::string& url);

/// The shell plugin's open rule: "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+".
bool shell_open_allowed(const std::string& target);

}  // namespace kestrove::desktop
