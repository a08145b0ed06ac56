#pragma once

// The crypto or system library's Base64 decoder, one source per platform.

#include <optional>
#include <string>
#include <string_view>

namespace tenvar::companion {

// `text` is non-empty, well formed and padded; the decoded bytes, without the
// padding's.
[[nodiscard]] std::optional<std::string> library_decode_base64(std::string_view text);

}  // namespace tenvar::companion
