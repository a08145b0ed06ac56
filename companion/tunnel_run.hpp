#pragma once

// "-config <path>": read the INI file and serve until SIGTERM or SIGINT.

#include <filesystem>

namespace tenvar::companion {

// Answers the process exit code; fatal start failures print one line on stderr.
[[nodiscard]] int run_tunnel(const std::filesystem::path& config_path);

}  // namespace tenvar::companion
