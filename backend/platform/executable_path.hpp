#pragma once

#include <filesystem>
#include <optional>

namespace tenvar::platform {

// The running program's own file, the anchor for programs installed beside it.
[[nodiscard]] std::optional<std::filesystem::path> current_executable();

}  // namespace tenvar::platform
