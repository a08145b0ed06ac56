#pragma once

#include <filesystem>
#include <optional>

namespace tenvar::platform {

// The user's roaming application-data folder: XDG_DATA_HOME when set and
// absolute, else $HOME/.local/share; nullopt when neither can be had.
[[nodiscard]] std::optional<std::filesystem::path> roaming_data_dir();

}  // namespace tenvar::platform
