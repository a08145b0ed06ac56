#pragma once

#include <string>
#include <string_view>

namespace tenvar::commands {

// Standard Base64 (A-Z, a-z, 0-9, "+", "/") with "=" padding, on one line.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

}  // namespace tenvar::commands
