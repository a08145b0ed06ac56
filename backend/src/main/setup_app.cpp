/*
 * Registers the shared states and builds the tray during start-up. The connection record and the
 * proxy manager are registered first. The analytics state is then loaded from the roaming data
 * directory and checked for a killed earlier run before it is registered. Only after that can a
 * missing window icon fail the setup, with the states already in place.
 */
#include "main/setup_app.hpp"

#include <memory>
#include <string>
#include <utility>

#include "analytics/analytics.hpp"
#include "commands/proxy_manager.hpp"
#include "config/app_identity.hpp"
#include "main/window_handlers.hpp"
#include "platform/data_dir.hpp"
#include "tenvar/build_settings.hpp"
#include "vpn_manager/vpn_manager.hpp"

namespace tenvar::app {

Result<void> setup_app(shell::App& app) {
  app.managed().manage(std::make_shared<vpn_manager::VpnManager>());
  app.managed().manage(std::make_shared<commands::ProxyManager>());

  analytics::AnalyticsOptions options;
  options.endpoint_origin = std::string(settings::k_api_origin);
  options.roaming_dir = platform::roaming_data_dir();
  auto state = analytics::load_analytics(std::move(options));
  analytics::recover_killed_run(*state);
  app.managed().manage(std::move(state));

  // The item ids "show" and "quit" are the strings on_tray_menu_event matches; the labels are what
  // the user sees.
  std::vector<shell::MenuItem> menu{{"show", "Показать / Скрыть"}, {"quit", "Выход"}};

  const auto& icon = app.context().default_window_icon;
  // With no default window icon there is nothing to show in the tray, so setup fails with the
  // fixed message.
  if (!icon) return fail(k_icon_missing);

  shell::TrayIcon tray;
  tray.icon = *icon;
  tray.tooltip = std::string(config::k_product_name);
  tray.menu = std::move(menu);
  // With this off, a left click reaches on_tray_icon_event, which toggles the main window.
  tray.menu_on_left_click = false;
  tray.on_menu_event = on_tray_menu_event;
  tray.on_icon_event = on_tray_icon_event;
  tray.on_shown_changed = on_tray_shown_changed;
  return app.create_tray(std::move(tray));
}

}  // namespace tenvar::app
