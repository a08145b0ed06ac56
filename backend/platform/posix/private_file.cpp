#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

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

// The staged name of `path`: "." + its name + "." + mkostemp's six letters.
std::string staged_prefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".";
}
constexpr std::size_t k_staged_suffix = 6;

bool is_staged_suffix(std::string_view rest) {
  if (rest.size() != k_staged_suffix) return false;
  for (char c : rest) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// The rename is durable only once the folder's entry is on disk too.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<void> write_private_file(const std::filesystem::path& path, std::string_view content) {
  // A hidden sibling: the sweep of stale tunnel-client files leaves it alone
  // while it is being written.
  std::string staged = (path.parent_path() / (staged_prefix(path) + "XXXXXX")).string();
  // mkostemp creates the name exclusively (a link there fails) with mode 0600.
  OwnedHandle file(::mkostemp(staged.data(), O_CLOEXEC));
  if (!file) return fail(last_os_error_text());
  auto drop = [&](std::string error) -> Result<void> {
    ::unlink(staged.c_str());
    return fail(std::move(error));
  };
  if (auto written = write_all(file.get(), content); !written) return drop(written.error());
  // On disk before the rename, so a crash cannot leave the name on an empty file.
  if (::fsync(file.get()) != 0) return drop(last_os_error_text());
  if (::close(file.release()) != 0) return drop(last_os_error_text());
  if (::rename(staged.c_str(), path.c_str()) != 0) return drop(last_os_error_text());
  sync_folder(path.parent_path());
  return Ok{};
}

int remove_staged_leftovers(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  const std::string prefix = staged_prefix(path);
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return 0;
  int removed = 0;
  const uid_t own = ::geteuid();
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || !is_staged_suffix(name.substr(prefix.size()))) continue;
    const std::filesystem::path leftover = folder / std::string(name);
    struct stat st {};
    // Not followed: a link of that name is not a staged file.
    if (::lstat(leftover.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != own) continue;
    if (::unlink(leftover.c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace tenvar::platform
