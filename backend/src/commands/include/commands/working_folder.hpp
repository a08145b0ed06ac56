#pragma once

#include <filesystem>

#include "platform/result.hpp"

namespace tenvar::commands {

// The user's private working folder: home of the tunnel client's INI file,
// the child programs' logs and the traffic file. Not created here.
[[nodiscard]] std::filesystem::path working_folder();

// The working folder, created for the user alone when missing; the error
// says why a folder that is there cannot be trusted.
[[nodiscard]] Result<std::filesystem::path> ensure_working_folder();

}  // namespace tenvar::commands
