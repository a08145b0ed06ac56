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

struct TrayState {
  TrayIcon spec;
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> items;  // in menu order
};

// Builds the tray icon (a status-notifier item; hosts without one fall back
// to the older embedded tray icon).
[[nodiscard]] Result<std::unique_ptr<TrayState>> make_tray(GtkApp& app, TrayIcon spec);

}  // namespace tenvar::shell::gtk
