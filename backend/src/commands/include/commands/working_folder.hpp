#pragma once

#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace tenvar::commands {

// The user's private working folder: home of the tunnel client's INI file,
// the child programs' logs and the traffic file. Not created here.
[[nodiscard]] std::filesystem::path working_folder();

// Why the working folder cannot be used: it was missing and could not be
// made, or something is there that cannot be trusted (no creation tried).
struct WorkingFolderFault {
  bool was_there = false;
  std::string text;
};

// The working folder, created for the user alone when missing; the fault
// says why a folder that is there cannot be trusted.
[[nodiscard]] Result<std::filesystem::path, WorkingFolderFault> ensure_working_folder();

}  // namespace tenvar::commands
