#include "commands/proxy_process.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "commands/companion_lookup.hpp"
#include "platform/file.hpp"
#include "platform/job.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/process_list.hpp"

namespace tenvar::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_program_name = "proxy-client.exe";

nlohmann::json stop_result(std::string_view message) {
  return {{"success", true}, {"message", message}};
}

}  // namespace

Result<fs::path> locate_proxy_client() {
  if (auto found = find_companion(
          k_program_name,
          {fs::path(k_program_name), fs::path("../../../protocol/v3_b/go/proxy.exe")}))
    return *found;
  return fail("proxy-client.exe не найден. Запустите copy-proxy.bat");
}

void kill_orphan_proxy_clients() {
  for (const platform::ProcessEntry& process : processes_named(k_program_name)) {
    (void)platform::kill_process(process.pid);
    TV_WARN(log::commands(), "Убит осиротевший proxy-client.exe (PID {})", process.pid);
  }
}

void bind_to_job(std::uint32_t pid) {
  auto bound = platform::bind_to_job(pid);
  if (bound) {
    TV_INFO(log::commands(), "proxy-client.exe (PID {}) привязан к Job Object", pid);
    return;
  }
  switch (bound.error().step) {
    case platform::JobStep::create:
      TV_ERROR(log::commands(), "CreateJobObjectW failed");
      break;
    case platform::JobStep::configure:
      TV_ERROR(log::commands(), "SetInformationJobObject failed");
      break;
    case platform::JobStep::open_process:
      TV_ERROR(log::commands(), "OpenProcess failed for PID {}", pid);
      break;
    case platform::JobStep::assign:
      TV_ERROR(log::commands(), "AssignProcessToJobObject failed for PID {}", pid);
      break;
  }
}

Result<std::uint32_t> start_in_slot(const ProxyManager& manager, platform::SpawnOptions options,
                                    std::string_view running_refusal, void (*kill_orphans)(),
                                    std::string_view program_name) {
  return manager.with_child([&](std::optional<platform::Child>& child) -> Result<std::uint32_t> {
    if (child) {
      auto ended = child->try_wait();
      if (ended && !ended->has_value()) return fail(std::string(running_refusal));
      child.reset();  // ended, or unknowable: drop the record without touching the process
    }
    kill_orphans();
    auto spawned = platform::spawn(std::move(options));
    if (!spawned)
      return fail("Не удалось запустить " + std::string(program_name) + ": " + spawned.error());
    std::uint32_t pid = spawned->pid();
    child.emplace(std::move(*spawned));
    bind_to_job(pid);
    return pid;
  });
}

Result<nlohmann::json> spawn_proxy_client(const VpnSettings& settings, const ProxyManager& manager,
                                          const vpn_manager::VpnManager& vpn,
                                          analytics::SessionEvents& analytics) {
  TV_INFO(log::commands(), "Starting proxy-client.exe");

  std::optional<fs::path> config_path = manager.config_path();
  if (!config_path) return fail("Конфиг не сгенерирован. Вызовите generate_proxy_config сначала.");

  auto program = locate_proxy_client();
  if (!program) return fail(std::move(program).error());

  fs::path log_folder = config_path->has_parent_path() ? config_path->parent_path() : fs::path(".");
  fs::path stdout_path = log_folder / "proxy_stdout.log";
  fs::path stderr_path = log_folder / "proxy_stderr.log";

  auto out = platform::create_truncated(stdout_path);
  if (!out) return fail("Failed to create proxy_stdout.log: " + out.error());
  auto err = platform::create_truncated(stderr_path);
  if (!err) return fail("Failed to create proxy_stderr.log: " + err.error());

  platform::SpawnOptions options;
  options.program = *program;
  options.args = {"-config", config_path->string()};
  options.out = platform::ToFile{std::move(*out)};
  options.err = platform::ToFile{std::move(*err)};
  options.in = platform::Input::inherit;
  options.no_console_window = true;
  options.job_ready = true;
  TV_INFO(log::commands(), "proxy-client logs: {} / {}", stdout_path.string(),
          stderr_path.string());

  Result<std::uint32_t> started =
      start_in_slot(manager, std::move(options), "Proxy client уже запущен",
                    &kill_orphan_proxy_clients, k_program_name);
  if (!started) return fail(std::move(started).error());
  std::uint32_t pid = *started;

  vpn.set_connected(true);
  vpn.set_server(settings.host);
  vpn.add_log("VPN подключён к " + settings.host);
  analytics.start_session(settings.host, settings.mode, "app", stderr_path);
  TV_INFO(log::commands(), "proxy-client.exe запущен с PID: {}", pid);
  return nlohmann::json{
      {"success", true}, {"pid", pid}, {"message", "proxy-client.exe успешно запущен"}};
}

