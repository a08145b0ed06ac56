#pragma once

// The ZRK engine Kx.exe, a program of its own offering a local SOCKS5 port.
// It shares the single process slot with the tunnel client, so it is watched
// and stopped by the same status and stop commands.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "analytics/session_events.hpp"
#include "commands/argument_records.hpp"
#include "commands/proxy_manager.hpp"
#include "platform/result.hpp"
#include "vpn_manager/vpn_manager.hpp"

namespace tenvar::commands {

// Beside the executable, then four places relative to the current folder.
[[nodiscard]] Result<std::filesystem::path> locate_kx_exe();

// Kills every process whose whole name is Kx.exe in any ASCII letter case.
void kill_orphan_engines();

// A StartResult {message, pid, success} or an error text.
[[nodiscard]] Result<nlohmann::json> start_zrk_engine(const KxArgs& kx, const ProxyManager& manager,
                                                      const vpn_manager::VpnManager& vpn,
                                                      analytics::SessionEvents& analytics);

}  // namespace tenvar::commands
