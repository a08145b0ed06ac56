/*
 * Writes the up and down byte totals as a JSON object by writing a sibling ".tmp" file and
 * renaming it over the target, so readers see the old content or the new, never half of it. Each
 * failure removes the temporary file and returns an error naming the path and the system's reason.
 */
#include "traffic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/os_error.hpp"

namespace tenvar::companion {

Result<void> write_traffic_file(const std::filesystem::path& path, std::uint64_t up,
                                std::uint64_t down) {
  // ordered_json keeps bytes_up ahead of bytes_down in the text.
  nlohmann::ordered_json json{{"bytes_up", up}, {"bytes_down", down}};
  std::string text = json.dump();
  std::filesystem::path temp = path;
  temp += ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot write " + temp.string() + ": " + platform::os_error_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write retries; a short one continues from done.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail("cannot write " + temp.string() + ": " + platform::os_error_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // rename replaces an existing target in one step.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return fail("cannot replace " + path.string() + ": " + platform::os_error_text(error));
  }
  return Ok{};
}

}  // namespace tenvar::companion
