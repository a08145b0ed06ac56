#include "platform/program_lookup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "platform/executable_path.hpp"

namespace tenvar::platform {
namespace {

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
  // A name with a folder in it is not a name to look up.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;

  std::vector<std::filesystem::path> folders;
  if (auto exe = current_executable(); exe && exe->has_parent_path())
    folders.push_back(exe->parent_path());
  folders.emplace_back("/usr/bin");
  folders.emplace_back("/bin");
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      auto colon = rest.find(':');
      std::filesystem::path folder(rest.substr(0, colon));
      // Empty and relative entries mean the current folder; skip them.
      if (folder.is_absolute()) folders.push_back(folder);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& folder : folders) {
    auto candidate = folder / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tenvar::platform
