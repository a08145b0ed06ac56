/*
 * Maps each command name the page can call to a body that reads named arguments and shared states
 * and produces one response. The table is checked and indexed by name length at compile time.
 * find_command looks a name up through that index, and dispatch_command hands a found command to a
 * runtime task. There, a run body answers by returning, or a start body answers later through the
 * responder. An exception thrown by either body is turned into a failure response naming the
 * command.
 */
#include "main/dispatch_command.hpp"

#include <array>
#include <cstdint>
#include <exception>

#include "analytics/analytics.hpp"
#include "commands/argument_records.hpp"
#include "commands/device_identity.hpp"
#include "commands/external_links.hpp"
#include "commands/logs.hpp"
#include "commands/proxy_config.hpp"
#include "commands/proxy_manager.hpp"
#include "commands/proxy_process.hpp"
#include "commands/servers.hpp"
#include "commands/share.hpp"
#include "commands/status.hpp"
#include "commands/traffic.hpp"
#include "commands/zrk_api_request.hpp"
#include "commands/zrk_engine.hpp"
#include "main/share_host.hpp"
#include "vpn_manager/vpn_manager.hpp"

namespace tenvar::app {
namespace {

using shell::Arg;
using shell::CallContext;
using shell::run_command;
using shell::State;
using vpn_manager::VpnManager;

// Handles to the shared states that run_command resolves alongside the call's arguments; several
// commands reuse the same handles.
constexpr State<VpnManager> k_vpn{"vpnManager"};
constexpr State<commands::ProxyManager> k_proxy{"proxyManager"};
constexpr State<analytics::Analytics> k_analytics{"analytics"};
// The same "settings" argument feeds both start_proxy_client and connect_vpn.
constexpr Arg<commands::VpnSettings> k_settings{"settings"};

// The child is waited for on the blocking pool, and the call answered from
// there: no task worker waits for it. With every blocking thread busy, a
// request waits its turn in that pool's queue; each child is killed at its
// answer limit, so the queue drains.
void start_zrk_api_request(const CallContext& c, shell::Responder respond) {
  // The spawner captures the runtime by reference, so every job it posts relies on the runtime
  // outliving it.
  commands::BlockingSpawner blocking = [&runtime = c.app.runtime()](auto job) {
    runtime.spawn_blocking(std::move(job));
  };
  // Tells whether run_command reached the body. If argument reading refused the call first, the
  // body never ran, and refused carries the error that must be sent instead.
  bool started = false;
  shell::InvokeResponse refused = run_command(
      c,
      [&](auto... args) {
        started = true;
        // The request is built by moving the parsed arguments, and respond is copied into the
        // completion callback. This keeps the later answer independent of this call's context,
        // which is gone by then.
        commands::zrk_api_request_async(commands::zrk_request_from(std::move(args)...), blocking,
                                        [respond](Result<commands::ApiReply> answer) {
                                          respond(shell::detail::to_response(std::move(answer)));
                                        });
        // This value is dropped: once started, the only answer comes through respond from the
        // completion callback.
        return nlohmann::json(nullptr);
      },
      Arg<std::string>{"config"}, Arg<std::string>{"method"}, Arg<std::string>{"url"},
      Arg<std::optional<std::map<std::string, std::string>>>{"headers"},
      Arg<std::optional<std::string>>{"body"});
  // Keeps one answer per call: the refusal when the body never ran, otherwise only the
  // asynchronous reply.
  if (!started) respond(std::move(refused));
}

// Each entry sets either run or start, and dispatch_command prefers start when it is set. A new
// name must be at most 21 bytes and share its length with at most two others, or make_length_index
// stops the build.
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
    Command{"get_device_uuid",
            [](const CallContext& c) {
              return run_command(c, [] { return commands::get_device_uuid(); });
            }},
    Command{"get_device_name",
            [](const CallContext& c) { return run_command(c, commands::get_device_name); }},
    Command{"open_external",
            [](const CallContext& c) {
              return run_command(c, commands::open_external, Arg<std::string>{"url"});
            }},
    Command{"set_analytics_ctx",
            [](const CallContext& c) {
              return run_command(c, analytics::set_analytics_ctx, Arg<std::string>{"appId"},
                                 Arg<std::string>{"sid"}, k_analytics);
            }},
    Command{"zrk_api_request", nullptr, start_zrk_api_request},
    Command{"start_zrk_engine",
            [](const CallContext& c) {
              return run_command(c, commands::start_zrk_engine, Arg<commands::KxArgs>{"kx"},
                                 k_proxy, k_vpn, k_analytics);
            }},
    Command{"share_native",
            [](const CallContext& c) {
              // The host borrows the app handle and lives only for this call. The body captures
              // the host by reference, so nothing it starts may keep using the host after
              // run_command returns.
              AppShareHost host(c.app);
              auto body = [&host](const shell::WindowRef& window, const std::string& title,
                                  const std::string& text, const std::string& url) {
                return commands::share_native(window.label, title, text, url, host);
              };
              // CallingWindow supplies the window that made the call; its label picks the window
              // the share sheet is shown over.
              return run_command(c, body, shell::CallingWindow{}, Arg<std::string>{"title"},
                                 Arg<std::string>{"text"}, Arg<std::string>{"url"});
            }},
    Command{"ping_server",
            [](const CallContext& c) {
              return run_command(c, commands::ping_server, Arg<std::string>{"host"});
            }},
};

// Bounds of the length index: names up to 21 bytes, at most three per length. Raising either one
// only enlarges the fixed arrays below.
constexpr std::size_t k_max_name = 21;
constexpr std::size_t k_per_length = 3;

struct LengthIndex {
  // slots[len] holds the table positions of the names of that length, in table order; counts[len]
  // says how many of those slots are filled.
  std::array<std::array<std::uint8_t, k_per_length>, k_max_name + 1> slots{};
  std::array<std::uint8_t, k_max_name + 1> counts{};
};

// Names grouped by length at compile time; the build fails if a name would
// break the bounds the matcher relies on.
constexpr LengthIndex make_length_index() {
  LengthIndex index;
  for (std::size_t i = 0; i < k_commands.size(); ++i) {
    std::size_t len = k_commands[i].name.size();
    // Throwing during constant evaluation makes the initialiser of k_by_length ill-formed, so the
    // problem is a compile error rather than a run-time one. For example, a 22-byte name gives len
    // 22 > 21 and fails here, as would a fourth name of any one length.
    if (len > k_max_name || index.counts[len] >= k_per_length) throw "command table out of bounds";
    index.slots[len][index.counts[len]++] = static_cast<std::uint8_t>(i);
  }
  return index;
}

// constexpr forces the whole index to be built by the compiler; nothing is computed at start-up.
constexpr LengthIndex k_by_length = make_length_index();

}  // namespace

