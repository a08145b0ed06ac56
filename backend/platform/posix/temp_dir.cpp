#include "platform/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/os_error.hpp"

namespace tenvar::platform {
namespace {

// The folder itself, never what a link there points at.
Result<void> check_stat(const std::filesystem::path& dir, const struct stat& st) {
  const std::string where = "folder " + dir.string() + " ";
  if (S_ISLNK(st.st_mode)) return fail(where + "is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fail(where + "is not a folder");
  if (st.st_uid != ::geteuid())
    return fail(where + "belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return fail(where + "is open to other users (mode " + std::to_string((st.st_mode >> 6) & 7) +
                std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) +
                ", expected 700)");
  return Ok{};
}

bool usable_runtime_dir(const char* value) {
  if (value == nullptr || *value != '/') return false;
  struct stat st {};
  return ::lstat(value, &st) == 0 && check_stat(value, st);
}

}  // namespace

std::filesystem::path temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

std::filesystem::path private_temp_dir() {
  // The shared temporary folder is everyone's: a fixed name there could be
  // taken first by another user.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); usable_runtime_dir(runtime))
    return std::filesystem::path(runtime) / "tenvar";
  return temp_dir() / ("tenvar-" + std::to_string(::geteuid()));
}

Result<void> check_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return fail("folder " + dir.string() + ": " + last_os_error_text());
  return check_stat(dir, st);
}

Result<void> ensure_private_dir(const std::filesystem::path& dir, bool narrow_readable) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    // Nobody else could have written into it: safe to keep, for us alone.
    if (narrow_readable && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0 &&
        ::chmod(dir.c_str(), 0700) != 0)
      return fail("folder " + dir.string() + ": " + last_os_error_text());
  } else {
    if (errno != ENOENT) return fail("folder " + dir.string() + ": " + last_os_error_text());
    if (dir.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(dir.parent_path(), ec);
      if (ec)
        return fail("folder " + dir.parent_path().string() + ": " + os_error_text(ec.value()));
    }
    // EEXIST: someone made it meanwhile; the check below decides.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return fail("folder " + dir.string() + ": " + last_os_error_text());
  }
  return check_private_dir(dir);
}

}  // namespace tenvar::platform
