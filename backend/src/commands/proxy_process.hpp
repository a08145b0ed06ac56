#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "analytics/session_events.hpp"
#include "commands/argument_records.hpp"
#include "commands/proxy_manager.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "vpn_manager/vpn_manager.hpp"

namespace tenvar::commands {

// Beside the executable, then the current folder, then the developer tree.
[[nodiscard]] Result<std::filesystem::path> locate_proxy_client();

// Kills every process named proxy-client.exe (ASCII case folded).
void kill_orphan_proxy_clients();

// Ties a running child to the application's life; failures only log.
void bind_to_job(std::uint32_t pid);

// The slot section of every start, all under the slot's lock: refuse while the
// slot's child runs, drop an ended one silently, kill orphans, spawn, store the
// child and bind it to the job. Answers the new child's pid.
[[nodiscard]] Result<std::uint32_t> start_in_slot(const ProxyManager& manager,
                                                  platform::SpawnOptions options,
                                                  std::string_view running_refusal,
                                                  void (*kill_orphans)(),
                                                  std::string_view program_name);

// The start shared by start_proxy_client and connect_vpn: a StartResult
// {message, pid, success} or an error text.
[[nodiscard]] Result<nlohmann::json> spawn_proxy_client(const VpnSettings& settings,
                                                        const ProxyManager& manager,
                                                        const vpn_manager::VpnManager& vpn,
                                                        analytics::SessionEvents& analytics);

// The stop shared by stop_proxy_client and disconnect_vpn: a StopResult
// {message, success}; whatever child the slot holds is stopped.
[[nodiscard]] nlohmann::json kill_proxy_client(const ProxyManager& manager,
                                               const vpn_manager::VpnManager& vpn,
                                               analytics::SessionEvents& analytics);

[[nodiscard]] Result<nlohmann::json> start_proxy_client(const VpnSettings& settings,
                                                        const ProxyManager& manager,
                                                        const vpn_manager::VpnManager& vpn,
                                                        analytics::SessionEvents& analytics);
[[nodiscard]] Result<nlohmann::json> connect_vpn(const VpnSettings& settings,
                                                 const ProxyManager& manager,
                                                 const vpn_manager::VpnManager& vpn,
                                                 analytics::SessionEvents& analytics);
[[nodiscard]] nlohmann::json stop_proxy_client(const ProxyManager& manager,
                                               const vpn_manager::VpnManager& vpn,
                                               analytics::SessionEvents& analytics);
[[nodiscard]] nlohmann::json disconnect_vpn(const ProxyManager& manager,
                                            const vpn_manager::VpnManager& vpn,
                                            analytics::SessionEvents& analytics);

// {pid, running} / {exit_code, pid, running} / {error, pid, running}; an ended
// child is reported once, then the slot is empty.
[[nodiscard]] nlohmann::json get_proxy_status(const ProxyManager& manager,
                                              analytics::SessionEvents& analytics);

}  // namespace tenvar::commands
