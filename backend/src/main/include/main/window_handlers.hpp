#pragma once

// The window's close-to-tray behaviour, the tray's menu and icon, and the
// hand-over from a later launch. All run on the main thread; window errors
// are ignored.

#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace tenvar::app {

void hide_on_close(shell::Window& window, shell::WindowEvent& event);
void on_tray_menu_event(shell::App& app, std::string_view item_id);
void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);
void on_second_instance(shell::App& app, std::vector<std::string> args, std::string cwd);
// A tray host stopped (or started) showing the icon.
void on_tray_shown_changed(shell::App& app, bool shown);
// The page asked for a new window: its link goes to the desktop's opener.
void open_new_window_request(shell::App& app, const std::string& uri);

// Visible (also minimised): hide. Otherwise: show, then focus.
void toggle_main_window(shell::App& app);

}  // namespace tenvar::app
