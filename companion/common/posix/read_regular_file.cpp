/*
 * Reads a whole file into a string in 64 KiB chunks and refuses anything that is not a regular
 * file, returning the system's error text on failure.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ini_file.hpp"
#include "platform/os_error.hpp"
#include "platform/owned_handle.hpp"

namespace tenvar::companion {

Result<std::string> read_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer that never comes.
  platform::OwnedHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return fail(platform::last_os_error_text());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(platform::last_os_error_text());
  // fstat looks at the descriptor already opened, so the checked file is the one read; O_NOFOLLOW
  // has already refused a link.
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      // An interrupted read is retried, not reported.
      if (errno == EINTR) continue;
      return fail(platform::last_os_error_text());
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace tenvar::companion
