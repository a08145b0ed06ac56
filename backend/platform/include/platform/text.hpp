#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tenvar::platform {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// UTF-8 with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string decode_lossy(std::string_view bytes);

// Fields of a line split at runs of Unicode white space; `line` must be valid UTF-8.
[[nodiscard]] std::vector<std::string_view> split_whitespace(std::string_view line);

}  // namespace tenvar::platform
