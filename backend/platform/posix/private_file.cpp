#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.hpp"
#include "platform/os_error.hpp"

namespace tenvar::platform {

Result<void> write_private_file(const std::filesystem::path& path, std::string_view content) {
  OwnedHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) return fail(last_os_error_text());
  if (::fchmod(file.get(), 0600) != 0) return fail(last_os_error_text());
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t written = ::write(file.get(), data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (::close(file.release()) != 0) return fail(last_os_error_text());
  return Ok{};
}

}  // namespace tenvar::platform
