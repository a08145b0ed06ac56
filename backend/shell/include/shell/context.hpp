#pragma once

// What the application tells the shell about itself: identity, windows, icons,
// the page assets and the access rules for the shell's own commands. The shell
// reads this once at start-up; nothing in it changes afterwards.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/acl.hpp"
#include "shell/semver.hpp"

namespace tenvar::shell {

// Straight RGBA pixels, rows top to bottom, borrowed from read-only data.
struct Icon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Serves the page's files by exact path, decoded.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  [[nodiscard]] virtual std::optional<std::string> get(std::string_view path) const = 0;
};

enum class Theme { system, light, dark };
enum class TitleBarStyle { visible, transparent, overlay };

// Every field holds the shell's default unless the application sets it.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool create = true;
  Theme theme = Theme::system;
  // Not read by the GTK window: the main window's record states these four
  // at their defaults (opaque, capturable, drops at the default, the web
  // engine's own user agent), which the window has without code. Another
  // value would need that code first.
  bool transparent = false;
  bool content_protected = false;
  bool drag_drop_enabled = true;
  std::optional<std::string> user_agent;
  // The main window asks for an overlay title bar; a system that draws its own
  // frame, as GTK does here, keeps the standard one.
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
};

struct PackageInfo {
  std::string product_name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct BuildConfig {
  std::string frontend_dist;  // the page sources, read only when the executable is built
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  BuildConfig build;
  std::vector<WindowConfig> windows;
  std::vector<std::string> bundle_icons;
  bool with_global_api = false;
  nlohmann::json plugins = nlohmann::json::object();
};

struct Context {
  Config config;
  std::unique_ptr<const AssetProvider> assets;
  std::optional<Icon> default_window_icon;
  std::optional<Icon> app_icon;
  std::optional<Icon> tray_icon;
  PackageInfo package_info;
  Authority authority;
  std::vector<std::string> global_scripts;
};

}  // namespace tenvar::shell
