#include "desktop/testing/fake_notifications.hpp"

#include <gio/gio.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kestrove::desktop::testing {

namespace {

constexpr const char* INTERFACE_XML = R"XML(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
  </interface>
</node>)XML";

}  // namespace

struct FakeNotificationService::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<ReceivedNotification> received;
  unsigned next_id = 1;
};

namespace {

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<FakeNotificationService::Impl*>(data);
  const std::string m = method;
  if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "kestrove tests", "1", "1.2"));
  } else if (m == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (m == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    g_variant_get_child(params, 0, "&s", &app);
    g_variant_get_child(params, 1, "u", &replaces);
    g_variant_get_child(params, 2, "&s", &icon);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    unsigned id = 0;
    {
      std::lock_guard lock(impl->mu);
      impl->received.push_back({app, summary, body});
      id = impl->next_id++;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace

FakeNotificationService::FakeNotificationService(const std::string& bus_address) : impl_(std::make_unique<Impl>()) {
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  std::promise<std::string> started;
  auto result = started.get_future();
  impl_->thread = std::thread([this, bus_address, &started] {
    g_main_context_push_thread_default(impl_->context);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(INTERFACE_XML, &error) : nullptr;
    static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
    if (node && !g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                   &vtable, impl_.get(), nullptr, &error)) {
      g_dbus_node_info_unref(node);
      node = nullptr;
    }
    GVariant* reply = node ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "RequestName",
                                                         g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                         nullptr, &error)
                           : nullptr;
    guint32 code = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &code);
      g_variant_unref(reply);
    }
    if (!reply || code != 1) {
      started.set_value(error ? error->message : "the name is taken");
      if (error) g_error_free(error);
      if (node) g_dbus_node_info_unref(node);
      if (bus) g_object_unref(bus);
      g_main_context_pop_thread_default(impl_->context);
      return;
    }
    started.set_value("");
    g_main_loop_run(impl_->loop);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_main_context_pop_thread_default(impl_->context);
  });
  const std::string error = result.get();
  if (!error.empty()) {
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
    throw std::runtime_error("fake notification service: " + error);
  }
}

FakeNotificationService::~FakeNotificationService() {
  g_main_context_invoke(impl_->context, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, impl_->loop);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

std::vector<ReceivedNotification> FakeNotificationService::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

}  // namespace kestrove::desktop::testing
