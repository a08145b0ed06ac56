/*
 * Starts the ZRK engine program Kx.exe as a child process and kills stray copies of it. The start
 * goes through start_in_slot with a StartPlan. Its prepare step makes sure the working folder
 * exists and truncates a stdout log and a stderr log there, then builds the spawn options. Its
 * record step marks the VPN state as connected, and its report step opens an analytics session.
 * Arguments come from KxArgs, and empty options are left out. On success the caller gets JSON with
 * the PID and the SOCKS5 address.
 */
#include "commands/zrk_engine.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "commands/companion_lookup.hpp"
#include "commands/proxy_process.hpp"
#include "commands/working_folder.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/process_list.hpp"

namespace tenvar::commands {
namespace {

namespace fs = std::filesystem;

// Used both to find the program file and to match orphaned processes by name.
constexpr std::string_view k_program_name = "Kx.exe";

// Each option with its value as two arguments; only -limit is always passed.
std::vector<std::string> engine_arguments(const KxArgs& kx) {
  std::vector<std::string> args;
  // An empty string leaves out the option as well as its value: an empty hwid adds nothing, while
  // "abc" adds "-hwid" then "abc".
  auto add_if_given = [&](const char* option, const std::string& value) {
    if (value.empty()) return;
    args.emplace_back(option);
    args.push_back(value);
  };
  add_if_given("-sub", kx.sub);
  add_if_given("-hwid", kx.hwid);
  add_if_given("-device", kx.device);
  add_if_given("-name", kx.server);
  args.emplace_back("-limit");
  args.push_back(std::to_string(kx.limitMb));
  add_if_given("-listen", kx.listen);
  if (kx.port != 0) {
    args.emplace_back("-port");
    args.push_back(std::to_string(kx.port));
  }
  return args;
}

}  // namespace

Result<fs::path> locate_kx_exe() {
  // The candidates are a copy next to the app and copies under protocol/ZRK/Kx, at several depths
  // of relative path.
  if (auto found = find_companion(
          k_program_name,
          {fs::path(k_program_name), fs::path("../../../protocol/ZRK/Kx/Kx.exe"),
           fs::path("../../../../protocol/ZRK/Kx/Kx.exe"), fs::path("protocol/ZRK/Kx/Kx.exe")}))
    return *found;
  return fail("Kx.exe не найден. Соберите движок ZRK и положите Kx.exe рядом с приложением");
}

void kill_orphan_engines() {
  // The result of the kill is discarded, so the warning is logged even when killing failed.
  for (const platform::ProcessEntry& process : orphans_named(k_program_name)) {
    (void)platform::kill_process(process.pid);
    TV_WARN(log::commands(), "Убит осиротевший Kx.exe (PID {})", process.pid);
  }
}

Result<nlohmann::json> start_zrk_engine(const KxArgs& kx, const ProxyManager& manager,
                                        const vpn_manager::VpnManager& vpn,
                                        analytics::SessionEvents& analytics) {
  TV_INFO(log::commands(), "Starting Kx.exe (ZRK engine)");
  auto program = locate_kx_exe();
  if (!program) return fail(std::move(program).error());

  const fs::path folder = working_folder();
  const fs::path stdout_path = folder / "kx_stdout.log";
  const fs::path stderr_path = folder / "kx_stderr.log";
  const std::string address = kx.listen + ":" + std::to_string(kx.port);

  StartPlan plan;
  plan.program_name = k_program_name;
  plan.running_refusal = "Движок уже запущен";
  plan.error_log = stderr_path;
  plan.kill_orphans = &kill_orphan_engines;
  // These lambdas capture the arguments and locals of this function by reference, so they stay
  // valid only while this call runs.
  plan.prepare = [&]() -> Result<platform::SpawnOptions> {
    if (auto ready = ensure_working_folder(); !ready)
      return fail("Не удалось создать каталог логов: " + ready.error().text);
    // Every start truncates both logs, so each holds only the latest run.
    auto out = platform::create_truncated(stdout_path);
    if (!out) return fail("Не удалось создать kx_stdout.log: " + out.error());
    auto err = platform::create_truncated(stderr_path);
    if (!err) return fail("Не удалось создать kx_stderr.log: " + err.error());
    platform::SpawnOptions options;
    options.program = *program;
    options.args = engine_arguments(kx);
    options.out = platform::ToFile{std::move(*out)};
    options.err = platform::ToFile{std::move(*err)};
    options.in = platform::Input::inherit;
    options.no_console_window = true;
    options.job_ready = true;
    TV_INFO(log::commands(), "Kx logs: {} / {}", stdout_path.string(), stderr_path.string());
    return options;
  };
  plan.record = [&] {
    vpn.set_connected(true);
    vpn.set_server(kx.server);
    vpn.add_log("ZRK-движок запущен, SOCKS5 на " + address);
  };
  plan.report = [&] { analytics.start_session(kx.server, "zrk", "app", stderr_path); };

  // start_in_slot yields the child's PID, and its failure text is passed on unchanged.
  Result<std::uint32_t> started = start_in_slot(manager, std::move(plan));
  if (!started) return fail(std::move(started).error());
  std::uint32_t pid = *started;

  TV_INFO(log::commands(), "Kx.exe запущен с PID: {} (SOCKS5 {})", pid, address);
  return nlohmann::json{
      {"success", true}, {"pid", pid}, {"message", "Kx.exe успешно запущен, SOCKS5 на " + address}};
}

}  // namespace tenvar::commands
