#pragma once

// "-config <path>": serve the INI file's tunnel until SIGTERM or SIGINT.

#include <filesystem>
#include <string>

namespace tenvar::companion {

// `text` is the file's content, read once by the caller. Answers the process
// exit code; fatal start failures print one line on stderr.
[[nodiscard]] int run_tunnel(const std::filesystem::path& config_path, const std::string& text);

}  // namespace tenvar::companion
