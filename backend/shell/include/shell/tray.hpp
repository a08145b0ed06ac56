#pragma once

// The tray icon the application asks the shell for: an image, a tooltip, a
// menu of plain text items, and the handlers for menu and icon events.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace tenvar::shell {

class App;

struct MenuItem {
  std::string id;
  std::string text;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { pressed, released };

struct TrayIconEvent {
  // The GTK tray raises clicks only; the other kinds stay so that the icon
  // handler is written, and tested, to toggle the window on a released left
  // click alone, never on a double click or the pointer passing over.
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::released;
};

struct TrayIcon {
  Icon icon;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
  std::function<void(App&, std::string_view item_id)> on_menu_event;
  std::function<void(App&, const TrayIconEvent&)> on_icon_event;
  // A tray host started or stopped showing the icon.
  std::function<void(App&, bool shown)> on_shown_changed;
};

}  // namespace tenvar::shell
