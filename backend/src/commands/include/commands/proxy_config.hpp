#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "commands/argument_records.hpp"
#include "commands/proxy_manager.hpp"
#include "platform/result.hpp"

namespace tenvar::commands {

using Settings = std::unordered_map<std::string, std::string>;

inline constexpr std::string_view k_default_remote_port = "8888";
inline constexpr std::string_view k_config_file = "proxy_config.ini";

// The value when the key is present (even empty), else the default.
[[nodiscard]] std::string setting_or(const Settings& settings, std::string_view key,
                                     std::string_view fallback);

// The whole INI text for a settings map; keys the writer does not know are ignored.
[[nodiscard]] std::string render_proxy_config(const Settings& settings);

// Deletes regular files named "proxy_config*" (but the INI itself),
// "proxy_stdout.log" and "proxy_stderr.log" in `folder`, and what killed
// writes of the INI left; nothing else, nothing below it.
void sweep_stale_files(const std::filesystem::path& folder);

// Writes proxy_config.ini into the working folder and remembers its path;
// answers a ConfigResult or an error text. While the slot's child runs it
// answers "Proxy client уже запущен" and touches no file.
[[nodiscard]] Result<nlohmann::json> write_proxy_config(ProxyConfig config,
                                                        const ProxyManager& manager);

[[nodiscard]] inline Result<nlohmann::json> generate_proxy_config(ProxyConfig config,
                                                                  const ProxyManager& manager) {
  return write_proxy_config(std::move(config), manager);
}

}  // namespace tenvar::commands
