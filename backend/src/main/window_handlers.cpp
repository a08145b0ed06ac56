#include "main/window_handlers.hpp"

#include "commands/external_links.hpp"
#include "config/app_identity.hpp"
#include "platform/log.hpp"

namespace tenvar::app {

void toggle_main_window(shell::App& app) {
  shell::Window* window = app.window(config::k_main_window_label);
  if (window == nullptr) return;
  auto visible = window->is_visible();
  if (visible && *visible) {
    (void)window->hide();
    return;
  }
  (void)window->show();
  (void)window->set_focus();
}

void hide_on_close(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEventKind::close_requested) return;
  event.prevent_close();
  // Hidden with no tray icon to bring it back or to quit, the application
  // could only be reached by a second launch: then a close quits as "quit" does.
  shell::App* app = window.app();
  if (app != nullptr && !app->tray_shown()) {
    app->exit(0);
    return;
  }
  (void)window.hide();
}

void on_tray_shown_changed(shell::App& app, bool shown) {
  if (shown) return;
  // The tray went away: a hidden window would be out of reach.
  shell::Window* window = app.window(config::k_main_window_label);
  if (window == nullptr) return;
  auto visible = window->is_visible();
  if (visible && *visible) return;
  (void)window->show();
  (void)window->set_focus();
}

void open_new_window_request(shell::App& app, const std::string& uri) {
  // The same allowlist and opener as open_external; never a window of ours.
  app.runtime().spawn([uri] {
    auto opened = commands::open_external(uri);
    if (!opened) TV_WARN(log::commands(), "new window for {} not opened: {}", uri, opened.error());
  });
}

void on_tray_menu_event(shell::App& app, std::string_view item_id) {
  if (item_id == "show") {
    toggle_main_window(app);
  } else if (item_id == "quit") {
    app.exit(0);
  }
}

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEvent::Kind::click && event.button == shell::MouseButton::left &&
      event.state == shell::ButtonState::released)
    toggle_main_window(app);
}

void on_second_instance(shell::App& app, std::vector<std::string>, std::string) {
  shell::Window* window = app.window(config::k_main_window_label);
  if (window == nullptr) return;
  (void)window->show();
  (void)window->set_focus();
  (void)window->unminimize();
}

}  // namespace tenvar::app
