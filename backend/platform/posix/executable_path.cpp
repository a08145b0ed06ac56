#include "platform/executable_path.hpp"

#include <system_error>

namespace tenvar::platform {

std::optional<std::filesystem::path> current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

}  // namespace tenvar::platform
