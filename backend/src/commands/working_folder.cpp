#include "commands/working_folder.hpp"

#include "platform/temp_dir.hpp"

namespace tenvar::commands {

std::filesystem::path working_folder() { return platform::private_temp_dir(); }

Result<std::filesystem::path> ensure_working_folder() {
  std::filesystem::path folder = working_folder();
  if (auto ready = platform::ensure_private_dir(folder); !ready) return fail(ready.error());
  return folder;
}

}  // namespace tenvar::commands
