/*
 * Compile-time identity strings for the application, held as string_view constants over literals:
 * product and package names, version, identifier, description, authors and the main window label.
 */
#pragma once

#include <string_view>

namespace tenvar::config {

inline constexpr std::string_view k_product_name = "Tenvar VPN";
inline constexpr std::string_view k_version = "3.0.1";
inline constexpr std::string_view k_identifier = "com.tenvar.vpn.windows";
inline constexpr std::string_view k_description = "Tenvar VPN клиент для Windows";
inline constexpr std::string_view k_package_name = "tenvar-win";
inline constexpr std::string_view k_authors = "Tenvar team";
inline constexpr std::string_view k_main_window_label = "main";

}  // namespace tenvar::config
