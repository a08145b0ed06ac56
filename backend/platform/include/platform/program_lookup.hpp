#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tenvar::platform {

// Finds a program started by name: the running executable's folder first,
// then the system folders, then the absolute folders of PATH. The current
// folder is never searched, so a file dropped there cannot stand in.
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace tenvar::platform
