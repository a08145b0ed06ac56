/*
 * Shows a tray icon through the StatusNotifierItem D-Bus protocol, with a GtkStatusIcon as
 * fallback. make_tray builds the GTK menu and pixmap. publish_item then exports the item object
 * and a dbusmenu copy of the menu and takes a per-process bus name. Once the name is held, the
 * watcher is watched, the item registers with it, and the watcher is asked whether a host is
 * registered. When registration fails, the watcher vanishes or the name is lost, the embedded
 * fallback icon is shown. The callbacks share one TrayState, and report_shown tells the
 * application when visibility changes.
 */
#include "shell/gtk/gtk_tray.hpp"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <string>

#include "platform/process_list.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace tenvar::shell::gtk {
namespace {

constexpr const char* k_item_path = "/StatusNotifierItem";
constexpr const char* k_menu_path = "/MenuBar";
constexpr const char* k_item_interface = "org.kde.StatusNotifierItem";
constexpr const char* k_watcher_name = "org.kde.StatusNotifierWatcher";

// Introspection data for the exported item: the properties on_item_property answers, the methods
// on_item_method handles, and the item's signals.
constexpr const char* k_item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewTitle"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// User data for each GTK menu item's activate handler, freed by that signal's destroy notify.
struct ItemData {
  GtkApp* app;
  TrayState* tray;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  // The application receives the item's id, not its label.
  if (item->tray->spec.on_menu_event) item->tray->spec.on_menu_event(*item->app, item->id);
}

// A host's click on an exported menu item runs the same GTK item.
void on_exported_item_activated(DbusmenuMenuitem*, guint, gpointer widget) {
  gtk_menu_item_activate(GTK_MENU_ITEM(widget));
}

void emit_icon_event(TrayState& tray, MouseButton button, ButtonState state) {
  if (!tray.spec.on_icon_event) return;
  TrayIconEvent event;
  event.kind = TrayIconEvent::Kind::click;
  event.button = button;
  event.state = state;
  tray.spec.on_icon_event(*tray.app, event);
}

// Opens the menu at the pointer: a tray click comes with no GTK event of ours
// to anchor it to, so the menu is placed on the root window there.
void show_menu(TrayState& tray) {
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkScreen* screen = nullptr;
  // A 1x1 rectangle at the pointer anchors the menu's top-left corner there.
  GdkRectangle at{0, 0, 1, 1};
  gdk_device_get_position(pointer, &screen, &at.x, &at.y);
  GdkWindow* root =
      screen != nullptr ? gdk_screen_get_root_window(screen) : gdk_get_default_root_window();
  gtk_menu_popup_at_rect(GTK_MENU(tray.menu), root, &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
}

// Status-notifier pixmaps are ARGB32 in network byte order.
GVariant* icon_pixmap(const Icon& icon) {
  GVariantBuilder pixels;
  g_variant_builder_init(&pixels, G_VARIANT_TYPE("ay"));
  // Each RGBA quad is reordered to A, R, G, B, and the loop stops before an incomplete trailing
  // quad. Example: bytes 10 20 30 255 become 255 10 20 30.
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    g_variant_builder_add(&pixels, "y", icon.rgba[i + 3]);
    g_variant_builder_add(&pixels, "y", icon.rgba[i]);
    g_variant_builder_add(&pixels, "y", icon.rgba[i + 1]);
    g_variant_builder_add(&pixels, "y", icon.rgba[i + 2]);
  }
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon.width),
                        static_cast<gint32>(icon.height), g_variant_builder_end(&pixels));
  // Sinking the floating result gives the TrayState a full reference, released in its destructor;
  // property reads take extra references of their own.
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

void on_item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto& tray = *static_cast<TrayState*>(data);
  // Answer first: a handler may end the loop (quit) before it returns.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  std::string name = method;
  // ContextMenu maps to the right button so that tray_click opens the menu. Scroll and unknown
  // methods are answered and otherwise ignored.
  if (name == "Activate")
    tray_click(tray, MouseButton::left);
  else if (name == "ContextMenu")
    tray_click(tray, MouseButton::right);
  else if (name == "SecondaryActivate")
    tray_click(tray, MouseButton::middle);
}

GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* property, GError** error, gpointer data) {
  auto& tray = *static_cast<TrayState*>(data);
  const std::string name = property;
  const std::string& id = tray.app->context().config.identifier;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(id.c_str());
  if (name == "Title") return g_variant_new_string(tray.spec.tooltip.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName") return g_variant_new_string("");
  if (name == "IconPixmap") return g_variant_ref(tray.pixmap);
  // tray.pixmap is not floating, so the tuple takes its own reference and the stored one stays
  // valid; the tooltip text goes in the title slot.
  if (name == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", tray.pixmap, tray.spec.tooltip.c_str(), "");
  // With menu_on_left_click set, the host is told that a plain click opens the menu.
  if (name == "ItemIsMenu") return g_variant_new_boolean(tray.spec.menu_on_left_click);
  if (name == "Menu") return g_variant_new_object_path(k_menu_path);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// Only reads are handled; there is no set handler, so callers cannot change any property.
const GDBusInterfaceVTable k_item_vtable = {on_item_method, on_item_property, nullptr, {}};

void report_shown(TrayState& tray) {
  // The application is called back only when visibility changes, so repeated answers with the same
  // outcome stay silent.
  bool now = tray_is_shown(tray);
  if (now == tray.shown) return;
  tray.shown = now;
  if (tray.spec.on_shown_changed) tray.spec.on_shown_changed(*tray.app, now);
}

void on_host_answer(GObject* bus, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply == nullptr) {
    // Cancellation comes from the TrayState's destructor, so data is not touched once the call was
    // cancelled.
    bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    if (cancelled) return;
    auto& tray = *static_cast<TrayState*>(data);
    tray.host_present = false;  // a watcher that cannot say has no host to show us
    report_shown(tray);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  auto& tray = *static_cast<TrayState*>(data);
  // Anything but a true boolean, including a missing value, counts as no host.
  tray.host_present = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                      g_variant_get_boolean(value);
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  report_shown(tray);
}

// A watcher runs without a host when no panel shows items: ask it.
void ask_for_host(TrayState& tray) {
  // Reads the watcher's IsStatusNotifierHostRegistered property through the standard Properties
  // interface; the call is cancelled along with the tray.
  g_dbus_connection_call(
      tray.bus, k_watcher_name, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", k_watcher_name, "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, tray.cancellable, on_host_answer, &tray);
}

void on_host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant*, gpointer data) {
  auto& tray = *static_cast<TrayState*>(data);
  // Before registration a host change says nothing about this item, and on_registered asks once
  // the item is registered.
  if (tray.registered) ask_for_host(tray);
}

void on_fallback_activate(GtkStatusIcon*, gpointer data) {
  tray_click(*static_cast<TrayState*>(data), MouseButton::left);
}

void on_fallback_popup(GtkStatusIcon*, guint, guint, gpointer data) {
  tray_click(*static_cast<TrayState*>(data), MouseButton::right);
}

void on_fallback_embedded(GObject*, GParamSpec*, gpointer data) {
  report_shown(*static_cast<TrayState*>(data));
}

void show_fallback(TrayState& tray, bool shown) {
  // The fallback icon is built the first time it must be shown; asking to hide it before then does
  // nothing.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (tray.fallback == nullptr && shown) {
    const Icon& icon = tray.spec.icon;
    // The pixels are RGBA rows of width*4 bytes without padding, as make_tray's size check
    // requires.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    // The pixbuf keeps its own reference to the bytes, so this one can be dropped.
    g_bytes_unref(bytes);
    tray.fallback = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    gtk_status_icon_set_tooltip_text(tray.fallback, tray.spec.tooltip.c_str());
    gtk_status_icon_set_title(tray.fallback, tray.spec.tooltip.c_str());
    g_signal_connect(tray.fallback, "activate", G_CALLBACK(on_fallback_activate), &tray);
    g_signal_connect(tray.fallback, "popup-menu", G_CALLBACK(on_fallback_popup), &tray);
    // embedded changes when a system tray takes or drops the icon, and that changes tray_is_shown.
    g_signal_connect(tray.fallback, "notify::embedded", G_CALLBACK(on_fallback_embedded), &tray);
  }
  if (tray.fallback != nullptr) gtk_status_icon_set_visible(tray.fallback, shown ? TRUE : FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply == nullptr) {
    // The loop may be gone (cancelled at exit); otherwise stay on the embedded icon.
    bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    if (!cancelled) show_fallback(*static_cast<TrayState*>(data), true);
    return;
  }
  g_variant_unref(reply);
  auto& tray = *static_cast<TrayState*>(data);
  // Now registered: the embedded icon is hidden, and whether the item shows depends on the host
  // answer.
  tray.registered = true;
  show_fallback(tray, false);
  ask_for_host(tray);
}

void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
  auto& tray = *static_cast<TrayState*>(data);
  // The item registers under its unique bus name; the reply goes to on_registered unless the
  // tray's destruction cancels the call.
  g_dbus_connection_call(bus, k_watcher_name, "/StatusNotifierWatcher", k_watcher_name,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", tray.bus_name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, tray.cancellable, on_registered,
                         &tray);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto& tray = *static_cast<TrayState*>(data);
  tray.registered = false;
  tray.host_present = false;
  // Without a watcher no host can show the item, so the fallback takes over at once.
  show_fallback(tray, true);
  report_shown(tray);
}

