#pragma once

#include <nlohmann/json.hpp>

#include "vpn_manager/vpn_manager.hpp"

namespace tenvar::commands {

// {logs: [...]}: the connection log, oldest line first.
[[nodiscard]] nlohmann::json get_logs(const vpn_manager::VpnManager& vpn);

// {message: "Логи очищены", success: true}; the counters and the connection stay.
[[nodiscard]] nlohmann::json clear_logs(const vpn_manager::VpnManager& vpn);

}  // namespace tenvar::commands
