#pragma once

#include <filesystem>
#include <string_view>

#include "platform/owned_handle.hpp"
#include "platform/result.hpp"

namespace tenvar::platform {

// Creates `path` empty (truncating an existing file) for writing, as a child's
// output target that others may read, write or delete meanwhile.
[[nodiscard]] Result<OwnedHandle> create_truncated(const std::filesystem::path& path);

// Writes `content` as the whole file, readable and writable by the user alone
// (also when the file existed with wider rights).
[[nodiscard]] Result<void> write_private_file(const std::filesystem::path& path,
                                              std::string_view content);

}  // namespace tenvar::platform