// A watcher only accepts a name that is already ours.
void on_name_acquired(GDBusConnection* bus, const gchar*, gpointer data) {
  auto& tray = *static_cast<TrayState*>(data);
  // The name can be acquired again after being lost. The watch and the signal subscription from
  // the first time are kept and not made twice. The subscription has no member filter, so each
  // watcher signal triggers a new host query.
  if (tray.watch_id != 0) return;
  // Hosts coming and going: StatusNotifierHostRegistered and ...Unregistered.
  tray.host_signal_id = g_dbus_connection_signal_subscribe(
      bus, k_watcher_name, k_watcher_name, nullptr, "/StatusNotifierWatcher", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_host_signal, &tray, nullptr);
  tray.watch_id =
      g_bus_watch_name_on_connection(bus, k_watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     on_watcher_appeared, on_watcher_vanished, &tray, nullptr);
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
  auto& tray = *static_cast<TrayState*>(data);
  tray.registered = false;
  tray.host_present = false;
  show_fallback(tray, true);
  report_shown(tray);
}

// Exports the item and its menu; false when there is no session bus to use.
bool publish_item(TrayState& tray) {
  GError* error = nullptr;
  // The tray keeps this reference, and the destructor releases it after the object, name and
  // subscription that use it.
  tray.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (tray.bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // The registration holds its own reference to the interface info, so the node can be released
  // right after.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_item_xml, nullptr);
  tray.object_id = g_dbus_connection_register_object(
      tray.bus, k_item_path, g_dbus_node_info_lookup_interface(node, k_item_interface),
      &k_item_vtable, &tray, nullptr, &error);
  g_dbus_node_info_unref(node);
  // The bus stays set on failure; the caller shows the fallback, and the destructor still releases
  // the bus.
  if (tray.object_id == 0) {
    g_clear_error(&error);
    return false;
  }

  DbusmenuServer* server = dbusmenu_server_new(k_menu_path);
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  // The exported menu copies each GTK item's label, and a host's activation activates that GTK
  // item, so both paths reach on_item_activate with the same id.
  for (auto& [id, widget] : tray.items) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                   gtk_menu_item_get_label(GTK_MENU_ITEM(widget)));
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(on_exported_item_activated), widget);
    dbusmenu_menuitem_child_append(root, item);
    g_object_unref(item);
  }
  dbusmenu_server_set_root(server, root);
  g_object_unref(root);
  tray.menu_server = G_OBJECT(server);

  // Example: process 4242 owns org.kde.StatusNotifierItem-4242-1. Registering with the watcher
  // waits for on_name_acquired.
  tray.bus_name =
      "org.kde.StatusNotifierItem-" + std::to_string(platform::current_process_id()) + "-1";
  tray.owner_id =
      g_bus_own_name_on_connection(tray.bus, tray.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                   on_name_acquired, on_name_lost, &tray, nullptr);
  return true;
}

}  // namespace

