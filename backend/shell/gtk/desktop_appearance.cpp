/*
 * Keeps GTK's prefer-dark setting in step with the desktop portal's color-scheme.
 * follow_desktop_appearance records the user's own GTK value, subscribes to the portal's
 * SettingChanged signal and watches the portal's name. When the portal appears, its value is read
 * with ReadOne, falling back to Read, and each read or change goes through apply. The callbacks
 * share the single static Appearance returned by state().
 */
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "shell/gtk/gtk_app.hpp"

namespace tenvar::shell::gtk {
namespace {

constexpr const char* k_portal = "org.freedesktop.portal.Desktop";
constexpr const char* k_portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* k_settings = "org.freedesktop.portal.Settings";
constexpr const char* k_namespace = "org.freedesktop.appearance";
constexpr const char* k_key = "color-scheme";

// Lives as long as the process.
struct Appearance {
  GDBusConnection* bus = nullptr;
  gboolean users_own = FALSE;  // GTK's setting as the user's files left it
  guint signal_id = 0;
};

// color-scheme: 1 prefers dark, 2 prefers light, 0 (or anything else) no preference.
void apply(Appearance& a, guint32 scheme) {
  // No preference restores the value read at start, so a silent or vanished portal leaves the
  // user's setting in place. Example: scheme 2 gives FALSE, and scheme 7 gives users_own.
  gboolean dark = scheme == 1 ? TRUE : scheme == 2 ? FALSE : a.users_own;
  GtkSettings* settings = gtk_settings_get_default();
  gboolean now = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
  if (now != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

// A value as the portal sends it: u, or wrapped in one or two variants.
guint32 scheme_of(GVariant* value) {
  // Takes an extra reference so the loop can unref each layer alike without releasing the caller's
  // outermost one; a payload that is not u counts as no preference.
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  guint32 scheme = g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(v) : 0;
  g_variant_unref(v);
  return scheme;
}

void on_read(GObject* bus, GAsyncResult* result, gpointer data);

void read_scheme(Appearance& a, const char* method) {
  // The method name is passed as user data so on_read can tell whether a fallback to Read is still
  // possible.
  g_dbus_connection_call(a.bus, k_portal, k_portal_path, k_settings, method,
                         g_variant_new("(ss)", k_namespace, k_key), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_read, const_cast<char*>(method));
}

Appearance& state() {
  static Appearance a;
  return a;
}

void on_read(GObject* bus, GAsyncResult* result, gpointer data) {
  const char* method = static_cast<const char*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply == nullptr) {
    // Portals before version 2 have only Read.
    bool unknown = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    g_clear_error(&error);
    // Only a ReadOne the portal does not know is retried, with Read. Any other failure, or a
    // failed Read, falls back to no preference, so the retry happens at most once.
    if (unknown && g_strcmp0(method, "ReadOne") == 0)
      read_scheme(state(), "Read");
    else
      apply(state(), 0);
    return;
  }
  // The reply has the shape (v); child 0 is that variant, which scheme_of unwraps however deeply
  // it is wrapped.
  GVariant* value = g_variant_get_child_value(reply, 0);
  apply(state(), scheme_of(value));
  g_variant_unref(value);
  g_variant_unref(reply);
}

void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer) {
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (g_strcmp0(space, k_namespace) == 0 && g_strcmp0(key, k_key) == 0)
    apply(state(), scheme_of(value));
  g_variant_unref(value);
}

void on_portal_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
  read_scheme(state(), "ReadOne");
}

void on_portal_vanished(GDBusConnection*, const gchar*, gpointer) { apply(state(), 0); }

}  // namespace

void follow_desktop_appearance() {
  Appearance& a = state();
  // Once a bus is held, later calls do nothing. A call that found no bus leaves it null, so the
  // next call tries again.
  if (a.bus != nullptr) return;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &a.users_own,
               nullptr);
  GError* error = nullptr;
  a.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (a.bus == nullptr) {
    g_clear_error(&error);
    return;  // no session bus: GTK's own setting is all there is
  }
  a.signal_id = g_dbus_connection_signal_subscribe(
      a.bus, k_portal, k_settings, "SettingChanged", k_portal_path, k_namespace,
      G_DBUS_SIGNAL_FLAGS_NONE, on_changed, nullptr, nullptr);
  // AUTO_START asks the bus to start the portal. Its appearance triggers the first read, and its
  // disappearance returns to the user's own setting.
  g_bus_watch_name_on_connection(a.bus, k_portal, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
                                 on_portal_appeared, on_portal_vanished, nullptr, nullptr);
}

}  // namespace tenvar::shell::gtk
