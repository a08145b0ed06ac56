#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// Kills every process named proxy-client.exe (ASCII case folded) that runs as
// this user and is not a child of this application: an orphan of an earlier
// run, never another user's tunnel or a request this run still waits for.
void kill_orphan_proxy_clients();

// Ties a running child to the application's life; failures only log.
void bind_to_job(std::uint32_t pid);

// One start of a companion into the slot.
struct StartPlan {
  std::string_view program_name;     // "proxy-client.exe" or "Kx.exe"
  std::string_view running_refusal;  // the answer while the slot's child runs
  std::filesystem::path error_log;   // where the child's standard error goes
  void (*kill_orphans)() = nullptr;
  // Under the slot, once it is known to be free: creates the log files and
  // prepares the spawn; an error is the start's answer.
  std::function<Result<platform::SpawnOptions>()> prepare;
  // Under the slot, once the child is stored: the connection state updates,
  // so no command sees a child without them or them without a child.
  std::function<void()> record;
  // After the slot is released, in the slot's order: the analytics call.
  std::function<void()> report;
};

// Every start: refuse while the slot's child runs (touching nothing), kill
// orphans (off the slot's lock), then under the lock drop an ended child
// silently, prepare, spawn, store the child, bind it to the job and record it.
// Answers the new child's pid.
[[nodiscard]] Result<std::uint32_t> start_in_slot(const ProxyManager& manager, StartPlan plan);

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
