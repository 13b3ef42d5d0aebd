#include "desktop/framework/notification.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace kestrove::desktop::framework {

namespace {

std::mutex& lock() {
  static std::mutex mu;
  return mu;
}

// libnotify keeps one application name per process; set it once.
bool ready(const std::string& app_name) {
  return notify_is_initted() || notify_init(app_name.empty() ? "kestrove" : app_name.c_str());
}

}  // namespace

bool notifications_available(const std::string& app_name) {
  std::lock_guard guard(lock());
  if (!ready(app_name)) return false;
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *protocol = nullptr;
  const bool up = notify_get_server_info(&name, &vendor, &version, &protocol);
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(protocol);
  return up;
}

std::optional<std::string> show_notification(const std::string& app_name, const Notification& n) {
  std::lock_guard guard(lock());
  if (!ready(app_name)) return "the notification service is not available";
  NotifyNotification* note = notify_notification_new(n.title.c_str(), n.body.empty() ? nullptr : n.body.c_str(),
                                                     n.icon.empty() ? nullptr : n.icon.c_str());
  GError* error = nullptr;
  const bool shown = notify_notification_show(note, &error);
  std::optional<std::string> out;
  if (!shown) out = error ? error->message : "the notification service did not take the notification";
  if (error) g_error_free(error);
  g_object_unref(note);
  return out;
}

}  // namespace kestrove::desktop::framework
