#include "platform/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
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

bool users_own_private(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && check_stat(dir, st);
}

// A folder "<fixed>-XXXXXX" of the user's alone: one an earlier run made
// (no one else can make a folder that is ours), else a fresh one, so that the
// launches of one user still meet at one endpoint.
std::optional<std::filesystem::path> own_fallback(const std::filesystem::path& fixed) {
  const std::string prefix = fixed.filename().string() + "-";
  std::optional<std::filesystem::path> found;
  if (DIR* dir = ::opendir(fixed.parent_path().c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
      const auto candidate = fixed.parent_path() / name;
      if (users_own_private(candidate) && (!found || candidate < *found)) found = candidate;
    }
    ::closedir(dir);
  }
  if (found) return found;
  std::string pattern = fixed.string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

struct Resolved {
  std::filesystem::path fixed;
  std::filesystem::path chosen;
};

}  // namespace

std::filesystem::path temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

namespace {

std::filesystem::path resolve_private_temp_dir(bool make) {
  // The shared temporary folder is everyone's: a fixed name there could be
  // taken first by another user.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); usable_runtime_dir(runtime))
    return std::filesystem::path(runtime) / "tenvar";
  const std::filesystem::path fixed = temp_dir() / ("tenvar-" + std::to_string(::geteuid()));
  static std::mutex mutex;
  static std::optional<Resolved> resolved;
  std::lock_guard lock(mutex);
  if (resolved && resolved->fixed == fixed) return resolved->chosen;
  // Made at once when missing, so that no other user can take the name
  // between this choice and its use.
  struct stat st {};
  if (::lstat(fixed.c_str(), &st) != 0) {
    if (errno != ENOENT || !make) return fixed;
    // Any other failure (no parent yet) is the check's to report at its use.
    if (::mkdir(fixed.c_str(), 0700) != 0 && errno != EEXIST) return fixed;
    if (::lstat(fixed.c_str(), &st) != 0) return fixed;
  }
  // The user's own is kept, fit or not: the check of its use says what is wrong.
  if (st.st_uid == ::geteuid()) {
    resolved = Resolved{fixed, fixed};
    return fixed;
  }
  // Another user took the name first: it must not stop us for good.
  auto own = own_fallback(fixed);
  if (!own) return fixed;
  std::fprintf(stderr, "working folder %s belongs to another user (uid %u): using %s\n",
               fixed.c_str(), static_cast<unsigned>(st.st_uid), own->c_str());
  resolved = Resolved{fixed, *own};
  return *own;
}

}  // namespace

std::filesystem::path private_temp_dir() { return resolve_private_temp_dir(true); }

std::filesystem::path private_temp_dir_unmade() { return resolve_private_temp_dir(false); }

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
