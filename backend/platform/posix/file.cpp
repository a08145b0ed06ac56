#include "platform/file.hpp"

#include <fcntl.h>

#include "platform/os_error.hpp"

namespace tenvar::platform {

Result<OwnedHandle> create_truncated(const std::filesystem::path& path) {
  // Close-on-exec: children get the file only through an explicit redirection.
  OwnedHandle file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return fail(last_os_error_text());
  return file;
}

}  // namespace tenvar::platform
