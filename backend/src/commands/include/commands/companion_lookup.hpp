#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/process_list.hpp"

namespace tenvar::commands {

// The companion program `name` beside the running executable, else the first
// of `fallbacks` (relative to the current folder) that exists, as written. A
// path that cannot be examined counts as missing.
[[nodiscard]] std::optional<std::filesystem::path> find_companion(
    std::string_view name, std::initializer_list<std::filesystem::path> fallbacks);

// The processes whose name equals `name` under ASCII case folding.
[[nodiscard]] std::vector<platform::ProcessEntry> processes_named(std::string_view name);

// Of those, the orphans of this application: the user's own processes that
// this process did not start (its children it still waits for are spared).
[[nodiscard]] std::vector<platform::ProcessEntry> orphans_named(std::string_view name);

}  // namespace tenvar::commands
