#include "commands/working_folder.hpp"

#include "platform/temp_dir.hpp"

namespace tenvar::commands {

std::filesystem::path working_folder() { return platform::temp_dir() / "tenvar"; }

}  // namespace tenvar::commands
