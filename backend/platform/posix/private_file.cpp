#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/file.hpp"
#include "platform/os_error.hpp"

namespace tenvar::platform {
namespace {

Result<void> write_all(int fd, std::string_view content) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return Ok{};
}

}  // namespace

Result<void> write_private_file(const std::filesystem::path& path, std::string_view content) {
  // A hidden sibling: the sweep of stale tunnel-client files leaves it alone
  // while it is being written.
  std::string staged = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the name exclusively (a link there fails) with mode 0600.
  OwnedHandle file(::mkostemp(staged.data(), O_CLOEXEC));
  if (!file) return fail(last_os_error_text());
  auto drop = [&](std::string error) -> Result<void> {
    ::unlink(staged.c_str());
    return fail(std::move(error));
  };
  if (auto written = write_all(file.get(), content); !written) return drop(written.error());
  if (::close(file.release()) != 0) return drop(last_os_error_text());
  if (::rename(staged.c_str(), path.c_str()) != 0) return drop(last_os_error_text());
  return Ok{};
}

}  // namespace tenvar::platform
