#include "desktop_portal.hpp"

#include <chrono>

namespace tenvar::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* k_name = "org.freedesktop.portal.Desktop";
constexpr const char* k_path = "/org/freedesktop/portal/desktop";
constexpr const char* k_interface = "org.freedesktop.portal.Settings";
constexpr const char* k_namespace = "org.freedesktop.appearance";
constexpr const char* k_key = "color-scheme";

constexpr const char* k_xml = R"xml(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll">
      <arg type="as" name="namespaces" direction="in"/>
      <arg type="a{sa{sv}}" name="value" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

}  // namespace

AppearancePortal::AppearancePortal(const std::string& bus_address, std::uint32_t color_scheme)
    : scheme_(color_scheme) {
  thread_ = std::thread([this, bus_address] { run(bus_address); });
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, 10s, [this] { return started_; });
}

AppearancePortal::~AppearancePortal() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }
  if (loop_ != nullptr) g_main_loop_quit(loop_);
  thread_.join();
}

void AppearancePortal::set(std::uint32_t color_scheme) {
  scheme_ = color_scheme;
  if (connection_ == nullptr) return;
  g_dbus_connection_emit_signal(
      connection_, nullptr, k_path, k_interface, "SettingChanged",
      g_variant_new("(ssv)", k_namespace, k_key, g_variant_new_uint32(color_scheme)), nullptr);
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

GVariant* AppearancePortal::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar*, GError**, gpointer) {
  return g_variant_new_uint32(2);
}

void AppearancePortal::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* method, GVariant* parameters,
                                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<AppearancePortal*>(data);
  GVariant* scheme = g_variant_new_uint32(self->scheme_.load());
  const std::string name = method;
  if (name == "ReadAll") {
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&keys, "{sv}", k_key, scheme);
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_add(&all, "{sa{sv}}", k_namespace, &keys);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sa{sv}})", &all));
    return;
  }
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  g_variant_get(parameters, "(&s&s)", &space, &key);
  if (std::string(space) != k_namespace || std::string(key) != k_key) {
    g_variant_unref(g_variant_ref_sink(scheme));
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
    return;
  }
  // Read answers the value boxed once more than ReadOne, as the portal does.
  GVariant* value = name == "Read" ? g_variant_new_variant(scheme) : scheme;
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

void AppearancePortal::run(std::string address) {
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  bool owned = false;
  if (connection != nullptr) {
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_xml, nullptr);
    g_dbus_connection_register_object(connection, k_path, node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", k_name, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
      guint32 code = 0;
      g_variant_get(reply, "(u)", &code);
      owned = code == 1;
      g_variant_unref(reply);
    }
  }
  loop_ = g_main_loop_new(context_, FALSE);
  {
    std::lock_guard lock(mutex_);
    connection_ = owned ? connection : nullptr;
    started_ = true;
  }
  changed_.notify_all();
  g_main_loop_run(loop_);
  if (connection != nullptr) {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

}  // namespace tenvar::e2e
