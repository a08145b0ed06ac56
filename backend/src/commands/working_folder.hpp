#pragma once

#include <filesystem>

namespace tenvar::commands {

// The temporary folder joined with "tenvar": home of the tunnel client's INI
// file, the child programs' logs and the traffic file.
[[nodiscard]] std::filesystem::path working_folder();

}  // namespace tenvar::commands
