/*
 * Starts, stops and polls the tunnel client in the manager's single process slot. A start builds a
 * StartPlan whose callbacks create the log files and spawn options, record the connection in the
 * VPN manager and open an analytics session. start_in_slot refuses while the slot's child runs,
 * kills orphans outside the lock, then re-checks, spawns, stores and binds the child under it. A
 * stop takes the child out of the slot, kills it and marks the VPN disconnected in the same locked
 * step, then waits and ends the session. A status poll clears an ended child from the slot so its
 * exit is reported once.
 */
#include "commands/proxy_process.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "commands/companion_lookup.hpp"
#include "platform/file.hpp"
#include "platform/group_bar.hpp"
#include "platform/job.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/process_list.hpp"
#include "platform/text.hpp"

namespace tenvar::commands {
namespace {

namespace fs = std::filesystem;

// start_in_slot stores this name in the slot, and the config writer compares against the same
// literal.
constexpr std::string_view k_program_name = "proxy-client.exe";

nlohmann::json stop_result(std::string_view message) {
  return {{"success", true}, {"message", message}};
}

// The last line with text in the end of a child's standard-error file, as
// UTF-8, at most 300 bytes; empty when there is none.
std::string last_error_line(const fs::path& file) {
  // Only the last 2048 bytes are read, so a line longer than that comes back cut at the front.
  constexpr std::size_t k_tail = 2048, k_longest = 300;
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::error_code error;
  std::uintmax_t length = fs::file_size(file, error);
  if (error) return {};
  // A 5000-byte file is read from offset 2952; a shorter one from the start.
  if (length > k_tail) in.seekg(static_cast<std::streamoff>(length - k_tail));
  std::string bytes(k_tail, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // gcount shrinks the buffer to what a short file actually gave.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  std::string text = platform::decode_lossy(bytes);
  const char* blanks = " \t\r\n";
  std::size_t end = text.find_last_not_of(blanks);
  if (end == std::string::npos) return {};
  // The line begins after the last newline before its final non-blank character, or at the start
  // of the read text.
  std::size_t begin = text.find_last_of('\n', end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  std::string line = text.substr(begin, end + 1 - begin);
  line.erase(0, line.find_first_not_of(blanks));
  if (line.size() > k_longest) {
    std::size_t cut = k_longest;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
  }
  return line;
}

// Why a start was refused when only a group's members may run the program
// and the user is not one of them, and how an administrator lets them in.
std::string group_bar_advice(const fs::path& program, std::string_view name) {
  std::optional<platform::GroupBar> bar = platform::group_bar(program);
  // Without a group restriction the spawn error stands alone; otherwise this sentence is appended
  // to it.
  if (!bar) return {};
  return ". Запускать " + std::string(name) + " могут только члены группы " + bar->group +
         ", а пользователь " + bar->user +
         " в неё не входит: администратор добавляет его командой «sudo adduser " + bar->user + " " +
         bar->group + "», после чего нужно выйти из системы и войти снова";
}

}  // namespace

Result<fs::path> locate_proxy_client() {
  if (auto found = find_companion(
          k_program_name,
          {fs::path(k_program_name), fs::path("../../../protocol/v3_b/go/proxy.exe")}))
    return *found;
  // The first match wins; the failure text points to the copy script.
  return fail("proxy-client.exe не найден. Запустите copy-proxy.bat");
}

void kill_orphan_proxy_clients() {
  for (const platform::ProcessEntry& process : orphans_named(k_program_name)) {
    (void)platform::kill_process(process.pid);
    TV_WARN(log::commands(), "Убит осиротевший proxy-client.exe (PID {})", process.pid);
  }
}

void bind_to_job(std::uint32_t pid) {
  // A failure only logs; the started child stays in the slot.
  auto bound = platform::bind_to_job(pid);
  if (bound) {
    TV_INFO(log::commands(), "proxy-client.exe (PID {}) привязан к Job Object", pid);
    return;
  }
  TV_ERROR(log::commands(), "{}", bound.error().message);
}

Result<std::uint32_t> start_in_slot(const ProxyManager& manager, StartPlan plan) {
  // A refused start touches no file and no process.
  if (manager.with_child(runs)) return fail(std::string(plan.running_refusal));

  // The sweep walks every process: done before the slot is taken, and safe
  // there, since the application's own children are never orphans.
  plan.kill_orphans();

  return manager.with_child_then(
      [&](std::optional<SlotChild>& child) -> Result<std::uint32_t> {
        // Checked again under the lock, since another start may have filled the slot after the
        // first check.
        if (runs(child)) return fail(std::string(plan.running_refusal));
        child.reset();  // ended, or unknowable: drop the record without touching the process
        // Log files are created only here, so any refusal before this point leaves the previous
        // logs intact.
        auto options = plan.prepare();
        if (!options) return fail(std::move(options).error());
        // Copied before the options are moved into spawn, for the group advice on failure.
        const fs::path program = options->program;
        auto spawned = platform::spawn(std::move(*options));
        if (!spawned)
          return fail("Не удалось запустить " + std::string(plan.program_name) + ": " +
                      spawned.error() + group_bar_advice(program, plan.program_name));
        std::uint32_t pid = spawned->pid();
        child.emplace(SlotChild{std::move(*spawned), plan.program_name, plan.error_log});
        bind_to_job(pid);
        // Recording runs under the lock, right after the child is stored.
        plan.record();
        return pid;
      },
      [&](Result<std::uint32_t> started) {
        // Analytics is reported only for a successful start.
        if (started) plan.report();
        return started;
      });
}

Result<nlohmann::json> spawn_proxy_client(const VpnSettings& settings, const ProxyManager& manager,
                                          const vpn_manager::VpnManager& vpn,
                                          analytics::SessionEvents& analytics) {
  TV_INFO(log::commands(), "Starting proxy-client.exe");

  std::optional<fs::path> config_path = manager.config_path();
  // The path comes only from write_proxy_config.
  if (!config_path) return fail("Конфиг не сгенерирован. Вызовите generate_proxy_config сначала.");

  auto program = locate_proxy_client();
  if (!program) return fail(std::move(program).error());

  // The logs sit beside the INI, where the config sweep removes stale ones; a bare file name puts
  // them in the current folder.
  fs::path log_folder = config_path->has_parent_path() ? config_path->parent_path() : fs::path(".");
  fs::path stdout_path = log_folder / "proxy_stdout.log";
  fs::path stderr_path = log_folder / "proxy_stderr.log";

  StartPlan plan;
  plan.program_name = k_program_name;
  plan.running_refusal = k_running_refusal;
  plan.error_log = stderr_path;
  plan.kill_orphans = &kill_orphan_proxy_clients;
  // Captures this function's locals by reference, which holds because start_in_slot calls every
  // callback before it returns.
  plan.prepare = [&]() -> Result<platform::SpawnOptions> {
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
    return options;
  };
  plan.record = [&] {
    vpn.set_connected(true);
    vpn.set_server(settings.host);
    vpn.add_log("VPN подключён к " + settings.host);
  };
  plan.report = [&] { analytics.start_session(settings.host, settings.mode, "app", stderr_path); };

  Result<std::uint32_t> started = start_in_slot(manager, std::move(plan));
  if (!started) return fail(std::move(started).error());
  std::uint32_t pid = *started;
  TV_INFO(log::commands(), "proxy-client.exe запущен с PID: {}", pid);
  return nlohmann::json{
      {"success", true}, {"pid", pid}, {"message", "proxy-client.exe успешно запущен"}};
}

nlohmann::json kill_proxy_client(const ProxyManager& manager, const vpn_manager::VpnManager& vpn,
                                 analytics::SessionEvents& analytics) {
  TV_INFO(log::commands(), "Stopping proxy-client.exe");
  return manager.with_child_then(
      [&](std::optional<SlotChild>& slot) {
        // exchange empties the slot whatever it held, so the next start never sees the stopped
        // child.
        std::optional<SlotChild> child = std::exchange(slot, {});
        if (child) {
          // The forced kill only signals; the child is doomed before the slot
          // is free, and the record says so at the same moment.
          (void)child->process.kill();
          vpn.set_connected(false);
          vpn.set_server(std::nullopt);
          vpn.add_log("VPN отключён");
        }
        return child;
      },
      [&](std::optional<SlotChild> child) {
        // Stopping with nothing in the slot still succeeds, with its own message.
        if (!child) return stop_result("proxy-client.exe не был запущен");
        (void)child->process.wait();  // an already ended child is fine
        // The same words whatever the slot held, the engine included.
        TV_INFO(log::commands(), "proxy-client.exe остановлен");
        // Ends the analytics session with reason user and no exit code.
        analytics.end_session("user", std::nullopt);
        return stop_result("proxy-client.exe успешно остановлен");
      });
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
  // Same start as start_proxy_client; only the extra log line differs.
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
  // What the locked step hands on: the answer, the exit code when the child ended during this
  // poll, and its error log.
  struct Seen {
    nlohmann::json answer;
    std::optional<std::int32_t> ended_with;
    std::filesystem::path error_log = {};
  };
  return manager.with_child_then(
      [](std::optional<SlotChild>& child) -> Seen {
        if (!child) return {{{"pid", nullptr}, {"running", false}}, std::nullopt};
        auto state = child->process.try_wait();
        if (!state) {
          TV_ERROR(log::commands(), "Error checking process status: {}", state.error());
          // On a wait error the slot keeps its child, so the next poll asks again.
          return {{{"error", state.error()}, {"pid", nullptr}, {"running", false}}, std::nullopt};
        }
        std::uint32_t pid = child->process.pid();
        if (!state->has_value())
          return {{{"exit_code", nullptr}, {"pid", pid}, {"running", true}}, std::nullopt};
        std::int32_t code = **state;
        // Moved out before the reset, for the tail read in the second step.
        std::filesystem::path error_log = std::move(child->error_log);
        child.reset();
        return {
            {{"exit_code", code}, {"pid", pid}, {"running", false}}, code, std::move(error_log)};
      },
      [&](Seen seen) {
        // A client that failed says why in its last line; the page shows it.
        if (seen.ended_with && *seen.ended_with != 0 && !seen.error_log.empty()) {
          if (std::string line = last_error_line(seen.error_log); !line.empty())
            seen.answer["detail"] = std::move(line);
        }
        if (seen.ended_with) {
          // Zero ends the session as a normal exit; any other code is reported as a crash, once,
          // since the slot was cleared.
          if (*seen.ended_with == 0)
            analytics.end_session("process_exit", 0);
          else
            analytics.report_crash(*seen.ended_with);
        }
        return std::move(seen.answer);
      });
}

}  // namespace tenvar::commands
