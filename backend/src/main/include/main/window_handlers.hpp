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

// Visible (also minimised): hide. Otherwise: show, then focus.
void toggle_main_window(shell::App& app);

}  // namespace tenvar::app
