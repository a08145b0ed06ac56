/*
 * Serves the portal Settings interface on a private bus through BusService, which sends method
 * calls to on_method and property reads to on_property with this object as user data. Every method
 * call reads scheme_ fresh, so a read after set() sees the new value. set() also emits
 * SettingChanged, so listeners learn of the change without polling.
 */
#include "desktop_portal.hpp"

namespace tenvar::e2e {
namespace {

constexpr const char* k_name = "org.freedesktop.portal.Desktop";
constexpr const char* k_path = "/org/freedesktop/portal/desktop";
constexpr const char* k_interface = "org.freedesktop.portal.Settings";
constexpr const char* k_namespace = "org.freedesktop.appearance";
constexpr const char* k_key = "color-scheme";

// Introspection data handed to BusService; it declares the three read methods, the signal and the
// version property that the handlers answer.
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

// scheme_ is declared before service_, so it is initialised first and the first call the bus
// dispatches already finds the value.
AppearancePortal::AppearancePortal(const std::string& bus_address, std::uint32_t color_scheme)
    : scheme_(color_scheme),
      service_(bus_address, k_name, k_path, k_xml,
               GDBusInterfaceVTable{on_method, on_property, nullptr, {}}, this) {}

AppearancePortal::~AppearancePortal() = default;

void AppearancePortal::set(std::uint32_t color_scheme) {
  scheme_ = color_scheme;
  service_.emit(k_interface, "SettingChanged",
                g_variant_new("(ssv)", k_namespace, k_key, g_variant_new_uint32(color_scheme)));
}

GVariant* AppearancePortal::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar*, GError**, gpointer) {
  // Every property read answers 2 whatever its name; version is the only property the
  // introspection declares.
  return g_variant_new_uint32(2);
}

void AppearancePortal::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* method, GVariant* parameters,
                                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<AppearancePortal*>(data);
  // A floating reference: each path below either gives it to a builder or variant constructor that
  // takes ownership, or sinks and drops it.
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
  // Both strings borrow from parameters (the & form) and stay valid only while it does. Read and
  // ReadOne share this (ss) signature.
  g_variant_get(parameters, "(&s&s)", &space, &key);
  if (std::string(space) != k_namespace || std::string(key) != k_key) {
    // Sinking first turns the floating reference into a real one, so this unref frees it.
    g_variant_unref(g_variant_ref_sink(scheme));
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
    return;
  }
  // Read answers the value boxed once more than ReadOne, as the portal does.
  GVariant* value = name == "Read" ? g_variant_new_variant(scheme) : scheme;
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

}  // namespace tenvar::e2e
