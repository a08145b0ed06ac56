#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tenvar::platform {

// The running program's own file, the anchor for programs installed beside it.
[[nodiscard]] std::optional<std::filesystem::path> current_executable();

// This launch's own argument list, the program first, as it was started.
[[nodiscard]] std::vector<std::string> current_arguments();

// The current working folder; empty when it cannot be had.
[[nodiscard]] std::string current_folder();

}  // namespace tenvar::platform
