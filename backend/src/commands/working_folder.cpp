/*
 * Gives the private temporary folder used as the working folder, and makes sure it is ready: a
 * path that is already there is only checked, and a missing path, or one whose status could not be
 * read, is created.
 */
#include "commands/working_folder.hpp"

#include <system_error>

#include "platform/temp_dir.hpp"

namespace tenvar::commands {

std::filesystem::path working_folder() { return platform::private_temp_dir(); }

Result<std::filesystem::path, WorkingFolderFault> ensure_working_folder() {
  std::filesystem::path folder = working_folder();
  std::error_code unreadable;
  // symlink_status, so a link at the path counts as present in itself.
  const bool was_there = std::filesystem::symlink_status(folder, unreadable).type() !=
                             std::filesystem::file_type::not_found &&
                         !unreadable;
  auto ready =
      was_there ? platform::check_private_dir(folder) : platform::ensure_private_dir(folder);
  // The fault keeps was_there, so a caller can tell a failed check from a failed creation.
  if (!ready) return fail(WorkingFolderFault{was_there, ready.error()});
  return folder;
}

}  // namespace tenvar::commands
