/*
 * XDG_DATA_HOME when absolute, else $HOME/.local/share; nullopt when neither applies, as with a
 * relative XDG value and HOME unset or empty.
 */
#include "platform/data_dir.hpp"

#include <cstdlib>

namespace tenvar::platform {

std::optional<std::filesystem::path> roaming_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr) {
    std::filesystem::path dir(xdg);
    if (dir.is_absolute()) return dir;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

}  // namespace tenvar::platform
