/*
 * Assembles the shell's Context for the application. It holds a fixed configuration with one main
 * window, package metadata from the identity constants and a parsed version, and an authority with
 * an empty grant table. It also holds an asset provider over the given table, the default icon and
 * the global API script. The only failure path is a version text that parse_semver rejects, and
 * that check runs before the Context itself is filled.
 */
#include "config/app_context.hpp"

#include <string>

#include "config/app_icon.hpp"
#include "config/app_identity.hpp"
#include "config/asset_source.hpp"
#include "shell/global_api_script.hpp"

namespace tenvar::config {
namespace {

// The window opens centred at 400 by 700 and can be resized only within 400 to 500 wide and 600 to
// 800 tall. The default size lies inside both ranges.
shell::WindowConfig main_window() {
  shell::WindowConfig w;
  w.label = std::string(k_main_window_label);
  w.url = "index.html";
  w.title = std::string(k_product_name);
  w.width = 400;
  w.height = 700;
  w.min_width = 400;
  w.min_height = 600;
  w.max_width = 500;
  w.max_height = 800;
  w.center = true;
  w.theme = shell::Theme::dark;
  w.title_bar_style = shell::TitleBarStyle::overlay;
  return w;
}

}  // namespace

Result<shell::Context> build_app_context(AppAssets assets, std::string_view version_text) {
  shell::Config config;
  config.product_name = std::string(k_product_name);
  config.version = std::string(version_text);
  config.identifier = std::string(k_identifier);
  config.windows.push_back(main_window());
  config.build.frontend_dist = "../src";
  config.bundle_icons = {"../../../icons/32x32.png", "../../../icons/128x128.png",
                         "../../../icons/128x128@2x.png", "../../../icons/icon.ico"};
  config.with_global_api = true;
  // Kept for the record only: no updater is installed, update notices come from the page.
  config.plugins = {{"updater", {{"active", false}}}};

  // The raw text was already copied into config.version above. Here it is parsed, and the failure
  // message carries that raw text.
  auto version = shell::parse_semver(version_text);
  if (!version) return fail("invalid application version: " + std::string(version_text));
  shell::PackageInfo package{std::string(k_product_name), *version, std::string(k_authors),
                             std::string(k_description), std::string(k_package_name)};

  shell::Authority authority(shell::builtin_permission_catalogue(), shell::GrantTable{});

  shell::Context context;
  context.config = std::move(config);
  context.assets = make_asset_source(assets);
  context.default_window_icon = default_window_icon();
  context.package_info = std::move(package);
  context.authority = std::move(authority);
  context.global_scripts.push_back(shell::global_api_script());
  return context;
}

}  // namespace tenvar::config
