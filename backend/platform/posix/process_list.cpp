#include "platform/process_list.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/os_error.hpp"

namespace tenvar::platform {
namespace {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc{} || end != text.data() + text.size() || pid == 0) return std::nullopt;
  return pid;
}

// The kernel keeps 15 bytes of a program's name in comm.
constexpr std::size_t k_comm_length = 15;

// The file name of argv[0], or empty.
std::string first_argument_name(const std::string& folder) {
  std::ifstream cmdline(folder + "/cmdline", std::ios::binary);
  std::string first;
  if (!std::getline(cmdline, first, '\0')) return {};
  return std::filesystem::path(first).filename().string();
}

std::optional<std::string> process_name(std::uint32_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  // exe first: comm is cut to 15 bytes, one short of "proxy-client.exe".
  std::error_code error;
  const auto exe = std::filesystem::read_symlink(folder + "/exe", error);
  if (!error) {
    std::string name = exe.filename().string();
    constexpr std::string_view deleted = " (deleted)";
    if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    if (!name.empty()) return name;
  }
  // Kernel threads, zombies, other users' processes and the user's own
  // programs that gained file capabilities have no readable exe.
  std::ifstream comm(folder + "/comm");
  std::string name;
  if (!std::getline(comm, name)) return std::nullopt;  // gone meanwhile
  // A cut name is completed from argv[0], which anyone may read, when that
  // names the same program.
  if (name.size() == k_comm_length) {
    std::string full = first_argument_name(folder);
    if (full.size() > name.size() && full.starts_with(name)) return full;
  }
  return name;
}

// The fields of /proc/PID/stat after the name, or nullopt once the process is gone.
std::optional<std::string> stat_fields(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The name in parentheses may itself hold ") ", so look for the last one.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line.substr(close + 2);
}

// The state letter, or nullopt once the process is gone.
std::optional<char> process_state(std::uint32_t pid) {
  auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  return fields->front();
}

// "S 1234 ...": the parent id follows the state letter.
std::uint32_t parent_of(std::uint32_t pid) {
  auto fields = stat_fields(pid);
  if (!fields || fields->size() < 3) return 0;
  std::string_view rest = std::string_view(*fields).substr(2);
  std::uint32_t parent = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  return parent;
}

// The real uid from /proc/PID/status: the folder's owner turns root for a
// program started with file capabilities, the real uid stays the user's.
bool runs_as_this_user(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::string_view rest = std::string_view(line).substr(4);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    uid_t uid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
    return error == std::errc{} && end != rest.data() && uid == ::getuid();
  }
  return false;
}

}  // namespace

std::vector<ProcessEntry> snapshot_processes() {
  std::vector<ProcessEntry> entries;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return entries;
  while (const dirent* entry = ::readdir(proc.get())) {
    const auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    auto name = process_name(*pid);
    if (!name) continue;
    entries.push_back(
        ProcessEntry{*pid, std::move(*name), parent_of(*pid), runs_as_this_user(*pid)});
  }
  return entries;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Result<void> kill_process(std::uint32_t pid) {
  // pid_t is signed: 0 and values past its range would name process groups or everyone.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
    return fail(os_error_text(EINVAL));
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return fail(last_os_error_text());

  // SIGKILL is delivered asynchronously; the caller expects the process ended on return.
  // A zombie has ended: only its parent's reaping is left, which may never come.
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  auto pause = 1ms;
  for (;;) {
    const auto state = process_state(pid);
    if (!state || *state == 'Z' || *state == 'X') return Ok{};
    if (std::chrono::steady_clock::now() >= deadline) return fail(os_error_text(ETIMEDOUT));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, 20ms);
  }
}

}  // namespace tenvar::platform
