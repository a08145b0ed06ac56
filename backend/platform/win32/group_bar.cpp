#include "platform/group_bar.hpp"

namespace tenvar::platform {

// The companions are not limited to a group on Windows.
std::optional<GroupBar> group_bar(const std::filesystem::path&) { return std::nullopt; }

}  // namespace tenvar::platform
