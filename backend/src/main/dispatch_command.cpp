#include "main/dispatch_command.hpp"

#include <array>
#include <cstdint>
#include <exception>

#include "analytics/analytics.hpp"
#include "commands/argument_records.hpp"
#include "commands/logs.hpp"
#include "commands/proxy_config.hpp"
#include "commands/proxy_manager.hpp"
#include "commands/proxy_process.hpp"
#include "commands/servers.hpp"
#include "commands/status.hpp"
#include "commands/traffic.hpp"
#include "vpn_manager/vpn_manager.hpp"

namespace tenvar::app {
namespace {

using shell::Arg;
using shell::CallContext;
using shell::run_command;
using shell::State;
using vpn_manager::VpnManager;

constexpr State<VpnManager> k_vpn{"vpnManager"};
constexpr State<commands::ProxyManager> k_proxy{"proxyManager"};
constexpr State<analytics::Analytics> k_analytics{"analytics"};
constexpr Arg<commands::VpnSettings> k_settings{"settings"};

constexpr std::array k_commands{
    Command{"generate_proxy_config",
            [](const CallContext& c) {
              return run_command(c, commands::generate_proxy_config,
                                 Arg<commands::ProxyConfig>{"config"}, k_proxy);
            }},
    Command{"start_proxy_client",
            [](const CallContext& c) {
              return run_command(c, commands::start_proxy_client, k_settings, k_proxy, k_vpn,
                                 k_analytics);
            }},
    Command{"connect_vpn",
            [](const CallContext& c) {
              return run_command(c, commands::connect_vpn, k_settings, k_proxy, k_vpn, k_analytics);
            }},
    Command{"stop_proxy_client",
            [](const CallContext& c) {
              return run_command(c, commands::stop_proxy_client, k_proxy, k_vpn, k_analytics);
            }},
    Command{"disconnect_vpn",
            [](const CallContext& c) {
              return run_command(c, commands::disconnect_vpn, k_proxy, k_vpn, k_analytics);
            }},
    Command{"get_proxy_status",
            [](const CallContext& c) {
              return run_command(c, commands::get_proxy_status, k_proxy, k_analytics);
            }},
    Command{"get_traffic",
            [](const CallContext& c) { return run_command(c, commands::get_traffic); }},
    Command{"get_vpn_status",
            [](const CallContext& c) { return run_command(c, commands::get_vpn_status, k_vpn); }},
    Command{
        "get_traffic_stats",
        [](const CallContext& c) { return run_command(c, commands::get_traffic_stats, k_vpn); }},
    Command{"get_logs",
            [](const CallContext& c) { return run_command(c, commands::get_logs, k_vpn); }},
    Command{"clear_logs",
            [](const CallContext& c) { return run_command(c, commands::clear_logs, k_vpn); }},
    Command{"get_available_servers",
            [](const CallContext& c) { return run_command(c, commands::get_available_servers); }},
    Command{"ping_server",
            [](const CallContext& c) {
              return run_command(c, commands::ping_server, Arg<std::string>{"host"});
            }},
};

constexpr std::size_t k_max_name = 21;
constexpr std::size_t k_per_length = 3;

struct LengthIndex {
  std::array<std::array<std::uint8_t, k_per_length>, k_max_name + 1> slots{};
  std::array<std::uint8_t, k_max_name + 1> counts{};
};

// Names grouped by length at compile time; the build fails if a name would
// break the bounds the matcher relies on.
constexpr LengthIndex make_length_index() {
  LengthIndex index;
  for (std::size_t i = 0; i < k_commands.size(); ++i) {
    std::size_t len = k_commands[i].name.size();
    if (len > k_max_name || index.counts[len] >= k_per_length) throw "command table out of bounds";
    index.slots[len][index.counts[len]++] = static_cast<std::uint8_t>(i);
  }
  return index;
}

constexpr LengthIndex k_by_length = make_length_index();

}  // namespace

std::span<const Command> command_table() noexcept { return k_commands; }

const Command* find_command(std::string_view name) noexcept {
  if (name.size() > k_max_name) return nullptr;
  std::size_t len = name.size();
  for (std::size_t i = 0; i < k_by_length.counts[len]; ++i) {
    const Command& candidate = k_commands[k_by_length.slots[len][i]];
    if (candidate.name == name) return &candidate;
  }
  return nullptr;
}

bool dispatch_command(shell::AppHandle& app, shell::Invocation& call) {
  const Command* command = find_command(call.command);
  if (command == nullptr) return false;
  app.runtime().spawn([&app, command, call = std::move(call)]() mutable {
    shell::CallContext context{command->name, call.args, app, call.window};
    shell::InvokeResponse response;
    try {
      response = command->run(context);
    } catch (const std::exception& error) {
      // Bodies answer failures as values; this only keeps the one-answer
      // promise if something below them throws anyway.
      response = shell::InvokeResponse::failure("command " + std::string(command->name) +
                                                " failed: " + error.what());
    }
    call.respond(std::move(response));
  });
  return true;
}

}  // namespace tenvar::app