std::span<const Command> command_table() noexcept { return k_commands; }

const Command* find_command(std::string_view name) noexcept {
  // Guards the index, whose arrays cover lengths 0 to 21 only. A 30-byte name therefore returns
  // null without reading anything.
  if (name.size() > k_max_name) return nullptr;
  std::size_t len = name.size();
  // Only the few names of the same length are compared. An empty name finds counts[0], which stays
  // zero because no entry has an empty name.
  for (std::size_t i = 0; i < k_by_length.counts[len]; ++i) {
    const Command& candidate = k_commands[k_by_length.slots[len][i]];
    if (candidate.name == name) return &candidate;
  }
  return nullptr;
}

bool dispatch_command(shell::AppHandle& app, shell::Invocation& call) {
  const Command* command = find_command(call.command);
  if (command == nullptr) return false;
  // The invocation is moved into the task, so the caller's copy must not be used afterwards. app
  // is captured by reference and must outlive the task.
  app.runtime().spawn([&app, command, call = std::move(call)]() mutable {
    // The context points into this task's captures. A start body must therefore copy or move
    // whatever its later answer needs, as start_zrk_api_request does with the responder and
    // arguments.
    shell::CallContext context{command->name, call.args, app, call.window};
    if (command->start != nullptr) {
      try {
        command->start(context, call.respond);
      } catch (const std::exception& error) {
        call.respond(shell::InvokeResponse::failure("command " + std::string(command->name) +
                                                    " failed: " + error.what()));
      }
      // A start body owns the answer, so the task returns without responding itself.
      return;
    }
    shell::InvokeResponse response;
    try {
      response = command->run(context);
    } catch (const std::exception& error) {
      // Bodies answer failures as values; this only keeps the one-answer
      // promise if something below them throws anyway.
      response = shell::InvokeResponse::failure("command " + std::string(command->name) +
                                                " failed: " + error.what());
    }
    // A run command gets its single answer here, from the task, after the body or the catch has
    // filled response.
    call.respond(std::move(response));
  });
  return true;
}

}  // namespace tenvar::app
