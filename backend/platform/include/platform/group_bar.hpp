#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tenvar::platform {

// Why the calling user may not run a program that only one group's members
// may run: the group's name and the user's own login name.
struct GroupBar {
  std::string group;
  std::string user;
};

// The group bar on `program` when that is what keeps the calling user from
// running it (its group's members may, others may not, and the user is none
// of them); nothing when the user may run it or something else stops them.
// Systems without such groups never report one.
[[nodiscard]] std::optional<GroupBar> group_bar(const std::filesystem::path& program);

}  // namespace tenvar::platform
