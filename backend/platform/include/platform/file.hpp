#pragma once

#include <filesystem>
#include <string_view>

#include "platform/owned_handle.hpp"
#include "platform/result.hpp"

namespace tenvar::platform {

// Creates `path` empty (truncating an existing file) for writing, as a child's
// output target that others may read, write or delete meanwhile. A link at
// `path` is refused, never followed.
[[nodiscard]] Result<OwnedHandle> create_truncated(const std::filesystem::path& path);

// Replaces the file with `content`, readable and writable by the user alone:
// written whole into a new sibling first, synced and renamed over `path`, so a
// reader (or a run killed mid-write) sees the old file or the new one, never a
// part and never none.
// A link at `path` is replaced, never followed.
[[nodiscard]] Result<void> write_private_file(const std::filesystem::path& path,
                                              std::string_view content);

// Deletes the hidden siblings that writes of `path` staged and never renamed
// (a write killed midway): regular files of this program's staging pattern
// only, nothing else in the folder. Call it only while no write of `path`
// runs. Answers how many it deleted.
int remove_staged_leftovers(const std::filesystem::path& path);

}  // namespace tenvar::platform
