/*
 * Answers about the running process from the system's own /proc files and getcwd: the executable's
 * path, its arguments, and its current folder.
 */
#include "platform/executable_path.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tenvar::platform {

std::optional<std::filesystem::path> current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

std::vector<std::string> current_arguments() {
  std::vector<std::string> args;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  // A missing or unreadable file reads as empty, which gives no arguments.
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  // Each argument ends in a NUL: "a\0bc\0" gives "a" and "bc"; a last one without its NUL still
  // counts.
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string current_folder() {
  std::string folder;
  // With a null buffer getcwd allocates one to fit, freed here; on failure the folder stays empty.
  if (char* cwd = ::getcwd(nullptr, 0)) {
    folder = cwd;
    std::free(cwd);
  }
  return folder;
}

}  // namespace tenvar::platform