TrayState::~TrayState() {
  // Cancelling first stops pending watcher calls from reaching this TrayState after it is freed.
  if (cancellable != nullptr) {
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
  }
  if (watch_id != 0) g_bus_unwatch_name(watch_id);
  if (host_signal_id != 0) g_dbus_connection_signal_unsubscribe(bus, host_signal_id);
  if (owner_id != 0) g_bus_unown_name(owner_id);
  if (object_id != 0) g_dbus_connection_unregister_object(bus, object_id);
  if (menu_server != nullptr) g_object_unref(menu_server);
  // The bus is released after the calls above that still use it.
  if (bus != nullptr) g_object_unref(bus);
  if (fallback != nullptr) g_object_unref(fallback);
  if (pixmap != nullptr) g_variant_unref(pixmap);
  if (menu != nullptr) g_object_unref(menu);
}

bool tray_is_shown(const TrayState& tray) {
  // A registered item with no host does not count as shown.
  if (tray.registered && tray.host_present) return true;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return tray.fallback != nullptr && gtk_status_icon_get_visible(tray.fallback) &&
         gtk_status_icon_is_embedded(tray.fallback);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void tray_click(TrayState& tray, MouseButton button) {
  // gtk_menu_popup_at_rect does not wait for the menu to close, so released follows pressed at
  // once; a middle click yields just the two events.
  emit_icon_event(tray, button, ButtonState::pressed);
  // The menu opens on the right button only, unless the icon is declared a menu.
  if (button == MouseButton::right || (button == MouseButton::left && tray.spec.menu_on_left_click))
    show_menu(tray);
  emit_icon_event(tray, button, ButtonState::released);
}

// A menu event is answered before its item runs, but the answer only leaves
// on the bus's own thread: when the item ends the loop ("Выход"), the process
// would otherwise exit before the host has its answer.
void tray_finish(TrayState& tray) {
  // Blocks until queued messages, such as a method answer already returned, are written; errors
  // are ignored.
  if (tray.bus != nullptr) (void)g_dbus_connection_flush_sync(tray.bus, nullptr, nullptr);
}

Result<std::unique_ptr<TrayState>> make_tray(GtkApp& app, TrayIcon spec) {
  const Icon& icon = spec.icon;
  // Example: a 16 by 16 icon needs exactly 1024 bytes, and width 0 is refused outright.
  if (icon.width == 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return fail("the tray icon's pixels do not match its size");

  auto tray = std::make_unique<TrayState>();
  tray->app = &app;
  tray->spec = std::move(spec);
  // icon refers into spec, which was moved into the tray, so the pixmap reads the tray's copy.
  tray->pixmap = icon_pixmap(tray->spec.icon);
  tray->cancellable = g_cancellable_new();
  tray->menu = gtk_menu_new();
  // gtk_menu_new returns a floating reference; sinking it gives the TrayState a reference that its
  // destructor releases.
  g_object_ref_sink(tray->menu);
  for (const MenuItem& entry : tray->spec.menu) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    g_signal_connect_data(
        item, "activate", G_CALLBACK(on_item_activate), new ItemData{&app, tray.get(), entry.id},
        [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), item);
    // items keeps the widgets in menu order for publish_item to mirror, while the menu owns them.
    tray->items.emplace_back(entry.id, item);
  }
  gtk_widget_show_all(tray->menu);

  // With no session bus or a failed export, the embedded icon is used from the start and
  // registration is never tried.
  if (!publish_item(*tray)) show_fallback(*tray, true);
  return tray;
}

}  // namespace tenvar::shell::gtk