nlohmann::json kill_proxy_client(const ProxyManager& manager, const vpn_manager::VpnManager& vpn,
                                 analytics::SessionEvents& analytics) {
  TV_INFO(log::commands(), "Stopping proxy-client.exe");
  std::optional<platform::Child> child = manager.with_child(
      [](std::optional<platform::Child>& slot) { return std::exchange(slot, {}); });
  if (!child) return stop_result("proxy-client.exe не был запущен");

  // The kill and the wait run outside the slot; an already ended child is fine.
  (void)child->kill();
  (void)child->wait();
  TV_INFO(log::commands(), "proxy-client.exe остановлен");
  analytics.end_session("user", std::nullopt);
  vpn.set_connected(false);
  vpn.set_server(std::nullopt);
  vpn.add_log("VPN отключён");
  return stop_result("proxy-client.exe успешно остановлен");
}

Result<nlohmann::json> start_proxy_client(const VpnSettings& settings, const ProxyManager& manager,
                                          const vpn_manager::VpnManager& vpn,
                                          analytics::SessionEvents& analytics) {
  return spawn_proxy_client(settings, manager, vpn, analytics);
}

Result<nlohmann::json> connect_vpn(const VpnSettings& settings, const ProxyManager& manager,
                                   const vpn_manager::VpnManager& vpn,
                                   analytics::SessionEvents& analytics) {
  TV_INFO(log::commands(), "connect_vpn called");
  return spawn_proxy_client(settings, manager, vpn, analytics);
}

nlohmann::json stop_proxy_client(const ProxyManager& manager, const vpn_manager::VpnManager& vpn,
                                 analytics::SessionEvents& analytics) {
  return kill_proxy_client(manager, vpn, analytics);
}

nlohmann::json disconnect_vpn(const ProxyManager& manager, const vpn_manager::VpnManager& vpn,
                              analytics::SessionEvents& analytics) {
  TV_INFO(log::commands(), "disconnect_vpn called");
  return kill_proxy_client(manager, vpn, analytics);
}

nlohmann::json get_proxy_status(const ProxyManager& manager, analytics::SessionEvents& analytics) {
  struct Seen {
    nlohmann::json answer;
    std::optional<std::int32_t> ended_with;
  };
  Seen seen = manager.with_child([](std::optional<platform::Child>& child) -> Seen {
    if (!child) return {{{"pid", nullptr}, {"running", false}}, std::nullopt};
    auto state = child->try_wait();
    if (!state) {
      TV_ERROR(log::commands(), "Error checking process status: {}", state.error());
      return {{{"error", state.error()}, {"pid", nullptr}, {"running", false}}, std::nullopt};
    }
    std::uint32_t pid = child->pid();
    if (!state->has_value())
      return {{{"exit_code", nullptr}, {"pid", pid}, {"running", true}}, std::nullopt};
    std::int32_t code = **state;
    child.reset();
    return {{{"exit_code", code}, {"pid", pid}, {"running", false}}, code};
  });

  if (seen.ended_with) {
    if (*seen.ended_with == 0)
      analytics.end_session("process_exit", 0);
    else
      analytics.report_crash(*seen.ended_with);
  }
  return std::move(seen.answer);
}

}  // namespace tenvar::commands
