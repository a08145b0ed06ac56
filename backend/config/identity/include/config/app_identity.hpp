/*
 * The application's identity constants as compile-time string_views. All are literals except the
 * version, which aliases settings::k_app_version.
 */
#pragma once

#include <string_view>

#include "tenvar/build_settings.hpp"

namespace tenvar::config {

inline constexpr std::string_view k_product_name = "Tenvar VPN";
// The project version (CMakeLists.txt), shared with the page.
inline constexpr std::string_view k_version = settings::k_app_version;
inline constexpr std::string_view k_identifier = "com.tenvar.vpn.windows";
inline constexpr std::string_view k_description = "Tenvar VPN клиент для Windows";
inline constexpr std::string_view k_package_name = "tenvar-win";
inline constexpr std::string_view k_authors = "Tenvar team";
inline constexpr std::string_view k_main_window_label = "main";

}  // namespace tenvar::config
