#pragma once
// Desktop notifications through the session's notification service
// (libnotify over D-Bus).
//
// Threads: any; calls are serialised. Each may wait on the session bus, so
// the program calls them from its runtime, never from the main thread.
#include <optional>
#include <string>

namespace kestrove::desktop::framework {

struct Notification {
  std::string title;
  std::string body;
  /// An icon name or a file path ("" for none).
  std::string icon;
};

/// Whether a notification service answers on the session bus. app_name
/// names the program to the service.
bool notifications_available(const std::string& app_name);

/// Shows one notification; nullopt when the service took it, else the
/// error text.
std::optional<std::string> show_notification(const std::string& app_name, const Notification& n);

}  // namespace kestrove::desktop::framework
