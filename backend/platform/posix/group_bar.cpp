#include "platform/group_bar.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tenvar::platform {
namespace {

bool in_group(gid_t gid) {
  if (::getegid() == gid || ::getgid() == gid) return true;
  int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  count = ::getgroups(count, groups.data());
  if (count < 0) return false;
  groups.resize(static_cast<std::size_t>(count));
  return std::ranges::find(groups, gid) != groups.end();
}

std::string group_name(gid_t gid) {
  std::vector<char> buffer(16384);
  ::group entry{};
  ::group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->gr_name;
  return std::to_string(gid);
}

std::string user_name(uid_t uid) {
  std::vector<char> buffer(16384);
  ::passwd entry{};
  ::passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

}  // namespace

std::optional<GroupBar> group_bar(const std::filesystem::path& program) {
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const uid_t uid = ::geteuid();
  // The owner's bits decide for the owner; others run it when its own bits let them.
  if (uid == 0 || info.st_uid == uid) return std::nullopt;
  if ((info.st_mode & S_IXGRP) == 0 || (info.st_mode & S_IXOTH) != 0) return std::nullopt;
  if (in_group(info.st_gid)) return std::nullopt;
  // The system's own answer for this user, so that nothing else (an ACL, a
  // security module) is mistaken for the group's bar.
  if (::access(program.c_str(), X_OK) == 0 || errno != EACCES) return std::nullopt;
  return GroupBar{group_name(info.st_gid), user_name(uid)};
}

}  // namespace tenvar::platform
