#pragma once

#include <filesystem>

namespace tenvar::platform {

// The user's temporary folder: TMPDIR when set and not empty, else /tmp.
[[nodiscard]] std::filesystem::path temp_dir();

}  // namespace tenvar::platform
