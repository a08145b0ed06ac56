/*
 * Locates helper programs and running processes by name. find_companion prefers the file beside
 * the running executable, then tries the fallbacks in the order given, and returns the first that
 * exists. processes_named filters a process snapshot by a name compared without ASCII case.
 * orphans_named narrows that list to processes of the same user that this process did not start.
 */
#include "commands/companion_lookup.hpp"

#include <system_error>

#include "platform/executable_path.hpp"

namespace tenvar::commands {
namespace {

namespace fs = std::filesystem;

bool exists_quietly(const fs::path& path) {
  // The error_code overload keeps a path that cannot be checked, such as one denied access, from
  // throwing; such a path counts as absent.
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

bool equals_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only A to Z are folded, so "VPN.EXE" matches "vpn.exe", while bytes outside ASCII must match
  // exactly.
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

}  // namespace

std::optional<fs::path> find_companion(std::string_view name,
                                       std::initializer_list<fs::path> fallbacks) {
  if (auto exe = platform::current_executable(); exe && exe->has_parent_path()) {
    fs::path beside = exe->parent_path() / name;
    if (exists_quietly(beside)) return beside;
  }
  for (const fs::path& candidate : fallbacks)
    if (exists_quietly(candidate)) return candidate;
  return std::nullopt;
}

std::vector<platform::ProcessEntry> processes_named(std::string_view name) {
  std::vector<platform::ProcessEntry> found;
  for (platform::ProcessEntry& process : platform::snapshot_processes())
    if (equals_ascii_folded(process.name, name)) found.push_back(std::move(process));
  return found;
}

std::vector<platform::ProcessEntry> orphans_named(std::string_view name) {
  const std::uint32_t self = platform::current_process_id();
  std::vector<platform::ProcessEntry> found = processes_named(name);
  std::erase_if(found, [self](const platform::ProcessEntry& process) {
    return !process.same_user || process.parent_pid == self;
  });
  return found;
}

}  // namespace tenvar::commands
