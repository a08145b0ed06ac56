#pragma once

#include <filesystem>

#include "platform/result.hpp"

namespace tenvar::platform {

// The user's temporary folder: TMPDIR when set and not empty, else /tmp.
[[nodiscard]] std::filesystem::path temp_dir();

// The application's working folder, the user's alone: $XDG_RUNTIME_DIR/tenvar
// when that runtime folder is an absolute folder of the user's own that no one
// else may enter, else "tenvar-<uid>" in temp_dir(), made here when missing.
// When another user holds that name, a folder "tenvar-<uid>-XXXXXX" of the
// user's alone stands in for it (one line on standard error says so), the
// same one for the rest of the run.
[[nodiscard]] std::filesystem::path private_temp_dir();

// The same folder for a reader that needs nothing made: a missing
// "tenvar-<uid>" is named, neither made nor kept as the run's choice.
[[nodiscard]] std::filesystem::path private_temp_dir_unmade();

// Creates `dir` with rights for the user alone when it is missing (missing
// parents with the default rights), then refuses it, with a clear error, when
// it is a link, not a folder, owned by another user, or open to others.
// With `narrow_readable`, a folder of the user's own that others may read but
// not write (as earlier versions made it) is narrowed to the user alone first.
[[nodiscard]] Result<void> ensure_private_dir(const std::filesystem::path& dir,
                                              bool narrow_readable = false);

// The same check without creating anything; a missing folder is refused too.
[[nodiscard]] Result<void> check_private_dir(const std::filesystem::path& dir);

}  // namespace tenvar::platform
