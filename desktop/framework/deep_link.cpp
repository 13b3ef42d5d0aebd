#include "desktop/framework/deep_link.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/url.hpp"
#include "desktop/framework/log.hpp"

namespace kestrove::desktop::framework {

namespace {

constexpr const char* OBJECT_PATH = "/com/kestrove/DeepLink";
constexpr const char* INTERFACE = "com.kestrove.DeepLink";
constexpr const char* INTERFACE_XML =
    "<node><interface name='com.kestrove.DeepLink'>"
    "<method name='Open'><arg type='as' name='urls' direction='in'/></method>"
    "</interface></node>";
// How long a second start waits for the first to take its addresses.
constexpr int FORWARD_TIMEOUT_MS = 10000;
// DBUS_NAME_FLAG_DO_NOT_QUEUE, and RequestName's answer for "now the owner".
constexpr guint32 NAME_DO_NOT_QUEUE = 4;
constexpr guint32 NAME_PRIMARY_OWNER = 1;

// The plugin's state: one application per process.
struct DeepLinks {
  std::mutex mu;
  std::optional<std::vector<std::string>> current;
  // Main thread only below.
  App* app = nullptr;
  DeepLinkHandler handler;
  std::vector<std::vector<std::string>> pending;  // starts that came before the handler
  GDBusConnection* bus = nullptr;                 // kept for the life of the process
};

DeepLinks& links() {
  static DeepLinks* d = new DeepLinks;  // never destroyed: the bus may call in at exit
  return *d;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program itself
  return args;
}

void deliver(std::vector<std::string> urls) {
  DeepLinks& d = links();
  if (d.handler && d.app)
    d.handler(*d.app, urls);
  else
    d.pending.push_back(std::move(urls));
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Open") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    return;
  }
  std::vector<std::string> urls;
  GVariantIter* iter = nullptr;
  g_variant_get(parameters, "(as)", &iter);
  const gchar* url = nullptr;
  while (g_variant_iter_next(iter, "&s", &url)) urls.emplace_back(url);
  g_variant_iter_free(iter);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  deliver(std::move(urls));
}

std::vector<std::string> schemes_of(const App& app) {
  std::vector<std::string> out;
  const common::Json* settings = app.context().config.plugin_settings("deep-link");
  if (!settings || !settings->is_object() || !settings->contains("desktop")) return out;
  const auto& desktop = (*settings)["desktop"];
  if (!desktop.is_object() || !desktop.contains("schemes") || !desktop["schemes"].is_array()) return out;
  for (const auto& s : desktop["schemes"])
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

// Hands urls to the instance that owns name; false when it cannot be reached.
bool forward(GDBusConnection* bus, const std::string& name, const std::vector<std::string>& urls) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& u : urls) g_variant_builder_add(&builder, "s", u.c_str());
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), OBJECT_PATH, INTERFACE, "Open",
                                                g_variant_new("(as)", &builder), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                FORWARD_TIMEOUT_MS, nullptr, &error);
  if (!reply) {
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

void claim_or_forward(App& app) {
  DeepLinks& d = links();
  d.app = &app;
  const std::vector<std::string> urls = scheme_arguments(own_arguments(), schemes_of(app));
  {
    std::lock_guard lock(d.mu);
    if (!urls.empty()) d.current = urls;
  }
  const std::string name = app.context().config.identifier;
  if (!g_dbus_is_name(name.c_str())) return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;  // no session bus: one instance cannot be ensured, and the program runs on
  static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {nullptr}};
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr);
  g_dbus_connection_register_object(bus, OBJECT_PATH, info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(info);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), NAME_DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  guint32 answer = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  if (answer == NAME_PRIMARY_OWNER || !reply) {
    d.bus = bus;
    return;
  }
  if (forward(bus, name, urls)) {
    std::fflush(stdout);
    ::_exit(0);
  }
  // The holder did not answer: run as an instance of its own.
  log_warn("kestrove_desktop_lib", "the running instance did not answer; starting another");
  d.bus = bus;
}

}  // namespace

std::vector<std::string> scheme_arguments(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    const auto colon = a.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string scheme = a.substr(0, colon);
    common::lower_in_place(scheme);
    for (const auto& s : schemes)
      if (scheme == s) {
        out.push_back(a);
        break;
      }
  }
  return out;
}

Plugin deep_link_plugin() { return {"deep-link", claim_or_forward}; }

void on_deep_links(App& app, DeepLinkHandler handler) {
  DeepLinks& d = links();
  d.app = &app;
  d.handler = std::move(handler);
  auto pending = std::exchange(d.pending, {});
  for (auto& urls : pending) d.handler(app, urls);
}

std::optional<std::vector<std::string>> deep_link_current() {
  DeepLinks& d = links();
  std::lock_guard lock(d.mu);
  return d.current;
}

}  // namespace kestrove::desktop::framework
