#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "shell/tray.hpp"

namespace tenvar::shell::gtk {

class GtkApp;

// The tray icon is our own status-notifier item on the session bus (its
// Activate method is the left click, ContextMenu the right one) with the menu
// exported over dbusmenu. While no status-notifier watcher runs, or without a
// session bus, an embedded tray icon stands in for it.
struct TrayState {
  TrayState() = default;
  TrayState(const TrayState&) = delete;
  TrayState& operator=(const TrayState&) = delete;
  ~TrayState();

  GtkApp* app = nullptr;
  TrayIcon spec;
  GtkWidget* menu = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> items;  // in menu order

  GDBusConnection* bus = nullptr;
  std::string bus_name;  // our item's well-known name
  guint object_id = 0, owner_id = 0, watch_id = 0, host_signal_id = 0;
  GObject* menu_server = nullptr;
  GVariant* pixmap = nullptr;           // a(iiay), floating reference sunk
  GtkStatusIcon* fallback = nullptr;    // the embedded icon, while no watcher runs
  GCancellable* cancellable = nullptr;  // for the registration in flight
  bool registered = false;              // a watcher accepted our item
  bool host_present = false;            // ... and says a host shows items
  bool shown = false;                   // last reported to the application
};

// Whether a tray host shows the icon: a status-notifier host behind the
// watcher that took our item, or an embedded tray that took the stand-in.
[[nodiscard]] bool tray_is_shown(const TrayState& tray);

[[nodiscard]] Result<std::unique_ptr<TrayState>> make_tray(GtkApp& app, TrayIcon spec);

// What a click on the icon does, whichever transport reported it.
void tray_click(TrayState& tray, MouseButton button);

// Once the loop has ended: sends what the item and its menu still owe a host.
void tray_finish(TrayState& tray);

}  // namespace tenvar::shell::gtk
